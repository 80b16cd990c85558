// The indexed-repository road: a repository registered with the real core
// is swept and watched by its ingestion service, and a coding tool behind
// the proxy then gets that repository's own code in its context block, built
// from the watchers' chunks.
//
// Built into the "real_core" program.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

#include "common/net/http.hpp"
#include "core/storage/db.hpp"
#include "core/storage/schema.hpp"
#include "road_fixture.hpp"
#include "support/api_process.hpp"

using nlohmann::json;
using testsupport::raw_status;

namespace {

using namespace std::chrono_literals;

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

TEST(IndexedRepositoryAgainstTheRealCore, RegisteredRepositoryCodeReachesTheProvider) {
  testsupport::ApiProcess core;
  const auto repo = core.home() / "shop";
  std::filesystem::create_directories(repo / "pricing");
  const std::string function_text =
      "def apply_discount(total, percent):\n"
      "    return round(total * (100 - percent) / 100, 2)\n";
  std::ofstream(repo / "pricing" / "discount.py") << function_text;

  common::net::ClientRequest reg;
  reg.method = "POST";
  reg.url = core.url("/projects/register");
  reg.headers.add("Content-Type", "application/json");
  reg.body = R"({"path":"~/shop"})";
  auto registered = common::net::fetch_blocking(std::move(reg));
  ASSERT_EQ(registered.status, 200) << registered.body;
  const json answer = json::parse(registered.body);
  ASSERT_EQ(answer["operation_state"], "queued");
  const std::string project_id = answer["project_id"];

  auto conn = core::storage::open_core_file(core.db_path());
  const std::string chunks = std::string(core::storage::CODE_CHUNKS_TABLE);
  ASSERT_TRUE(eventually(
      [&] {
        return conn.scalar("SELECT COUNT(*) FROM file_hashes WHERE project_id = ?", {project_id})->as_int() == 1 &&
               conn.scalar("SELECT COUNT(*) FROM " + chunks + " WHERE project_id = ?", {project_id})->as_int() > 0;
      },
      5000ms))
      << core.log();

  roadtest::Road road({"openai"}, {}, {}, core.url(""));
  road.fake.script_one("/v1/chat/completions",
                       {{"body", R"({"id":"c1","choices":[{"index":0,"message":{"role":"assistant","content":"ok"}}],)"
                                 R"("usage":{"prompt_tokens":200,"completion_tokens":5}})"},
                        {"headers", {{"Content-Type", "application/json"}}}});
  auto raw = road.exchange(
      "POST", "/v1/chat/completions",
      R"({"model":"gpt-4o","messages":[{"role":"user","content":"How is the discount computed?"}]})",
      {{"x-session-id", "ses-indexed"}, {"x-project-id", project_id}, {"Authorization", "Bearer sk-client"}});
  ASSERT_EQ(raw_status(raw), 200) << raw;
  auto sent = road.fake.wait_requests("/v1/chat/completions", 1);
  ASSERT_FALSE(sent.empty());
  const json forwarded_json = roadtest::sent_body(sent.back());
  std::string all_text;
  for (const auto& message : forwarded_json["messages"])
    if (message["content"].is_string()) all_text += message["content"].get<std::string>() + "\n";
  EXPECT_NE(all_text.find("def apply_discount(total, percent):"), std::string::npos) << all_text;
  std::smatch match;
  ASSERT_TRUE(std::regex_search(all_text, match, std::regex("<!-- ty:hash=([0-9a-f]{40}) ts="))) << all_text;
  const std::string hash = match[1];

  ASSERT_TRUE(eventually(
      [&] { return conn.scalar("SELECT COUNT(*) FROM telemetry_session_timeline")->as_int() >= 1; }, 10000ms))
      << core.log();
  auto rows = conn.query("SELECT injected, block_hash, project_id FROM telemetry_session_timeline");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["injected"].as_int(), 1);
  EXPECT_EQ(rows[0]["block_hash"].opt_text(), hash);
  EXPECT_EQ(rows[0]["project_id"].opt_text(), project_id);

  // A request naming no project goes to the active project.
  common::net::ClientRequest activate;
  activate.method = "POST";
  activate.url = core.url("/projects/active");
  activate.headers.add("Content-Type", "application/json");
  activate.body = json{{"project_id", project_id}}.dump();
  ASSERT_EQ(common::net::fetch_blocking(std::move(activate)).status, 200);
  road.fake.script_one("/v1/chat/completions",
                       {{"body", R"({"id":"c2","choices":[{"index":0,"message":{"role":"assistant","content":"ok"}}],)"
                                 R"("usage":{"prompt_tokens":200,"completion_tokens":5}})"},
                        {"headers", {{"Content-Type", "application/json"}}}});
  auto unnamed = road.exchange(
      "POST", "/v1/chat/completions",
      R"({"model":"gpt-4o","messages":[{"role":"user","content":"Where is the discount applied?"}]})",
      {{"x-session-id", "ses-active"}, {"Authorization", "Bearer sk-client"}});
  ASSERT_EQ(raw_status(unnamed), 200) << unnamed;
  ASSERT_TRUE(eventually(
      [&] {
        return conn.scalar("SELECT COUNT(*) FROM telemetry_session_timeline WHERE session_id = 'ses-active'")
                   ->as_int() >= 1;
      },
      10000ms))
      << core.log();
  EXPECT_EQ(conn.scalar("SELECT project_id FROM telemetry_session_timeline WHERE session_id = 'ses-active'")
                ->as_text(),
            project_id);
}

}  // namespace
