// The Money tab's arithmetic, filter, sort and render under node: the tab's
// own script blocks and the dashboard page's time and identifier helpers
// run against a small stand-in for the page's elements, and the figures the
// tab writes are compared with the cases of its rules.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include <nlohmann/json.hpp>

#include "core/api/dashboard_pages.hpp"
#include "support/test_env.hpp"
#include "engine/overlay/dashboard/money_tab.hpp"

namespace {

using json = nlohmann::json;
namespace money = engine::overlay;

// The page's parseTs, rel and abbr, cut from the page's script.
std::string page_helpers() {
  // The helpers are taken as one slice, from parseTs up to the function el, so the page must keep
  // them together and ahead of el. The checks are EXPECT because gtest's ASSERT macros cannot be
  // used in a function that returns a value.
  const std::string page(core::api::_DASHBOARD_HTML);
  const auto from = page.find("function parseTs(");
  const auto to = page.find("function el(");
  EXPECT_NE(from, std::string::npos);
  EXPECT_NE(to, std::string::npos);
  return page.substr(from, to - from);
}

// An element is made the first time its id is asked for, so a lookup never gives null and what one
// render wrote is still there for the next. Setting textContent drops the children, reading it
// joins theirs, and appending a fragment adds the fragment's children, which lets the cases read a
// whole table body as one string. The badge and the banner start hidden.
const char* const STAND_IN = R"JS(
var elements = {};
function mkEl(tag) {
  var e = {tagName: tag, style: {}, attrs: {}, children: [], className: '', _cls: {}, _text: ''};
  Object.defineProperty(e, 'textContent', {
    get: function () { return e.children.length ? e.children.map(function (c) { return c.textContent; }).join('') : e._text; },
    set: function (v) { e._text = String(v); e.children = []; }
  });
  e.classList = {
    add: function (c) { e._cls[c] = 1; }, remove: function (c) { delete e._cls[c]; },
    contains: function (c) { return !!e._cls[c]; },
    toggle: function (c, f) { if (f === undefined) f = !e._cls[c]; if (f) e._cls[c] = 1; else delete e._cls[c]; return f; }
  };
  e.setAttribute = function (k, v) { e.attrs[k] = String(v); };
  e.getAttribute = function (k) { return e.attrs[k]; };
  e.appendChild = function (c) { if (c.tagName === '#frag') e.children = e.children.concat(c.children); else e.children.push(c); return c; };
  e.querySelectorAll = function () { return []; };
  e.querySelector = function () { return null; };
  e.addEventListener = function () {};
  return e;
}
var document = {
  getElementById: function (id) { if (!elements[id]) elements[id] = mkEl('div'); return elements[id]; },
  createElement: function (tag) { return mkEl(tag); },
  createDocumentFragment: function () { return mkEl('#frag'); },
  querySelector: function () { return null; }
};
document.getElementById('mcd-local-badge').classList.add('hidden');
document.getElementById('mcd-baseline-banner').classList.add('hidden');
var location = {hash: ''};
var _state = null, _sessions = [], _activeTab = 'now';
)JS";

// Runs after the tab's blocks in the same script and collects the results in out, printed once as
// JSON at the end. The elements are shared, so render reads its figures back right after drawing.
// The renderPanelTable calls pass only a panel name and work on the sessions the render before
// them left, so they must stay behind it; the coding filter is put back to its default before the
// next render.
const char* const CASES = R"JS(
var out = {};
out.activeTab = _activeTab;
out.cents = [0.125, -0.125, '', 'abc', null, undefined, 1.005, '2.50'].map(usdToCents);
out.measured = [0.004, 0, 0.015, -0.004, 'x'].map(usdMeasured);
function text(id) { return document.getElementById(id).textContent; }
function hidden(id) { return document.getElementById(id).classList.contains('hidden'); }
function render(state, sessions) {
  _sessions = sessions || [];
  renderMoney(state, _sessions);
  return {total: text('mcd-total'), pct: text('mcd-bar-pct'), fill: document.getElementById('mcd-bar-fill').style.width,
          saved: text('mcd-bar-saved'), goal: text('mcd-bar-goal'), status: text('mcd-status'),
          count: text('mcd-count'), badge: !hidden('mcd-local-badge'), banner: !hidden('mcd-baseline-banner'),
          tooltip: document.getElementById('mcd-bar-wrap').getAttribute('title')};
}
var parts = {coding_input_saved_usd: 1.0, coding_cache_saved_usd: 2.0, coding_output_saved_usd: 2.0};
out.oneCentOff = render(Object.assign({coding_saved_usd: 5.01}, parts));
out.twoCentsOff = render(Object.assign({coding_saved_usd: 5.02}, parts));
out.aboveGoal = render({coding_saved_usd: 20, coding_input_saved_usd: 20});
// Twelve coding sessions (three of anthropic), one chat session, one LM-Studio.
var twelve = [];
for (var i = 0; i < 12; i++) twelve.push({source: 'coding', external_session_id: 'sess-' + i, turn_count: i,
  provider_id: i < 3 ? 'anthropic' : 'openai', output_saved_usd: 0, last_seen: '2026-06-01 10:00:0' + (i % 10)});
var withChat = twelve.concat([{source: 'chat', external_session_id: 'chat-1', provider_id: 'openai'}]);
out.all = render({}, withChat);
_filt.coding.provider = 'anthropic';
renderPanelTable('coding');
out.filtered = text('mcd-count');
_filt.coding.provider = 'nobody';
renderPanelTable('coding');
out.none = text('mcd-count');
out.noneRow = text('mcd-tbody');
_filt.coding = _defaultFilt();
out.banner = render({}, twelve).banner;
out.bannerWithOutput = render({}, twelve.concat([{source: 'coding', turn_count: 1, output_saved_usd: 0.2}])).banner;
out.badge = render({}, [{chat_session_id: null, provider_id: 'LM-Studio'}]).badge;
out.noBadgeForChat = render({}, [{chat_session_id: 'c', provider_id: 'ollama'}]).badge;
out.panelRule = [{}, {chat_session_id: null}, {chat_session_id: 'c'}, {source: 'coding', chat_session_id: 'c'},
                 {source: 'chat'}].map(_isCodingSession);
// Display sums of 0.012 against one cent: the cents decide.
var fine = [{external_session_id: 'A', input_saved_usd: 0.004, cache_saved_usd: 0.004, output_saved_usd: 0.004},
            {external_session_id: 'B', input_saved_usd: 0.01},
            {external_session_id: 'C', input_saved_usd: 0.02}];
out.byTotalDesc = applySort(fine, '_total', 'desc').map(function (s) { return s.external_session_id; });
out.byTotalAsc = applySort(fine, '_total', 'asc').map(function (s) { return s.external_session_id; });
out.stable = applySort([{external_session_id: 'x', turn_count: 1}, {external_session_id: 'y', turn_count: 1}],
                       'turn_count', 'desc').map(function (s) { return s.external_session_id; });
var now = Date.now();
var windowed = [{external_session_id: 'new', last_seen: new Date(now - 3600000).toISOString()},
                {external_session_id: 'old', last_seen: new Date(now - 3 * 86400000).toISOString()},
                {external_session_id: 'bad', last_seen: 'not a time'}];
out.last24h = applyFilter(windowed, Object.assign(_defaultFilt(), {window: '24h'})).map(function (s) { return s.external_session_id; });
out.search = applyFilter(twelve, Object.assign(_defaultFilt(), {q: 'SESS-1'})).length;
out.minTurns = applyFilter(twelve, Object.assign(_defaultFilt(), {minTurns: 10})).length;
out.lastSeenUnreadable = sortKeyValue({last_seen: 'not a time'}, 'last_seen');
console.log(JSON.stringify(out));
)JS";

// Hands the script to node as a file and parses what it prints from the first brace on. Standard
// error is merged into the output, so node's own messages are at hand when there is no result.
json run_node(const std::string& script) {
  testsupport::TempDir dir;
  const auto path = dir.path() / "money.js";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before node opens it.
  std::ofstream(path) << script;
  const std::string command = "node " + path.string() + " 2>&1";
  // With pclose as the deleter the pipe is closed on every way out. It is declared after dir and
  // so destroyed before it, and pclose waits for node to end.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, pipe.get())) out.append(buf, n);
  const auto brace = out.find('{');
  // Without a brace there is nothing to parse: the raw output becomes the failure text and the
  // caller gets an empty object.
  if (brace == std::string::npos) {
    ADD_FAILURE() << out;
    return json::object();
  }
  return json::parse(out.substr(brace));
}

TEST(MoneyTabUnderNode, ArithmeticRenderFilterAndSort) {
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  const json out = run_node(std::string(STAND_IN) + page_helpers() + std::string(money::MONEY_TAB_JS_INIT) +
                            std::string(money::MONEY_TAB_JS_USD) + std::string(money::MONEY_TAB_JS_BLOCK1) + CASES);
  EXPECT_EQ(out["activeTab"], "money") << "Money is the default tab without a fragment";
  // Halves round away from zero: 0.125 gives 13 and -0.125 gives -13, where Math.round alone would
  // turn -12.5 into -12. Text that is no number, null and undefined count as 0. 1.005 gives 100
  // because its binary value lies just below 1.005.
  EXPECT_EQ(out["cents"], json({13, -13, 0, 0, 0, 0, 100, 250}));
  // A non-zero amount that rounds to zero cents is written with four decimals, so 0.004 does not
  // read as nothing; 0.015 makes 2 cents and keeps two decimals.
  EXPECT_EQ(out["measured"], json({"US$0.0040", "US$0.00", "US$0.02", "US$-0.0040", "US$0.00"}));

  // The parts add up to 1.00 + 2.00 + 2.00 = 5.00. Against 5.01 the server's total is kept,
  // against 5.02 the sum of the parts replaces it in the bar.
  EXPECT_EQ(out["oneCentOff"]["saved"], "US$5.01 saved") << "1 cent off: the server's total";
  EXPECT_EQ(out["twoCentsOff"]["saved"], "US$5.00 saved") << "2 cents off: the parts";
  // 5.00 of 11.03 is 45.3%, written as 45%, and 11.03 - 5.00 leaves 6.03. The bar's figures follow
  // the parts while the headline total keeps the 5.02 it was sent.
  EXPECT_EQ(out["twoCentsOff"]["pct"], "45%");
  EXPECT_EQ(out["twoCentsOff"]["fill"], "45%");
  EXPECT_EQ(out["twoCentsOff"]["status"], "US$6.03 to go");
  EXPECT_EQ(out["twoCentsOff"]["goal"], "US$11.03 goal");
  EXPECT_EQ(out["twoCentsOff"]["total"], "US$5.02");
  // 15.00 / 1.36 is 11.029, rounded to the cent.
  EXPECT_EQ(out["twoCentsOff"]["tooltip"], "Goal: US$11.03 = CA$15.00 / 1.3600 USDCAD (fallback rate 2026-06-13)");
  // 20.00 is about 181% of the goal; the bar stops at 100.
  EXPECT_EQ(out["aboveGoal"]["pct"], "100%");
  EXPECT_EQ(out["aboveGoal"]["status"], "On track \u2713");

  EXPECT_EQ(out["all"]["count"], "12 sessions") << "the chat session is not in the coding panel";
  EXPECT_EQ(out["filtered"], "3 of 12 sessions");
  EXPECT_EQ(out["none"], "0 of 12 sessions");
  EXPECT_EQ(out["noneRow"], "No sessions match these filters.");
  // Twelve sessions without any output saving bring up the banner, and one more with 0.2 is enough
  // to hide it.
  EXPECT_EQ(out["banner"], true);
  EXPECT_EQ(out["bannerWithOutput"], false);
  EXPECT_EQ(out["badge"], true);
  EXPECT_EQ(out["noBadgeForChat"], false);
  // A source, when given, decides alone, even against a chat id; without one, a session counts as
  // coding unless it has a chat_session_id.
  EXPECT_EQ(out["panelRule"], json({true, true, false, true, false}));

  // Each part of A is 0.004 and rounds to 0 cents, so A ranks below B with 1 cent. Sorting by the
  // plain sums would put 0.012 ahead of 0.01 and give C, A, B.
  EXPECT_EQ(out["byTotalDesc"], json({"C", "B", "A"})) << "A shows US$0.012 summed but is 0 cents";
  EXPECT_EQ(out["byTotalAsc"], json({"A", "B", "C"}));
  EXPECT_EQ(out["stable"], json({"x", "y"}));
  // One hour old is inside the window and three days old is outside; a time that cannot be read is
  // left out as well.
  EXPECT_EQ(out["last24h"], json({"new"}));
  EXPECT_EQ(out["search"], 3) << "sess-1, sess-10, sess-11";
  // The lower bound is inclusive: of the turn counts 0 to 11, both 10 and 11 pass.
  EXPECT_EQ(out["minTurns"], 2);
  EXPECT_EQ(out["lastSeenUnreadable"], 0);
}

}  // namespace
