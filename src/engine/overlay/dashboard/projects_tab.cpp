/*
 * Holds the Projects tab as constant style, markup and script texts. The script wraps itself in a
 * function called at once, so its helpers stay out of the page's global names; it wires the
 * controls and loads the list straight away. User actions go through act or discover, which send
 * the request and then call loadProjects to rebuild the cards from the server's answer. While a
 * project has a queued or running operation, loadProjects schedules itself again, so progress
 * appears without further clicks.
 */
#include "engine/overlay/dashboard/projects_tab.hpp"

namespace engine::overlay {

// The script builds cards with these class names, so the two have to change together. The state
// dot is grey by default and turns green through the added lit class, which card sets when the
// project is being watched and no operation is pending. The error and success lines keep a minimum
// height, so the list below does not jump when a one-line message appears or is cleared. The
// disabled style covers card buttons during a pending operation as well as the two search buttons
// during discovery.
const std::string_view PROJECTS_TAB_CSS = R"CSS(.project-btn { padding: 6px 12px; border: 1px solid #c5cbd6; border-radius: 6px; background: #fff; cursor: pointer; font-size: 13px; }
.project-btn:disabled { opacity: 0.5; cursor: default; }
.proj-controls { display: flex; gap: 8px; flex-wrap: wrap; margin: 10px 0; }
.proj-controls input { flex: 1; min-width: 260px; padding: 6px 8px; }
.proj-error { color: #9b1c1c; min-height: 1em; }
.proj-ok { color: #2b8a3e; min-height: 1em; }
.proj-card { background: #fff; border: 1px solid #e2e5ea; border-radius: 8px; padding: 12px; margin-bottom: 8px; }
.proj-title { display: flex; justify-content: space-between; font-weight: 600; }
.proj-state .dot { display: inline-block; width: 8px; height: 8px; border-radius: 4px; background: #ced4da; margin-right: 6px; }
.proj-state .dot.lit { background: #2f9e44; }
.proj-path { font-family: ui-monospace, monospace; font-size: 12px; color: #475467; margin: 4px 0; }
.proj-meta { color: #667085; font-size: 12px; }
.proj-failure { color: #9b1c1c; font-size: 12px; margin-top: 4px; }
.proj-actions { display: flex; gap: 6px; margin-top: 8px; }
)CSS";

// Carries no active class, as Money is the tab marked to open first. The script's click listener
// finds the label through the tab class and compares data-tab with "projects" before it reloads
// the list, so both attributes are needed for a fresh list on each visit. The value also pairs
// with the section id tab-projects.
const std::string_view PROJECTS_TAB_NAV = "  <div class=\"tab\" data-tab=\"projects\">Projects</div>\n";

// The script finds each control by its id and skips one that is absent, so a renamed id makes a
// button do nothing without an error. Add and Discover read the same path field, and Enter in that
// field means Add; the drive scan ignores the field and asks for confirmation instead. The loading
// text stays until the first list arrives: loadProjects then empties proj-list and fills it with
// cards or a note that there are none. If that first request fails, the text remains and the
// reason appears in proj-error.
const std::string_view PROJECTS_TAB_BODY = R"HTML(<section class="tab-content" id="tab-projects">
  <h2>Watched projects</h2>
  <p>Projects opened through a configured editor or shell are added automatically. You can also add one absolute path, discover Git repositories under a chosen folder, or explicitly scan fixed local drives. Discovery stays local and skips symlinks, junctions, system folders, dependency caches, network drives and removable drives by default.</p>
  <div class="proj-controls">
    <input type="text" id="proj-path" placeholder="/home/you/src/my-project">
    <button type="button" class="project-btn" id="proj-add">Add &amp; watch</button>
    <button type="button" class="project-btn" id="proj-discover">Discover under path</button>
    <button type="button" class="project-btn" id="proj-scan">Scan local drives</button>
  </div>
  <div class="proj-error" id="proj-error"></div>
  <div class="proj-ok" id="proj-ok"></div>
  <div id="proj-list">Loading projects…</div>
</section>
)HTML";

// The markup has to be in the page before this runs, since the controls are looked up once.
// request turns an error status into an exception carrying the server's detail; a body that is not
// JSON counts as an empty object. loadProjects and act catch their own errors, so add has to check
// that proj-error is empty before clearing the field. One shared timer polls every 1500 ms while
// work is pending, so repeated loads do not stack up. discover writes its summary after the
// reload, which may set proj-ok itself: one repository in 40 folders gives "Added 1 repository
// after scanning 40 folders."
const std::string_view PROJECTS_TAB_JS = R"JS((function () {
  var reloadTimer = null;
  var notice = false;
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
  function pendingOf(p) {
    var op = p.operation;
    return !!(op && (op.state === 'queued' || op.state === 'running'));
  }
  var ACTIONS = {attach: 'Indexing', rescan: 'Rescanning', watch: 'Starting', relocate: 'Relocating', stop: 'Stopping'};
  function stateLabel(p) {
    var op = p.operation;
    if (pendingOf(p)) return (ACTIONS[op.action] || 'Working') + (op.state === 'queued' ? ' (queued)' : '…');
    if (op && op.state === 'failed') return 'Action failed';
    if (p.watching) return 'Watching';
    if (p.path_exists === false) return 'Folder moved or unavailable';
    if (p.enabled) return 'Starting';
    return 'Stopped';
  }
  function button(label, onClick, disabled) {
    var b = document.createElement('button');
    b.type = 'button';
    b.className = 'project-btn';
    b.textContent = label;
    b.disabled = !!disabled;
    b.addEventListener('click', onClick);
    return b;
  }
  function enc(id) { return encodeURIComponent(String(id)); }
  function card(p) {
    var pending = pendingOf(p);
    var c = document.createElement('div');
    c.className = 'proj-card';
    var title = document.createElement('div');
    title.className = 'proj-title';
    var name = document.createElement('span');
    name.textContent = String(p.project_id);
    var state = document.createElement('span');
    state.className = 'proj-state';
    var dot = document.createElement('span');
    dot.className = 'dot' + (p.watching === true && !pending ? ' lit' : '');
    state.appendChild(dot);
    state.appendChild(document.createTextNode(stateLabel(p)));
    title.appendChild(name);
    title.appendChild(state);
    c.appendChild(title);
    var path = document.createElement('div');
    path.className = 'proj-path';
    path.textContent = String(p.project_path);
    c.appendChild(path);
    var meta = document.createElement('div');
    meta.className = 'proj-meta';
    var line = (p.indexed_files === null || p.indexed_files === undefined ? 0 : p.indexed_files) +
               ' indexed files · added by ' + (p.source || 'unknown');
    if (p.last_indexed) line += ' · last indexed ' + p.last_indexed;
    meta.textContent = line;
    c.appendChild(meta);
    if (p.operation && p.operation.state === 'failed') {
      var fail = document.createElement('div');
      fail.className = 'proj-failure';
      fail.textContent = (p.operation.error_message || 'Project action failed') + ' Retry the action.';
      c.appendChild(fail);
    }
    var actions = document.createElement('div');
    actions.className = 'proj-actions';
    var base = '/api/projects/' + enc(p.project_id);
    if (p.enabled) {
      actions.appendChild(button('Rescan', function () { act('POST', base + '/rescan'); }, pending));
      actions.appendChild(button('Relocate', function () {
        var answer = window.prompt('New absolute folder path', String(p.project_path));
        if (answer && answer.trim()) act('POST', base + '/relocate', {path: answer.trim()});
      }, pending));
      actions.appendChild(button('Stop watching', function () { act('DELETE', base); }, pending));
    } else {
      actions.appendChild(button('Watch again', function () { act('POST', base + '/watch'); }, pending));
    }
    c.appendChild(actions);
    return c;
  }
  function loadProjects() {
    put('proj-error', '');
    return request('GET', '/api/projects').then(function (data) {
      var list = byId('proj-list');
      var projects = Array.isArray(data.projects) ? data.projects : [];
      if (list) {
        list.textContent = '';
        if (!projects.length) list.textContent = 'No project folders have been added yet.';
        projects.forEach(function (p) { list.appendChild(card(p)); });
      }
      var anyPending = projects.some(pendingOf);
      if (anyPending) {
        if (!reloadTimer) reloadTimer = setTimeout(function () { reloadTimer = null; loadProjects(); }, 1500);
      } else if (notice) {
        notice = false;
        put('proj-ok', 'Project action completed.');
      }
    }).catch(function (e) { put('proj-error', e.message); });
  }
  function act(method, url, body) {
    put('proj-error', '');
    put('proj-ok', '');
    return request(method, url, body).then(function (data) {
      if (data.operation_state === 'queued' || data.operation_state === 'running') {
        notice = true;
        put('proj-ok', 'Action queued. Progress will update here.');
      }
      return loadProjects();
    }).catch(function (e) { notice = false; put('proj-error', e.message); });
  }
  function fieldText() { var f = byId('proj-path'); return f ? f.value.trim() : ''; }
  function add() {
    var path = fieldText();
    if (!path) { put('proj-error', 'Enter an absolute folder path.'); return; }
    act('POST', '/projects/register', {path: path}).then(function () {
      var f = byId('proj-path');
      var err = byId('proj-error');
      if (f && err && !err.textContent) f.value = '';
    });
  }
  function discover(body, progress) {
    var d = byId('proj-discover'), s = byId('proj-scan');
    if (d) d.disabled = true;
    if (s) s.disabled = true;
    put('proj-error', '');
    put('proj-ok', progress);
    request('POST', '/api/projects/discover', body).then(function (data) {
      return loadProjects().then(function () {
        var added = data.registered_count || 0;
        put('proj-ok', 'Added ' + added + (added === 1 ? ' repository' : ' repositories') + ' after scanning ' +
            (data.directories_scanned || 0) + ' folders' + (data.truncated === true ? ' (scan limit reached)' : '') + '.');
      });
    }).catch(function (e) { put('proj-ok', ''); put('proj-error', e.message); }).then(function () {
      if (d) d.disabled = false;
      if (s) s.disabled = false;
    });
  }
  var addBtn = byId('proj-add');
  if (addBtn) addBtn.addEventListener('click', add);
  var field = byId('proj-path');
  if (field) field.addEventListener('keydown', function (ev) { if (ev.key === 'Enter') add(); });
  var disc = byId('proj-discover');
  if (disc) disc.addEventListener('click', function () {
    var path = fieldText();
    if (!path) { put('proj-error', 'Enter an absolute folder to discover under.'); return; }
    discover({roots: [path]}, 'Discovering local Git repositories…');
  });
  var scan = byId('proj-scan');
  if (scan) scan.addEventListener('click', function () {
    if (!window.confirm('Scan fixed local drives for Git repositories? System folders, dependency caches, symlinks, network drives and removable drives are skipped.')) return;
    discover({scan_fixed_drives: true}, 'Scanning fixed local drives…');
  });
  var tabs = byId('tabs');
  if (tabs) tabs.addEventListener('click', function (ev) {
    var t = ev.target && ev.target.closest ? ev.target.closest('.tab') : null;
    if (t && t.getAttribute('data-tab') === 'projects') loadProjects();
  });
  loadProjects();
})();
)JS";

}  // namespace engine::overlay
