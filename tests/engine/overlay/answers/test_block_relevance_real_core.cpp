// How well the context block follows a developer's question, through the
// real core and the fake Ollama: a fixed small project
// (tests/fixtures/relevance_project: a dozen modules that answer questions
// and four large ones that answer none, so that the largest files the
// core's own part shows are not the answers) is attached with `project
// add`, and for each question of the table below the block fetched for it
// is checked for the file and the function that answer it and for the line
// that does (two answers sit deep in long scopes: a method of a long class,
// and a line far down a long function, so an entry cut from its top loses
// it). The shares are printed beside those of a plain BM25 over the same
// files' functions (the same number of hits as the block's code recall,
// each shown whole), so that a change of the block's ranking shows against
// a fixed yardstick, with the share of the block that holds neither the
// answering function nor its line. The test fails only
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
#include <sstream>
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
  const char* line;      // text of the line that answers it
  // Set for an answer deep in a long scope: the scope that holds it and
  // must not take an entry for it (a class around the answering method),
  // or "" for a long function whose answering line is far from its top.
  const char* deep = nullptr;
};

// Each question as a developer would ask it, with the code that answers it.
const Question kQuestions[] = {
    {"Where do we apply the discount code to a price?", "shopkeep/pricing.py", "apply_discount",
     "return round_money(Decimal(price) * (1 - rate))"},
    {"How do we check a customer's password at login?", "shopkeep/auth.py", "verify_password",
     "return hmac.compare_digest(candidate.split(\"$\", 1)[1], digest_hex)"},
    {"When a card charge fails, how long do we wait before retrying it?", "shopkeep/payments.py",
     "retry_with_backoff", "time.sleep(base_delay * (2 ** attempt) + random.uniform(0, 0.1))"},
    {"How many days does express shipping take, and are weekends counted?", "shopkeep/shipping.py",
     "estimate_delivery", "if date.weekday() < 5:"},
    {"What happens to the reserved stock when an order is cancelled?", "shopkeep/orders.py", "cancel_order",
     "inventory.release_stock(sku, line[\"quantity\"])"},
    {"Can the database url be overridden by an environment variable?", "shopkeep/config.py",
     "merge_env_overrides", "if not name.startswith(\"SHOPKEEP_\"):"},
    {"Which products are running low on stock?", "shopkeep/inventory.py", "low_stock_report",
     "low = [(sku, available(sku)) for sku in _stock if available(sku) < threshold]"},
    {"How are the database migrations applied?", "shopkeep/db.py", "run_migrations",
     "conn.executescript(script.read_text())"},
    {"What restocking fee do we keep when a returned item was opened?", "shopkeep/returns.py", "restocking_fee",
     "return (Decimal(price) * OPENED_RESTOCKING_RATE).quantize(Decimal(\"0.01\"))", "ReturnsDesk"},
    {"Which date format do the exported order files use?", "shopkeep/exports.py", "export_orders_csv",
     "placed = order[\"placed_at\"].strftime(\"%d.%m.%Y\")", ""},
};
constexpr int kCount = static_cast<int>(std::size(kQuestions));

struct Shares {
  int files = 0;
  int functions = 0;
  int lines = 0;
};

// The parts of a block: each code-recall entry ("- " at the start of a line
// in that section, up to the next entry or section) and each <file> of the
// core's part; everything else (headers, memory) is a part of its own.
std::vector<std::string> parts_of(const std::string& text) {
  std::vector<std::string> parts(1);
  std::istringstream in(text);
  bool in_recall = false, in_file = false;
  for (std::string line; std::getline(in, line);) {
    const bool section = line.starts_with("[");
    if (section) in_recall = line.find("code recall") != std::string::npos;
    const bool opens = (in_recall && line.starts_with("- ")) || line.starts_with("<file path=") || section ||
                       (!in_file && !in_recall && parts.back().starts_with("<file"));
    if (opens) parts.emplace_back();
    if (line.starts_with("<file path=")) in_file = true;
    parts.back() += line + "\n";
    if (line == "</file>") {
      in_file = false;
      parts.emplace_back();
    }
  }
  return parts;
}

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
  double neither_sum = 0;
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
    const std::string def = "def " + std::string(q.function) + "(";
    const bool function = text.find(def) != std::string::npos;
    const bool line_shown = text.find(q.line) != std::string::npos;
    block.files += file;
    block.functions += function;
    block.lines += line_shown;
    if (q.deep) {
      EXPECT_TRUE(line_shown) << "the entry of a long scope keeps the lines that answer: " << q.text << "\n" << text;
      if (*q.deep) {
        EXPECT_EQ(text.find("- " + std::string(q.deep) + " ("), std::string::npos)
            << "the answering method is its own entry, its class none: " << q.text << "\n" << text;
      }
    }
    // The share of the block in parts that hold neither the function nor
    // its line.
    std::size_t neither = 0;
    for (const std::string& part : parts_of(text))
      if (part.find(def) == std::string::npos && part.find(q.line) == std::string::npos) neither += part.size();
    const double share = text.empty() ? 1.0 : static_cast<double>(neither) / static_cast<double>(text.size());
    neither_sum += share;

    bool bm25_file = false, bm25_function = false, bm25_line = false;
    for (const testsupport::PlainScope* s : testsupport::plain_bm25(scopes, q.text, recall_hits)) {
      bm25_file |= s->file == q.file;
      bm25_function |= s->file == q.file && s->name == q.function;
      bm25_line |= s->file == q.file && s->text.find(q.line) != std::string::npos;
    }
    plain.files += bm25_file;
    plain.functions += bm25_function;
    plain.lines += bm25_line;
    char row[256];
    std::snprintf(row, sizeof row, "  %-66.66s block %s%s%s neither %3.0f%%  bm25 %s%s%s\n", q.text, file ? "F" : "-",
                  function ? "f" : "-", line_shown ? "l" : "-", 100.0 * share, bm25_file ? "F" : "-",
                  bm25_function ? "f" : "-", bm25_line ? "l" : "-");
    table += row;
  }
  std::printf("%s", table.c_str());
  std::printf("relevance over %d questions: block file %d/%d function %d/%d line %d/%d, holding neither %.0f%%; "
              "plain BM25 file %d/%d function %d/%d line %d/%d; %zu different blocks\n",
              kCount, block.files, kCount, block.functions, kCount, block.lines, kCount, 100.0 * neither_sum / kCount,
              plain.files, kCount, plain.functions, kCount, plain.lines, kCount, blocks.size());

  // The core's own part of the block holds the project's largest files
  // whatever the question, so the answering functions come from the code
  // recall that follows the question. It ranks each answer first or second
  // of its six entries; one question of margin.
  EXPECT_GE(block.functions, kCount - 1) << table;
  EXPECT_GE(block.files, kCount - 1) << table;
  // A long scope's entry keeps the lines around what the question matched,
  // and a method that answers is its own entry: the answering line shows at
  // least as often as in plain BM25's whole scopes.
  EXPECT_GE(block.lines, plain.lines) << table;
  EXPECT_GE(block.lines, kCount - 1) << table;
  EXPECT_EQ(blocks.size(), static_cast<std::size_t>(kCount)) << "every question gets a block of its own";
}

}  // namespace
