// The dashboard and indexing pages through the application: the seven
// marker lines of the built-in template, substitutions from the overlay's
// extras (text everywhere, a throwing callable leaves its own marker), and
// the indexing control routes against job rows.
#include <gtest/gtest.h>

#include <cctype>

#include "common/net/page_headers.hpp"
#include "core_db_server.hpp"
#include "core/api/dashboard_pages.hpp"
#include "core/ingestion/progress.hpp"
#include "support/log_capture.hpp"

namespace {

using json = nlohmann::ordered_json;
using core::api::DASHBOARD_MARKERS;

int occurrences(const std::string& text, std::string_view needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(DashboardPages, TemplateHoldsEachMarkerOnceInOrder) {
  testsupport::CoreDbServer server;
  const auto page = server.request("GET", "/dashboard");
  ASSERT_EQ(page.status, 200);
  std::size_t last = 0;
  for (auto marker : DASHBOARD_MARKERS) {
    EXPECT_EQ(occurrences(page.body, marker), 1) << marker;
    const auto at = page.body.find(marker);
    EXPECT_GT(at, last) << marker;
    // A whole line: it starts a line.
    EXPECT_EQ(page.body[at - 1], '\n') << marker;
    last = at;
  }
  EXPECT_NE(page.body.find("<title>Quillmere — Dashboard</title>"), std::string::npos);
  const auto indexing = server.request("GET", "/dashboard/indexing");
  ASSERT_EQ(indexing.status, 200);
  EXPECT_NE(indexing.body.find("<title>Quillmere - Indexing</title>"), std::string::npos);
}

// The value of header `name` (lower case) in a raw reply; empty when absent.
std::string header_of(const std::string& reply, const std::string& name) {
  std::string lower;
  for (char c : reply.substr(0, reply.find("\r\n\r\n"))) lower += static_cast<char>(std::tolower(c));
  const auto at = lower.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  const auto from = at + name.size() + 4;
  return reply.substr(from, reply.find("\r\n", from) - from);
}

// Each page is sent unframeable, under a policy that runs only its own
// blocks: the nonce of the policy is the one on the page's inline script
// and style, and a new one each time.
TEST(DashboardPages, PagesAreSentWithTheirPolicyAndANonceOfTheirOwn) {
  testsupport::CoreDbServer server;
  for (const auto& [path, html] : {std::pair{"/dashboard", core::api::_DASHBOARD_HTML},
                                   std::pair{"/dashboard/indexing", core::api::_INDEXING_HTML}}) {
    const std::string get = std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    const std::string first = testsupport::raw_exchange(server.server.port(), get);
    const std::string second = testsupport::raw_exchange(server.server.port(), get);
    EXPECT_EQ(header_of(first, "x-frame-options"), "DENY") << path;
    const std::string policy = header_of(first, "content-security-policy");
    const auto nonce_at = policy.find("'nonce-");
    ASSERT_NE(nonce_at, std::string::npos) << policy;
    const std::string nonce = policy.substr(nonce_at + 7, policy.find('\'', nonce_at + 7) - nonce_at - 7);
    // Read from the header itself: scripts and styles run from the origin and
    // under this reply's nonce only, never inline without it or from elsewhere.
    using Sources = std::vector<std::string>;
    const Sources own{"'self'", "'nonce-" + nonce + "'"};
    EXPECT_EQ(testsupport::policy_sources(policy, "script-src"), own) << path << ": " << policy;
    EXPECT_EQ(testsupport::policy_sources(policy, "style-src"), own) << path << ": " << policy;
    EXPECT_EQ(testsupport::policy_sources(policy, "default-src"), Sources{"'self'"}) << path;
    EXPECT_EQ(testsupport::policy_sources(policy, "frame-ancestors"), Sources{"'none'"}) << path;
    EXPECT_EQ(testsupport::policy_sources(policy, "object-src"), Sources{"'none'"}) << path;
    EXPECT_EQ(testsupport::raw_body(first), common::net::with_nonce(html, nonce)) << path;
    EXPECT_NE(testsupport::raw_body(first).find("<script nonce=\"" + nonce + "\">"), std::string::npos) << path;
    EXPECT_NE(header_of(second, "content-security-policy"), policy) << "a nonce used twice";
  }
  EXPECT_EQ(common::net::with_nonce("<style>a</style><p><script>b</script><script src=x></script>", "N"),
            "<style nonce=\"N\">a</style><p><script nonce=\"N\">b</script><script src=x></script>");
}

TEST(DashboardPages, ExtrasReplaceEveryOccurrenceAndAThrowingCallableKeepsItsMarker) {
  core::api::DashboardExtras extras;
  extras[std::string(DASHBOARD_MARKERS[1])] = std::string("<div class=\"tab\" data-tab=\"money\">Money</div>\n");
  extras[std::string(DASHBOARD_MARKERS[3])] = std::function<std::string()>([]() -> std::string {
    throw std::runtime_error("boom");
  });
  int calls = 0;
  extras[std::string(DASHBOARD_MARKERS[6])] = std::function<std::string()>([&calls] {
    return "renderMoneyInit(" + std::to_string(++calls) + ");\n";
  });
  // Entries apply in the order they were added, not in the order of their
  // keys ("/*" sorts before "<!--"): the body entry replaces the one body
  // marker of the template, then the CSS entry brings in two more, which
  // stay.
  extras[std::string(DASHBOARD_MARKERS[2])] = std::string("<!--B-->\n");
  extras[std::string(DASHBOARD_MARKERS[0])] = std::string(DASHBOARD_MARKERS[2]) + std::string(DASHBOARD_MARKERS[2]);

  testsupport::CoreDbServer server;
  server.app.state().dashboard_extras.set_value(extras);
  testsupport::LogCapture log(core::api::LOGGER_NAME);
  const auto page = server.request("GET", "/dashboard");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(occurrences(page.body, "data-tab=\"money\""), 1);
  EXPECT_EQ(occurrences(page.body, DASHBOARD_MARKERS[1]), 0);
  EXPECT_EQ(occurrences(page.body, DASHBOARD_MARKERS[3]), 1);
  EXPECT_EQ(occurrences(page.body, "renderMoneyInit(1);"), 1);
  EXPECT_EQ(occurrences(page.body, DASHBOARD_MARKERS[6]), 0);
  EXPECT_EQ(log.count("warning dashboard_extras['/* ORVO_MONEY_TAB_JS_INIT */\\n'] callable raised: boom"), 1)
      << log.text();
  // Callables run anew on every request.
  EXPECT_EQ(occurrences(server.request("GET", "/dashboard").body, "renderMoneyInit(2);"), 1);
  EXPECT_EQ(occurrences(page.body, DASHBOARD_MARKERS[0]), 0);
  EXPECT_EQ(occurrences(page.body, DASHBOARD_MARKERS[2]), 2);
  EXPECT_EQ(occurrences(page.body, "<!--B-->\n"), 1);
}

struct IndexingDb : testsupport::CoreDbServer {
  void job(const std::string& project, const std::string& phase, const std::string& started) {
    auto c = conn();
    c.execute(
        "INSERT INTO indexing_jobs (project_id, project_path, phase, files_total, files_processed, started_at)"
        " VALUES (?, ?, ?, 10, 4, ?)",
        {project, "/p/" + project, phase, started});
    c.commit();
  }
  std::string phase(const std::string& project) {
    auto c = conn();
    auto v = c.scalar("SELECT phase FROM indexing_jobs WHERE project_id = ?", {project});
    return v ? v->as_text() : "<none>";
  }
  json job_record(const std::string& project) {
    const json all = request("GET", "/api/indexing/state").json();
    for (const auto& j : all["jobs"]) {
      if (j["project_id"] == project) return j;
    }
    return nullptr;
  }
};

TEST(IndexingRoutes, StateListsEveryJobNewestFirst) {
  IndexingDb db;
  EXPECT_EQ(db.request("GET", "/api/indexing/state").body,
            R"({"jobs":[],"sweeps":[],"waiting":[],"code_recall":{"embedding_model":"","server":"","loading":false,)"
            R"("last_load":null,"last_block":null}})");
  db.job("old", "complete", "2026-01-01 00:00:00");
  db.job("new", "embed", "2026-01-02 00:00:00");
  const json jobs = db.request("GET", "/api/indexing/state").json()["jobs"];
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0]["project_id"], "new");
  EXPECT_EQ(jobs[1]["project_id"], "old");
  EXPECT_EQ(jobs[0].size(), 21u);
  EXPECT_TRUE(jobs[0]["notice"].is_null());
  EXPECT_EQ(jobs[0]["files_pct"], 0.4);
}

TEST(IndexingRoutes, PauseResumeCancel) {
  IndexingDb db;
  const std::string done = "ix-complete-" + std::to_string(::getpid());
  const std::string running = "ix-running-" + std::to_string(::getpid());
  db.job(done, "complete", "2026-01-01 00:00:00");
  db.job(running, "embed", "2026-01-01 00:00:00");

  auto pause = db.post("/api/indexing/pause", {{"project_id", done}});
  EXPECT_EQ(pause.body, R"({"ok":true,"project_id":")" + done + R"(","paused":true})");
  EXPECT_EQ(db.phase(done), "complete");
  EXPECT_EQ(db.job_record(done)["is_paused"], true);

  auto cancel = db.post("/api/indexing/cancel", {{"project_id", running}});
  EXPECT_EQ(cancel.json()["cancelled"], true);
  EXPECT_EQ(db.phase(running), "paused");
  json r = db.job_record(running);
  EXPECT_EQ(r["is_cancelling"], true);
  EXPECT_EQ(r["is_paused"], true);

  // Resume clears the cancel flag too; the stored phase stays "paused".
  auto resume = db.post("/api/indexing/resume", {{"project_id", running}});
  EXPECT_EQ(resume.body, R"({"ok":true,"project_id":")" + running + R"(","paused":false})");
  r = db.job_record(running);
  EXPECT_EQ(r["is_cancelling"], false);
  EXPECT_EQ(r["is_paused"], true);
  EXPECT_EQ(db.phase(running), "paused");
  const auto control = core::ingestion::CONTROL_REGISTRY.get(running);
  ASSERT_TRUE(control);
  EXPECT_FALSE(control->pause_flag.is_set());
  EXPECT_FALSE(control->cancel_flag.is_set());

  // Unknown project ids answer ok and change nothing.
  for (const char* action : {"pause", "resume", "cancel"}) {
    auto a = db.post(std::string("/api/indexing/") + action, {{"project_id", "nobody"}});
    EXPECT_EQ(a.status, 200) << action;
    EXPECT_EQ(a.json()["ok"], true);
  }
  EXPECT_EQ(db.phase("nobody"), "<none>");
  EXPECT_EQ(db.phase(done), "complete");
  // A body without a text project id is refused before the handler.
  EXPECT_EQ(db.post("/api/indexing/pause", {{"project_id", 5}}).status, 422);
  EXPECT_EQ(db.post("/api/indexing/cancel", json::object()).status, 422);
}

}  // namespace
