// Implicit project resolution against a scripted core: explicit ids never
// reach it; sentinels ask for the active project, then the first enabled
// (preferably watched) project; a core that is down, slow or refusing
// leaves the sentinel.
#include <gtest/gtest.h>

#include <chrono>

#include "proxy/memory_client/implicit_project.hpp"
#include "support/async_run.hpp"
#include "support/fake_core.hpp"

using namespace proxy;
using namespace proxy::memory_client;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Runs the project lookup against a fake core and checks both the id it settles on and the
// requests it made to get there. Each test builds a config pointing at the fake, scripts its two
// project routes and calls the resolver through a helper that supplies an HTTP client. The active
// project is asked for first and the list only if that gives no id; when both fail, the id comes
// back as it was sent. The last tests measure elapsed time to show that a dead or slow core cannot
// hold a request for long.
settings::proxy_config::Config config_for(const std::string& core_url, const std::string& api_key = "") {
  settings::proxy_config::Config c;
  c.tessary.core_url = core_url;
  c.tessary.api_key = api_key;
  return c;
}

// Leaving out the timeouts uses the defaults of ProjectLookupTimeouts, which the test of the slow
// active lookup depends on.
std::string resolve(const settings::proxy_config::Config& config, const std::string& project_id, memory_client::ProjectLookupTimeouts timeouts = {}) {
  return testsupport::run_with_client<std::string>([&](common::net::HttpClient& client) {
    return _resolve_implicit_project_id(client, config, project_id, timeouts);
  });
}

// A null id leaves the key out of the row, while an empty string keeps it with an empty value; the
// table below needs both forms.
json row(const json& project_id, bool enabled, bool watching) {
  json r = {{"enabled", enabled}, {"watching", watching}};
  if (!project_id.is_null()) r["project_id"] = project_id;
  return r;
}

}  // namespace

TEST(ImplicitProject, WhichIdsAreImplicit) {
  // Case and surrounding blanks are ignored, as " default " shows.
  for (const char* id : {"auto", "AUTO", " default ", "Continue", "CONTINUE"}) EXPECT_TRUE(is_implicit_project_id(id)) << id;
  // The whole id must match, so "autos" and "default-2" are explicit. The empty id is not implicit
  // by this test either, yet the resolver looks it up as "default", as a row in the table below
  // shows.
  for (const char* id : {"proj-a", "", "autos", "default-2"}) EXPECT_FALSE(is_implicit_project_id(id)) << id;
}

TEST(ImplicitProject, RequestedIdFromPathThenHeaderThenDefault) {
  common::net::Headers with_header;
  with_header.add("X-Project-Id", "from-header");
  common::net::Headers empty_header;
  // An empty header value counts as no header, just as an empty path id does, so the choice moves
  // on to "default".
  empty_header.add("x-project-id", "");
  EXPECT_EQ(requested_project_id(std::string("from-path"), with_header), "from-path");
  EXPECT_EQ(requested_project_id(std::string(""), with_header), "from-header");
  EXPECT_EQ(requested_project_id(std::nullopt, with_header), "from-header");
  EXPECT_EQ(requested_project_id(std::nullopt, empty_header), "default");
  EXPECT_EQ(requested_project_id(std::nullopt, {}), "default");
}

TEST(ImplicitProject, AgainstTheCoreRegistry) {
  testsupport::FakeCore core;
  const settings::proxy_config::Config config = config_for(core.base_url() + "/");  // a trailing "/" must not double
  struct Case {
    std::string name, project_id;
    json active;  // script of GET /api/projects/active (null: built-in "none active")
    json list;    // script of GET /api/projects (null: built-in empty list)
    std::string expected;
    int active_calls, list_calls;
  };
  // An enabled row that is also watched beats an enabled one listed earlier, so B wins over A in
  // the first list. Being watched is not enough: in the next list A is watched but disabled, and B
  // is taken. Where nothing is found, the expected id keeps its spelling, "AUTO" or "Continue",
  // and is not lowered.
  const std::vector<Case> cases = {
      {"explicit id, no core call", "proj-a", nullptr, nullptr, "proj-a", 0, 0},
      {"explicit id trimmed, no core call", "  proj-a ", nullptr, nullptr, "proj-a", 0, 0},
      {"active project wins", "auto", {{"json", {{"active", true}, {"project_id", "p1"}}}}, nullptr, "p1", 1, 0},
      {"empty id is looked up as default", "", {{"json", {{"active", true}, {"project_id", "p1"}}}}, nullptr, "p1", 1, 0},
      {"numeric project id becomes text", "default", {{"json", {{"active", true}, {"project_id", 42}}}}, nullptr, "42", 1, 0},
      {"inactive: the list decides (watching first)", "Continue",
       {{"json", {{"active", false}, {"project_id", nullptr}}}},
       {{"json", {{"projects", json::array({row("A", true, false), row("B", true, true)})}}}}, "B", 1, 1},
      {"active status 500: the list decides", "auto", {{"status", 500}, {"json", {{"detail", "boom"}}}},
       {{"json", {{"projects", json::array({row("A", false, true), row("B", true, false)})}}}}, "B", 1, 1},
      {"active reply not JSON: the list decides", "auto", {{"body", "<html>"}},
       {{"json", {{"projects", json::array({row("A", true, false)})}}}}, "A", 1, 1},
      {"rows without a true id are skipped", "auto", nullptr,
       {{"json", {{"projects", json::array({row(nullptr, true, true), row("", true, true), "junk", row("C", true, false)})}}}}, "C", 1, 1},
      {"no enabled row keeps the sentinel", "AUTO", nullptr,
       {{"json", {{"projects", json::array({row("A", false, true)})}}}}, "AUTO", 1, 1},
      {"list status 401 keeps the sentinel", "Continue", nullptr, {{"status", 401}, {"json", {{"detail", "no"}}}},
       "Continue", 1, 1},
      {"projects not an array keeps the sentinel", "default", nullptr, {{"json", {{"projects", {{"a", 1}}}}}},
       "default", 1, 1},
      {"core dropping connections keeps the sentinel", "auto", {{"drop", true}}, {{"drop", true}}, "auto", 1, 1},
  };
  for (const auto& c : cases) {
    // The request counts below are exact for one case, so requests and scripts left from the
    // previous case must be gone first.
    core.reset();
    if (!c.active.is_null()) core.route("GET /api/projects/active", c.active);
    if (!c.list.is_null()) core.route("GET /api/projects", c.list);
    EXPECT_EQ(resolve(config, c.project_id), c.expected) << c.name;
    // These counts show that an explicit id causes no traffic, that an active project makes the
    // list request needless, and that a failed lookup is not tried again.
    EXPECT_EQ(core.requests_to("GET /api/projects/active").size(), std::size_t(c.active_calls)) << c.name;
    EXPECT_EQ(core.requests_to("GET /api/projects").size(), std::size_t(c.list_calls)) << c.name;
  }
}

TEST(ImplicitProject, RegistryKeyOnlyWhenConfigured) {
  testsupport::FakeCore core;
  resolve(config_for(core.base_url()), "auto");
  resolve(config_for(core.base_url(), "core-key-1"), "auto");
  auto calls = core.requests();
  // The unscripted fake reports no active project, so each resolve makes both lookups: 2 x 2 = 4
  // requests. The first two belong to the config without a key, the last two to the one with it.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_FALSE(calls[0]["headers"].contains("authorization"));
  EXPECT_FALSE(calls[1]["headers"].contains("authorization"));
  EXPECT_EQ(calls[2]["headers"]["authorization"], "Bearer core-key-1");
  EXPECT_EQ(calls[3]["headers"]["authorization"], "Bearer core-key-1");
}

TEST(ImplicitProject, CoreNotRunningKeepsTheSentinel) {
  // A port that was just free: nothing listens there.
  std::uint16_t port;
  {
    testsupport::FakeCore gone;
    // The port is read while the fake is alive; the end of this block destroys it, so the port is
    // closed before the resolver runs.
    port = gone.port();
  }
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(resolve(config_for("http://127.0.0.1:" + std::to_string(port)), "Continue"), "Continue");
  // A refused connection has to end the lookup at once; waiting out the active lookup's 1.5
  // seconds would break this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(ImplicitProject, SlowActiveLookupGivesUpAtOneAndAHalfSeconds) {
  testsupport::FakeCore core;
  // The answer would come after 3 seconds, twice the time allowed. Getting "listed" and not "late"
  // shows that a timeout leads on to the list just as an error status does.
  core.route("GET /api/projects/active", {{"delay", 3}, {"json", {{"active", true}, {"project_id", "late"}}}});
  core.route("GET /api/projects", {{"json", {{"projects", json::array({row("listed", true, true)})}}}});
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(resolve(config_for(core.base_url()), "auto"), "listed");
  auto elapsed = std::chrono::steady_clock::now() - start;
  // The lower bound sits 100 ms under the 1.5 second limit to allow for timer slack. The upper
  // bound stays below the 3 second delay, so waiting for the late answer would fail the test.
  EXPECT_GE(elapsed, 1400ms);
  EXPECT_LT(elapsed, 2800ms);
}

TEST(ImplicitProject, SlowListLookupKeepsTheSentinel) {
  testsupport::FakeCore core;
  // Only the list is delayed; the unscripted active route answers at once that no project is
  // active.
  core.route("GET /api/projects", {{"delay", 2}, {"json", {{"projects", json::array({row("late", true, true)})}}}});
  // With 300 ms for each lookup the resolver gives up well before the 2 second answer, and the
  // 1500 ms bound below still leaves room for a slow machine.
  memory_client::ProjectLookupTimeouts quick;
  quick.active = upstream::uniform_timeouts(300ms);
  quick.list = upstream::uniform_timeouts(300ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(resolve(config_for(core.base_url()), "default", quick), "default");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}
