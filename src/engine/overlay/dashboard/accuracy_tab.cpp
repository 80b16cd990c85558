/*
 * Holds the Accuracy tab as four text fragments, which the dashboard joins with those of other
 * tabs. The fragments depend on each other through element ids, class names and the tab name
 * "accuracy", and no compiler checks these links, so a rename has to be made in all of them. The
 * script fetches the metrics, keeps the last reply and paints it into the markup. Including the
 * header matters: without its extern declarations these const objects would have internal linkage
 * and other source files could not link to them.
 */
#include "engine/overlay/dashboard/accuracy_tab.hpp"

namespace engine::overlay {

// Style rules for the markup and the script. The acc- prefix keeps the class names apart from
// those of the page and of other tabs, since all styles end up in one text. The fade-in at the end
// applies once the script has added acc-in to the section, so that class name must stay the same
// in both. Fragments are joined without a separator, and the final newline keeps the last rule
// apart from whatever follows.
const std::string_view ACCURACY_TAB_CSS = R"CSS(.acc-badge { display: inline-block; padding: 2px 8px; border-radius: 10px; background: #e7f5ff; color: #1864ab; font-size: 12px; font-weight: 600; }
.acc-head { display: flex; justify-content: space-between; align-items: center; margin-bottom: 12px; }
.acc-hero { background: #fff; border: 1px solid #e2e5ea; border-radius: 8px; padding: 16px; margin-bottom: 12px; }
.acc-hero-num { font-size: 40px; font-weight: 700; }
.acc-split { color: #475467; font-size: 13px; margin-top: 6px; }
.acc-cards { display: grid; grid-template-columns: repeat(4, 1fr); gap: 12px; margin-bottom: 12px; }
.acc-card { background: #fff; border: 1px solid #e2e5ea; border-radius: 8px; padding: 12px; }
.acc-card .v { font-size: 24px; font-weight: 600; }
.acc-card .d { color: #98a2b3; font-size: 12px; }
.acc-row { display: flex; gap: 16px; margin-bottom: 12px; }
.acc-ring-wrap, .acc-hours { background: #fff; border: 1px solid #e2e5ea; border-radius: 8px; padding: 12px; flex: 1; }
.acc-small { display: flex; gap: 16px; flex-wrap: wrap; color: #475467; font-size: 13px; margin-bottom: 12px; }
.acc-strip { color: #475467; font-size: 13px; margin-bottom: 12px; }
.acc-strip span { display: inline-block; margin-right: 10px; padding: 2px 6px; border: 1px solid #e2e5ea; border-radius: 6px; }
#tab-accuracy.acc-in { animation: accIn 0.4s ease; }
@keyframes accIn { from { opacity: 0; } to { opacity: 1; } }
)CSS";

// The data-tab value is what the script's click handler compares with "accuracy" before it
// repaints, and the section carries the matching id tab-accuracy. If this value changes alone, a
// click no longer starts the repaint or the fade-in. An ordinary string literal is used here, so
// the inner quotes are escaped.
const std::string_view ACCURACY_TAB_NAV = "  <div class=\"tab\" data-tab=\"accuracy\">Accuracy</div>\n";

// The zeros are placeholders, shown until the first reply is painted. The option values of the
// select are sent as they stand: 24h, 7d and 30d must match the window table of the metrics route,
// while "all" is absent there and so means no limit. The ring starts empty because its dash offset
// equals its full length, 2 * pi * 54 = 339.29; a new radius needs new dash values here and a new
// constant in the script. The named raw-string delimiter is required, because the rotate attribute
// contains a closing parenthesis followed by a quote.
const std::string_view ACCURACY_TAB_BODY = R"HTML(<section class="tab-content" id="tab-accuracy">
  <div class="acc-head"><span class="acc-badge">Verified memory</span>
    <select id="acc-window" title="Time window"><option value="all">All time</option><option value="30d">Last 30 days</option><option value="7d">Last 7 days</option><option value="24h">Last 24 hours</option></select></div>
  <div class="acc-hero">
    <div class="acc-hero-num" id="acc-stale-prevented">0</div>
    <div>stale outputs prevented</div>
    <div class="acc-split">Facts that changed - caught before the old value could reach your model. By deterministic supersession, not a guess.</div>
    <div class="acc-split"><span id="acc-supersessions-hero">0</span> caught at write / <span id="acc-corrections">0</span> corrected at answer</div>
  </div>
  <div class="acc-cards">
    <div class="acc-card"><div class="v" id="acc-supersessions">0</div><div>Supersessions applied</div><div class="d">A fact changed; the ledger retired the old value automatically.</div></div>
    <div class="acc-card"><div class="v" id="acc-contradictions">0</div><div>Contradictions caught</div><div class="d">Write-time conflicts the gate flagged before they landed.</div></div>
    <div class="acc-card"><div class="v" id="acc-stale-suppressed">0</div><div>Stale facts held back</div><div class="d">Watcher-dirtied facts currently kept out of your context.</div></div>
    <div class="acc-card"><div class="v" id="acc-active-facts">0</div><div>Active facts tracked</div><div class="d">Current truths in your project ledger right now.</div></div>
  </div>
  <div class="acc-row">
    <div class="acc-ring-wrap"><div>Deterministic decisions</div>
      <svg width="130" height="130" viewBox="0 0 130 130"><circle cx="65" cy="65" r="54" fill="none" stroke="#eef0f4" stroke-width="10"></circle><circle id="acc-ring" cx="65" cy="65" r="54" fill="none" stroke="#3b5bdb" stroke-width="10" stroke-dasharray="339.29 339.29" stroke-dashoffset="339.29" transform="rotate(-90 65 65)"></circle><text id="acc-ring-label" x="65" y="70" text-anchor="middle" font-size="20">-</text></svg>
      <div class="acc-split" id="acc-ring-note">No gate decisions recorded yet - deterministic supersession still applies to every write.</div></div>
    <div class="acc-hours"><div>Debugging time saved (est.)</div><div class="acc-hero-num" id="acc-hours">0.0h</div><div class="acc-split" id="acc-hours-note"></div></div>
  </div>
  <div class="acc-small">
    <span><b id="acc-context-deliveries">0</b> all context deliveries</span>
    <span><b id="acc-context-user-turns">0</b> user turns with context</span>
    <span><b id="acc-context-invocations">0</b> context model invocations</span>
    <span><b id="acc-mcp-calls">0</b> MCP context tool calls</span>
    <span><b id="acc-files-watched">0</b> files under watch</span>
  </div>
  <div class="acc-strip">One verified memory beneath every routed tool <span>VS Code extension</span><span>Aider through local proxy</span><span>Continue through local proxy</span><span>/ingest/v0 producers</span></div>
  <div class="acc-split" id="acc-guidance"></div>
</section>
)HTML";

// fetchMetrics stores a good reply in last, and refresh paints it. A failed request or non-OK
// status keeps the old figures, but a "skipped" reply arrives as 200 and paints its zeros. Counts
// animate on the first visible paint and after a window change; polls just replace the text. At
// half of the 900 ms, a target of 200 shows 175, as 1 - 0.5^3 = 0.875. A 75 percent share leaves a
// ring offset of 84.82. Clicks wait 20 ms before the active class is read. Elements are looked up
// as the script runs, so the markup must precede it.
const std::string_view ACCURACY_TAB_JS = R"JS((function () {
  var last = {};
  var played = false;
  var replay = false;
  var COUNTS = [['acc-stale-prevented', 'stale_prevented'], ['acc-supersessions-hero', 'supersessions'],
                ['acc-corrections', 'corrections'], ['acc-supersessions', 'supersessions'],
                ['acc-contradictions', 'contradictions_caught'], ['acc-stale-suppressed', 'stale_suppressed_now'],
                ['acc-active-facts', 'active_facts'], ['acc-context-deliveries', 'context_deliveries'],
                ['acc-context-user-turns', 'context_user_turns'], ['acc-context-invocations', 'context_model_invocations'],
                ['acc-mcp-calls', 'mcp_context_tool_calls'], ['acc-files-watched', 'files_watched']];
  function n(v) { var x = Number(v); return (v === null || v === undefined || !isFinite(x)) ? 0 : x; }
  function grp(v) { return Math.round(n(v)).toLocaleString('en-US'); }
  function byId(id) { return document.getElementById(id); }
  function put(id, text) { var e = byId(id); if (e) e.textContent = String(text); }
  function visible() { var t = byId('tab-accuracy'); return !!(t && t.classList.contains('active')); }
  function countUp(id, target) {
    var start = null;
    function step(ts) {
      if (start === null) start = ts;
      var t = Math.min(1, (ts - start) / 900);
      put(id, Math.round(target * (1 - Math.pow(1 - t, 3))).toLocaleString('en-US'));
      if (t < 1) requestAnimationFrame(step);
    }
    requestAnimationFrame(step);
  }
  function bold(parent, text) { var b = document.createElement('b'); b.textContent = text; parent.appendChild(b); }
  function plain(parent, text) { parent.appendChild(document.createTextNode(text)); }
  function guidance(m) {
    var g = byId('acc-guidance');
    if (!g) return;
    g.textContent = '';
    var activity = n(m.active_facts) + n(m.supersessions) + n(m.contradictions_caught) + n(m.injections) > 0;
    if (!activity && n(m.files_watched) > 0) {
      var head = grp(m.files_watched) + ' files are watched';
      if (n(m.context_deliveries) !== 0) head += ' and ' + grp(m.context_deliveries) + ' routed context deliveries were recorded';
      bold(g, head + ', but no verified facts have been ingested.');
      plain(g, ' Watching and context reads do not invent facts. Routed agents can call remember_verified_code_fact with an exact source quote; /ingest/v0 remains the producer API.');
    } else if (!activity) {
      bold(g, 'No verified memory events have been recorded yet.');
      plain(g, ' Accuracy counts begin after a supported routed tool writes or injects ledger memory.');
    } else {
      plain(g, 'Measured locally from your ledger - ');
      bold(g, 'exact counts, not model estimates');
      plain(g, '. Only tools and provider calls explicitly routed through Quillmere are observable; direct calls of coding agents and providers that are not routed are not counted.');
    }
  }
  function show(animate) {
    var m = last;
    COUNTS.forEach(function (c) {
      if (animate) countUp(c[0], Math.round(n(m[c[1]]))); else put(c[0], grp(m[c[1]]));
    });
    put('acc-hours', n(m.hours_saved_est).toLocaleString('en-US', {minimumFractionDigits: 1, maximumFractionDigits: 1}) + 'h');
    put('acc-hours-note', 'Estimate: ' + (n(m.minutes_per_event) || 6) + ' min per prevented stale output - a rough stand-in for the detour a wrong, outdated fact usually costs.');
    var ring = byId('acc-ring');
    var c = 2 * Math.PI * 54;
    var pct = m.deterministic_share_pct;
    if (pct === null || pct === undefined) {
      if (ring) ring.setAttribute('stroke-dashoffset', String(c));
      put('acc-ring-label', '-');
    } else {
      var share = Math.max(0, Math.min(100, Number(pct)));
      if (ring) ring.setAttribute('stroke-dashoffset', String(c * (1 - share / 100)));
      put('acc-ring-label', Math.round(Number(pct)) + '%');
    }
    put('acc-ring-note', n(m.total_decisions) !== 0
        ? grp(m.deterministic_decisions) + ' of ' + grp(m.total_decisions) + ' gate decisions made with no LLM and no cosine - pure structure. This is why the counts above stay stable.'
        : 'No gate decisions recorded yet - deterministic supersession still applies to every write.');
    guidance(m);
  }
  function refresh() {
    var animate = visible() && (!played || replay);
    if (animate) { played = true; replay = false; }
    show(animate);
  }
  function fetchMetrics() {
    var w = byId('acc-window');
    var win = w ? w.value : 'all';
    return fetch('/memory/accuracy-metrics?window=' + encodeURIComponent(win)).then(function (r) {
      if (!r.ok) return;
      return r.json().then(function (m) { if (m && typeof m === 'object') { last = m; refresh(); } });
    }).catch(function () {});
  }
  var sel = byId('acc-window');
  if (sel) sel.addEventListener('change', function () { replay = true; fetchMetrics(); });
  var tabs = byId('tabs');
  if (tabs) tabs.addEventListener('click', function (ev) {
    var t = ev.target && ev.target.closest ? ev.target.closest('.tab') : null;
    if (!t || t.getAttribute('data-tab') !== 'accuracy') return;
    setTimeout(function () { var c = byId('tab-accuracy'); if (c) c.classList.add('acc-in'); refresh(); }, 20);
  });
  if (visible()) setTimeout(function () { var c = byId('tab-accuracy'); if (c) c.classList.add('acc-in'); }, 20);
  fetchMetrics();
  setInterval(fetchMetrics, 30000);
})();
)JS";

}  // namespace engine::overlay
