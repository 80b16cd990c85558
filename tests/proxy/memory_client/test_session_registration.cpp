// Proxy session records and ids, the client's own session id checks, and
// the registration and close requests as the core receives them.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "common/timefmt.hpp"
#include "core_test_util.hpp"
#include "proxy/memory_client/session_state.hpp"
#include "support/fake_core.hpp"

using coretest::config_for;
using coretest::run_sync;
using proxy::memory_client::SessionState;
using nlohmann::json;

namespace {

// An id is "ses_" and 16 hex digits, 20 characters in all. The digits follow the first 16 of a
// version 4 UUID: twelve free ones, then the fixed version digit 4, then three more. regex_match
// has to cover the whole string, so extra characters at either end fail too.
TEST(SessionIds, GeneratedIdsHaveTheUuidShape) {
  std::set<std::string> seen;
  const std::regex shape("ses_[0-9a-f]{12}4[0-9a-f]{3}");
  for (int i = 0; i < 500; ++i) {
    std::string id = proxy::memory_client::generate_session_id();
    ASSERT_EQ(id.size(), 20u);
    ASSERT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
  }
  // The set folds duplicates together, so a size of 500 means that no two of the generated ids
  // were equal.
  EXPECT_EQ(seen.size(), 500u);
}

TEST(SessionIds, IsoNowUsesTheOffsetForm) {
  std::string now = proxy::memory_client::_iso_now();
  // The fraction is either missing or exactly six digits, and the zone is written as +00:00; a
  // trailing "Z" or a three-digit fraction would not match.
  EXPECT_TRUE(std::regex_match(now, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)"))) << now;
  // A whole second has no fraction.
  EXPECT_EQ(common::iso_utc_offset(common::from_unix_seconds(1'700'000'000)), "2023-11-14T22:13:20+00:00");
}

TEST(SessionIds, RecordsTakeTheirOwnDefaults) {
  proxy::memory_client::SessionState a;
  proxy::memory_client::SessionState b;
  EXPECT_EQ(a.turn_id, 0);
  EXPECT_FALSE(a.registered || a.registering || a.repo_counterfactual_claimed);
  EXPECT_FALSE(a.watcher_session_id || a.last_block_hash);
  // These are compared exactly, so a new record has to hold one and the same clock value in both
  // fields; two separate readings could differ slightly.
  EXPECT_EQ(a.started_at, a.last_turn_at);
  EXPECT_LE(a.started_at, b.started_at);
  // The lower bound rules out a zero default and a clock that counts from boot instead of from the
  // Unix epoch.
  EXPECT_GT(a.started_at, 1.7e9);
}

TEST(SessionIds, ClientSessionIdsAreCheckedAndPathSegmentsEncoded) {
  struct Case {
    std::optional<std::string> given;
    // Empty when the given id is refused; an accepted id comes back unchanged.
    std::optional<std::string> kept;
  };
  // The length limit is inclusive: 128 characters pass and 129 do not. Slashes and dots pass this
  // check, so an accepted id can still look like a path and has to be encoded before it goes into
  // a URL.
  std::vector<Case> cases = {
      {"abc-123_X.y~z", "abc-123_X.y~z"}, {std::nullopt, std::nullopt},        {"", std::nullopt},
      {"has space", std::nullopt},        {"line\r\nbreak", std::nullopt},     {"caf\xC3\xA9", std::nullopt},
      {std::string(128, 'a'), std::string(128, 'a')},                          {std::string(129, 'a'), std::nullopt},
      {"../../etc/passwd", "../../etc/passwd"},
  };
  for (const auto& c : cases) {
    auto got = proxy::memory_client::sanitize_client_session_id(c.given ? std::optional<std::string_view>(*c.given) : std::nullopt);
    EXPECT_EQ(got, c.kept) << (c.given ? *c.given : "<none>");
  }
  EXPECT_EQ(proxy::memory_client::encode_path_segment("../../etc/passwd"), "..%2F..%2Fetc%2Fpasswd");
  // Dots inside a longer segment stay as they are, but a segment that is only ".." would be read
  // as a step up the path, so here they are escaped.
  EXPECT_EQ(proxy::memory_client::encode_path_segment(".."), "%2E%2E");
  EXPECT_EQ(proxy::memory_client::encode_path_segment("a b?c#d%e\r\n"), "a%20b%3Fc%23d%25e%0D%0A");
  EXPECT_EQ(proxy::memory_client::encode_path_segment("ses_0123456789abcdef"), "ses_0123456789abcdef");
}

// GoogleTest builds a new fixture for each test, so the request counts below start from an empty
// core.
struct Registration : ::testing::Test {
  testsupport::FakeCore core;
};

TEST_F(Registration, BodyKeysInOrderAndWatcherIdReturned) {
  auto config = config_for(core.base_url());
  auto watcher = run_sync(proxy::memory_client::register_session_with_core(config, "ses_1", "proj", "hash9"));
  ASSERT_TRUE(watcher);
  EXPECT_EQ(watcher->rfind("ws_", 0), 0u);
  run_sync(proxy::memory_client::register_session_with_core(config, "ses_2", "proj", std::nullopt));
  auto sent = core.requests_to("POST /sessions");
  ASSERT_EQ(sent.size(), 2u);
  // ordered_json keeps the members in the order they were sent; plain json would sort them by
  // name, with client_id first, and the key order could not be checked.
  auto body = nlohmann::ordered_json::parse(sent[0]["body"].get<std::string>());
  std::vector<std::string> keys;
  for (auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"session_id", "project_id", "started_at", "client_id", "context_hash"}));
  EXPECT_EQ(body["session_id"], "ses_1");
  EXPECT_EQ(body["project_id"], "proj");
  EXPECT_EQ(body["client_id"], "tessary-orvo-harness");
  EXPECT_EQ(body["context_hash"], "hash9");
  EXPECT_TRUE(std::regex_match(body["started_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)")));
  EXPECT_EQ(sent[0]["headers"]["content-type"], "application/json");
  EXPECT_FALSE(sent[0]["headers"].contains("x-api-key"));
  EXPECT_TRUE(json::parse(sent[1]["body"].get<std::string>())["context_hash"].is_null());
  // None of the values sent here contains a space, so one found in the body could only come from
  // the separators.
  EXPECT_EQ(sent[0]["body"].get<std::string>().find(' '), std::string::npos) << "compact separators";
}

TEST_F(Registration, KeyHeaderOnlyWithAKey) {
  run_sync(proxy::memory_client::register_session_with_core(config_for(core.base_url(), "k-1"), "s", "p", std::nullopt));
  run_sync(proxy::memory_client::close_session_with_core(config_for(core.base_url(), "k-1"), "s"));
  run_sync(proxy::memory_client::close_session_with_core(config_for(core.base_url()), "s"));
  auto all = core.requests();
  // The requests are read by position: registration with a key, close with a key, close without
  // one.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]["headers"]["x-api-key"], "k-1");
  EXPECT_EQ(all[1]["headers"]["x-api-key"], "k-1");
  EXPECT_FALSE(all[2]["headers"].contains("x-api-key"));
  EXPECT_EQ(all[1]["body"], "");
}

TEST_F(Registration, AnythingButAWatcherIdIsNone) {
  struct Case {
    json reply;
    const char* why;
  };
  // The first row carries a usable id but status 201, so success means exactly 200 and not any 2xx
  // status.
  std::vector<Case> cases = {
      {{{"status", 201}, {"json", {{"watcher_session_id", "w"}}}}, "201"},
      {{{"json", json::object()}}, "200 without the member"},
      {{{"json", {{"watcher_session_id", nullptr}}}}, "null member"},
      {{{"json", json::array({"w"})}}, "a list"},
      {{{"body", "not json"}}, "not JSON"},
      {{{"status", 500}, {"body", "boom"}}, "500"},
      {{{"drop", true}}, "dropped"},
  };
  auto config = config_for(core.base_url());
  for (const auto& c : cases) {
    // Each pass sets a new reply for the same route, so the cases run one after another against
    // one core.
    core.route("POST /sessions", c.reply);
    EXPECT_EQ(run_sync(proxy::memory_client::register_session_with_core(config, "s", "p", std::nullopt)), std::nullopt) << c.why;
  }
  auto offline = config_for("http://127.0.0.1:" + std::to_string(coretest::closed_port()));
  EXPECT_EQ(run_sync(proxy::memory_client::register_session_with_core(offline, "s", "p", std::nullopt)), std::nullopt);
  // The call yields nothing to compare; the test passes as long as no exception escapes when the
  // connection fails.
  run_sync(proxy::memory_client::close_session_with_core(offline, "s"));  // silent
}

TEST_F(Registration, UrlsAreJoinedAsConfiguredAndIdsEncoded) {
  auto config = config_for(core.base_url() + "/");
  run_sync(proxy::memory_client::register_session_with_core(config, "s", "p", std::nullopt));
  run_sync(proxy::memory_client::close_session_with_core(config_for(core.base_url()), "a/../b c"));
  auto all = core.requests();
  ASSERT_EQ(all.size(), 2u);
  // The base URL already ends in a slash and "/sessions" is appended without trimming, hence the
  // double slash.
  EXPECT_EQ(all[0]["path"], "//sessions");
  // With its slashes escaped the id stays a single segment between "/sessions/" and "/close", and
  // its ".." cannot shorten the path.
  EXPECT_EQ(all[1]["path"], "/sessions/a%2F..%2Fb%20c/close");
}

}  // namespace
