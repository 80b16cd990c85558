// The code recall of the block with a local model server that behaves as a
// real one does (the fake Ollama with --strict-models: it refuses a model
// it does not hold, lists at /api/ps only the models in memory, and drops a
// model from memory when told, as its idle keep-alive does): through the
// real core, on a small real project attached with `project add`.
//
// Built into the "real_core" program.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/net/http.hpp"
#include "common/net/url_text.hpp"
#include "core/storage/db.hpp"
#include "engine/projects/registry_table.hpp"
#include "support/api_process.hpp"
#include "support/fake_ollama.hpp"
#include "support/plain_bm25.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr const char* kRecallHeader = "[WARNED — code recall";

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

std::vector<std::string> strict(const std::vector<std::string>& models, bool loaded) {
  std::vector<std::string> flags{"--strict-models"};
  for (const auto& m : models) {
    flags.insert(flags.end(), {"--model", m});
    if (loaded) flags.insert(flags.end(), {"--loaded", m});
  }
  return flags;
}

// The core with the relevance fixture project attached and its code index
// filled (every file that has a function).
struct Attached {
  explicit Attached(std::vector<std::string> env) : env_(std::move(env)) {
    env_.push_back("QUILLMERE_PRODUCT=scrivan");
    api = std::make_unique<testsupport::ApiProcess>(testsupport::ApiProcess::Options{.extra_env = env_});
    const fs::path fixture = testsupport::source_dir() / "tests" / "fixtures" / "relevance_project";
    repo = fs::canonical(api->home()) / "shop";
    fs::copy(fixture, repo, fs::copy_options::recursive);
    testsupport::plain_scopes_under(repo, &files_with_scopes);
    const auto added = testsupport::run_binary(
        {"project", "add", repo.string()},
        {"HOME=" + api->home().string(), "QS_TEST_CORE_URL=" + api->url(""), "TY_HARNESS_SKIP_USER_CONFIG="});
    EXPECT_EQ(added.status, 0) << added.out << added.err;
  }

  // A new core process over the same database and project folder (the
  // stopped one keeps its home, where the folder is).
  void restart() {
    const fs::path db = api->db_path();
    ASSERT_EQ(api->stop(SIGTERM), 0);
    previous = std::move(api);
    api = std::make_unique<testsupport::ApiProcess>(testsupport::ApiProcess::Options{
        .extra_env = env_, .prepare = [db](const fs::path& to) {
          fs::create_directories(to.parent_path());
          fs::copy_file(db, to);
        }});
  }

  bool filled() {
    try {
      auto conn = core::storage::open_core_file(api->db_path());
      id = engine::projects::enabled_id_for_path(conn, repo.string()).value_or("");
      return conn.scalar("SELECT count(*) FROM code_index_files WHERE project_id = ?", {id})->as_int() >=
             files_with_scopes;
    } catch (const std::exception&) {
      return false;  // not written yet
    }
  }

  json get(const std::string& path) const {
    common::net::ClientRequest request{.method = "GET", .url = api->url(path)};
    const auto answer = common::net::fetch_blocking(std::move(request));
    EXPECT_EQ(answer.status, 200) << path << ": " << answer.body;
    return json::parse(answer.body);
  }

  std::string block(const std::string& question) const {
    return get("/context/injection?project_id=" + common::net::percent_encode(id) +
               "&query=" + common::net::percent_encode(question))
        .value("block_text", "");
  }

  std::vector<std::string> env_;
  std::unique_ptr<testsupport::ApiProcess> previous, api;
  fs::path repo;
  int files_with_scopes = 0;
  std::string id;
};

TEST(RecallModelRealCore, EveryRequestGoesToTheConfiguredModelServer) {
  // One server where TY_OLLAMA_URL points, another where OLLAMA_BASE_URL
  // does: the first decides.
  testsupport::FakeOllama configured(strict({"nomic-embed-text"}, true));
  testsupport::FakeOllama other(strict({"nomic-embed-text"}, true));
  Attached core({"TY_OLLAMA_URL=" + configured.base_url(), "OLLAMA_BASE_URL=" + other.base_url()});
  ASSERT_TRUE(eventually([&] { return core.filled(); })) << core.api->log();

  const std::string text = core.block("Where do we apply the discount code to a price?");
  EXPECT_NE(text.find(kRecallHeader), std::string::npos) << text;
  EXPECT_NE(text.find("def apply_discount("), std::string::npos) << text;
  EXPECT_GT(configured.stats()["embed_requests"].get<int>(), 0);
  EXPECT_EQ(other.request_log().size(), 0u) << other.request_log().dump();
}

TEST(RecallModelRealCore, TheRecallComesBackAfterTheServerUnloadedTheModel) {
  testsupport::FakeOllama ollama(strict({"nomic-embed-text", "qwen2.5-coder:3b"}, true));
  Attached core({"TY_OLLAMA_URL=" + ollama.base_url(), "OLLAMA_BASE_URL=" + ollama.base_url()});
  ASSERT_TRUE(eventually([&] { return core.filled(); })) << core.api->log();
  ASSERT_NE(core.block("How do we check a customer's password at login?").find("def verify_password("),
            std::string::npos);

  // The user comes back after the server's keep-alive ran out: nothing is
  // in memory, and a new session of the core starts.
  ollama.control({{"unload", true}});
  core.restart();
  ASSERT_TRUE(eventually([&] { return core.filled(); }));
  const int loads = ollama.stats()["loads"];
  const std::string first = core.block("Where do we apply the discount code to a price?");
  EXPECT_EQ(first.find(kRecallHeader), std::string::npos) << "the request never waits for a model to load";
  const json status = core.get("/health/detail")["code_recall"];
  EXPECT_EQ(status["last_block"]["embeddings"], false) << status.dump();
  EXPECT_NE(status["last_block"]["reason"].get<std::string>().find("nomic-embed-text"), std::string::npos)
      << status.dump();
  EXPECT_NE(status["last_block"]["reason"].get<std::string>().find("not loaded"), std::string::npos) << status.dump();

  // The core brings the model back beside the request, not on it.
  ASSERT_TRUE(eventually([&] { return ollama.stats()["loaded"].size() == 1 && ollama.stats()["loads"] > loads; }))
      << ollama.stats().dump();
  EXPECT_EQ(ollama.stats()["loaded"][0], "nomic-embed-text");
  const std::string second = core.block("Where do we apply the discount code to a price?");
  EXPECT_NE(second.find("def apply_discount("), std::string::npos) << second;
  EXPECT_EQ(core.get("/health/detail")["code_recall"]["last_block"]["embeddings"], true);
  // Each embedding asks the server to keep the model while the user works.
  const auto embeds = ollama.bodies("/api/embed");
  ASSERT_FALSE(embeds.empty());
  for (const auto& body : embeds) EXPECT_EQ(body.value("keep_alive", ""), "30m") << body.dump();
}

TEST(RecallModelRealCore, AMissingModelIsNamedWithTheCommandThatInstallsIt) {
  // Ollama runs with the chat model only: nothing is pulled behind the
  // user's back, and every status says what to run.
  testsupport::FakeOllama ollama(strict({"qwen2.5-coder:3b"}, true));
  Attached core({"TY_OLLAMA_URL=" + ollama.base_url(), "OLLAMA_BASE_URL=" + ollama.base_url()});
  ASSERT_TRUE(eventually([&] {
    const json waits = core.get("/api/indexing/state")["waiting"];
    return !waits.empty();
  })) << core.api->log();
  const json wait = core.get("/api/indexing/state")["waiting"][0];
  EXPECT_EQ(wait["reason"], "embedding_model");
  EXPECT_EQ(wait["model"], "nomic-embed-text") << wait.dump();
  EXPECT_EQ(wait["hint"], "Run: ollama pull nomic-embed-text") << wait.dump();

  core.filled();  // learns the project id
  const std::string text = core.block("Where do we apply the discount code to a price?");
  EXPECT_EQ(text.find(kRecallHeader), std::string::npos);
  // The core's attempt to load the model finds it missing.
  json status;
  EXPECT_TRUE(eventually([&] {
    status = core.get("/health/detail")["code_recall"];
    return status["last_block"]["reason"].get<std::string>().find("Run: ollama pull nomic-embed-text") !=
           std::string::npos;
  })) << status.dump();
  EXPECT_EQ(status["last_block"]["embeddings"], false);
  EXPECT_EQ(status["last_load"]["hint"], "Run: ollama pull nomic-embed-text");
  EXPECT_EQ(core.get("/api/indexing/state")["code_recall"], status) << "the indexing page reads the same";
  EXPECT_TRUE(eventually([&] { return ollama.stats()["requests"] > 0; }));
  for (const auto& entry : ollama.request_log()) EXPECT_NE(entry["path"], "/api/pull");
}

}  // namespace
