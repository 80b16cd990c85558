// Code recall against the real core process and the fake Ollama: a saved
// Python file under a registered folder is re-indexed in the background,
// its current scopes reach the context block of a query, survive a restart,
// and bad files or a failing embedder never break the core.
//
// Built into the "real_core" program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <fstream>
#include <regex>
#include <sstream>
#include <future>
#include <thread>

#include "core/storage/db.hpp"
#include "support/api_process.hpp"
#include "support/fake_ollama.hpp"
#include "support/user_home.hpp"
#include "engine/projects/registry_table.hpp"
#include "engine/projects/schema.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The heading is compared byte for byte: tests look for it, check that it is absent when the
// embedder fails, and cut the block at its position. The escape becomes a three-byte UTF-8 dash.
constexpr const char* kSection = "[WARNED \u2014 code recall (current source, staleness-gated; verify by reading)]";
// Decodes to "why does load_config fail". The restart test compares that plain text with what the
// embedder received, so the two must be changed together. The id p1 is the one Core registers.
const std::string kQuery = "/context/injection?project_id=p1&query=why%20does%20load_config%20fail";

// Polls about every 10 ms until `pred` holds. The last call after the deadline counts a condition
// that came true during the final sleep, and with a zero timeout it is the only call. `pred` may
// run many times, so it must be repeatable; the timeout doesn't interrupt a slow one.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// The block without its line ids ("L001 "), as one reads the entries.
std::string without_line_ids(const std::string& text) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    // The newline stays part of the line, and a last line without one ends at the text's end, so
    // the line breaks come out unchanged.
    end = end == std::string::npos ? text.size() : end + 1;
    std::string_view line(text.data() + at, end - at);
    std::size_t digits = 1;
    while (digits < line.size() && std::isdigit(static_cast<unsigned char>(line[digits]))) ++digits;
    // Needs an L, at least three digits and a space. For "L001 - x" the count stops at index 4, so
    // five characters go and "- x" stays; "L12 x" stops at 3 and is kept. The size check comes
    // before the index, since a line may end in digits.
    if (line.starts_with("L") && digits >= 4 && digits < line.size() && line[digits] == ' ') line.remove_prefix(digits + 1);
    out += line;
    at = end;
  }
  return out;
}

// The stream is a temporary, closed at the end of its statement, so the file is complete before a
// caller reports it to the core. Binary mode keeps bytes such as a lone 0xE9 as given.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// One core process with the project p1 in its database, plus helpers that talk to it over HTTP and
// read its tables directly. In each test the fake Ollama is declared first, so it outlives the
// core that has its address.
struct Core {
  // `copy_from`: the database file of an earlier core (a restart).
  Core(testsupport::FakeOllama& ollama, const fs::path& repo, const fs::path& copy_from = {})
      : api(testsupport::ApiProcess::Options{
            .extra_env = {"OLLAMA_BASE_URL=" + ollama.base_url(), "TY_OLLAMA_URL=" + ollama.base_url(),
                          "QUILLMERE_PRODUCT=scrivan"},
            .prepare = [repo, copy_from](const fs::path& db) {
              fs::create_directories(db.parent_path());
              // A copied database already holds the schema, the registration and the stored
              // scopes, so the setup below is skipped. copy_file throws if the target exists, so a
              // restart can't silently run on another database.
              if (!copy_from.empty()) {
                fs::copy_file(copy_from, db);
                return;
              }
              // The order matters: tables first, then the project row that needs them, then the
              // commit that makes the row visible to the core's own connection.
              auto conn = core::storage::open_core_file(db);
              core::storage::init_db(conn);
              engine::projects::apply_orvo_schema(conn);
              // The folder is registered with symbolic links resolved, the same form in which the
              // tests expect file names in the block's entries.
              engine::projects::upsert_enabled(conn, fs::weakly_canonical(repo).string(), "p1", "api");
              conn.commit();
            }}) {}

  std::pair<int, std::string> send(const std::string& method, const std::string& target,
                                   const std::string& body = {}) const {
    // Asking for the connection to be closed makes the end of the answer plain to a client that
    // reads raw bytes.
    std::string bytes = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!body.empty())
      bytes += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    // The blank line that ends the headers is added here for both cases; with no body it also ends
    // the request.
    const auto out = testsupport::raw_exchange(api.port(), bytes + "\r\n" + body, 30s);
    return {testsupport::raw_status(out), testsupport::raw_body(out)};
  }
  // Status 202 says only that the change was accepted. The indexing happens later, so callers wait
  // on the rows before they look at its result. EXPECT is used because ASSERT can't return from a
  // function with a value.
  json changed(const fs::path& path) const {
    const auto [status, body] = send("POST", "/memory/file-changed", json{{"project_id", "p1"}, {"path", path}}.dump());
    EXPECT_EQ(status, 202) << body;
    return json::parse(body);
  }
  // Keeps the line ids, which the budget test has to count. If the answer has no "block_text", the
  // conversion to a string throws and the test fails there.
  std::string raw_block(const std::string& target = kQuery) const {
    const auto [status, body] = send("GET", target);
    EXPECT_EQ(status, 200) << body;
    return json::parse(body)["block_text"].get<std::string>();
  }
  std::string block(const std::string& target = kQuery) const { return without_line_ids(raw_block(target)); }
  // Gives one line per scope, as name|embedding length|scope hash, sorted by name so that two
  // reads compare equal as text. `where` is pasted after an AND, so a condition with OR needs its
  // own parentheses. A connection is opened per call and sees what the core has committed by then.
  std::string rows(const std::string& where = "1") const {
    auto conn = core::storage::open_core_file(api.db_path());
    std::string out;
    for (const auto& r : conn.query("SELECT name, length(embedding), scope_hash FROM code_chunks WHERE project_id = 'p1' AND " +
                                    where + " ORDER BY name"))
      out += r[0].as_text() + "|" + std::to_string(r[1].as_int()) + "|" + r[2].as_text() + "\n";
    return out;
  }
  // Empty while the scope isn't stored, which is what most waits test for. If two files define the
  // name, it holds two lines; the tests with namesakes use count() instead.
  std::string row_of(const std::string& name) const { return rows("name = '" + name + "'"); }
  std::int64_t count(const std::string& where) const {
    auto conn = core::storage::open_core_file(api.db_path());
    return conn.scalar("SELECT count(*) FROM code_chunks WHERE project_id = 'p1' AND " + where)->as_int();
  }

  testsupport::ApiProcess api;
};

// Counts the texts sent for embedding since the fake started, queries included. Only differences
// between two readings say something about one edit.
int embeds(const testsupport::FakeOllama& o) { return o.stats()["inputs"].size(); }

// Follows one function through a first save, a comment-only edit, a real edit and two restarts,
// comparing its stored row and the number of embedded texts at each step.
TEST(CodeRecallRealCore, ASavedFileReachesTheBlockAndSurvivesARestart) {
  testsupport::FakeOllama ollama({"--model", "nomic-embed-text"});
  testsupport::TempDir work;
  const fs::path repo = work.path() / "repo";
  const fs::path a = repo / "a.py", b = repo / "b.py";
  write(a, "def load_config(path): return open(path).read()\n");
  write(b, "def b_helper(items):\n    return sorted(items)\n");
  // Each entry names its file (as the core read it) and lines.
  const std::string a_head = "load_config (" + fs::weakly_canonical(a).string() + ", line 1):\n";
  const std::string b_head = "b_helper (" + fs::weakly_canonical(b).string() + ", lines 1-2):\n";
  Core core(ollama, repo);

  EXPECT_EQ(core.changed(a)["status"], "recorded");
  // Only the name and the embedding length are fixed here. The hash after them is kept in
  // first_row and compared later.
  ASSERT_TRUE(eventually([&] { return core.row_of("load_config").starts_with("load_config|3072|"); }, 2s))
      << core.rows();
  const std::string first_row = core.row_of("load_config");
  std::string text = core.block();
  EXPECT_NE(text.find(kSection), std::string::npos) << text;
  EXPECT_NE(text.find("- " + a_head + "def load_config(path):"), std::string::npos) << text;

  // A comment-only edit costs no embedding and keeps the row; b.py, changed
  // after it, tells when the project's refreshes are through.
  int before = embeds(ollama);
  write(a, "def load_config(path): return open(path).read()  # whole file\n");
  core.changed(a);
  core.changed(b);
  ASSERT_TRUE(eventually([&] { return !core.row_of("b_helper").empty(); }, 2s));
  // Read after b_helper's row is there: one new text means b_helper only, while a second would
  // mean the comment had caused load_config to be embedded again.
  EXPECT_EQ(embeds(ollama), before + 1) << "b_helper alone";
  // The row includes the scope hash, so equality also shows that the hash ignores comments.
  EXPECT_EQ(core.row_of("load_config"), first_row);

  before = embeds(ollama);
  // The added call changes the code itself, so a new hash and exactly one more embedding are
  // expected.
  write(a, "def load_config(path): return open(path).read().strip()\n");
  core.changed(a);
  ASSERT_TRUE(eventually([&] { return core.row_of("load_config") != first_row; }, 2s));
  EXPECT_EQ(embeds(ollama), before + 1);
  // Written while the core is running, so the very next block has to follow the flag without a
  // restart.
  testsupport::UserHome::write(core.api.home() / ".quillmere-orvo" / "quillmere_v6.toml",
                               "[flags]\ncode_chunk_bands_on = true\n");
  text = core.block();
  EXPECT_NE(text.find("- [WARNED - logic changed since indexing; verify against current source] " + a_head),
            std::string::npos)
      << text;

  // Restart: the stored scopes answer the first query; only queries are embedded.
  EXPECT_EQ(core.api.stop(SIGTERM), 0);
  Core again(ollama, repo, core.api.db_path());
  const json inputs_before = ollama.stats()["inputs"];
  text = again.block();
  // The name must come straight after the dash, so an entry with the "logic changed" label
  // wouldn't match. The body is the edited one, which shows that the last stored scope was
  // restored.
  EXPECT_NE(text.find("- " + a_head + "def load_config(path): return open(path).read().strip()"), std::string::npos)
      << text;
  const json inputs = ollama.stats()["inputs"];
  // Checks only the texts added since the restart. Any source text among them would mean that
  // stored scopes were embedded again.
  for (std::size_t i = inputs_before.size(); i < inputs.size(); ++i)
    EXPECT_EQ(inputs[i], "why does load_config fail") << "restoring embeds nothing";

  // Restart, change file 1 before any query: file 2's stored scopes stay.
  EXPECT_EQ(again.api.stop(SIGTERM), 0);
  Core third(ollama, repo, again.api.db_path());
  write(a, "def load_config(path): return open(path).read().strip().lower()\n");
  // Read from the copied database before the change is reported, so the wait below can tell the
  // new row from the restored one.
  const std::string stored = third.row_of("load_config");
  third.changed(a);
  ASSERT_TRUE(eventually([&] { return third.row_of("load_config") != stored; }, 2s));
  // b.py is never reported to this core, so its entry can come only from the stored scopes.
  // Refreshing a.py must add to them and not replace the project's whole set.
  text = third.block("/context/injection?project_id=p1&query=b_helper%20sorting");
  EXPECT_NE(text.find(b_head + "def b_helper(items):"), std::string::npos) << text;
}

TEST(CodeRecallRealCore, BadFilesAndAFailingEmbedderLeaveTheCoreServing) {
  testsupport::FakeOllama ollama({"--model", "nomic-embed-text"});
  testsupport::TempDir work;
  const fs::path repo = work.path() / "repo";
  write(repo / "ok.py", "def load_config(path): return open(path).read()\n");
  Core core(ollama, repo);
  core.changed(repo / "ok.py");
  ASSERT_TRUE(eventually([&] { return !core.row_of("load_config").empty(); }, 2s));
  // The baseline is taken after one file has been indexed, so the cost of the first refresh isn't
  // counted against the large file.
  const long rss = core.api.rss_kib();

  // A lone 0xE9 byte isn't valid UTF-8.
  write(repo / "latin1.py", "def latin(x):\n    return '\xe9'\n");
  write(repo / "syntax.py", "def broken(:\n");
  // Valid Python with an upper-case extension: the missing row checked below is due to its name,
  // not its content.
  write(repo / "Upper.PY", "def upper(x):\n    return x\n");
  // Opening a pipe for reading normally blocks until a writer comes, and none does. If the indexer
  // waited on it, the sentinel's row would not appear.
  ASSERT_EQ(::mkfifo((repo / "pipe.py").c_str(), 0600), 0);
  {
    // The inner block closes the stream before the file is resized. The file starts with a valid
    // function, so a row for `big` would show that it had been indexed despite its size.
    std::ofstream big(repo / "big.py", std::ios::binary);
    big << "def big(x):\n    return x\n";
  }
  fs::resize_file(repo / "big.py", 200ull * 1024 * 1024);  // sparse: nothing is written
  for (const char* name : {"latin1.py", "syntax.py", "Upper.PY", "pipe.py", "big.py"})
    EXPECT_EQ(core.changed(repo / name)["status"], "recorded") << name;
  // Queued behind them: its row tells that the bad files were handled.
  write(repo / "sentinel.py", "def sentinel(x):\n    return x\n");
  core.changed(repo / "sentinel.py");
  ASSERT_TRUE(eventually([&] { return !core.row_of("sentinel").empty(); }, 5s));
  EXPECT_EQ(core.send("GET", "/health").first, 200);
  EXPECT_EQ(core.rows("name NOT IN ('load_config', 'sentinel')"), "") << "no bad file added a row";
  // The limit is 50 MiB in KiB, a quarter of the file's 200 MiB, so holding the whole file in
  // memory would exceed it.
  EXPECT_LT(core.api.rss_kib(), rss + 50 * 1024) << "the 200 MB file was never read";

  // Switched only after the sentinel is stored, so load_config has its embedding. From here on a
  // change is still accepted and the block still answers 200, but without the code recall section.
  ollama.control({{"route_modes", {{"/api/embed", "error500"}}}});
  write(repo / "later.py", "def later(x):\n    return x\n");
  EXPECT_EQ(core.changed(repo / "later.py")["status"], "recorded");
  const std::string text = core.block();
  EXPECT_EQ(text.find(kSection), std::string::npos) << text;
}

// An annotated assignment whose value is long: the small file the reader
// once read freed memory for, and a larger one where that memory is given
// back to the system, which killed the core.
TEST(CodeRecallRealCore, AnnotatedAssignmentsWithLongValuesAreIndexed) {
  testsupport::FakeOllama ollama({"--model", "nomic-embed-text"});
  testsupport::TempDir work;
  const fs::path repo = work.path() / "repo";
  std::string items;
  // The first number gets no comma, giving "0, 1, ..., 199".
  for (int i = 0; i < 200; ++i) items += (i ? ", " : "") + std::to_string(i);
  write(repo / "small.py", "def total(values):\n    return sum(values)\ntable: list = [" + items + "]\n");
  std::string large = "def grand_total(values):\n    return sum(values)\n";
  // 14,000 short assignments and then a list of 40,001 one-digit values make the file large in
  // both statements and a single value. The last "0]" closes the list after the trailing comma.
  for (int i = 0; i < 14000; ++i) large += "a" + std::to_string(i) + " = " + std::to_string(i) + "\n";
  large += "table: list = [";
  for (int i = 0; i < 40000; ++i) large += std::to_string(i % 10) + ", ";
  large += "0]\n";
  write(repo / "large.py", large);
  write(repo / "sentinel.py", "def sentinel(x):\n    return x\n");
  Core core(ollama, repo);
  for (const char* name : {"small.py", "large.py", "sentinel.py"})
    EXPECT_EQ(core.changed(repo / name)["status"], "recorded") << name;
  // The sentinel is reported last, so its row tells that the two files before it were handled and
  // their rows can be read without waiting.
  ASSERT_TRUE(eventually([&] { return !core.row_of("sentinel").empty(); }, 10s)) << core.rows();
  EXPECT_EQ(core.send("GET", "/health").first, 200);
  EXPECT_TRUE(core.row_of("total").starts_with("total|3072|")) << core.rows();
  EXPECT_TRUE(core.row_of("grand_total").starts_with("grand_total|3072|")) << core.rows();
}

// Two modules define the same function: the block shows each under its own
// file with its own body.
TEST(CodeRecallRealCore, SameNamedFunctionsOfTwoFilesEachReachTheBlock) {
  testsupport::FakeOllama ollama({"--model", "nomic-embed-text"});
  testsupport::TempDir work;
  const fs::path repo = work.path() / "repo";
  write(repo / "toml_config.py", "import tomllib\n\ndef load_config(path):\n    return tomllib.load(open(path, 'rb'))\n");
  write(repo / "json_config.py", "import json\n\ndef load_config(path):\n    return json.load(open(path))\n");
  Core core(ollama, repo);
  core.changed(repo / "toml_config.py");
  core.changed(repo / "json_config.py");
  // Both rows in one read: the index holds a scope before its row is stored,
  // so once both rows are there the very next block must show both.
  ASSERT_TRUE(eventually([&] { return core.count("name = 'load_config'") == 2; }, 5s)) << core.rows();
  const std::string text = core.block();
  for (const char* file : {"toml_config.py", "json_config.py"}) {
    const std::string body = std::string(file) == "toml_config.py" ? "    return tomllib.load(open(path, 'rb'))"
                                                                   : "    return json.load(open(path))";
    // Heading and body are matched as one string, so the right file name above the other file's
    // body would fail.
    EXPECT_NE(text.find("- load_config (" + fs::weakly_canonical(repo / file).string() +
                        ", lines 3-4):\ndef load_config(path):\n" + body + "\n"),
              std::string::npos)
        << file << "\n" << text;
  }
}

// A file the editor reports deleted leaves the block; its namesake in
// another file stays.
TEST(CodeRecallRealCore, AReportedDeletedFileLeavesTheBlock) {
  testsupport::FakeOllama ollama({"--model", "nomic-embed-text"});
  testsupport::TempDir work;
  const fs::path repo = work.path() / "repo";
  write(repo / "toml_config.py", "import tomllib\n\ndef load_config(path):\n    return tomllib.load(open(path, 'rb'))\n");
  write(repo / "json_config.py", "import json\n\ndef load_config(path):\n    return json.load(open(path))\n");
  Core core(ollama, repo);
  core.changed(repo / "toml_config.py");
  core.changed(repo / "json_config.py");
  ASSERT_TRUE(eventually([&] { return core.count("name = 'load_config'") == 2; }, 5s)) << core.rows();

  // The file is removed before the report, so the core can't read it any more and has to find its
  // rows by path.
  fs::remove(repo / "toml_config.py");
  // Sent by hand because changed() has no change_type.
  const auto [status, body] = core.send("POST", "/memory/file-changed",
                                        json{{"project_id", "p1"}, {"path", repo / "toml_config.py"},
                                             {"change_type", "deleted"}}
                                            .dump());
  EXPECT_EQ(status, 202) << body;
  ASSERT_TRUE(eventually([&] { return core.count("name = 'load_config'") == 1; }, 5s)) << core.rows();
  const std::string text = core.block();
  // Searched in the whole block, not just in the code recall section, so the name may not turn up
  // in another part either.
  EXPECT_EQ(text.find("toml_config.py"), std::string::npos) << text;
  EXPECT_NE(text.find("json_config.py, lines 3-4):\ndef load_config(path):\n    return json.load(open(path))\n"),
            std::string::npos)
      << text;
}

// A 1,200-line class among many recalled scopes: the engine's part of the
// block keeps the default token budget (1,800), and every code entry names
// its scope, its file and its lines.
TEST(CodeRecallRealCore, TheCodeRecallSectionKeepsTheBudgetAndNamesEveryEntrysPlace) {
  testsupport::FakeOllama ollama({"--model", "nomic-embed-text"});
  testsupport::TempDir work;
  const fs::path repo = work.path() / "repo";
  // Two lines for the class and four for each of 300 methods, blank line included, make 1,202
  // lines.
  std::string huge = "class LocalPath:\n    sep = '/'\n";
  for (int i = 0; i < 300; ++i)
    huge += "\n    def join_" + std::to_string(i) + "(self, *parts):\n        joined = self.strpath\n"
            "        return LocalPath(joined + self.sep + self.sep.join(parts))\n";
  write(repo / "local.py", huge);
  // Twelve small functions that also mention LocalPath compete with the class for room in the
  // block.
  for (int f = 0; f < 12; ++f)
    write(repo / ("paths_" + std::to_string(f) + ".py"),
          "def load_config_" + std::to_string(f) + "(base):\n    return LocalPath(base).join_" + std::to_string(f) + "()\n");
  Core core(ollama, repo);
  core.changed(repo / "local.py");
  for (int f = 0; f < 12; ++f) core.changed(repo / ("paths_" + std::to_string(f) + ".py"));
  ASSERT_TRUE(eventually([&] { return !core.row_of("load_config_11").empty(); }, 10s)) << core.rows();

  const std::string raw = core.raw_block("/context/injection?project_id=p1&query=what%20does%20the%20LocalPath%20"
                                         "class%20do%20with%20its%20sep");
  // Cuts off the part under the project context heading. If that heading is missing, find gives
  // npos and the whole block is measured.
  const std::string memory = raw.substr(0, raw.find("\n\n# Project context: "));
  // Counts characters, not bytes: UTF-8 continuation bytes have the form 10xxxxxx and are skipped,
  // so the heading's three-byte dash counts once.
  const auto code_points = std::count_if(memory.begin(), memory.end(), [](char c) { return (c & 0xC0) != 0x80; });
  // Four characters are taken as one token. The division rounds down, so up to 7,203 characters
  // pass.
  EXPECT_LE(code_points / 4, 1800) << memory;
  const std::string text = without_line_ids(memory);
  const std::size_t section = text.find(kSection);
  ASSERT_NE(section, std::string::npos) << text;
  EXPECT_NE(text.find("- LocalPath (" + fs::weakly_canonical(repo / "local.py").string() + ", lines 1-"),
            std::string::npos)
      << text;
  // The class can't fit in the budget, so the entry must say that lines were left out.
  EXPECT_NE(text.find(" not shown\n"), std::string::npos) << "the class is cut\n" << text;
  const std::regex head(R"(^- (\S+) \((/\S+\.py), lines? (\d+)(?:-(\d+))?\):$)");
  std::istringstream lines(text.substr(section + std::string(kSection).size() + 1));
  int entries = 0;
  for (std::string line; std::getline(lines, line);) {
    // No line of the Python files written above starts with a dash and a space, so such a line is
    // an entry's heading.
    if (!line.starts_with("- ")) continue;
    EXPECT_TRUE(std::regex_match(line, head)) << line;
    ++entries;
  }
  // Without a minimum the loop would also pass on a section with no entries.
  EXPECT_GE(entries, 3) << text;
}

TEST(CodeRecallRealCore, ParallelChangesAndQueries) {
  testsupport::FakeOllama ollama({"--model", "nomic-embed-text"});
  testsupport::TempDir work;
  const fs::path repo = work.path() / "repo";
  for (int i = 0; i < 20; ++i)
    write(repo / ("m" + std::to_string(i) + ".py"),
          "def load_config_" + std::to_string(i) + "(path):\n    return open(path).read()[" + std::to_string(i) + "]\n");
  Core core(ollama, repo);
  std::vector<std::future<int>> calls;
  // The index is captured by value because the loop goes on while the call runs; the rest is
  // captured by reference and outlives the calls, which are all collected below.
  for (int i = 0; i < 20; ++i)
    calls.push_back(std::async(std::launch::async, [&, i] {
      return core.send("POST", "/memory/file-changed",
                       json{{"project_id", "p1"}, {"path", repo / ("m" + std::to_string(i) + ".py")}}.dump())
          .first;
    }));
  std::atomic<int> twice{0};
  for (int i = 0; i < 50; ++i)
    calls.push_back(std::async(std::launch::async, [&] {
      const auto [status, body] = core.send("GET", kQuery);
      if (status == 200) {
        const std::string text = json::parse(body)["block_text"];
        std::set<std::string> hits;
        for (std::size_t at = text.find("\n- load_config_"); at != std::string::npos;
             at = text.find("\n- load_config_", at + 1))
          twice += !hits.insert(text.substr(at, text.find('(', at) - at)).second;
      }
      return status;
    }));
  // get() waits for its call and rethrows what it threw, so all requests are over before the rows
  // are counted. Only server errors fail here.
  for (auto& c : calls) EXPECT_LT(c.get(), 500);
  EXPECT_EQ(twice, 0);
  // rows() ends each row with a newline, so the newlines give the number of rows.
  const auto stored = [&] {
    const std::string rows = core.rows();
    return std::count(rows.begin(), rows.end(), '\n');
  };
  EXPECT_TRUE(eventually([&] { return stored() == 20; }, 5s)) << core.rows();
}

// Reads the kernel's count from /proc, so it works on Linux only. The label has eight characters,
// and stoi skips the blanks after it. Gives -1 if the process is gone.
int threads_of(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  return -1;
}

TEST(CodeRecallRealCore, SaveAllOf500FilesNeedsNoThreadPerFile) {
  testsupport::FakeOllama ollama({"--model", "nomic-embed-text"});
  testsupport::TempDir work;
  const fs::path repo = work.path() / "repo";
  constexpr int kFiles = 500;
  for (int i = 0; i < kFiles; ++i)
    write(repo / ("f" + std::to_string(i) + ".py"), "def scope_" + std::to_string(i) + "(x):\n    return x\n");
  Core core(ollama, repo);
  // Warm: the pools start on first use; one refresh has run.
  write(repo / "warm.py", "def warm(x):\n    return x\n");
  core.changed(repo / "warm.py");
  ASSERT_TRUE(eventually([&] { return !core.row_of("warm").empty(); }, 5s));
  // Taken after the warm-up, so threads that start once on first use belong to the baseline and
  // not to the burst.
  const int idle = threads_of(core.api.pid());

  std::atomic<int> next{0}, bad{0}, peak{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < 8; ++s)
    senders.emplace_back([&] {
      // The shared counter hands each index to one sender, so each file is reported once. A sender
      // stops when it draws a number of 500 or more.
      for (int i = next++; i < kFiles; i = next++) {
        const auto [status, body] = core.send(
            "POST", "/memory/file-changed",
            json{{"project_id", "p1"}, {"path", repo / ("f" + std::to_string(i) + ".py")}}.dump());
        bad += status != 202;
        peak = std::max(peak.load(), threads_of(core.api.pid()));
      }
    });
  for (auto& t : senders) t.join();
  EXPECT_EQ(bad, 0);
  // Timed right after the last report, when refreshes may still be queued; a core that served
  // requests only between refreshes could miss the second.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(core.send("GET", "/health").first, 200) << "health answers while the refreshes run";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  peak = std::max(peak.load(), threads_of(core.api.pid()));
  // The name pattern leaves out the warm-up function, so the count can reach exactly 500.
  const auto stored = [&] {
    auto conn = core::storage::open_core_file(core.api.db_path());
    return conn.scalar("SELECT count(*) FROM code_chunks WHERE project_id = 'p1' AND name LIKE 'scope_%'")->as_int();
  };
  EXPECT_TRUE(eventually([&] { return stored() == kFiles; }, 60s)) << stored();
  // Refreshes have to share the threads already running: one thread per waiting file could put the
  // peak hundreds above idle, far beyond the four allowed.
  EXPECT_LE(peak, idle + 4) << "idle " << idle << " threads, peak " << peak;
}

}  // namespace
