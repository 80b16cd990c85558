/*
 * Holds the four texts that make up the Configure my tools tab: style rules, the tab button, the
 * section markup and the script that drives it. The texts are tied together by element ids, class
 * names and the data-tab value, so a rename in one has to be made in the others. When the script
 * runs it fetches the integration report and draws one card per entry. The apply and restore
 * buttons post an action and redraw the cards from the health report in the reply. After that the
 * page is brought up to date by the refresh button or by a click on the tab.
 */
#include "engine/overlay/dashboard/tools_tab.hpp"

namespace engine::overlay {

// The modifier classes of .tool-status have to match the KNOWN list in the script, because a
// status becomes a class only when it is listed there; any other status keeps the plain grey badge
// and still shows its text. The grid fits as many columns of at least 240px as the width allows,
// with 10px between them: three columns need 3 * 240 + 2 * 10 = 740px, and at 739px there are two.
// The buttons and the two message lines use project-btn, proj-ok and proj-error, which are not
// defined in these rules.
const std::string_view TOOLS_TAB_CSS = R"CSS(.tools-actions { display: flex; gap: 8px; margin: 10px 0; }
.tools-grid { display: grid; grid-template-columns: repeat(auto-fill, minmax(240px, 1fr)); gap: 10px; }
.tool-card { background: #fff; border: 1px solid #e2e5ea; border-radius: 8px; padding: 12px; }
.tool-name { font-weight: 600; }
.tool-status { display: inline-block; padding: 1px 8px; border-radius: 10px; font-size: 12px; margin: 4px 0; background: #f1f3f5; }
.tool-status.active { background: #d3f9d8; color: #2b8a3e; }
.tool-status.routed { background: #d0ebff; color: #1864ab; }
.tool-status.mcp-only { background: #fff3bf; color: #e67700; }
.tool-status.unsupported { background: #f1f3f5; color: #868e96; }
.tool-detail, .tool-action { font-size: 12px; color: #475467; }
.tools-note { color: #667085; font-size: 12px; margin-top: 12px; }
)CSS";

// The script's click handler finds the nearest element with class "tab" and reloads the report
// when its data-tab is exactly "tools". Changing either value here ends that reload without
// raising an error.
const std::string_view TOOLS_TAB_NAV = "  <div class=\"tab\" data-tab=\"tools\">Configure my tools</div>\n";

// The script looks up every tools-* id in this markup and skips those it can't find, so a mistyped
// id shows up as a dead button or a lost message, not as a script error. The "Checking
// integrations..." text is a placeholder inside the grid that stands until the first draw empties
// it.
const std::string_view TOOLS_TAB_BODY = R"HTML(<section class="tab-content" id="tab-tools">
  <h2>Configure my tools</h2>
  <p>One recoverable setup connects supported terminals and editors to the local Quillmere daemon. <b>active</b> means the local integration is running, <b>routed</b> means provider traffic is measurable, <b>MCP-only</b> means current-code context is available but private model traffic is not intercepted, <b>unsupported</b> means setup or a safe integration is unavailable.</p>
  <div class="tools-actions">
    <button type="button" class="project-btn" id="tools-apply">Apply recommended configuration</button>
    <button type="button" class="project-btn" id="tools-restore">Restore prior tool configuration</button>
    <button type="button" class="project-btn" id="tools-refresh">Refresh status</button>
  </div>
  <div class="proj-ok" id="tools-ok"></div>
  <div class="proj-error" id="tools-error"></div>
  <div class="tools-grid" id="tools-grid">Checking integrations...</div>
  <p class="tools-note">Only detected clients are configured. Quillmere preserves unrelated settings, writes recoverable managed blocks/backups, never reads provider API keys, verifies the live MCP endpoint, and never labels a private IDE session as routed.</p>
</section>
)HTML";

// A reply body that isn't JSON counts as an empty object, so a failed call still gives a readable
// message: a 409 with a detail shows that detail, while a 502 with an HTML page shows "Request
// failed (502)". In configure the question comes before the button is disabled, so declining
// leaves the button usable. The last then follows the catch and so enables the button again after
// success and failure alike. Errors and changes go to separate lines because one action can yield
// both; the errors "a" and "b" appear as "a | b".
const std::string_view TOOLS_TAB_JS = R"JS((function () {
  function byId(id) { return document.getElementById(id); }
  function put(id, text) { var e = byId(id); if (e) e.textContent = String(text); }
  function request(method, url, body) {
    var init = {method: method, headers: {}};
    if (body !== undefined) { init.headers['Content-Type'] = 'application/json'; init.body = JSON.stringify(body); }
    return fetch(url, init).then(function (r) {
      return r.json().catch(function () { return {}; }).then(function (data) {
        data = (data && typeof data === 'object') ? data : {};
        if (!r.ok) throw new Error(data.detail ? String(data.detail) : 'Request failed (' + r.status + ')');
        return data;
      });
    });
  }
  var KNOWN = ['active', 'routed', 'mcp-only', 'unsupported'];
  function draw(health) {
    var grid = byId('tools-grid');
    if (!grid) return;
    grid.textContent = '';
    var list = health && Array.isArray(health.integrations) ? health.integrations : [];
    list.forEach(function (it) {
      var c = document.createElement('div');
      c.className = 'tool-card';
      var name = document.createElement('div');
      name.className = 'tool-name';
      name.textContent = String(it.name);
      var badge = document.createElement('span');
      var status = String(it.status);
      badge.className = 'tool-status' + (KNOWN.indexOf(status) >= 0 ? ' ' + status : '');
      badge.textContent = status;
      var detail = document.createElement('div');
      detail.className = 'tool-detail';
      detail.textContent = it.detail === null || it.detail === undefined ? '' : String(it.detail);
      c.appendChild(name);
      c.appendChild(badge);
      c.appendChild(detail);
      if (it.action) {
        var action = document.createElement('div');
        action.className = 'tool-action';
        action.textContent = String(it.action);
        c.appendChild(action);
      }
      grid.appendChild(c);
    });
  }
  function load() {
    put('tools-error', '');
    return request('GET', '/api/integrations').then(draw).catch(function (e) { put('tools-error', e.message); });
  }
  // Both actions rewrite the user's own files: they run only once the user
  // has said yes in the browser's own dialog, which no other page can draw
  // or click through.
  var QUESTIONS = {
    apply: 'Apply the recommended configuration? This changes the configuration files of the detected tools and your shell profile (backups of each are kept).',
    restore: 'Restore the prior tool configuration? This changes the configuration files and the shell profile that Quillmere set up.'
  };
  function configure(action, buttonId) {
    var b = byId(buttonId);
    put('tools-ok', '');
    put('tools-error', '');
    if (!window.confirm(QUESTIONS[action])) return;
    if (b) b.disabled = true;
    request('POST', '/api/integrations/configure', {confirmed: true, action: action}).then(function (data) {
      draw(data.health);
      var errors = Array.isArray(data.errors) ? data.errors : [];
      if (errors.length) put('tools-error', errors.join(' | '));
      var changed = Array.isArray(data.changed) ? data.changed : [];
      if (changed.length) put('tools-ok', (action === 'restore' ? 'Restored: ' : 'Configured: ') + changed.join(', '));
      else put('tools-ok', action === 'restore' ? 'No managed configuration needed removal.' : 'Configuration is already current.');
    }).catch(function (e) { put('tools-error', e.message); }).then(function () { if (b) b.disabled = false; });
  }
  var apply = byId('tools-apply');
  if (apply) apply.addEventListener('click', function () { configure('apply', 'tools-apply'); });
  var restore = byId('tools-restore');
  if (restore) restore.addEventListener('click', function () { configure('restore', 'tools-restore'); });
  var refresh = byId('tools-refresh');
  if (refresh) refresh.addEventListener('click', load);
  var tabs = byId('tabs');
  if (tabs) tabs.addEventListener('click', function (ev) {
    var t = ev.target && ev.target.closest ? ev.target.closest('.tab') : null;
    if (t && t.getAttribute('data-tab') === 'tools') load();
  });
  load();
})();
)JS";

}  // namespace engine::overlay
