// The dashboard with the overlay, rendered by a real browser
// (chromium-headless-shell) against the core on a seeded database: the
// Money tab's bar, status, badge, banner and session count, a provider
// filter chosen through the page's own controls, and hostile texts from the
// server shown as text in the Money and Projects tabs.
#include <gtest/gtest.h>

#include <mutex>

#include "../pricing/test_pricing_fakes.hpp"
#include "core_db_server.hpp"
#include "core/api/dashboard_pages.hpp"
#include "core/pricing/fx.hpp"
#include "support/headless_browser.hpp"
#include "support/scoped_env.hpp"
#include "support/user_home.hpp"
#include "engine/overlay/mount.hpp"

namespace {

using json = nlohmann::ordered_json;
// If the page inserted this as markup, the browser would build an image element and run its error
// handler. It is used as a session id, a folder path and an integration's detail.
const std::string HOSTILE = "<img src=x onerror=alert(1)>";

// The text right after the start tag of the element with this id.
std::string text_of(const std::string& dom, const std::string& id) {
  // Returns only the text up to the next tag, so it suits elements whose text comes first. For
  // id="q-saved">373.7K</div> the result is 373.7K. The answer for an absent element contains a
  // "<", which no real result can, so the two cannot be confused.
  const auto at = dom.find("id=\"" + id + "\"");
  if (at == std::string::npos) return "<no element " + id + ">";
  const auto open = dom.find('>', at);
  return dom.substr(open + 1, dom.find('<', open) - open - 1);
}

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  // The search resumes one character further on, so overlapping occurrences would count too.
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Chooses a provider in the filter bar once the first load has rendered,
// then records how many images the document holds.
const char* const CHOOSE_PROVIDER = R"(<script>
(function wait() {
  if (!_sessions.length) { setTimeout(wait, 50); return; }
  var sel = document.querySelector('.filter-bar[data-panel="coding"] [data-filt="provider"]');
  sel.value = 'anthropic';
  sel.dispatchEvent(new Event('change', {bubbles: true}));
  document.body.setAttribute('data-images', String(document.images.length));
})();
</script>
)";

// Presses Add & watch with an empty field, then Apply and Restore in turn
// (saying yes when each asks), recording what each left in the success and
// error lines.
const char* const CLICK_ACTIONS = R"(<script>
window.confirm = function () { return true; };
setTimeout(function () {
  document.getElementById('proj-add').click();
  document.body.setAttribute('data-add', document.getElementById('proj-error').textContent);
  document.getElementById('tools-apply').click();
  (function waitApply() {
    var ok = document.getElementById('tools-ok').textContent;
    if (!ok) { setTimeout(waitApply, 50); return; }
    document.body.setAttribute('data-apply', ok);
    document.getElementById('tools-ok').textContent = '';
    document.getElementById('tools-restore').click();
    (function waitRestore() {
      var r = document.getElementById('tools-ok').textContent;
      if (!r) { setTimeout(waitRestore, 50); return; }
      document.body.setAttribute('data-restore', r);
    })();
  })();
}, 500);
</script>
)";

// Serves the real dashboard from a test server with the overlay mounted, with canned answers for
// the routes whose data the tests choose. Two extra pages carry the same dashboard plus a script
// that works its controls, because the browser run only loads an address and hands back the
// resulting document.
class DashboardBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here leaves the rest of the setup undone, but TearDown still runs, so it may only
    // undo things that are harmless without it.
    if (testsupport::headless_browser_program().empty()) GTEST_SKIP() << "chromium-headless-shell is not installed";
    // Points the lookup at a port where nothing listens, so the expected amounts cannot depend on
    // a live answer from outside.
    env.set("QUILLMERE_BOC_BASE_URL", pricing_test::closed_port_url());
    // The cache outlives a single test, so it is cleared here and again in TearDown: nothing kept
    // by another test gets in, and nothing from this one gets out.
    core::pricing::reset_cache();
    engine::overlay::mount(s.app, {.db_path = [this] { return s.db; }});
    // The brace levels matter: the list inside the outermost pair becomes an array holding one
    // object. With one level less, "projects" would be an object instead of an array.
    fixture_route("/api/projects",
                  {{"projects",
                    {{{"project_id", "p1"}, {"project_path", "/home/u/" + HOSTILE}, {"enabled", true},
                      {"watching", true}, {"path_exists", true}, {"indexed_files", 3}, {"source", "cli"},
                      {"last_indexed", nullptr}, {"operation", nullptr}}}}});
    fixture_route("/api/integrations",
                  {{"integrations",
                    {{{"name", "Aider"}, {"status", "routed"}, {"detail", HOSTILE}, {"action", ""}}}}});
    // The dashboard with the script that picks a provider, served under its own path so that the
    // plain page stays untouched.
    core::api::Route check{.method = "GET", .path = "/dashboard-check", .name = "dashboard_check", .page_shell = true};
    check.plain = [this](core::api::RouteCall&) -> core::api::Reply {
      // Rendered on each request with the extras held in the app's state, so this page has the
      // overlay's additions as well.
      std::string page = core::api::render_dashboard(s.app.state().dashboard_extras.get().get());
      // Inserted before the last closing body tag, after the page's own scripts, whose variables
      // the added script reads. If the tag were absent, rfind would give npos and insert would
      // throw.
      page.insert(page.rfind("</body>"), CHOOSE_PROVIDER);
      common::net::Response r;
      r.headers.set("content-type", "text/html; charset=utf-8");
      r.body = std::move(page);
      return r;
    };
    s.app.add_route(std::move(check));
    core::api::Route actions{
        .method = "GET", .path = "/dashboard-actions", .name = "dashboard_actions", .page_shell = true};
    actions.plain = [this](core::api::RouteCall&) -> core::api::Reply {
      std::string page = core::api::render_dashboard(s.app.state().dashboard_extras.get().get());
      // Same page, but with the script that presses the action buttons.
      page.insert(page.rfind("</body>"), CLICK_ACTIONS);
      common::net::Response r;
      r.headers.set("content-type", "text/html; charset=utf-8");
      r.body = std::move(page);
      return r;
    };
    s.app.add_route(std::move(actions));
    seed();
  }
  void TearDown() override { core::pricing::reset_cache(); }

  // Puts a fixed answer on a path. Calling it again for the same path replaces the earlier answer,
  // which is how a test overrides what SetUp installed.
  void fixture_route(const std::string& path, json answer, int status = 200) {
    core::api::Route r{.method = "GET", .path = path, .name = "fixture" + path};
    // The answer is captured by value because the handler runs long after this call has returned.
    r.plain = [answer, status](core::api::RouteCall&) -> core::api::Reply {
      // A plain JSON value is enough for a 200; any other status needs a response built by hand.
      if (status == 200) return answer;
      common::net::Response out;
      out.status = status;
      out.headers.set("content-type", "application/json");
      out.body = answer.dump();
      return out;
    };
    s.app.replace_route(std::move(r));
  }

  // Twelve coding sessions (three of anthropic, one of LM-Studio), US$5.00 of
  // input and cache savings, no output savings.
  void seed() {
    auto conn = s.conn();
    for (int i = 0; i < 12; ++i) {
      // The last and oldest session gets the hostile id, so it has to pass through the session
      // table.
      const std::string session = i == 11 ? HOSTILE : "sess-" + std::to_string(i);
      // Rows 0 to 2 are anthropic, row 3 is LM-Studio and the other eight are openai; the filter
      // test counts on the three.
      const std::string provider = i < 3 ? "anthropic" : i == 3 ? "LM-Studio" : "openai";
      // The savings sit in two different rows and columns, 3.0 for input and 2.0 for cache, so the
      // total is right only if both are added. Each row is one minute older than the one before.
      // No output saving is written, which is what brings up the baseline banner.
      conn.execute(
          "INSERT INTO telemetry_session_timeline (session_id, turn_id, user_turn_id, project_id, provider,"
          " client_source, actual_input_tokens, saved_input_cost_usd, saved_cache_cost_usd, recorded_at)"
          " VALUES (?, 1, 'u1', 'p1', ?, 'harness', 100, ?, ?, datetime('now', ?))",
          {session, provider, i == 0 ? 3.0 : 0.0, i == 1 ? 2.0 : 0.0, "-" + std::to_string(i) + " minutes"});
    }
    // The server reads through other connections, which see the rows only once they are committed.
    conn.commit();
  }

  std::string url(const std::string& path) const { return s.page_url(path); }

  // Members are built in this order and destroyed in reverse, so the home directory and the
  // environment guard exist before the server and are still there when it goes away.
  testsupport::UserHome home;
  testsupport::ScopedEnv env;
  testsupport::CoreDbServer s;
};

TEST_F(DashboardBrowser, MoneyTabRendersTheSeededFigures) {
  const auto page = testsupport::dump_dom(url("/dashboard"));
  ASSERT_EQ(page.status, 0) << page.log;
  // A script error could leave the page half rendered yet still returned with status 0, so it is
  // checked apart.
  EXPECT_FALSE(page.has_uncaught_error()) << page.log;
  EXPECT_NE(page.dom.find("id=\"status-line\">Updated "), std::string::npos) << "both data routes answered";
  // 5.00 saved and 6.03 to go make 11.03, and 5.00 / 11.03 is 45.3%, shown as 45%.
  EXPECT_NE(page.dom.find("id=\"mcd-bar-pct\">45%<"), std::string::npos) << page.dom;
  EXPECT_NE(page.dom.find("id=\"mcd-status\">US$6.03 to go<"), std::string::npos);
  EXPECT_NE(page.dom.find("id=\"mcd-total\">US$5.00<"), std::string::npos);
  EXPECT_NE(page.dom.find("id=\"mcd-count\">12 sessions<"), std::string::npos);
  // The class attribute is matched up to its closing quote, so one more class on the element, such
  // as one that hides it, would make the search fail.
  EXPECT_NE(page.dom.find("class=\"local-badge\" id=\"mcd-local-badge\""), std::string::npos) << "badge shown";
  EXPECT_NE(page.dom.find("class=\"baseline-banner\" id=\"mcd-baseline-banner\""), std::string::npos)
      << "banner shown: turns but no output savings";
  EXPECT_NE(page.dom.find("class=\"tab-content active\" id=\"tab-money\""), std::string::npos) << "Money opens first";
  // Hostile texts are text: the session id in the table, the folder in
  // Projects and the detail in Configure my tools.
  EXPECT_NE(page.dom.find("&lt;img src=x onerr…"), std::string::npos);
  // A "<" inside text is written as &lt; when the document is serialized, so finding the escaped
  // form shows that the browser holds it as text. The session id above is matched in its shortened
  // form: 16 characters, then an ellipsis.
  EXPECT_NE(page.dom.find("/home/u/&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
  EXPECT_NE(page.dom.find(">&lt;img src=x onerror=alert(1)&gt;</div>"), std::string::npos);
}

// Five routed turns whose repository comparison saves 373,700 tokens, and
// 1,200 cached input tokens the provider reported: the comparison is shown
// as an estimate, only the cached tokens as measured.
TEST_F(DashboardBrowser, QualityTabSaysWhichFiguresAreEstimated) {
  auto conn = s.conn();
  // Each turn saves 74,754 - 14 = 74,740 tokens, and five of them make 373,700, shown as 373.7K.
  // Only the first turn has cached tokens. These rows come on top of the twelve from the fixture,
  // which carry no such comparison.
  for (int i = 0; i < 5; ++i)
    conn.execute(
        "INSERT INTO telemetry_session_timeline (session_id, turn_id, user_turn_id, project_id, provider,"
        " client_source, actual_input_tokens, counterfactual_input_tokens, injected, cached_input_tokens,"
        " recorded_at) VALUES ('turns', ?, ?, 'p1', 'openai', 'harness', 14, 74754, 1, ?, datetime('now'))",
        {i + 1, "u" + std::to_string(i), i == 0 ? 1200 : 0});
  conn.commit();
  // The fragment opens the Quality tab directly.
  const auto page = testsupport::dump_dom(url("/dashboard#/quality"));
  ASSERT_EQ(page.status, 0) << page.log;
  EXPECT_FALSE(page.has_uncaught_error()) << page.log;
  // Value and label are matched as one piece, so the figure cannot end up under the wrong label
  // unnoticed.
  EXPECT_NE(page.dom.find("id=\"q-saved\">373.7K</div><div class=\"label\">Estimated tokens saved<"), std::string::npos)
      << page.dom;
  // rfind with position 0 can match only at the start, so this checks that the note begins with
  // "estimated: ".
  EXPECT_EQ(text_of(page.dom, "q-saved-note").rfind("estimated: ", 0), 0u) << text_of(page.dom, "q-saved-note");
  EXPECT_NE(page.dom.find("id=\"q-cached\">1.2K</div><div class=\"label\">Measured cached input tokens<"),
            std::string::npos);
  EXPECT_EQ(page.dom.find("Measured tokens saved"), std::string::npos);
  // The Money tab's figures name their sources the same way.
  for (const char* sub : {"estimated: one-time full-repo counterfactual", "measured: provider-reported cached input",
                          "estimated: primary responses vs measured cohort"})
    EXPECT_NE(page.dom.find(sub), std::string::npos) << sub;
}

TEST_F(DashboardBrowser, ProviderFilterThroughThePageControls) {
  const auto page = testsupport::dump_dom(url("/dashboard-check"));
  ASSERT_EQ(page.status, 0) << page.log;
  EXPECT_FALSE(page.has_uncaught_error()) << page.log;
  // Three anthropic rows out of the twelve seeded ones. The script waits until sessions are loaded
  // before it changes the filter, since an earlier change would act on an empty list.
  EXPECT_NE(page.dom.find("id=\"mcd-count\">3 of 12 sessions<"), std::string::npos) << page.dom;
  // The script counts the images after the filter has been applied. The page has none of its own,
  // so a single one would mean that a server text had become markup.
  EXPECT_NE(page.dom.find("data-images=\"0\""), std::string::npos) << "no image element was made from server text";
}

TEST_F(DashboardBrowser, OverlayTabsShowTheirStates) {
  // Every ledger count is zero while context deliveries are not, which separates the two
  // conditions for the no-events text. The share is null because there are no decisions to take a
  // share of.
  fixture_route("/memory/accuracy-metrics",
                {{"stale_prevented", 1234}, {"supersessions", 0}, {"corrections", 0}, {"contradictions_caught", 0},
                 {"active_facts", 0}, {"injections", 0}, {"files_watched", 0}, {"context_deliveries", 12},
                 {"deterministic_share_pct", nullptr}, {"total_decisions", 0}, {"hours_saved_est", 0.25}});
  // Replaces the single project from SetUp with two: one watched with an operation still queued,
  // and one stopped whose count and source are null.
  fixture_route("/api/projects",
                {{"projects",
                  {{{"project_id", "p-q"}, {"project_path", "/w/q"}, {"enabled", true}, {"watching", true},
                    {"path_exists", true}, {"indexed_files", 5}, {"source", "cli"}, {"last_indexed", nullptr},
                    {"operation", {{"action", "relocate"}, {"state", "queued"}, {"error_message", nullptr}}}},
                   {{"project_id", "p-s"}, {"project_path", "/w/s"}, {"enabled", false}, {"watching", false},
                    {"path_exists", true}, {"indexed_files", nullptr}, {"source", nullptr}, {"last_indexed", nullptr},
                    {"operation", nullptr}}}}});
  // The body carries no explanation, so the page has only the status to build its message from.
  fixture_route("/api/integrations", json::object(), 500);
  const auto page = testsupport::dump_dom(url("/dashboard"));
  ASSERT_EQ(page.status, 0) << page.log;
  EXPECT_FALSE(page.has_uncaught_error()) << page.log;
  EXPECT_NE(page.dom.find("id=\"acc-stale-prevented\">1,234<"), std::string::npos) << page.dom;
  // A null share must show as a dash, not as 0%.
  EXPECT_EQ(text_of(page.dom, "acc-ring-label"), "-");
  // 0.25 is exact in binary, so this pins the rounding of a true half: up to 0.3, not to the even
  // 0.2.
  EXPECT_NE(page.dom.find("id=\"acc-hours\">0.3h<"), std::string::npos) << "one decimal, en-US";
  EXPECT_NE(page.dom.find("<b>No verified memory events have been recorded yet.</b>"), std::string::npos)
      << "no ledger activity and no watched file: the no-events text even with context deliveries";
  EXPECT_NE(page.dom.find("Relocating (queued)"), std::string::npos);
  // A disabled button is serialized with an empty attribute value, hence the two quotes.
  EXPECT_NE(page.dom.find("disabled=\"\">Rescan<"), std::string::npos) << "a pending card's buttons are disabled";
  EXPECT_NE(page.dom.find("Stopped"), std::string::npos);
  // With one card of each kind, a count of one for each button shows that neither card offers the
  // other's.
  EXPECT_EQ(count(page.dom, ">Watch again<"), 1u);
  EXPECT_EQ(count(page.dom, ">Rescan<"), 1u) << "the stopped project offers only Watch again";
  // Comes from the stopped project: a null count reads as 0 and a null source as "unknown".
  EXPECT_NE(page.dom.find("0 indexed files · added by unknown"), std::string::npos);
  EXPECT_NE(page.dom.find("id=\"tools-error\">Request failed (500)<"), std::string::npos);
  // The folder field shows a path of this platform.
  EXPECT_NE(page.dom.find(R"(id="proj-path" placeholder="/home/you/src/my-project")"), std::string::npos);
}

TEST_F(DashboardBrowser, AccuracyRingBounds) {
  // Shares outside 0 to 100 are shown as they are in the label, but the ring stops at its ends:
  // 150 gives a full ring with offset 0, and -5 an empty one at 2 * pi * 54 = 339.29.
  const struct {
    json share;
    const char* label;
    const char* offset;  // stroke-dashoffset: 0 is a full ring, 2*pi*54 an empty one
    const char* note;
  } cases[] = {
      {150, "150%", "0", "7 of 9 gate decisions made with no LLM and no cosine"},
      {-5, "-5%", "339.29", "7 of 9 gate decisions made with no LLM and no cosine"},
  };
  for (const auto& c : cases) {
    // One active fact is enough to count as ledger activity, which the last check of the loop
    // relies on.
    fixture_route("/memory/accuracy-metrics", {{"deterministic_share_pct", c.share}, {"deterministic_decisions", 7},
                                               {"total_decisions", 9}, {"active_facts", 1}});
    const auto page = testsupport::dump_dom(url("/dashboard"));
    ASSERT_EQ(page.status, 0) << page.log;
    EXPECT_EQ(text_of(page.dom, "acc-ring-label"), c.label);
    const auto ring = page.dom.find("id=\"acc-ring\"");
    ASSERT_NE(ring, std::string::npos);
    const auto tag_end = page.dom.find('>', ring);
    // Searches backwards from the end of the tag, so the attribute is found whether it stands
    // before or after the id.
    const auto offset_at = page.dom.rfind("stroke-dashoffset=\"", tag_end);
    ASSERT_NE(offset_at, std::string::npos);
    // 19 is the length of stroke-dashoffset=" with its quote. Only as many characters as expected
    // are compared, so further decimals after 339.29 do not matter.
    EXPECT_EQ(page.dom.substr(offset_at + 19, std::string(c.offset).size()), c.offset) << c.label;
    EXPECT_NE(text_of(page.dom, "acc-ring-note").find(c.note), std::string::npos);
    EXPECT_NE(page.dom.find("exact counts, not model estimates"), std::string::npos) << "ledger activity";
  }
}

TEST_F(DashboardBrowser, ProjectAndToolActionMessages) {
  std::mutex mutex;  // the handler runs on the server's worker threads
  std::vector<std::string> posted;
  core::api::Route configure{.method = "POST", .path = "/api/integrations/configure", .name = "fixture_configure"};
  // Both fields are required, so a request without them is refused before the handler runs, and
  // the handler can read "action" without checking for it.
  configure.body = std::vector<core::api::Field>{
      {.name = "confirmed", .type = core::api::FieldType::Boolean, .required = true},
      {.name = "action", .type = core::api::FieldType::String, .required = true}};
  // The list and the mutex are locals captured by reference, so the page must have finished its
  // requests before the test body ends.
  configure.plain = [&posted, &mutex](core::api::RouteCall& call) -> core::api::Reply {
    std::lock_guard lock(mutex);
    posted.push_back(call.body["action"].get<std::string>());
    // Nothing changed and nothing failed: the page turns this same answer into a different
    // sentence for Apply and for Restore.
    return json{{"health", {{"integrations", json::array()}}}, {"changed", json::array()}, {"errors", json::array()}};
  };
  s.app.replace_route(std::move(configure));
  const auto page = testsupport::dump_dom(url("/dashboard-actions"));
  ASSERT_EQ(page.status, 0) << page.log;
  EXPECT_FALSE(page.has_uncaught_error()) << page.log;
  // An empty folder field is answered with a message in the error line as soon as the button is
  // pressed, since the script reads it straight after the click.
  EXPECT_NE(page.dom.find("data-add=\"Enter an absolute folder path.\""), std::string::npos) << page.dom;
  EXPECT_NE(page.dom.find("data-apply=\"Configuration is already current.\""), std::string::npos);
  EXPECT_NE(page.dom.find("data-restore=\"No managed configuration needed removal.\""), std::string::npos);
  std::lock_guard lock(mutex);
  // The script presses Restore only after Apply has left its message, so the order is fixed, and
  // each click must post exactly once.
  EXPECT_EQ(posted, (std::vector<std::string>{"apply", "restore"}));
}

}  // namespace
