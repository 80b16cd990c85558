// The core against hostile state: figures no model call can have (the intake
// refuses them, a database that already holds them reads back), a database
// locked by another writer and a full disk (JSON 503 with the reason, and
// erasing all memory still works).
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fstream>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/api/app.hpp"
#include "core/api_server/route_table.hpp"
#include "core/storage/db.hpp"
#include "support/api_process.hpp"
#include "support/loopback.hpp"

namespace {

using json = nlohmann::json;
using testsupport::ApiProcess;

struct Answer {
  int status = 0;
  std::string body;
};

Answer exchange(const ApiProcess& api, const std::string& method, const std::string& target,
                const std::string& body = {}) {
  std::string head = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(api.port()) +
                     "\r\nConnection: close\r\n";
  if (method == "POST") head += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  const std::string raw = testsupport::raw_exchange(api.port(), head + "\r\n" + body, std::chrono::seconds(30));
  return {testsupport::raw_status(raw), testsupport::raw_body(raw)};
}

std::string turn(int n, const std::string& field, const std::string& number) {
  return R"({"session_id":"s)" + std::to_string(n) + R"(","turn_id":1,"project_id":"p","provider":"openai",)" +
         R"("model":"gpt-4o",")" + field + R"(":)" + number + "}";
}

// Every dashboard read that sums the table answers 200 with no negative total.
void expect_dashboards_read(const ApiProcess& api) {
  for (const char* route : {"/api/dashboard/sessions", "/api/dashboard/state"}) {
    SCOPED_TRACE(route);
    const auto answer = exchange(api, "GET", route);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.body.find("-9223372036854775808"), std::string::npos) << answer.body;
    EXPECT_EQ(answer.body.find("e+"), std::string::npos) << answer.body;
  }
}

TEST(CoreHostileFigures, ImpossibleTokenCountsAreRefusedNamingTheField) {
  ApiProcess api;
  struct Case {
    std::string field;
    std::string number;
    int status;
    std::string bound;  // the refusal's message
  };
  const std::vector<Case> cases = {
      {"actual_input_tokens", "9223372036854775807", 422, "less than or equal to 1000000000"},
      {"actual_input_tokens", "18446744073709551615", 422, "less than or equal to 1000000000"},
      {"actual_output_tokens", "1000000001", 422, "less than or equal to 1000000000"},
      {"cached_input_tokens", "-9223372036854775808", 422, "greater than or equal to -1000000000"},
      {"counterfactual_input_tokens", "4611686018427387904", 422, "less than or equal to 1000000000"},
      {"baseline_full_repo", "9223372036854775807", 422, "less than or equal to 1000000000"},
      {"injected_context_tokens", "9223372036854775807", 422, "less than or equal to 1000000000"},
      // Integers without a bound of their own stop at the 64-bit range.
      {"user_turn_number", "18446744073709551615", 422, "less than or equal to 9223372036854775807"},
      {"latency_ms_total", "-1e19", 422, "greater than or equal to -9223372036854775808"},
      {"user_turn_number", "9223372036854775807", 200, ""},
      {"actual_input_tokens", "1000000000", 200, ""},
      {"actual_output_tokens", "1000000000", 200, ""},
      {"cached_input_tokens", "-5", 200, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field + "=" + c.number);
    const auto answer = exchange(api, "POST", "/telemetry/session", turn(n++, c.field, c.number));
    ASSERT_EQ(answer.status, c.status) << answer.body;
    if (c.status != 422) continue;
    const auto detail = json::parse(answer.body)["detail"];
    ASSERT_EQ(detail.size(), 1u) << answer.body;
    EXPECT_EQ(detail[0]["loc"], json::array({"body", c.field}));
    EXPECT_NE(detail[0]["msg"].get<std::string>().find(c.bound), std::string::npos) << answer.body;
  }
  // Two posts at the bound and the ones refused leave every sum readable.
  expect_dashboards_read(api);
  const auto state = json::parse(exchange(api, "GET", "/api/dashboard/state").body);
  EXPECT_EQ(state.dump().find("-9223372036854775808"), std::string::npos);
}

// A database written before the intake refused such figures: two rows at the
// largest integer already overflowed the running summary. The core mends the
// rows on start and every dashboard reads without a 500.
TEST(CoreHostileFigures, ADatabaseAlreadyHoldingImpossibleFiguresReadsBack) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  ApiProcess api({.prepare = [&](const std::filesystem::path& db) {
    std::filesystem::create_directories(db.parent_path());
    auto conn = core::storage::open_core_file(db);
    core::storage::init_db(conn);
    for (const char* session : {"old1", "old2"})
      conn.execute(
          "INSERT INTO telemetry_session_timeline (session_id, turn_id, project_id, provider, model,"
          " actual_input_tokens, actual_output_tokens, cached_input_tokens, saved_input_cost_usd)"
          " VALUES (?, 1, 'p', 'openai', 'gpt-4o', ?, ?, ?, 1e308)",
          {std::string(session), kMax, kMax, kMax});
    conn.execute(
        "INSERT INTO telemetry_session_timeline (session_id, turn_id, project_id, provider, model,"
        " actual_input_tokens, actual_output_tokens) VALUES ('fine', 1, 'p', 'openai', 'gpt-4o', 120, 30)");
    conn.commit();
  }});
  expect_dashboards_read(api);
  auto conn = core::storage::open_core_file(api.db_path());
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM telemetry_session_timeline WHERE actual_input_tokens IS NULL")->as_int(),
            2);
  EXPECT_EQ(conn.scalar("SELECT SUM(actual_input_tokens) FROM telemetry_session_timeline")->as_int(), 120);
  // New posts after the mend keep adding up.
  ASSERT_EQ(exchange(api, "POST", "/telemetry/session", turn(1, "actual_input_tokens", "5")).status, 200);
  expect_dashboards_read(api);
}

// Another writer holds the database past the request's wait: the answer is
// a JSON 503 saying so, not a text 500.
TEST(CoreHostileState, ALockedDatabaseAnswersJson503) {
  testsupport::TempDir dir;
  const auto db = dir.path() / "core.db";
  {
    auto conn = core::storage::open_core_file(db);
    core::storage::init_db(conn);
  }
  // Requests wait 0.2 s for the lock instead of the core's 10 s.
  core::api::CoreApp app(
      core::api::CoreAppOptions{.conn_factory = [&] { return core::Connection(db.string(), 0.2); }});
  core::api_server::register_core_routes(app, {});
  testsupport::ServerThread server([&](common::net::Request& r, common::net::ResponseWriter& w) { return app.handle(r, w); });
  auto holder = core::storage::open_core_file(db);
  holder.execute("BEGIN EXCLUSIVE");
  const std::string raw = testsupport::raw_exchange(
      server.port(),
      "POST /memory/delete-all HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
      std::chrono::seconds(30));
  holder.rollback();
  EXPECT_EQ(testsupport::raw_status(raw), 503) << raw;
  EXPECT_NE(raw.find("content-type: application/json"), std::string::npos) << raw;
  EXPECT_EQ(testsupport::raw_body(raw), R"({"detail":"database is locked"})");
  server.stop();
}

// A small file system of its own for the core's database, filled to the
// last byte. Needs the right to mount (CI runs as root); skipped otherwise.
class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    mount_point = dir.path() / "small";
    std::filesystem::create_directories(mount_point);
    if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=16m,mode=0700") != 0)
      GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
    mounted = true;
  }
  void TearDown() override {
    if (mounted) ::umount2(mount_point.c_str(), MNT_DETACH);
  }
  // Writes a filler file until the file system refuses another byte.
  void fill() {
    std::ofstream out(mount_point / "filler", std::ios::binary);
    const std::string block(4096, 'f');
    while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) out.flush();
    std::ofstream tail(mount_point / "filler-tail", std::ios::binary);
    while (tail.put('f')) tail.flush();
  }
  testsupport::TempDir dir;
  std::filesystem::path mount_point;
  bool mounted = false;
};

TEST_F(FullDisk, WritesAnswerJson503AndEraseAllStillWorks) {
  ApiProcess api({.extra_env = {"TY_DB_PATH=" + (mount_point / "core.db").string()}});
  const std::string text(200000, 'm');
  for (int i = 0; i < 3; ++i) {
    const std::string body = R"({"session_id":"full)" + std::to_string(i) +
                             R"(","turn_id":1,"project_id":"p","role":"user","text":")" + text + R"("})";
    ASSERT_EQ(exchange(api, "POST", "/telemetry/session", body).status, 200);
  }
  fill();
  const std::string body =
      R"({"session_id":"late","turn_id":1,"project_id":"p","role":"user","text":")" + text + R"("})";
  const auto refused = exchange(api, "POST", "/telemetry/session", body);
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_EQ(refused.body, R"({"detail":"disk is full"})");

  const auto erased = exchange(api, "POST", "/memory/delete-all");
  ASSERT_EQ(erased.status, 200) << erased.body << api.log();
  EXPECT_EQ(json::parse(erased.body)["telemetry_rows_deleted"], 3);
  EXPECT_EQ(exchange(api, "GET", "/health").status, 200);
}

}  // namespace
