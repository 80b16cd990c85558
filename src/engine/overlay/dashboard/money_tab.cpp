/*
 * Holds the Money tab as constant style, markup and script texts that work as one unit in the
 * browser. The init script sets the subscription goal, the cents helpers do the arithmetic, and
 * renderMoney uses both to fill the totals, goal bar, badge and banner before it redraws the
 * session table. Filter and sort choices live in _filt, which the listeners set up by
 * wireFilterBar change before redrawing that table. Element ids, class names and data attributes
 * tie the texts together, so a rename has to be made in each text that uses the name.
 */
#include "engine/overlay/dashboard/money_tab.hpp"

namespace engine::overlay {

// Several rules are switched by the script. The two-class selectors ending in .hidden outrank the
// plain display rule of the badge, so toggling the class in _showIf really hides it; another
// element given that class needs its own rule here. The sort-asc and sort-desc classes draw the
// arrow on the heading that renderPanelTable marks. The goal bar starts at width 0% and animates
// to the percentage renderBar sets, while the track clips its corners. The raw literal passes the
// backslashes of the arrow escapes through to the browser unchanged; in an ordinary literal they
// would have to be doubled.
const std::string_view MONEY_TAB_CSS = R"CSS(.money-hero { display: flex; flex-direction: row; align-items: baseline; gap: 16px; margin-bottom: 16px; }
.money-total { font-size: 40px; font-weight: 700; }
.money-label { color: #475467; font-size: 13px; }
.money-cards { display: grid; grid-template-columns: repeat(3, 1fr); gap: 12px; margin-bottom: 16px; }
.money-card { background: #fff; border: 1px solid #e2e5ea; border-radius: 8px; padding: 14px; }
.mc-val { font-size: 24px; font-weight: 600; }
.mc-lbl { color: #1d2330; font-size: 13px; margin-top: 4px; }
.mc-sub { color: #98a2b3; font-size: 12px; margin-top: 2px; }
.stripe-bar-wrap { background: #fff; border: 1px solid #e2e5ea; border-radius: 8px; padding: 14px; margin-bottom: 16px; }
.stripe-bar-header, .stripe-bar-footer { display: flex; justify-content: space-between; font-size: 13px; }
.stripe-bar-title { font-weight: 600; }
.stripe-bar-pct { font-weight: 600; }
.stripe-track { height: 8px; background: #eef0f4; border-radius: 4px; margin: 8px 0; overflow: hidden; }
.stripe-fill { height: 8px; background: #2f9e44; border-radius: 4px; width: 0%; transition: width 0.6s ease; }
.local-badge { display: inline-block; padding: 2px 8px; border-radius: 10px; background: #e6fcf5; color: #087f5b; font-size: 12px; }
.local-badge.hidden, .baseline-banner.hidden { display: none; }
.baseline-banner { background: #fff9db; border: 1px solid #ffe066; border-radius: 6px; padding: 10px 14px; margin-bottom: 14px; }
.filter-bar { display: flex; gap: 10px; align-items: flex-end; flex-wrap: wrap; margin-bottom: 8px; font-size: 13px; }
.filter-bar label { display: flex; flex-direction: column; gap: 2px; color: #475467; }
.fb-spacer { flex: 1; }
.fb-count { color: #667085; }
.fb-reset { cursor: pointer; }
.sess-table { width: 100%; border-collapse: collapse; background: #fff; font-size: 13px; }
.sess-table th, .sess-table td { padding: 6px 8px; border-bottom: 1px solid #eef0f4; text-align: left; }
.sess-table th[data-sortkey] { cursor: pointer; white-space: nowrap; }
.sess-table th.sort-asc::after { content: " \25B2"; }
.sess-table th.sort-desc::after { content: " \25BC"; }
.usd-pos { color: #2b8a3e; font-weight: 600; }
.usd-zero { color: #98a2b3; }
.prov-badge { display: inline-block; padding: 1px 6px; border-radius: 8px; background: #edf2ff; color: #364fc7; font-size: 12px; }
)CSS";

// The active class here goes with the same class on the tab-money section and with the init
// script's choice of 'money', so label, panel and script agree on the opening tab. The data-tab
// value is the panel's id without its "tab-" prefix. As an ordinary literal this text needs
// escaped quotes and an explicit line break.
const std::string_view MONEY_TAB_NAV = "  <div class=\"tab active\" data-tab=\"money\">Money</div>\n";

// The attributes are a contract with the script. Each data-filt name except "reset" is the key
// that wireFilterBar writes in _filt, and each data-sortkey is a session field or the computed
// _total. The Window values other than "all" have to be keys of _WINDOW_MS, since an unknown one
// gets no age limit. The last heading starts with sort-desc to match _defaultFilt. The table has
// ten columns, so a new one needs a heading here, a cell at the same position in sessRowsHtml, and
// a larger colspan both in the placeholder row and in renderPanelTable.
const std::string_view MONEY_TAB_BODY = R"HTML(<section class="tab-content active" id="tab-money">
<div id="mpanel-coding">
  <div class="baseline-banner hidden" id="mcd-baseline-banner"><b>Quillmere is currently measuring your output baseline.</b> Input savings (estimated) and cache savings (measured) appear immediately; output savings unlock after your first 7 days of coding.</div>
  <div class="money-hero">
    <div><div class="money-total" id="mcd-total">US$0.00</div><div class="money-label">proxy / IDE savings, estimated and measured</div></div>
    <span class="local-badge hidden" id="mcd-local-badge" title="Local models are free! Your savings are realized in absolute privacy and zero API costs.">Local model active &mdash; $0 by design</span>
    <span class="money-label" id="mcd-status"></span>
  </div>
  <div class="money-cards">
    <div class="money-card"><div class="mc-val" id="mcd-input">US$0.00</div><div class="mc-lbl">Input savings</div><div class="mc-sub">estimated: one-time full-repo counterfactual</div></div>
    <div class="money-card"><div class="mc-val" id="mcd-cache">US$0.00</div><div class="mc-lbl">Cache savings</div><div class="mc-sub">measured: provider-reported cached input</div></div>
    <div class="money-card"><div class="mc-val" id="mcd-output">US$0.00</div><div class="mc-lbl">Output savings</div><div class="mc-sub">estimated: primary responses vs measured cohort</div></div>
  </div>
  <div class="stripe-bar-wrap" id="mcd-bar-wrap">
    <div class="stripe-bar-header"><span class="stripe-bar-title">Savings goal (Coding)</span><span class="stripe-bar-pct" id="mcd-bar-pct">0%</span></div>
    <div class="stripe-track"><div class="stripe-fill" id="mcd-bar-fill"></div></div>
    <div class="stripe-bar-footer"><span id="mcd-bar-saved">US$0.00 saved</span><span id="mcd-bar-goal">US$0.00 goal</span></div>
  </div>
  <h2>Proxy / IDE sessions</h2>
  <div class="filter-bar" data-panel="coding">
    <label>Search<input type="search" data-filt="q" placeholder="session id&#8230;"></label>
    <label>Provider<select data-filt="provider"><option value="">All</option></select></label>
    <label>Min turns<input type="number" data-filt="minTurns" min="0" placeholder="0"></label>
    <label>Window<select data-filt="window"><option value="all">All time</option><option value="24h">Last 24h</option><option value="7d">Last 7d</option><option value="30d">Last 30d</option></select></label>
    <button type="button" class="fb-reset" data-filt="reset">Reset</button>
    <span class="fb-spacer"></span>
    <span class="fb-count" id="mcd-count">0 sessions</span>
  </div>
  <table class="sess-table" id="mcd-table">
    <thead><tr>
      <th data-sortkey="external_session_id">Session</th>
      <th data-sortkey="provider_id">Provider</th>
      <th data-sortkey="turn_count">User turns</th>
      <th data-sortkey="model_invocations">Model invocations</th>
      <th data-sortkey="mcp_tool_calls">MCP tool calls</th>
      <th data-sortkey="input_saved_usd">Input saved</th>
      <th data-sortkey="cache_saved_usd">Cache saved</th>
      <th data-sortkey="output_saved_usd">Output saved</th>
      <th data-sortkey="_total">Total</th>
      <th data-sortkey="last_seen" class="sort-desc">Last seen</th>
    </tr></thead>
    <tbody id="mcd-tbody"><tr><td colspan="10">No coding sessions yet.</td></tr></tbody>
  </table>
</div>
</section>
)HTML";

// The default goal is the Canadian price divided by the rate: 15.00 / 1.36 = 11.029, rounded to
// 11.03. A change to the price or the rate therefore needs a new SUBSCRIPTION_USD as well, because
// the script does not compute it; the tooltip merely prints the three numbers as one equation.
// These variables have to be set before renderMoney runs, since the bar, the remaining amount and
// the tooltip read them. The tooltip shows any source other than 'BankOfCanada' as the fallback
// rate. Money becomes the opening tab when the address has no hash, so a link to another tab keeps
// its target.
const std::string_view MONEY_TAB_JS_INIT = R"JS(var SUBSCRIPTION_USD=11.03;
var SUBSCRIPTION_FX_RATE=1.36;
var SUBSCRIPTION_FX_DATE='2026-06-13';
var SUBSCRIPTION_FX_SOURCE='fallback';
var SUBSCRIPTION_CAD=15.00;
if (!location.hash) { _activeTab = 'money'; }
)JS";

// Amounts are rounded to whole cents with halves going away from zero: 0.125 gives 13 cents and
// -0.125 gives -13. Null, undefined, an empty string and anything not finite count as 0, so
// callers can pass raw fields. usdMeasured shows four decimals below one cent, so 0.0042 appears
// as US$0.0042 rather than US$0.00. The two session totals differ on purpose of use:
// sessTotalCents adds rounded cents for sorting, sessMeasuredTotal adds raw amounts for display.
// Three parts of 0.004 give 0 cents in the first and 0.012, shown as US$0.01, in the second.
const std::string_view MONEY_TAB_JS_USD = R"JS(function usdToCents(v) {
  if (v === null || v === undefined || v === '') return 0;
  var n = Number(v);
  if (!isFinite(n)) return 0;
  var x = n * 100;
  return x >= 0 ? Math.floor(x + 0.5) : Math.ceil(x - 0.5);
}
function centsToUsd(c) {
  var n = Number(c);
  return isFinite(n) ? n / 100 : 0;
}
function usd(v) { return 'US$' + centsToUsd(usdToCents(v)).toFixed(2); }
function usdFromCents(c) { return 'US$' + centsToUsd(c).toFixed(2); }
function usdMeasured(v) {
  var n = Number(v);
  if (!isFinite(n)) n = 0;
  if (n !== 0 && Math.abs(n) < 0.01) return 'US$' + n.toFixed(4);
  return usd(n);
}
function _usdNum(v) {
  var n = Number(v);
  return (v === null || v === undefined || v === '' || !isFinite(n)) ? 0 : n;
}
function sessTotalCents(s) {
  return usdToCents(s.input_saved_usd) + usdToCents(s.cache_saved_usd) + usdToCents(s.output_saved_usd);
}
function sessMeasuredTotal(s) {
  return _usdNum(s.input_saved_usd) + _usdNum(s.cache_saved_usd) + _usdNum(s.output_saved_usd);
}
)JS";

// Each table redraw starts from _sessions, keeps the coding sessions, filters, then sorts; equal
// keys keep their incoming order through the saved index. A time window drops sessions whose
// last_seen cannot be read, while "all" keeps them. In renderMoney the server's total replaces the
// sum of rounded parts when they differ by at most one cent: parts of 0.004 sum to 0 cents, but
// the server's 0.012 makes it 1, leaving US$11.02 of a US$11.03 goal. The baseline banner needs a
// session with turns and no output saving anywhere. The bar stops at 100% when savings exceed the
// goal.
const std::string_view MONEY_TAB_JS_BLOCK1 = R"JS(var _WINDOW_MS = {'24h': 86400000, '7d': 604800000, '30d': 2592000000};
var _LOCAL_MODEL_PROVIDERS = ['ollama', 'llamacpp', 'llama-cpp', 'lmstudio', 'lm-studio'];
var _MONEY_SORT_KEYS = ['_total', 'input_saved_usd', 'cache_saved_usd', 'output_saved_usd'];
function _defaultFilt() {
  return {q: '', provider: '', minTurns: 0, window: 'all', sortKey: 'last_seen', sortDir: 'desc'};
}
var _filt = {coding: _defaultFilt()};
function _isCodingSession(s) {
  if (!s) return false;
  if (s.source !== undefined && s.source !== null) return s.source === 'coding';
  return s.chat_session_id === null || s.chat_session_id === undefined;
}
function _codingSessions(list) { return (list || []).filter(_isCodingSession); }
function _tsMs(v) {
  if (v === null || v === undefined || v === '') return NaN;
  var t = parseTs(v);
  if (t === null || t === undefined) return NaN;
  if (t instanceof Date) t = t.getTime();
  return typeof t === 'number' ? t : NaN;
}
function _sessIdent(s) {
  var id = s.external_session_id || s.chat_session_id || '';
  return String(id);
}
function _moneyEl(id) { return document.getElementById(id); }
function _moneyText(id, text) {
  var e = _moneyEl(id);
  if (e) e.textContent = String(text);
}
function applyFilter(list, f) {
  var now = Date.now();
  var q = String(f.q || '').toLowerCase();
  var min = Number(f.minTurns) || 0;
  var win = _WINDOW_MS[f.window];
  return list.filter(function (s) {
    if (f.provider && s.provider_id !== f.provider) return false;
    if (min > 0 && (Number(s.turn_count) || 0) < min) return false;
    if (f.window && f.window !== 'all') {
      var t = _tsMs(s.last_seen);
      if (isNaN(t) || (win !== undefined && now - t > win)) return false;
    }
    if (q && _sessIdent(s).toLowerCase().indexOf(q) < 0) return false;
    return true;
  });
}
function sortKeyValue(s, key) {
  if (key === '_total') return sessTotalCents(s);
  if (_MONEY_SORT_KEYS.indexOf(key) >= 0) return usdToCents(s[key]);
  if (key === 'last_seen') {
    var t = _tsMs(s.last_seen);
    return isNaN(t) ? 0 : t;
  }
  if (key === 'external_session_id') return _sessIdent(s).toLowerCase();
  if (key === 'provider_id') return String(s.provider_id || '').toLowerCase();
  var v = s[key];
  if (typeof v === 'number') return v;
  return (v === null || v === undefined) ? 0 : v;
}
function applySort(list, key, dir) {
  var sign = dir === 'asc' ? 1 : -1;
  return list.map(function (s, i) { return {s: s, i: i, k: sortKeyValue(s, key)}; }).sort(function (a, b) {
    if (a.k < b.k) return -sign;
    if (a.k > b.k) return sign;
    return a.i - b.i;
  }).map(function (e) { return e.s; });
}
function _cell(tr, text, cls, title) {
  var td = document.createElement('td');
  if (cls) td.className = cls;
  td.textContent = String(text);
  if (title !== undefined) td.setAttribute('title', String(title));
  tr.appendChild(td);
  return td;
}
function _count(v) { return (v === null || v === undefined) ? 0 : v; }
function sessRowsHtml(list) {
  var frag = document.createDocumentFragment();
  list.forEach(function (s) {
    var tr = document.createElement('tr');
    var ident = _sessIdent(s);
    _cell(tr, abbr(ident), 'sid', ident);
    var prov = document.createElement('td');
    var badge = document.createElement('span');
    badge.className = 'prov-badge';
    badge.textContent = String(s.provider_id || 'proxy');
    prov.appendChild(badge);
    tr.appendChild(prov);
    _cell(tr, _count(s.turn_count));
    _cell(tr, _count(s.model_invocations));
    _cell(tr, _count(s.mcp_tool_calls));
    ['input_saved_usd', 'cache_saved_usd', 'output_saved_usd'].forEach(function (k) {
      _cell(tr, usdMeasured(s[k]), _usdNum(s[k]) > 0 ? 'usd-pos' : 'usd-zero');
    });
    var total = sessMeasuredTotal(s);
    _cell(tr, usdMeasured(total), total > 0 ? 'usd-pos' : 'usd-zero');
    _cell(tr, rel(s.last_seen));
    frag.appendChild(tr);
  });
  return frag;
}
function renderPanelTable(panel) {
  var f = _filt[panel];
  var pool = _codingSessions(_sessions);
  var filtered = applyFilter(pool, f);
  var sorted = applySort(filtered, f.sortKey, f.sortDir);
  var body = _moneyEl('mcd-tbody');
  if (body) {
    body.textContent = '';
    if (!sorted.length) {
      var tr = document.createElement('tr');
      var td = document.createElement('td');
      td.setAttribute('colspan', '10');
      td.textContent = 'No sessions match these filters.';
      tr.appendChild(td);
      body.appendChild(tr);
    } else {
      body.appendChild(sessRowsHtml(sorted));
    }
  }
  _moneyText('mcd-count', filtered.length === pool.length ? sorted.length + ' sessions'
                                                          : sorted.length + ' of ' + pool.length + ' sessions');
  var table = _moneyEl('mcd-table');
  if (table) {
    var heads = table.querySelectorAll('th[data-sortkey]');
    for (var i = 0; i < heads.length; i++) {
      heads[i].classList.remove('sort-asc');
      heads[i].classList.remove('sort-desc');
      if (heads[i].getAttribute('data-sortkey') === f.sortKey) heads[i].classList.add('sort-' + f.sortDir);
    }
  }
}
function _filterBar(panel) { return document.querySelector('.filter-bar[data-panel="' + panel + '"]'); }
function refreshProviderDropdown(panel) {
  var bar = _filterBar(panel);
  if (!bar) return;
  var select = bar.querySelector('[data-filt="provider"]');
  if (!select) return;
  var seen = {};
  _codingSessions(_sessions).forEach(function (s) { if (s.provider_id) seen[String(s.provider_id)] = true; });
  var names = Object.keys(seen).sort();
  var current = _filt[panel].provider;
  select.textContent = '';
  [''].concat(names).forEach(function (name) {
    var opt = document.createElement('option');
    opt.value = name;
    opt.textContent = name === '' ? 'All' : name;
    if (name === current) opt.selected = true;
    select.appendChild(opt);
  });
}
function wireFilterBar(panel) {
  var bar = _filterBar(panel);
  if (bar) {
    var onValue = function (ev) {
      var t = ev.target;
      var key = t && t.getAttribute ? t.getAttribute('data-filt') : null;
      if (!key || key === 'reset') return;
      if (key === 'minTurns') {
        var n = parseInt(t.value, 10);
        _filt[panel].minTurns = isNaN(n) ? 0 : n;
      } else {
        _filt[panel][key] = t.value;
      }
      renderPanelTable(panel);
    };
    bar.addEventListener('input', onValue);
    bar.addEventListener('change', onValue);
    var reset = bar.querySelector('[data-filt="reset"]');
    if (reset) reset.addEventListener('click', function () {
      _filt[panel] = _defaultFilt();
      ['q', 'minTurns', 'provider'].forEach(function (k) {
        var c = bar.querySelector('[data-filt="' + k + '"]');
        if (c) c.value = '';
      });
      var w = bar.querySelector('[data-filt="window"]');
      if (w) w.value = 'all';
      renderPanelTable(panel);
    });
  }
  var table = _moneyEl('mcd-table');
  if (table) table.addEventListener('click', function (ev) {
    var th = ev.target && ev.target.closest ? ev.target.closest('th[data-sortkey]') : null;
    if (!th) return;
    var key = th.getAttribute('data-sortkey');
    var f = _filt[panel];
    if (f.sortKey === key) {
      f.sortDir = f.sortDir === 'asc' ? 'desc' : 'asc';
    } else {
      f.sortKey = key;
      f.sortDir = (key === 'external_session_id' || key === 'provider_id') ? 'asc' : 'desc';
    }
    renderPanelTable(panel);
  });
}
function renderBar(totalCents, goalCents) {
  var pct = goalCents > 0 ? totalCents / goalCents * 100 : 0;
  var shown = Math.min(100, Math.round(pct));
  _moneyText('mcd-bar-pct', shown + '%');
  var fill = _moneyEl('mcd-bar-fill');
  if (fill) fill.style.width = shown + '%';
  _moneyText('mcd-bar-saved', usd(totalCents / 100) + ' saved');
  _moneyText('mcd-bar-goal', usd(SUBSCRIPTION_USD) + ' goal');
}
function _goalTooltip() {
  var source = SUBSCRIPTION_FX_SOURCE === 'BankOfCanada' ? 'Bank of Canada' : 'fallback rate';
  return 'Goal: US$' + Number(SUBSCRIPTION_USD).toFixed(2) + ' = CA$' + Number(SUBSCRIPTION_CAD).toFixed(2) +
         ' / ' + Number(SUBSCRIPTION_FX_RATE).toFixed(4) + ' USDCAD (' + source + ' ' + SUBSCRIPTION_FX_DATE + ')';
}
function applyGoalTooltips() {
  var wrap = _moneyEl('mcd-bar-wrap');
  if (wrap) wrap.setAttribute('title', _goalTooltip());
}
function _showIf(id, show) {
  var e = _moneyEl(id);
  if (e) e.classList.toggle('hidden', !show);
}
function renderMoney(s, sessions) {
  s = s || {};
  var goal = usdToCents(SUBSCRIPTION_USD);
  var input = usdToCents(s.coding_input_saved_usd);
  var cache = usdToCents(s.coding_cache_saved_usd);
  var output = usdToCents(s.coding_output_saved_usd);
  var total = input + cache + output;
  var server = usdToCents(s.coding_saved_usd);
  if (Math.abs(server - total) <= 1) total = server;
  _moneyText('mcd-total', usdMeasured(s.coding_saved_usd));
  _moneyText('mcd-input', usdMeasured(s.coding_input_saved_usd));
  _moneyText('mcd-cache', usdMeasured(s.coding_cache_saved_usd));
  _moneyText('mcd-output', usdMeasured(s.coding_output_saved_usd));
  renderBar(total, goal);
  var shortfall = Math.max(0, goal - total);
  // No subscription is taken here: the goal is a yardstick, and what is
  // missing is said as what is left to go.
  _moneyText('mcd-status', shortfall > 0 ? usdFromCents(shortfall) + ' to go' : 'On track \u2713');
  var coding = _codingSessions(sessions);
  _showIf('mcd-local-badge', coding.some(function (x) {
    return _LOCAL_MODEL_PROVIDERS.indexOf(String(x.provider_id || '').toLowerCase()) >= 0;
  }));
  _showIf('mcd-baseline-banner',
          coding.some(function (x) { return (Number(x.turn_count) || 0) > 0; }) &&
          !coding.some(function (x) { return _usdNum(x.output_saved_usd) > 0; }) && !(output > 0));
  refreshProviderDropdown('coding');
  renderPanelTable('coding');
  applyGoalTooltips();
}
)JS";

// Has to run once, when wireFilterBar is defined and the tab's markup is in the page. Without the
// markup the lookups find nothing and the wiring is skipped silently, which leaves the controls
// dead. A second call would add a second set of listeners, and one click on the current sort
// heading would then flip the direction twice, from desc to asc and back. No first drawing happens
// here; that is left to renderMoney. The listeners look up _filt at each event, so they keep
// working after Reset puts a new object there.
const std::string_view MONEY_TAB_JS_RENDER = "wireFilterBar('coding');\n";

}  // namespace engine::overlay
