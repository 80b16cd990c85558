// The page key. Whoever opens this page for the user (the setup, the tray,
// the address `quillmere-scrivan status` prints) hands it the server's key
// in the address fragment ("#k=KEY", "#/tools&k=KEY"), at the host name of
// the server's current start, an origin nobody else could have served
// before. The page keeps the key for this tab in sessionStorage (a reload
// keeps working), takes it out of the visible address and sends it with
// every request to its own origin: the server answers a browser's requests
// only when they carry it.
(function () {
  var NAME = 'quillmere-page-key';
  var HEADER = 'X-Quillmere-Page-Key';
  var KEY_FORM = /^[A-Za-z0-9_-]{43}$/;
  var NOTICE = 'This page has no current key of the Quillmere core, so it cannot show your data. ' +
      'Run `quillmere-scrivan status` in a terminal and open the dashboard address it prints.';
  var store = null;
  try { store = window.sessionStorage; } catch (e) { store = null; }
  // Takes "k=KEY" out of the address fragment (keeping the rest, such as
  // "#/tools") and returns the key given there (null when none was).
  function takeFromAddress() {
    var parts = location.hash.replace(/^#/, '').split('&');
    var rest = [], given = null;
    for (var i = 0; i < parts.length; i++) {
      if (parts[i].indexOf('k=') === 0) given = parts[i].slice(2);
      else if (parts[i] !== '') rest.push(parts[i]);
    }
    if (given === null) return null;
    history.replaceState(history.state, '', location.pathname + location.search + (rest.length ? '#' + rest.join('&') : ''));
    if (!KEY_FORM.test(given)) return null;
    if (store) store.setItem(NAME, given);
    return given;
  }
  var given = takeFromAddress();
  // Without sessionStorage (switched off) the key lasts as long as the page.
  var key = store ? store.getItem(NAME) : given;
  if (key !== null && !KEY_FORM.test(key)) key = null;
  var refused = false;
  function showNotice() {
    if (document.getElementById('page-key-notice')) return;
    var n = document.createElement('div');
    n.id = 'page-key-notice';
    n.textContent = NOTICE;
    n.style.margin = '12px 24px';
    n.style.padding = '10px 14px';
    n.style.borderRadius = '6px';
    n.style.background = '#fff4e0';
    n.style.color = '#7a4800';
    document.body.insertBefore(n, document.body.firstChild);
  }
  function notice() {
    if (document.body) showNotice();
    else document.addEventListener('DOMContentLoaded', showNotice);
  }
  // What the page's own error lines say instead of "offline" when the
  // server refused it for want of the key ('' while it has a key that works).
  window.pageKeyProblem = function () { return (key === null || refused) ? NOTICE : ''; };
  var plainFetch = window.fetch.bind(window);
  window.fetch = function (input, init) {
    var url = new URL(input instanceof Request ? input.url : String(input), location.href);
    if (url.origin !== location.origin) return plainFetch(input, init);
    var options = Object.assign({}, init || {});
    var headers = new Headers(options.headers || (input instanceof Request ? input.headers : undefined));
    if (key !== null) headers.set(HEADER, key);
    options.headers = headers;
    return plainFetch(input, options).then(function (r) {
      if (r.status !== 403) return r;
      // Judged before the page sees the answer, so that its own error line
      // can say why.
      return r.clone().json().then(function (d) {
        if (d && typeof d.detail === 'string' && d.detail.indexOf('page key') >= 0) { refused = true; notice(); }
        return r;
      }, function () { return r; });
    });
  };
  if (key === null) notice();
  // The address pasted into this same tab changes only its fragment: the
  // page takes the key from it before the page's own handlers read the
  // fragment (this one is registered first), and starts again with it.
  window.addEventListener('hashchange', function () {
    var fresh = takeFromAddress();
    if (fresh === null || (fresh === key && !refused)) return;
    key = fresh;
    if (store) { location.reload(); return; }
    // Kept nowhere a reload would find it: this page goes on with it.
    refused = false;
    var shown = document.getElementById('page-key-notice');
    if (shown) shown.remove();
  });
})();
