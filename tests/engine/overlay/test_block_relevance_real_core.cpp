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

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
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

// Lower-case ASCII words and numbers; an identifier's parts are words.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  for (const char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (!word.empty()) {
      out.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

struct Scope {
  std::string file;
  std::string name;
  std::vector<std::string> terms;
};

std::size_t indent_of(const std::string& line) { return line.find_first_not_of(' '); }

// Every def and class of a Python file: its line and the lines below it
// that are indented deeper.
std::vector<Scope> scopes_of(const std::string& file, const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::vector<Scope> out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::size_t at = indent_of(lines[i]);
    if (at == std::string::npos) continue;
    const std::string head = lines[i].substr(at);
    const std::size_t keyword = head.starts_with("def ") ? 4 : head.starts_with("class ") ? 6 : 0;
    if (!keyword) continue;
    const std::string name = head.substr(keyword, head.find_first_of("(:", keyword) - keyword);
    std::string body = lines[i];
    for (std::size_t j = i + 1; j < lines.size(); ++j) {
      const std::size_t inner = indent_of(lines[j]);
      if (inner != std::string::npos && inner <= at) break;
      body += "\n" + lines[j];
    }
    out.push_back(Scope{file, name, words(body)});
  }
  return out;
}

// Okapi BM25 (k1 1.2, b 0.75) over the scopes: the `k` best for the query.
std::vector<const Scope*> bm25(const std::vector<Scope>& scopes, const std::string& query, std::size_t k) {
  double average = 0;
  std::map<std::string, int> containing;
  for (const auto& s : scopes) {
    average += static_cast<double>(s.terms.size());
    for (const auto& t : std::set<std::string>(s.terms.begin(), s.terms.end())) ++containing[t];
  }
  average /= static_cast<double>(scopes.size());
  const double n = static_cast<double>(scopes.size());
  const std::vector<std::string> query_words = words(query);
  const std::set<std::string> terms(query_words.begin(), query_words.end());
  std::vector<std::pair<double, const Scope*>> ranked;
  for (const auto& s : scopes) {
    double score = 0;
    for (const auto& term : terms) {
      const double tf = static_cast<double>(std::count(s.terms.begin(), s.terms.end(), term));
      if (tf == 0) continue;
      const double df = containing[term];
      const double idf = std::log(1 + (n - df + 0.5) / (df + 0.5));
      score += idf * tf * 2.2 / (tf + 1.2 * (0.25 + 0.75 * static_cast<double>(s.terms.size()) / average));
    }
    ranked.emplace_back(score, &s);
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<const Scope*> out;
  for (std::size_t i = 0; i < std::min(k, ranked.size()); ++i) out.push_back(ranked[i].second);
  return out;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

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
  std::vector<Scope> scopes;
  int files_with_scopes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(repo)) {
    if (entry.path().extension() != ".py") continue;
    auto found = scopes_of(fs::relative(entry.path(), repo).string(), read(entry.path()));
    files_with_scopes += !found.empty();
    for (auto& s : found) scopes.push_back(std::move(s));
  }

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
    for (const Scope* s : bm25(scopes, q.text, recall_hits)) {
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
