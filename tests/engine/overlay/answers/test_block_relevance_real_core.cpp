// How well the context block follows a developer's question, through the
// real core and the fake Ollama: a fixed small project
// (tests/fixtures/relevance_project: a dozen modules that answer questions
// and four large ones that answer none, so that the largest files the
// core's own part shows are not the answers) is attached with `project
// add`, and for each question of the table below the block fetched for it
// is checked for the file and the function that answer it. The shares are printed
// beside those of a plain BM25 over the same files' functions (the same
// number of hits as the block's code recall), so that a change of the
// block's ranking shows against a fixed yardstick. The test fails only
// below floors that the block meets with a margin; the fake embedder's
// vectors carry no meaning, so the figures measure the ranking's use of
// the question's words. With QS_SHOW_BLOCKS=1 every block is printed too.
//
// Built into the "real_core" program.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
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

struct Question {
  const char* text;
  const char* file;      // relative to the project folder
  const char* function;  // the function that answers it
};

// Each question as a developer would ask it, with the code that answers it.
const Question kQuestions[] = {
    {"Where do we apply the discount code to a price?", "shopkeep/pricing.py", "apply_discount"},
    {"How do we check a customer's password at login?", "shopkeep/auth.py", "verify_password"},
    {"When a card charge fails, how long do we wait before retrying it?", "shopkeep/payments.py",
     "retry_with_backoff"},
    {"How many days does express shipping take, and are weekends counted?", "shopkeep/shipping.py",
     "estimate_delivery"},
    {"What happens to the reserved stock when an order is cancelled?", "shopkeep/orders.py", "cancel_order"},
    {"Can the database url be overridden by an environment variable?", "shopkeep/config.py",
     "merge_env_overrides"},
    {"Which products are running low on stock?", "shopkeep/inventory.py", "low_stock_report"},
    {"How are the database migrations applied?", "shopkeep/db.py", "run_migrations"},
};
constexpr int kCount = static_cast<int>(std::size(kQuestions));

struct Shares {
  int files = 0;
  int functions = 0;
};

TEST(BlockRelevanceRealCore, TheBlockHoldsTheAnsweringFileAndFunction) {
  const fs::path fixture = testsupport::source_dir() / "tests" / "fixtures" / "relevance_project";
  testsupport::FakeOllama ollama({"--model", "nomic-embed-text"});
  testsupport::ApiProcess api(testsupport::ApiProcess::Options{
      .extra_env = {"OLLAMA_BASE_URL=" + ollama.base_url(), "TY_OLLAMA_URL=" + ollama.base_url(),
                    "QUILLMERE_PRODUCT=scrivan"}});
  const fs::path repo = fs::canonical(api.home()) / "shop";
  fs::copy(fixture, repo, fs::copy_options::recursive);
  int files_with_scopes = 0;
  const std::vector<testsupport::PlainScope> scopes = testsupport::plain_scopes_under(repo, &files_with_scopes);

  const auto added = testsupport::run_binary(
      {"project", "add", repo.string()},
      {"HOME=" + api.home().string(), "QS_TEST_CORE_URL=" + api.url(""), "TY_HARNESS_SKIP_USER_CONFIG="});
  ASSERT_EQ(added.status, 0) << added.out << added.err;
  std::string id;
  const auto filled = [&] {
    try {
      auto conn = core::storage::open_core_file(api.db_path());
      id = engine::projects::enabled_id_for_path(conn, repo.string()).value_or("");
      return conn.scalar("SELECT count(*) FROM code_index_files WHERE project_id = ?", {id})->as_int() >=
             files_with_scopes;
    } catch (const std::exception&) {
      return false;  // not written yet
    }
  };
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!filled() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(filled()) << "the code index holds every file of the project that has a function";

  const std::size_t recall_hits = 6;  // the block's default code_chunk_top_k
  Shares block, plain;
  std::set<std::string> blocks;
  std::string table;
  for (const auto& q : kQuestions) {
    common::net::ClientRequest request{
        .method = "GET",
        .url = api.url("/context/injection?project_id=" + common::net::percent_encode(id) +
                       "&query=" + common::net::percent_encode(q.text))};
    const auto answer = common::net::fetch_blocking(std::move(request));
    ASSERT_EQ(answer.status, 200) << answer.body;
    const std::string text = json::parse(answer.body).value("block_text", "");
    blocks.insert(text);
    if (std::getenv("QS_SHOW_BLOCKS")) std::printf("=== %s\n%s\n", q.text, text.c_str());
    const bool file = text.find(q.file) != std::string::npos;
    const bool function = text.find("def " + std::string(q.function) + "(") != std::string::npos;
    block.files += file;
    block.functions += function;

    bool bm25_file = false, bm25_function = false;
    for (const testsupport::PlainScope* s : testsupport::plain_bm25(scopes, q.text, recall_hits)) {
      bm25_file |= s->file == q.file;
      bm25_function |= s->file == q.file && s->name == q.function;
    }
    plain.files += bm25_file;
    plain.functions += bm25_function;
    char line[256];
    std::snprintf(line, sizeof line, "  %-66.66s block %s%s  bm25 %s%s\n", q.text, file ? "F" : "-",
                  function ? "f" : "-", bm25_file ? "F" : "-", bm25_function ? "f" : "-");
    table += line;
  }
  std::printf("%s", table.c_str());
  std::printf("relevance over %d questions: block file %d/%d function %d/%d; plain BM25 file %d/%d function %d/%d; "
              "%zu different blocks\n",
              kCount, block.files, kCount, block.functions, kCount, plain.files, kCount, plain.functions, kCount,
              blocks.size());

  // The core's own part of the block holds the project's largest files
  // whatever the question, so the answering functions come from the code
  // recall that follows the question. It ranks each answer first or second
  // of its six entries; one question of margin.
  EXPECT_GE(block.functions, 7) << table;
  EXPECT_GE(block.files, 7) << table;
  EXPECT_EQ(blocks.size(), static_cast<std::size_t>(kCount)) << "every question gets a block of its own";
}

}  // namespace
