// The proxy's roads once more, against the real core API process instead of
// the scripted core: a private home and database whose ingest store is
// seeded (standing in for the whole-project ingest), the proxy's core_url
// pointing at it, one scripted provider. Each road must forward the core's
// own block to the provider, and the core must end up holding one session
// row per proxy session and one telemetry row per model call with the
// figures the provider reported.
//
// Built as its own program with the CTest label "real_core".
#include <gtest/gtest.h>

#include <thread>

#include "core/api/context_injection.hpp"
#include "core/storage/db.hpp"
#include "road_fixture.hpp"
#include "support/api_process.hpp"

using nlohmann::json;
using testsupport::raw_status;

namespace {

using namespace std::chrono_literals;

const std::string kProject = "proj-real";

void seed_ingest_store(const std::filesystem::path& db) {
  std::filesystem::create_directories(db.parent_path());
  auto conn = core::storage::open_core_file(db);
  core::storage::init_db(conn);
  struct File {
    std::string path;
    int tokens;
    std::vector<std::string> chunks;
  };
  const std::vector<File> files = {
      {"README.md", 120, {"# Demo\nRun `make`.", "Tabs, not spaces."}},
      {"src/app.py", 300, {"def main():\n    return serve()\n", "def serve():\n    pass"}},
      {"src/util.py", 40, {"X = 1"}},
  };
  for (const auto& f : files) {
    conn.execute("INSERT INTO codebase_files (project_id, path, sha1, size_bytes, token_count) VALUES (?, ?, ?, 10, ?)",
                 {kProject, f.path, "sha-" + f.path, f.tokens});
    for (std::size_t i = 0; i < f.chunks.size(); ++i) {
      conn.execute("INSERT INTO codebase_chunks (project_id, path, chunk_idx, text, token_count) VALUES (?, ?, ?, ?, ?)",
                   {kProject, f.path, static_cast<std::int64_t>(i), f.chunks[i], f.tokens / 2});
    }
  }
  conn.commit();
}

// Every string of a JSON value, concatenated: where a road put the block
// (system message, system field, instructions) does not matter here.
void collect_text(const json& value, std::string& out) {
  if (value.is_string()) {
    out += value.get<std::string>();
    out += '\n';
  } else if (value.is_structured()) {
    for (const auto& item : value) collect_text(item, out);
  }
}

struct RoadCase {
  std::string name;
  std::string provider_path;  // what the fake provider serves
  std::string client_path;    // what the client asks the proxy
  std::string body;
  json answer;  // the fake provider's script
  std::string model;
  std::string provider;
  std::optional<long long> input_tokens;  // nullopt: the proxy counts it itself
  long long output_tokens;
};

const json kJsonType = {{"Content-Type", "application/json"}};

std::vector<RoadCase> road_cases() {
  return {
      {"chat completions", "/v1/chat/completions", "/v1/chat/completions",
       R"({"model":"gpt-4o","messages":[{"role":"system","content":"Be terse."},{"role":"user","content":"Entry?"}]})",
       {{"body", R"({"id":"c1","choices":[{"index":0,"message":{"role":"assistant","content":"main"}}],)"
                 R"("usage":{"prompt_tokens":120,"completion_tokens":30}})"},
        {"headers", kJsonType}},
       "gpt-4o", "openai", 120, 30},
      {"messages", "/v1/messages", "/v1/messages",
       R"({"model":"claude-sonnet-4","max_tokens":32,"system":"Be brief.","messages":[{"role":"user","content":"q"}]})",
       {{"body", R"({"id":"m1","content":[{"type":"text","text":"ok"}],"usage":{"input_tokens":1200,"output_tokens":80}})"},
        {"headers", kJsonType}},
       "claude-sonnet-4", "anthropic", 1200, 80},
      {"chat completions streamed", "/v1/chat/completions", "/v1/chat/completions",
       R"({"model":"gpt-4o-mini","stream":true,"messages":[{"role":"user","content":"Entry?"}]})",
       {{"chunks", {"data: {\"id\":\"c\",\"choices\":[{\"delta\":{\"content\":\"main\"}}]}\n\n",
                    "data: {\"id\":\"c\",\"choices\":[],\"usage\":{\"prompt_tokens\":300,\"completion_tokens\":40}}\n\n",
                    "data: [DONE]\n\n"}},
        {"headers", {{"Content-Type", "text/event-stream"}}}},
       "gpt-4o-mini", "openai", 300, 40},
      {"messages streamed", "/v1/messages", "/v1/messages",
       R"({"model":"claude-haiku","max_tokens":32,"stream":true,"messages":[{"role":"user","content":"q"}]})",
       {{"chunks", {"event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"m\"}}\n\n",
                    "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"delta\":{\"type\":"
                    "\"text_delta\",\"text\":\"Hello, world\"}}\n\n",
                    "event: message_delta\ndata: {\"type\":\"message_delta\",\"usage\":{\"input_tokens\":25,"
                    "\"output_tokens\":2}}\n\n",
                    "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"}},
        {"headers", {{"Content-Type", "text/event-stream"}}}},
       "claude-haiku", "anthropic", 25, 2},  // output: the provider's count
      {"ollama chat", "/api/chat", "/api/chat",
       R"({"model":"llama3","messages":[{"role":"user","content":"q1"}]})",
       {{"chunks", {"{\"message\":{\"content\":\"abc\"},\"done\":false}\n",
                    "{\"message\":{\"content\":\"\"},\"done\":true,\"prompt_eval_count\":77,\"eval_count\":4}\n"}}},
       "llama3", "ollama", 77, 4},  // both the provider's counts
      {"gemini generate", "/v1beta/models/m:generateContent", "/v1beta/models/m:generateContent?key=K",
       R"({"contents":[{"role":"user","parts":[{"text":"2+2?"}]}]})",
       {{"body", R"({"candidates":[],"usageMetadata":{"promptTokenCount":900,"candidatesTokenCount":85}})"}},
       "m", "gemini", 900, 85},
  };
}

TEST(RoadsAgainstTheRealCore, EveryRoadCarriesTheCoresBlockAndLeavesItsRows) {
  testsupport::ApiProcess core(testsupport::ApiProcess::Options{.prepare = seed_ingest_store});
  // The block the core serves for the project, straight from its builder.
  json block;
  {
    auto conn = core::storage::open_core_file(core.db_path());
    block = core::api::_build_injection_block(conn, kProject);
  }
  ASSERT_EQ(block["expiry_hint_s"], 300);
  const std::string hash = block["block_hash"];
  std::string block_text = block["block_text"];
  block_text.erase(block_text.find_last_not_of('\n') + 1);

  roadtest::Road road({"openai", "anthropic", "ollama", "gemini"}, {}, {}, core.url(""));
  const auto cases = road_cases();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    road.fake.script_one(c.provider_path, c.answer);
    const std::vector<std::pair<std::string, std::string>> headers = {
        {"x-session-id", "ses-real-" + std::to_string(i)}, {"x-project-id", kProject},
        {"Authorization", "Bearer sk-client"}};
    auto raw = road.exchange("POST", c.client_path, c.body, headers);
    ASSERT_EQ(raw_status(raw), 200) << raw;
    // Cases share provider paths: wait for this case's request.
    std::size_t before = 0;
    for (std::size_t j = 0; j < i; ++j) before += cases[j].provider_path == c.provider_path;
    auto sent = road.fake.wait_requests(c.provider_path, before + 1);
    ASSERT_GT(sent.size(), before);
    std::string forwarded;
    collect_text(roadtest::sent_body(sent.back()), forwarded);
    EXPECT_NE(forwarded.find("<!-- ty:hash=" + hash + " ts="), std::string::npos) << forwarded;
    EXPECT_NE(forwarded.find(block_text), std::string::npos) << forwarded;
  }

  // Telemetry is posted after each answer and a session is announced beside
  // its first request: wait for the core to hold both.
  auto conn = core::storage::open_core_file(core.db_path());
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  const auto count = [&](const char* table) {
    return conn.scalar(std::string("SELECT COUNT(*) FROM ") + table)->as_int();
  };
  const auto expected = static_cast<std::int64_t>(cases.size());
  while ((count("telemetry_session_timeline") < expected || count("sessions") < expected) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    auto rows = conn.query(
        "SELECT session_id, project_id, provider, model, actual_input_tokens, actual_output_tokens, block_hash, "
        "injected, client_source FROM telemetry_session_timeline WHERE provider = ? AND model = ?",
        {c.provider, c.model});
    ASSERT_EQ(rows.size(), 1u) << core.log();
    const auto& row = rows[0];
    EXPECT_EQ(row["project_id"].as_text(), kProject);
    EXPECT_EQ(row["model"].as_text(), c.model);
    if (c.input_tokens) {
      EXPECT_EQ(row["actual_input_tokens"].opt_int(), c.input_tokens);
    } else {
      EXPECT_GT(row["actual_input_tokens"].opt_int().value_or(0), 0);
    }
    EXPECT_EQ(row["actual_output_tokens"].opt_int(), c.output_tokens);
    EXPECT_EQ(row["block_hash"].opt_text(), hash);
    EXPECT_EQ(row["injected"].as_int(), 1);
    EXPECT_EQ(row["client_source"].as_text(), "coding");
    // The row's session is the one the proxy registered.
    EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM sessions WHERE id = ? AND project_id = ? AND context_hash = ?",
                          {row["session_id"].as_text(), kProject, hash})
                  ->as_int(),
              1)
        << row["session_id"].as_text();
  }
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM sessions")->as_int(), static_cast<std::int64_t>(cases.size()));
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM telemetry_session_timeline")->as_int(),
            static_cast<std::int64_t>(cases.size()));
}

}  // namespace
