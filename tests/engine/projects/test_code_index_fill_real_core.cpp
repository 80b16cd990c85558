// The memory engine's code-recall index follows what a user does, through
// the real core and the fake Ollama: `project add` fills it for every Python
// file of the folder, an edit the watcher sees re-indexes the changed
// function, and a restart re-embeds nothing that did not change. No
// `/memory/file-changed` call is made anywhere here.
//
// Built into the "real_core" program.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/net/http.hpp"
#include "common/net/url_text.hpp"
#include "core/storage/db.hpp"
#include "engine/projects/registry_table.hpp"
#include "support/api_process.hpp"
#include "support/fake_ollama.hpp"
#include "support/test_env.hpp"
#include "support/user_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

struct Core {
  Core(const testsupport::FakeOllama& ollama, const fs::path& copy_from = {},
       const std::vector<std::string>& more_env = {})
      : api(testsupport::ApiProcess::Options{
            .extra_env = with(more_env, {"OLLAMA_BASE_URL=" + ollama.base_url(), "TY_OLLAMA_URL=" + ollama.base_url(),
                                         "QUILLMERE_PRODUCT=scrivan"}),
            .prepare = [copy_from](const fs::path& db) {
              if (copy_from.empty()) return;
              fs::create_directories(db.parent_path());
              fs::copy_file(copy_from, db);
            }}) {}

  void add(const fs::path& folder) const {
    const auto added = testsupport::run_binary(
        {"project", "add", folder.string()},
        {"HOME=" + api.home().string(), "QS_TEST_CORE_URL=" + api.url(""), "TY_HARNESS_SKIP_USER_CONFIG="});
    ASSERT_EQ(added.status, 0) << added.out << added.err;
  }
  std::string project_id(const fs::path& folder) const {
    auto conn = core::storage::open_core_file(api.db_path());
    return engine::projects::enabled_id_for_path(conn, fs::canonical(folder).string()).value_or("");
  }
  // The engine's stored body of the scope `name`, "" when none.
  std::string body(const std::string& project_id, const std::string& name) const {
    try {
      auto conn = core::storage::open_core_file(api.db_path());
      const auto v = conn.scalar("SELECT body FROM code_chunks WHERE project_id = ? AND name = ?", {project_id, name});
      return v && !v->is_null() ? v->as_text() : "";
    } catch (const std::exception&) {
      return "";  // the table is not there yet
    }
  }
  std::string block(const std::string& project_id, const std::string& query) const {
    common::net::ClientRequest request{
        .method = "GET",
        .url = api.url("/context/injection?project_id=" + common::net::percent_encode(project_id) +
                       "&query=" + common::net::percent_encode(query))};
    const auto answer = common::net::fetch_blocking(std::move(request));
    EXPECT_EQ(answer.status, 200) << answer.body;
    return json::parse(answer.body).value("block_text", "");
  }

  static std::vector<std::string> with(std::vector<std::string> more, const std::vector<std::string>& env) {
    more.insert(more.begin(), env.begin(), env.end());
    return more;
  }

  testsupport::ApiProcess api;
};

std::int64_t scopes_of(const Core& core, const std::string& project_id, const fs::path& file) {
  try {
    auto conn = core::storage::open_core_file(core.api.db_path());
    return conn.scalar("SELECT count(*) FROM code_chunks WHERE project_id = ? AND file_path = ?",
                       {project_id, file.string()})->as_int();
  } catch (const std::exception&) {
    return -1;  // the table is not there yet
  }
}

json get(const Core& core, const std::string& path) {
  const auto answer = common::net::fetch_blocking(common::net::ClientRequest{.method = "GET", .url = core.api.url(path)});
  EXPECT_EQ(answer.status, 200) << path << ": " << answer.body;
  return json::parse(answer.body);
}

std::size_t embedded(const testsupport::FakeOllama& ollama) { return ollama.stats()["inputs"].size(); }

TEST(CodeIndexFillRealCore, AttachFillsTheIndexAndTheWatcherKeepsItCurrent) {
  testsupport::FakeOllama ollama({"--model", "nomic-embed-text"});
  Core core(ollama);
  const fs::path repo = fs::canonical(core.api.home()) / "repo";
  testsupport::UserHome::write(repo / "app" / "config.py",
                               "import json\n\n\ndef load_settings(path):\n    with open(path) as f:\n"
                               "        return json.load(f)\n");
  testsupport::UserHome::write(repo / "app" / "pricing.py",
                               "def apply_discount(price, rate):\n    return round(price * (1 - rate), 2)\n\n\n"
                               "class Basket:\n    def total(self, prices):\n        return sum(prices)\n");
  testsupport::UserHome::write(repo / "README.md", "# not code\n");
  core.add(repo);
  const std::string id = core.project_id(repo);
  ASSERT_FALSE(id.empty());

  for (const char* name : {"load_settings", "apply_discount", "Basket"})
    EXPECT_TRUE(eventually([&] { return !core.body(id, name).empty(); }, 20s)) << name << " is not indexed";
  EXPECT_NE(core.block(id, "how is apply_discount rounded").find("def apply_discount(price, rate):"),
            std::string::npos);

  // An edit the watcher sees: the changed function is indexed again.
  testsupport::UserHome::write(repo / "app" / "pricing.py",
                               "def apply_discount(price, rate):\n    return round(price * (1 - rate) - 0.5, 2)\n\n\n"
                               "class Basket:\n    def total(self, prices):\n        return sum(prices)\n");
  EXPECT_TRUE(eventually([&] { return core.body(id, "apply_discount").find("- 0.5") != std::string::npos; }, 20s))
      << core.body(id, "apply_discount");
  // A new file in a new folder, too.
  testsupport::UserHome::write(repo / "app" / "jobs" / "nightly.py",
                               "def rebuild_search_index(db):\n    db.vacuum()\n");
  EXPECT_TRUE(eventually([&] { return !core.body(id, "rebuild_search_index").empty(); }, 20s));

  // A restart attaches the folder again: nothing unchanged is embedded.
  const fs::path db = core.api.db_path();
  ASSERT_EQ(core.api.stop(SIGTERM), 0);
  const std::size_t before = embedded(ollama);
  Core again(ollama, db);
  testsupport::UserHome::write(repo / "app" / "late.py", "def written_while_stopped():\n    return 1\n");
  const std::string id_again = again.project_id(repo);
  EXPECT_EQ(id_again, id);
  // The folder's restore runs at start; its last file tells that it ended.
  EXPECT_TRUE(eventually([&] { return !again.body(id, "written_while_stopped").empty(); }, 20s));
  EXPECT_EQ(embedded(ollama), before + 1) << "only the file written while the core was stopped";
}

// A file deleted from an attached folder: the watcher's drain takes its
// scopes out of the engine's table and out of the block.
TEST(CodeIndexFillRealCore, AFileRemovedFromTheFolderLeavesTheIndexAndTheBlock) {
  testsupport::FakeOllama ollama({"--model", "nomic-embed-text"});
  Core core(ollama);
  const fs::path repo = fs::canonical(core.api.home()) / "repo";
  const fs::path doomed = repo / "app" / "legacy_rates.py";
  testsupport::UserHome::write(doomed, "def legacy_discount_rate(customer):\n    return 0.15\n\n\n"
                                       "def legacy_discount_cap(customer):\n    return 40\n");
  testsupport::UserHome::write(repo / "app" / "rates.py", "def discount_rate(customer):\n    return 0.1\n");
  core.add(repo);
  const std::string id = core.project_id(repo);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(eventually([&] { return scopes_of(core, id, doomed) == 2 && !core.body(id, "discount_rate").empty(); },
                         20s));
  const std::string query = "what is the legacy discount rate";
  ASSERT_NE(core.block(id, query).find("def legacy_discount_rate(customer):"), std::string::npos);

  fs::remove(doomed);
  EXPECT_TRUE(eventually([&] { return scopes_of(core, id, doomed) == 0; }, 20s)) << "its rows stay in code_chunks";
  const std::string block = core.block(id, query);
  EXPECT_EQ(block.find("legacy_discount"), std::string::npos) << block;
  EXPECT_NE(block.find("def discount_rate(customer):"), std::string::npos) << block;
}

// Without the local embedding model the fill cannot index: the core's
// health detail counts each stopped pass and the indexing state says which
// project waits and why, until the model is back and a change brings the
// whole project in.
TEST(CodeIndexFillRealCore, WithoutTheModelTheWaitIsCountedAndShownUntilItIsBack) {
  testsupport::FakeOllama ollama({"--model", "nomic-embed-text"});
  ollama.control({{"route_modes", {{"/api/embed", "down"}}}});
  Core core(ollama);
  const fs::path repo = fs::canonical(core.api.home()) / "repo";
  testsupport::UserHome::write(repo / "app" / "rates.py", "def discount_rate(customer):\n    return 0.1\n");
  testsupport::UserHome::write(repo / "app" / "caps.py", "def discount_cap(customer):\n    return 40\n");
  const json before = get(core, "/health/detail")["indexing_waits"];
  EXPECT_EQ(before["total"], 0) << before.dump();
  EXPECT_EQ(before["waiting"], 0);
  core.add(repo);
  const std::string id = core.project_id(repo);
  ASSERT_FALSE(id.empty());

  json waits;
  ASSERT_TRUE(eventually([&] { return (waits = get(core, "/health/detail")["indexing_waits"])["waiting"] == 1; }, 20s))
      << waits.dump();
  EXPECT_GE(waits["counts"].value("code_recall:embedding_model", 0), 1) << waits.dump();
  EXPECT_TRUE(waits["last_ts"].contains("code_recall:embedding_model")) << waits.dump();
  const json state = get(core, "/api/indexing/state");
  ASSERT_EQ(state["waiting"].size(), 1u) << state.dump();
  EXPECT_EQ(state["waiting"][0]["project_id"], id);
  EXPECT_EQ(state["waiting"][0]["project_path"], repo.string());
  EXPECT_EQ(state["waiting"][0]["stage"], "code_recall");
  EXPECT_EQ(state["waiting"][0]["reason"], "embedding_model");
  EXPECT_EQ(core.body(id, "discount_rate"), "");

  ollama.control({{"route_modes", {{"/api/embed", "normal"}}}});
  testsupport::UserHome::write(repo / "app" / "tiers.py", "def discount_tier(customer):\n    return 'gold'\n");
  for (const char* name : {"discount_rate", "discount_cap", "discount_tier"})
    EXPECT_TRUE(eventually([&] { return !core.body(id, name).empty(); }, 20s)) << name << " is not indexed";
  EXPECT_TRUE(eventually([&] { return get(core, "/health/detail")["indexing_waits"]["waiting"] == 0; }, 20s));
  EXPECT_EQ(get(core, "/api/indexing/state")["waiting"], json::array());
  EXPECT_GE(get(core, "/health/detail")["indexing_waits"]["total"], 1) << "the count keeps what happened";
}

std::int64_t poller_rounds(const testsupport::FakeOllama& ollama) {
  return ollama.stats().value("tags_requests", std::int64_t{0});
}

// The local model server is not running when the project is attached: the
// fill waits. Once the server answers, a round of the core's poller brings
// the pass by itself: the block's code recall holds the project's functions
// with no file changed, and the rounds after it, while the server stays,
// bring no other pass.
TEST(CodeIndexFillRealCore, TheWaitingProjectIsIndexedOnceTheModelServerIsBackWithoutAChange) {
  testsupport::FakeOllama ollama({"--model", "nomic-embed-text"});
  // Not running: every route refused, the poller's included.
  ollama.control({{"mode", "down"}, {"tags_status", 503}});
  Core core(ollama, {}, {"QS_TEST_OLLAMA_POLL_MS=150"});
  const fs::path repo = fs::canonical(core.api.home()) / "repo";
  testsupport::UserHome::write(repo / "app" / "rates.py", "def discount_rate(customer):\n    return 0.1\n");
  testsupport::UserHome::write(repo / "app" / "caps.py", "def discount_cap(customer):\n    return 40\n");
  core.add(repo);
  const std::string id = core.project_id(repo);
  ASSERT_FALSE(id.empty());
  json waits;
  ASSERT_TRUE(eventually([&] { return (waits = get(core, "/health/detail")["indexing_waits"])["waiting"] == 1; }, 20s))
      << waits.dump();
  EXPECT_EQ(core.body(id, "discount_rate"), "");

  ollama.control({{"mode", "ok"}, {"tags_reset", true}});
  for (const char* name : {"discount_rate", "discount_cap"})
    EXPECT_TRUE(eventually([&] { return !core.body(id, name).empty(); }, 20s))
        << name << " is not indexed; the model server saw " << ollama.request_log().dump();
  EXPECT_TRUE(eventually([&] { return get(core, "/health/detail")["indexing_waits"]["waiting"] == 0; }, 20s));
  const std::string block = core.block(id, "what is the discount cap of a customer");
  EXPECT_NE(block.find("def discount_cap(customer):"), std::string::npos) << block;

  const auto embeds = ollama.stats()["embed_requests"];
  const std::int64_t rounds = poller_rounds(ollama);
  ASSERT_TRUE(eventually([&] { return poller_rounds(ollama) >= rounds + 3; }, 20s));
  EXPECT_EQ(ollama.stats()["embed_requests"], embeds) << "a round while the server stays brings no pass";
}

}  // namespace
