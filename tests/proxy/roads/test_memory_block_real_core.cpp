// The engine's main road against the real core API process: a seeded
// project's memory block reaches the provider through the proxy ahead of the
// core's code block, and the core's /context/injection keeps its fallbacks
// (no decision engine, a failing build, an embedding model that is not
// resident or hangs).
//
// Built into the program with the CTest label "real_core".
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/storage/db.hpp"
#include "road_fixture.hpp"
#include "support/api_process.hpp"
#include "support/fake_ollama.hpp"
#include "support/memory_seed.hpp"
#include "support/proxy_process.hpp"
#include "engine/memory/base/store/schema.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

template <class Pred>
bool eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

const std::string kProject = "p1";

void seed(const std::filesystem::path& db) {
  std::filesystem::create_directories(db.parent_path());
  auto conn = core::storage::open_core_file(db);
  core::storage::init_db(conn);
  engine::memory::store::apply_v6_schema(conn);
  testsupport::seed_memory(conn, kProject,
                           {.locked_rules = "Never edit generated files.",
                            .facts = {"The API listens on port 8080", "Tests run with pytest",
                                      "The API port is configured in settings.toml", "Deploys go through staging"}});
  conn.execute("INSERT INTO codebase_files (project_id, path, sha1, size_bytes, token_count) VALUES (?, 'app.py', 's', 1, 9)",
               {kProject});
  conn.execute("INSERT INTO codebase_chunks (project_id, path, chunk_idx, text, token_count) VALUES "
               "(?, 'app.py', 0, 'def serve(port=8080): pass', 9)",
               {kProject});
  conn.commit();
}

struct Core {
  explicit Core(testsupport::FakeOllama& ollama, std::function<void(const std::filesystem::path&)> prepare = seed)
      : api(testsupport::ApiProcess::Options{
            .extra_env = {"OLLAMA_BASE_URL=" + ollama.base_url(), "TY_OLLAMA_URL=" + ollama.base_url(),
                          "QUILLMERE_PRODUCT=scrivan"},
            .prepare = std::move(prepare)}) {}

  json get(const std::string& target) const {
    const auto out = testsupport::raw_exchange(
        api.port(), "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 30s);
    EXPECT_EQ(testsupport::raw_status(out), 200) << out;
    return json::parse(testsupport::raw_body(out));
  }
  std::int64_t count(const std::string& sql) const {
    auto conn = core::storage::open_core_file(api.db_path());
    return conn.scalar(sql)->as_int();
  }

  testsupport::ApiProcess api;
};

const std::string kQuery = "/context/injection?project_id=p1&query=Which%20port%20does%20the%20API%20use%3F";

TEST(MemoryBlockRealCore, SeededFactsReachTheProviderAheadOfTheCodeBlock) {
  testsupport::FakeOllama ollama({"--model", "nomic-embed-text"});
  Core core(ollama);
  roadtest::Road road({"openai"}, {}, {}, core.api.url(""));
  road.fake.script_one("/v1/chat/completions",
                       {{"body", R"({"id":"c1","choices":[{"index":0,"message":{"role":"assistant","content":"8080"}}],)"
                                 R"("usage":{"prompt_tokens":10,"completion_tokens":1}})"},
                        {"headers", {{"Content-Type", "application/json"}}}});
  const auto raw = road.exchange(
      "POST", "/v1/chat/completions",
      R"({"model":"gpt-4o","messages":[{"role":"user","content":"Which port does the API use?"}]})",
      {{"x-session-id", "ses-1"}, {"x-project-id", kProject}, {"Authorization", "Bearer sk-client"}});
  ASSERT_EQ(testsupport::raw_status(raw), 200) << raw << core.api.log();
  const auto sent = road.fake.wait_requests("/v1/chat/completions", 1);
  ASSERT_FALSE(sent.empty());
  const std::string forwarded = roadtest::all_text(roadtest::sent_body(sent.back()));
  const auto rules = forwarded.find("L004 Never edit generated files.");
  const auto facts = forwarded.find("L006 ## Key facts\nL007 - The API port is configured in settings.toml\n"
                                    "L008 - The API listens on port 8080\n");
  const auto code = forwarded.find("def serve(port=8080): pass");
  ASSERT_NE(rules, std::string::npos) << forwarded;
  ASSERT_NE(facts, std::string::npos) << forwarded;
  ASSERT_NE(code, std::string::npos) << forwarded;
  EXPECT_LT(facts, code) << "the memory block leads";

  EXPECT_GT(core.count("SELECT count(*) FROM injection_events WHERE project_id = 'p1'"), 0);
  EXPECT_EQ(core.count("SELECT count(*) FROM injection_events WHERE verifier_verdict IS NULL"), 0);
  EXPECT_GT(ollama.stats()["embed_requests"].get<int>(), 0) << "the resident model embedded the query";
}

TEST(MemoryBlockRealCore, EmbeddingModelNotResidentOrHanging) {
  testsupport::FakeOllama ollama({"--model", "nomic-embed-text"});
  Core core(ollama);
  ollama.control({{"ps", json::array()}});
  const json lexical = core.get(kQuery);
  EXPECT_NE(lexical["block_text"].get<std::string>().find("The API listens on port 8080"), std::string::npos) << lexical;
  // The query is not embedded; beside the request the core loads the model
  // for the next question (one embedding of a blank).
  ASSERT_TRUE(eventually([&] { return ollama.stats()["embed_requests"] == 1; })) << ollama.stats();
  EXPECT_EQ(ollama.bodies("/api/embed").at(0)["input"], " ");

  ollama.control({{"ps_reset", true}, {"route_modes", {{"/api/embed", "hang"}}}});
  const auto start = std::chrono::steady_clock::now();
  const json hung = core.get(kQuery);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3600ms);
  EXPECT_NE(hung["block_text"].get<std::string>().find("The API listens on port 8080"), std::string::npos) << hung;
  EXPECT_NE(core.api.log().find("query embedding unavailable; using lexical recall: "), std::string::npos)
      << core.api.log();
}

TEST(MemoryBlockRealCore, WithoutADecisionEngineTheLockedRulesAndTheCodeBlock) {
  testsupport::FakeOllama ollama({"--model", "nomic-embed-text"});
  Core core(ollama, [](const std::filesystem::path& db) {
    seed(db);
    // A directory stands where the install key belongs: no key can be made.
    std::filesystem::create_directories(db.parent_path().parent_path() / ".quillmere-orvo" / "decision-engine.key" / "x");
  });
  const auto fallbacks = [&] {
    return core.get("/system/decisions")["operations"]["retrieval.rank.v2"]["fallbacks"]["PrivateEngineUnavailable"];
  };
  for (int i = 1; i <= 2; ++i) {
    const json block = core.get(kQuery);
    EXPECT_EQ(fallbacks(), i) << "one ranking fallback per request";
    const std::string text = block["block_text"];
    EXPECT_TRUE(text.starts_with("L001 # Project memory: p1\nL002 \nL003 ## Locked rules\nL004 Never edit generated "
                                 "files.\n\n"))
        << text;
    EXPECT_EQ(text.find("Key facts"), std::string::npos) << text;
    EXPECT_NE(text.find("def serve(port=8080): pass"), std::string::npos) << text;
  }
  EXPECT_EQ(core.count("SELECT count(*) FROM injection_events"), 0);
}

TEST(MemoryBlockRealCore, AFailingBuildServesTheCoresBlock) {
  testsupport::FakeOllama ollama({"--model", "nomic-embed-text"});
  Core core(ollama, [](const std::filesystem::path& db) {
    seed(db);
    auto conn = core::storage::open_core_file(db);
    conn.execute("CREATE TRIGGER refuse BEFORE INSERT ON injection_events BEGIN SELECT RAISE(ABORT, 'rows refused'); END");
    conn.commit();
  });
  const json block = core.get(kQuery);
  EXPECT_EQ(block.size(), 6u) << block;
  EXPECT_NE(block["block_text"].get<std::string>().find("def serve(port=8080): pass"), std::string::npos);
  EXPECT_EQ(block["block_text"].get<std::string>().find("Project memory"), std::string::npos);
  EXPECT_NE(core.api.log().find("V6 context build failed for p1: rows refused — falling back"), std::string::npos)
      << core.api.log();
}

// A block without a query ranks only the first items a ranking can describe:
// the core's peak memory over many calls (sequential and concurrent, so that
// several workers' heaps are in play) stays far below what reading every
// fact's vector once would take, and the ranked facts still reach the block.
TEST(MemoryBlockRealCore, BlockWithoutAQueryReadsABoundedPartOfALargeMemory) {
  constexpr std::size_t kFacts = 8000;
  // 768 values of 8 bytes per decoded vector.
  constexpr long kAllVectorsKib = static_cast<long>(kFacts * 768 * 8 / 1024);
  testsupport::FakeOllama ollama({"--model", "nomic-embed-text"});
  Core core(ollama, [](const std::filesystem::path& db) {
    seed(db);
    auto conn = core::storage::open_core_file(db);
    testsupport::seed_many_facts(conn, kProject, kFacts);
  });
  const auto peak = [&] { return testsupport::proc_status_kib(core.api.pid(), "VmHWM"); };
  core.get("/health");
  const long before = peak();
  const json first = core.get("/context/injection?project_id=p1");
  EXPECT_NE(first["block_text"].get<std::string>().find("Key facts"), std::string::npos) << first;
  for (int i = 0; i < 10; ++i) core.get("/context/injection?project_id=p1");
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c)
    clients.emplace_back([&] {
      for (int i = 0; i < 5; ++i) core.get("/context/injection?project_id=p1");
    });
  for (auto& t : clients) t.join();
  // Before the bound, 1,000 facts took over 140 MB at the peak, 10,000 over
  // a gigabyte; what stays is the work of the serving threads themselves.
  EXPECT_LT(peak() - before, kAllVectorsKib)
      << "peak grew by " << peak() - before << " KiB; every vector decoded is " << kAllVectorsKib << " KiB";
}

// A burst of answered requests while the core cannot take telemetry rows
// (its database held by another writer) leaves at most the proxy's task
// limit of tasks and its byte limit of waiting rows behind, says how many
// rows wait or were lost, and the next request with a new question still
// gets its memory block.
TEST(MemoryBlockRealCore, ABurstLeavesBoundedWorkAndTheNextRequestGetsItsBlock) {
  testsupport::FakeOllama ollama({"--model", "nomic-embed-text"});
  Core core(ollama);
  roadtest::Road road({"openai"}, {}, {}, core.api.url(""));
  road.fake.script_one("/v1/chat/completions",
                       {{"body", R"({"id":"c1","choices":[{"index":0,"message":{"role":"assistant","content":"ok"}}],)"
                                 R"("usage":{"prompt_tokens":10,"completion_tokens":1}})"},
                        {"headers", {{"Content-Type", "application/json"}}}});
  const auto chat = [&](const std::string& question) {
    return road.exchange("POST", "/v1/chat/completions",
                         json{{"model", "gpt-4o"}, {"messages", {{{"role", "user"}, {"content", question}}}}}.dump(),
                         {{"x-session-id", "ses-burst"}, {"x-project-id", kProject}, {"Authorization", "Bearer sk-c"}});
  };
  const auto detail = [&] {
    return json::parse(testsupport::raw_body(road.exchange("GET", "/health/detail")), nullptr, false);
  };
  // The session is registered and the block of the burst's question cached.
  ASSERT_EQ(testsupport::raw_status(chat("Which port does the API use?")), 200);

  auto writer = core::storage::open_core_file(core.api.db_path());
  writer.execute("BEGIN IMMEDIATE");
  std::atomic<bool> bursting{true};
  std::atomic<long> most_pending{0};
  std::thread watch([&] {
    while (bursting) {
      const json d = detail();
      if (d.is_object()) most_pending = std::max<long>(most_pending, d.value("pending_tasks", 0L));
      std::this_thread::sleep_for(10ms);
    }
  });
  constexpr int kClients = 16, kEach = 40;
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) answered += testsupport::raw_status(chat("Which port does the API use?")) == 200;
    });
  for (auto& t : clients) t.join();
  bursting = false;
  watch.join();
  const json after = detail();
  writer.execute("ROLLBACK");

  EXPECT_EQ(answered.load(), kClients * kEach);
  const long limit = after.value("pending_task_limit", 0L);
  EXPECT_GT(limit, 0) << after;
  EXPECT_LT(limit, kClients * kEach);
  EXPECT_LE(most_pending.load(), limit);
  const json queue = after.value("telemetry_queue", json::object());
  long waiting_or_lost = queue.value("queued_rows", 0L);
  const json lost = queue.value("lost_rows", json::object());
  for (const auto& [reason, rows] : lost.items()) waiting_or_lost += rows.get<long>();
  EXPECT_GT(waiting_or_lost, 0) << after;
  EXPECT_LE(queue.value("queued_bytes", 0L), queue.value("byte_limit", 0L)) << after;

  road.fake.reset();
  road.fake.script_one("/v1/chat/completions",
                       {{"body", R"({"id":"c2","choices":[{"index":0,"message":{"role":"assistant","content":"ok"}}]})"},
                        {"headers", {{"Content-Type", "application/json"}}}});
  // The core may still be writing the burst's rows: the fetch waits for the
  // core, no longer for a connection behind the telemetry.
  const std::string body =
      json{{"model", "gpt-4o"}, {"messages", {{{"role", "user"}, {"content", "Where is the API port configured?"}}}}}
          .dump();
  const std::string request = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                              "Content-Type: application/json\r\nx-session-id: ses-burst\r\nx-project-id: " +
                              kProject + "\r\nAuthorization: Bearer sk-c\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  ASSERT_EQ(testsupport::raw_status(testsupport::raw_exchange(road.proxy.port(), request, 30s)), 200);
  const auto sent = road.fake.wait_requests("/v1/chat/completions", 1);
  ASSERT_FALSE(sent.empty());
  const std::string forwarded = roadtest::all_text(roadtest::sent_body(sent.back()));
  EXPECT_NE(forwarded.find("The API port is configured in settings.toml"), std::string::npos)
      << forwarded << "\n--- core log ---\n" << core.api.log();
  EXPECT_EQ(road.proxy.log().find("forwarding without injection"), std::string::npos) << road.proxy.log();
}

}  // namespace
