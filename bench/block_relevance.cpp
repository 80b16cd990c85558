// How well the context block follows a developer's question on a real
// Python project: werkzeug and flask (76 files) copied into a fresh Git
// repository, attached with `project add` through the real binary, and
// eight questions sent through the real proxy to the real core, with the
// suite's fake Ollama reporting the embedding model resident, and again with
// no model resident; once with the fake's usual embeddings (a hash of the
// whole text: no meaning) and once with hashed words (`--embedding words`:
// texts that share words are near). For each question the block that reached the provider
// is checked for the answering file and function, beside a plain BM25 over
// the same functions (as many hits as the block's code recall). Also checked
// on every block: the engine's part keeps the pack's token budget and each
// code entry names its file and lines.
//
// The trees are not part of the repository, so this program is not part of
// the suite; it reports "skipped" and succeeds when they are absent. The
// directory holding werkzeug/ and flask/ is QS_RELEVANCE_TREE, by default
// the site-packages of the machine's Python 3.11.7. Run it from the build
// directory: `bench/bench_block_relevance` (QS_SHOW_BLOCKS=1 prints every
// block).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/storage/db.hpp"
#include "engine/projects/registry_table.hpp"
#include "proxy/roads/road_fixture.hpp"
#include "support/api_process.hpp"
#include "support/fake_ollama.hpp"
#include "support/plain_bm25.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kDefaultTree = "/root/.pyenv/versions/3.11.7/lib/python3.11/site-packages";
constexpr const char* kPackages[] = {"werkzeug", "flask"};
constexpr std::size_t kRecallHits = 6;  // the block's default code_chunk_top_k
constexpr std::int64_t kPackBudget = 1800;  // the default pack_total_budget

struct Answer {
  const char* file;  // relative to the repository
  const char* function;
};

struct Question {
  const char* text;
  std::vector<Answer> answers;  // any of them answers it
};

// As a developer asks them, none naming the function that answers.
const std::vector<Question> kQuestions = {
    {"Where are cookies parsed from the request headers?",
     {{"werkzeug/http.py", "parse_cookie"}, {"werkzeug/sansio/http.py", "parse_cookie"}}},
    {"How do we verify a user's password against the stored hash?", {{"werkzeug/security.py", "check_password_hash"}}},
    {"How is an uploaded file's name cleaned so it is safe to save on disk?",
     {{"werkzeug/utils.py", "secure_filename"}}},
    {"How does the development server notice that a source file changed and restart?",
     {{"werkzeug/_reloader.py", "run_step"}, {"werkzeug/_reloader.py", "restart_with_reloader"}}},
    {"How does the return value of a view function become a response object?", {{"flask/app.py", "make_response"}}},
    {"Where is the session loaded from the signed cookie of a request?", {{"flask/sessions.py", "open_session"}}},
    {"How do we decide to answer 304 Not Modified from the ETag and Last-Modified headers?",
     {{"werkzeug/http.py", "is_resource_modified"}, {"werkzeug/sansio/http.py", "is_resource_modified"}}},
    {"How is the URL path of a request matched to an endpoint and its arguments?",
     {{"werkzeug/routing/map.py", "match"}, {"werkzeug/routing/matcher.py", "match"}}},
};

std::string tree_root() {
  const char* set = std::getenv("QS_RELEVANCE_TREE");
  return set && *set ? set : kDefaultTree;
}

bool tree_present(const fs::path& root) {
  for (const char* package : kPackages)
    if (!fs::is_directory(root / package)) return false;
  return true;
}

// The context the proxy placed into a forwarded request: every marked block.
std::string placed_context(const std::string& text) {
  std::string out;
  for (std::size_t at = text.find("<!-- ty:"); at != std::string::npos; at = text.find("<!-- ty:", at)) {
    const std::size_t end = text.find("<!-- /ty -->", at);
    if (end == std::string::npos) break;
    out += text.substr(at, end - at) + "\n";
    at = end;
  }
  return out;
}

// The block's lines without their "L001 " ids.
std::string without_line_ids(const std::string& text) {
  static const std::regex id(R"(^L\d{3,} )", std::regex::multiline);
  return std::regex_replace(text, id, "");
}

struct Tally {
  int files = 0;
  int functions = 0;
  int over_budget = 0;
  int unplaced_entries = 0;
  std::set<std::string> blocks;
};

struct Outcome {
  bool file = false;
  bool function = false;
  int rank = 0;  // 1-based place of the answer among the code entries; 0 when absent
};

// Where the answers stand in a block: the file anywhere in it, the
// function's `def` anywhere in it, and the answer's place in the recall.
Outcome judge(const std::string& block, const fs::path& repo, const Question& q) {
  Outcome out;
  std::istringstream lines(block);
  int entry = 0;
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("- ") || line.find(" (/") == std::string::npos) continue;
    ++entry;
    for (const Answer& a : q.answers) {
      const std::string name = line.substr(2, line.find(" (") - 2);
      const bool same = name == a.function || name.ends_with(std::string(".") + a.function);
      if (same && line.find("(" + (repo / a.file).string() + ",") != std::string::npos && !out.rank) out.rank = entry;
    }
  }
  for (const Answer& a : q.answers) {
    out.file |= block.find((repo / a.file).string()) != std::string::npos;
    out.function |= block.find("def " + std::string(a.function) + "(") != std::string::npos;
  }
  return out;
}

// The engine's part of the block keeps the budget (a token is about four
// code points, as the pack counts them) and each code entry names its file
// and lines.
void check_shape(const std::string& block, Tally& tally) {
  const std::string memory = block.substr(0, block.find("# Project context: "));
  const auto code_points = std::count_if(memory.begin(), memory.end(), [](char c) { return (c & 0xC0) != 0x80; });
  tally.over_budget += code_points / 4 > kPackBudget;
  static const std::regex head(R"(^- (\S+) \((/\S+\.py), lines? (\d+)(?:-(\d+))?\):$)");
  const std::size_t section = memory.find("code recall (current source");
  if (section == std::string::npos) return;
  std::istringstream lines(memory.substr(memory.find('\n', section) + 1));
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("- ") && !std::regex_match(line, head)) ++tally.unplaced_entries;
}

void copy_tree(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  for (const auto& entry : fs::recursive_directory_iterator(from)) {
    const fs::path rel = fs::relative(entry.path(), from);
    if (rel.string().find("__pycache__") != std::string::npos) continue;
    if (entry.is_directory()) fs::create_directories(to / rel);
    else if (entry.is_regular_file()) fs::copy_file(entry.path(), to / rel);
  }
}

void git(const fs::path& repo, const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-C", repo.string(), "-c", "user.name=bench", "-c", "user.email=bench@localhost"};
  all.insert(all.end(), args.begin(), args.end());
  const auto r = testsupport::run_program("/usr/bin/git", all);
  if (r.status != 0) throw std::runtime_error("git " + args.front() + " failed: " + r.err);
}

// Asks every question through a fresh proxy (so that no block is kept from
// an earlier pass) and tallies the blocks that reached the provider.
Tally ask_all(const testsupport::ApiProcess& api, const std::string& project_id, const fs::path& repo,
              const std::string& pass, std::string& table) {
  roadtest::Road road({"openai"}, {}, {}, api.url(""));
  const std::string reply =
      R"({"id":"c1","choices":[{"index":0,"message":{"role":"assistant","content":"ok"}}],)"
      R"("usage":{"prompt_tokens":10,"completion_tokens":1}})";
  Tally tally;
  std::size_t asked = 0;
  for (const Question& q : kQuestions) {
    road.fake.script_one("/v1/chat/completions", {{"body", reply}, {"headers", {{"Content-Type", "application/json"}}}});
    const json body = {{"model", "gpt-4o"}, {"messages", {{{"role", "user"}, {"content", q.text}}}}};
    const std::string raw = road.exchange("POST", "/v1/chat/completions", body.dump(),
                                          {{"x-session-id", pass + "-" + std::to_string(asked)},
                                           {"x-project-id", project_id},
                                           {"Authorization", "Bearer sk-client"}});
    if (testsupport::raw_status(raw) != 200) throw std::runtime_error("the proxy answered: " + raw.substr(0, 300));
    const auto sent = road.fake.wait_requests("/v1/chat/completions", ++asked);
    if (sent.size() < asked) throw std::runtime_error("the provider never received question " + std::to_string(asked));
    const std::string block = without_line_ids(placed_context(roadtest::all_text(roadtest::sent_body(sent.back()))));
    if (std::getenv("QS_SHOW_BLOCKS")) std::printf("=== %s (%s)\n%s\n", q.text, pass.c_str(), block.c_str());
    tally.blocks.insert(block);
    const Outcome o = judge(block, repo, q);
    tally.files += o.file;
    tally.functions += o.function;
    check_shape(block, tally);
    char line[320];
    std::snprintf(line, sizeof line, "  %-86.86s %-8s %s%s rank %d\n", q.text, pass.c_str(), o.file ? "F" : "-",
                  o.function ? "f" : "-", o.rank);
    table += line;
  }
  return tally;
}

void measure(benchmark::State& state) {
  {
    const fs::path tree = tree_root();
    const bool word_hashing = state.range(0) == 1;
    std::vector<std::string> flags = {"--model", "nomic-embed-text"};
    if (word_hashing) flags.insert(flags.end(), {"--embedding", "words"});
    std::printf("embedder: %s\n", word_hashing ? "hashed words (texts sharing words are near)"
                                               : "hashed whole texts (vectors carry no meaning)");
    testsupport::FakeOllama ollama(flags);
    testsupport::ApiProcess api(testsupport::ApiProcess::Options{
        .extra_env = {"OLLAMA_BASE_URL=" + ollama.base_url(), "TY_OLLAMA_URL=" + ollama.base_url(),
                      "QUILLMERE_PRODUCT=scrivan"}});
    const fs::path repo = fs::canonical(api.home()) / "webapps";
    for (const char* package : kPackages) copy_tree(tree / package, repo / package);
    git(repo, {"init", "-q"});
    git(repo, {"add", "-A"});
    git(repo, {"commit", "-qm", "werkzeug and flask"});
    int files_with_scopes = 0;
    const std::vector<testsupport::PlainScope> scopes = testsupport::plain_scopes_under(repo, &files_with_scopes);

    const auto added = testsupport::run_binary(
        {"project", "add", repo.string()},
        {"HOME=" + api.home().string(), "QS_TEST_CORE_URL=" + api.url(""), "TY_HARNESS_SKIP_USER_CONFIG="});
    if (added.status != 0) {
      state.SkipWithError(("project add failed: " + added.out + added.err).c_str());
      return;
    }
    // Filled when every file with a scope has its record, or when the count
    // has stood still for 20 s (a file the index does not take).
    const auto started = Clock::now();
    std::string id;
    std::int64_t files = -1, last = -1;
    auto moved = Clock::now();
    while (Clock::now() - started < 600s) {
      try {
        auto conn = core::storage::open_core_file(api.db_path());
        id = engine::projects::enabled_id_for_path(conn, repo.string()).value_or("");
        files = conn.scalar("SELECT count(*) FROM code_index_files WHERE project_id = ?", {id})->as_int();
      } catch (const std::exception&) {
        files = -1;  // not written yet
      }
      if (files >= files_with_scopes) break;
      if (files != last) moved = Clock::now(), last = files;
      if (files > 0 && Clock::now() - moved > 20s) break;
      std::this_thread::sleep_for(200ms);
    }
    const double fill_s = std::chrono::duration<double>(Clock::now() - started).count();
    std::printf("code index: %lld of %d files with scopes in %.1f s\n", static_cast<long long>(files),
                files_with_scopes, fill_s);

    std::string table;
    const Tally resident = ask_all(api, id, repo, "model", table);
    ollama.control({{"ps", json::array()}});
    const Tally without = ask_all(api, id, repo, "no-model", table);

    int bm25_files = 0, bm25_functions = 0;
    for (const Question& q : kQuestions) {
      bool file = false, function = false;
      for (const testsupport::PlainScope* s : testsupport::plain_bm25(scopes, q.text, kRecallHits))
        for (const Answer& a : q.answers) {
          file |= s->file == a.file;
          function |= s->file == a.file && s->name == a.function;
        }
      bm25_files += file;
      bm25_functions += function;
    }
    std::printf("%s", table.c_str());
    const int n = static_cast<int>(kQuestions.size());
    std::printf("model resident: file %d/%d function %d/%d, %zu different blocks, %d over budget, %d entries "
                "without file and lines\n",
                resident.files, n, resident.functions, n, resident.blocks.size(), resident.over_budget,
                resident.unplaced_entries);
    std::printf("no model:       file %d/%d function %d/%d, %zu different blocks\n", without.files, n,
                without.functions, n, without.blocks.size());
    std::printf("plain BM25:     file %d/%d function %d/%d (%zu functions and classes)\n", bm25_files, n,
                bm25_functions, n, scopes.size());
    state.counters["block_files"] = resident.files;
    state.counters["block_functions"] = resident.functions;
    state.counters["bm25_files"] = bm25_files;
    state.counters["bm25_functions"] = bm25_functions;
    state.counters["no_model_files"] = without.files;
    state.counters["no_model_functions"] = without.functions;
    state.counters["fill_s"] = fill_s;
  }
}

void BM_BlockRelevanceOnWerkzeugAndFlask(benchmark::State& state) {
  for (auto _ : state) {
    try {
      measure(state);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!tree_present(tree_root())) {
    std::printf("skipped: no werkzeug/ and flask/ under %s (set QS_RELEVANCE_TREE)\n", tree_root().c_str());
    return 0;
  }
  // The programs and fakes of the build this program belongs to.
  const fs::path build = fs::canonical("/proc/self/exe").parent_path().parent_path();
  setenv("QS_TEST_BINARY", (build / "quillmere-scrivan").c_str(), 0);
  benchmark::RegisterBenchmark("BM_BlockRelevanceOnWerkzeugAndFlask", BM_BlockRelevanceOnWerkzeugAndFlask)
      ->Arg(0)
      ->Arg(1)
      ->ArgName("word_hashing")
      ->Iterations(1)
      ->Unit(benchmark::kSecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
