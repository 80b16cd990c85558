// The per-project code index cache over a real database file: what
// index_file reads and refuses, the stored rows (one per file, qualified
// name and ordinal), what re-indexing a file drops, restoring after a
// restart (the stored scopes of every file, loaded once), and clear.
#include "engine/memory/code/code_recall/code_index_cache.hpp"
#include "engine/memory/code/code_recall/recall_ranking.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <fstream>
#include <thread>

#include "support/memory_seed.hpp"
#include "support/test_env.hpp"
#include "engine/memory/base/store/embeddings.hpp"
#include "engine/memory/base/store/schema.hpp"

using namespace engine::memory::code_recall;
namespace llm = engine::memory::llm;
namespace store = engine::memory::store;

namespace {

class CodeIndexCache : public ::testing::Test {
 protected:
  CodeIndexCache() : conn(open()) { engine::memory::store::apply_v6_schema(conn); }
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }

  core::Connection open() { return core::Connection((dir.path() / "core.db").string()); }
  std::filesystem::path file(const std::string& name, const std::string& text) {
    const auto p = dir.path() / "src" / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  llm::EmbedFn embed() {
    return {.one = [this](const std::string& t) {
      ++embeds;
      return testsupport::fake_ollama_vector(t);
    }};
  }
  // One line per row: name, scope hash, embedding bytes, symbols.
  std::string rows(const std::string& project = "p") {
    std::string out;
    for (const auto& r : conn.query(
             "SELECT name, scope_hash, length(embedding), symbols FROM code_chunks WHERE project_id = ? ORDER BY name",
             {project}))
      out += r[0].as_text() + "|" + r[1].as_text() + "|" + std::to_string(r[2].as_int()) + "|" +
             r[3].opt_text().value_or("NULL") + "\n";
    return out;
  }
  // One line per row: file (below the fixture's directory), name, ordinal,
  // lines and body.
  std::string places(const std::string& project = "p") {
    std::string out;
    const std::string root = dir.path().string() + "/";
    for (const auto& r : conn.query("SELECT file_path, name, ordinal, line_start, line_end, body FROM code_chunks "
                                    "WHERE project_id = ? ORDER BY file_path, name, ordinal",
                                    {project})) {
      std::string file = r[0].as_text();
      if (file.starts_with(root)) file = file.substr(root.size());
      out += file + "|" + r[1].as_text() + "|" + std::to_string(r[2].as_int()) + "|" + std::to_string(r[3].as_int()) +
             "-" + std::to_string(r[4].as_int()) + "|" + r[5].as_text() + "\n";
    }
    return out;
  }

  testsupport::TempDir dir;
  core::Connection conn;
  std::atomic<int> embeds{0};
};

}  // namespace

TEST_F(CodeIndexCache, IndexFileStoresEveryScopeOfTheFile) {
  const auto a = file("a.py", "def load_config(path):\n    return open(path).read()\n\nclass C:\n    def load_config(self):\n        return 1\n");
  EXPECT_EQ(index_file("p", a, embed(), &conn), 3) << "the function and the method each keep a record";
  EXPECT_EQ(rows(), "C|" + scope_hash("class C:\n    def load_config(self):\n        return 1") +
                        "|3072|[\"C\", \"load_config\"]\n"
                        "C.load_config|" + scope_hash("def load_config(self):\n        return 1") +
                        "|3072|[\"load_config\"]\n"
                        "load_config|" + scope_hash("def load_config(path):\n    return open(path).read()") +
                        "|3072|[\"load_config\", \"open\", \"path\"]\n");
  const auto b = file("b.py", "def caf\u00e9(x):\n    return x\n");
  EXPECT_EQ(index_file("p", b, embed(), &conn), 4) << "the count covers every file of the project";
  EXPECT_NE(rows().find(R"(["caf\u00e9", "x"])"), std::string::npos) << rows();

  const std::string before = rows();
  const int calls = embeds;
  EXPECT_EQ(index_file("p", b, embed(), &conn), 4);
  EXPECT_EQ(rows(), before);
  EXPECT_EQ(embeds, calls) << "an unchanged file costs no embedding";
}

// Names that several files or classes define, as real projects have them
// (`__init__` in most classes, a property's getter and setter, a helper of
// the same name in two modules): each is stored and recalled with its own
// body, file and lines, also after a restart.
TEST_F(CodeIndexCache, SameNamedScopesAreEachRecalledWithTheirOwnBody) {
  const std::string loader =
      "class Loader:\n"
      "    def __init__(self, path):\n"
      "        self.path = path\n"
      "\n"
      "    @property\n"
      "    def mode(self):\n"
      "        return self._mode\n"
      "\n"
      "    @mode.setter\n"
      "    def mode(self, value):\n"
      "        self._mode = value.lower()";
  const auto config = file("pkg/config.py", loader + "\n\ndef load_config(path):\n    return Loader(path).read_toml()\n");
  const auto legacy = file("pkg/legacy.py",
                           "class Reader:\n"
                           "    def __init__(self, stream):\n"
                           "        self.stream = stream\n"
                           "\n"
                           "def load_config(path):\n"
                           "    return eval(open(path).read())\n");
  index_file("p", config, embed(), &conn);
  EXPECT_EQ(index_file("p", legacy, embed(), &conn), 8);
  EXPECT_EQ(places(),
            "src/pkg/config.py|Loader|0|1-11|" + loader + "\n"
            "src/pkg/config.py|Loader.__init__|0|2-3|def __init__(self, path):\n        self.path = path\n"
            "src/pkg/config.py|Loader.mode|0|6-7|def mode(self):\n        return self._mode\n"
            "src/pkg/config.py|Loader.mode|1|10-11|def mode(self, value):\n        self._mode = value.lower()\n"
            "src/pkg/config.py|load_config|0|13-14|def load_config(path):\n    return Loader(path).read_toml()\n"
            "src/pkg/legacy.py|Reader|0|1-3|class Reader:\n    def __init__(self, stream):\n        self.stream = stream\n"
            "src/pkg/legacy.py|Reader.__init__|0|2-3|def __init__(self, stream):\n        self.stream = stream\n"
            "src/pkg/legacy.py|load_config|0|5-6|def load_config(path):\n    return eval(open(path).read())\n");

  const auto recalled = [&](core::Connection* with) {
    std::vector<std::string> hits = code_index_fn("p", with, embed(), 20)("load_config __init__ mode");
    std::sort(hits.begin(), hits.end());
    return hits;
  };
  const std::string c = config.string(), l = legacy.string();
  // The classes give way to their methods, which the question names and
  // which rank above them.
  const std::vector<std::string> want = {
      "Loader.__init__ (" + c + ", lines 2-3):\ndef __init__(self, path):\n        self.path = path",
      "Loader.mode (" + c + ", lines 10-11):\ndef mode(self, value):\n        self._mode = value.lower()",
      "Loader.mode (" + c + ", lines 6-7):\ndef mode(self):\n        return self._mode",
      "Reader.__init__ (" + l + ", lines 2-3):\ndef __init__(self, stream):\n        self.stream = stream",
      "load_config (" + c + ", lines 13-14):\ndef load_config(path):\n    return Loader(path).read_toml()",
      "load_config (" + l + ", lines 5-6):\ndef load_config(path):\n    return eval(open(path).read())",
  };
  EXPECT_EQ(recalled(nullptr), want);
  clear();  // a restart: the same scopes come back from the table
  EXPECT_EQ(recalled(&conn), want);
}

// A file read again is what the index and the table hold of it: a scope it
// no longer has is gone, and one that only moved keeps its vector (no
// embedding) but shows its new lines.
TEST_F(CodeIndexCache, ReindexingAFileDropsWhatItNoLongerHolds) {
  const auto a = file("a.py", "def keep(x):\n    return x\n\ndef dropped(x):\n    return -x\n");
  const auto b = file("b.py", "def dropped(x):\n    return x * 2\n");
  index_file("p", a, embed(), &conn);
  index_file("p", b, embed(), &conn);
  const int calls = embeds;
  std::ofstream(a, std::ios::binary | std::ios::trunc) << "# moved down by a comment\n\ndef keep(x):\n    return x\n";
  EXPECT_EQ(index_file("p", a, embed(), &conn), 2);
  EXPECT_EQ(embeds, calls) << "a scope that only moved is not embedded again";
  EXPECT_EQ(places(), "src/a.py|keep|0|3-4|def keep(x):\n    return x\n"
                      "src/b.py|dropped|0|1-2|def dropped(x):\n    return x * 2\n");
  const auto hits = code_index_fn("p", nullptr, embed(), 10)("keep dropped");
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_NE(std::find(hits.begin(), hits.end(), "keep (" + a.string() + ", lines 3-4):\ndef keep(x):\n    return x"),
            hits.end());
  clear();
  EXPECT_EQ(code_index_fn("p", &conn, embed(), 10)("keep dropped").size(), 2u) << "the table forgot it too";
}

TEST_F(CodeIndexCache, IndexFileRefusesWhatItMustNotRead) {
  const auto good = file("good.py", "def f(x):\n    return x\n");
  const auto fifo = dir.path() / "src" / "pipe.py";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto big = dir.path() / "src" / "big.py";
  {
    std::ofstream out(big, std::ios::binary);
    out << "def big(x):\n    return x\n";
    out << std::string(MAX_INDEXED_FILE_BYTES, '#');
  }
  const auto exact = file("exact.py", "def exact(x):\n    return x\n#" +
                                         std::string(MAX_INDEXED_FILE_BYTES - 28, '#'));
  ASSERT_EQ(std::filesystem::file_size(exact), MAX_INDEXED_FILE_BYTES);
  std::filesystem::create_directories(dir.path() / "src" / "pkg.py");
  struct Case {
    std::filesystem::path path;
    const char* why;
  };
  for (const Case& c : {Case{dir.path() / "src" / "Tool.PY", "upper-case extension"},
                        Case{file("Tool.PY", "def t(x):\n    return x\n"), "upper-case extension, existing"},
                        Case{dir.path() / "src" / "missing.py", "missing"},
                        Case{file("latin1.py", "def f(x):\n    return '\xe9'\n"), "not UTF-8"},
                        Case{file("syntax.py", "def f(:\n"), "syntax error"},
                        Case{fifo, "a FIFO is never waited on"},
                        Case{big, "larger than the limit"},
                        Case{dir.path() / "src" / "pkg.py", "a directory"}}) {
    EXPECT_EQ(index_file("p", c.path, embed(), &conn), 0) << c.why;
  }
  EXPECT_EQ(rows(), "");
  EXPECT_EQ(index_file("p", exact, embed(), &conn), 1) << "exactly the limit is read";
  EXPECT_EQ(index_file("p", good, embed(), &conn), 2);
}

TEST_F(CodeIndexCache, CodeIndexFnNeedsAnEmbedderAndIndexedCode) {
  EXPECT_FALSE(code_index_fn("never", &conn, embed()));
  EXPECT_FALSE(code_index_fn("never", nullptr, embed()));
  index_file("p", file("a.py", "def load_config(path):\n    return open(path).read()\n"), embed(), &conn);
  EXPECT_FALSE(code_index_fn("p", &conn, {})) << "no embedder: no code recall, even when indexed";
  const auto recall = code_index_fn("p", nullptr, embed(), 5, false);
  ASSERT_TRUE(recall);
  EXPECT_EQ(recall("why does load_config fail"),
            (std::vector<std::string>{"load_config (" + (dir.path() / "src" / "a.py").string() +
                                      ", lines 1-2):\ndef load_config(path):\n    return open(path).read()"}));
}

// Rows stored before files were kept have no place: they are recalled as
// they were until a file with a scope of that bare name is indexed, which
// takes over from them.
TEST_F(CodeIndexCache, RowsWithoutAFileGiveWayToTheScopesOfAnIndexedFile) {
  for (const char* name : {"save", "other"}) {
    const std::string body = std::string("def ") + name + "(x):\n    return x";
    conn.execute("INSERT INTO code_chunks (project_id, name, scope_hash, body, embedding, symbols) VALUES ('p', ?, ?, ?, ?, '[]')",
                 {name, scope_hash(body), body, core::Blob{store::pack_embedding(testsupport::fake_ollama_vector(body))}});
  }
  conn.commit();
  auto hits = code_index_fn("p", &conn, embed(), 5)("save");
  EXPECT_NE(std::find(hits.begin(), hits.end(), "save: def save(x):\n    return x"), hits.end());
  const auto a = file("a.py", "class Store:\n    def save(self, x):\n        return [x]\n");
  EXPECT_EQ(index_file("p", a, embed(), &conn), 3) << "other, Store and Store.save";
  EXPECT_EQ(places(), "|other|0|0-0|def other(x):\n    return x\n"
                      "src/a.py|Store|0|1-3|class Store:\n    def save(self, x):\n        return [x]\n"
                      "src/a.py|Store.save|0|2-3|def save(self, x):\n        return [x]\n");
  hits = code_index_fn("p", &conn, embed(), 5)("save");
  EXPECT_EQ(std::find(hits.begin(), hits.end(), "save: def save(x):\n    return x"), hits.end());
}

TEST_F(CodeIndexCache, ARestartRestoresEveryStoredScopeOnce) {
  index_file("p", file("one.py", "def first(x):\n    return x\n"), embed(), &conn);
  index_file("p", file("two.py", "def second(x):\n    return x * 2\n"), embed(), &conn);
  conn.execute("INSERT INTO code_chunks (project_id, name, scope_hash, body, embedding, symbols) "
               "VALUES ('p', 'nosym', 'h', 'def nosym(): pass', ?, NULL)",
               {core::Blob{store::pack_embedding(testsupport::fake_ollama_vector("def nosym(): pass"))}});
  conn.execute("INSERT INTO code_chunks (project_id, name, scope_hash, body, embedding, symbols) "
               "VALUES ('p', 'quant', 'h', 'def quant(): pass', ?, '[]')",
               {core::Blob{store::pack_embedding(testsupport::fake_ollama_vector("def quant(): pass"), true)}});
  conn.commit();

  clear();  // a restart
  const int calls = embeds;
  // A file change before the first query still leaves the other files'
  // stored scopes in the index.
  index_file("p", file("one.py", "def first(x):\n    return x + 1\n"), embed(), &conn);
  EXPECT_EQ(embeds, calls + 1);
  const auto index = _get("p", embed());
  std::map<std::string, ChunkPtr> by_name;
  for (const auto& c : *index->chunks()) by_name[c->name] = c;
  ASSERT_EQ(by_name.size(), 4u);
  EXPECT_EQ(by_name["second"]->logic_hash, "") << "restored records carry no logic hash";
  EXPECT_FALSE(by_name["second"]->verified.load());
  EXPECT_TRUE(by_name["nosym"]->symbols.empty());
  EXPECT_EQ(by_name["quant"]->vector.size(), 768u);
  EXPECT_NEAR(_cos(by_name["quant"]->vector, by_name["quant"]->vector), 1.0, 1e-9);
  EXPECT_NE(by_name["first"]->logic_hash, "");

  // Cold requests at once load the project once: no record twice.
  clear();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([this] {
      core::Connection own = open();
      code_index_fn("p", &own, embed());
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(_get("p", embed())->size(), 4u);
  EXPECT_EQ(embeds, calls + 1) << "restoring costs no embedding";
}

TEST_F(CodeIndexCache, NoQuestionSplitsTheScopesThatALoadOrAnIndexingBrought) {
  index_file("p", file("one.py", "def first(x):\n    return x\n\ndef second(x):\n    return x * 2\n"), embed(), &conn);
  clear();  // a restart
  const CodeRecallFn recall = code_index_fn("p", &conn, embed());
  ASSERT_TRUE(recall);
  std::uint64_t split = _scopes_split();
  EXPECT_EQ(recall("why is second doubled").size(), 2u);
  EXPECT_EQ(_scopes_split(), split) << "the load split the stored scopes";

  index_file("p", file("two.py", "def third(x):\n    return x * 3\n"), embed(), &conn);
  split = _scopes_split();
  EXPECT_EQ(recall("where is third").front().substr(0, 5), "third");
  ASSERT_TRUE(forget_file("p", (dir.path() / "src" / "one.py").native(), &conn));
  EXPECT_EQ(recall("where is third").size(), 1u);
  EXPECT_EQ(_scopes_split(), split) << "indexing and forgetting brought the lists up to date";
}

TEST_F(CodeIndexCache, ClearForgetsIndexesButNotRows) {
  index_file("p", file("a.py", "def a(x):\n    return x\n"), embed(), &conn);
  index_file("q", file("b.py", "def b(x):\n    return x\n"), embed(), &conn);
  clear("p");
  EXPECT_FALSE(code_index_fn("p", nullptr, embed()));
  EXPECT_TRUE(code_index_fn("q", nullptr, embed()));
  EXPECT_TRUE(code_index_fn("p", &conn, embed())) << "loaded from the table again";
  clear();
  EXPECT_FALSE(code_index_fn("q", nullptr, embed()));
  EXPECT_EQ(rows("q"), "b|" + scope_hash("def b(x):\n    return x") + "|3072|[\"b\", \"x\"]\n");
}

// What the core's context route tells the proxy about recall rests on this
// number: it moves with what can change the records recalled, and not with
// the load that a project's first recall makes.
TEST_F(CodeIndexCache, ChangeGenerationMovesWithIndexingAndClearNotWithALoad) {
  const std::uint64_t untouched = change_generation("other");
  index_file("p", file("a.py", "def a(x):\n    return x\n"), embed(), &conn);
  const std::uint64_t indexed = change_generation("p");
  EXPECT_GT(indexed, untouched);
  EXPECT_EQ(change_generation("other"), untouched) << "another project's change is its own";

  clear("p");
  const std::uint64_t cleared = change_generation("p");
  EXPECT_GT(cleared, indexed);
  EXPECT_TRUE(code_index_fn("p", &conn, embed())) << "loaded from the table again";
  EXPECT_EQ(change_generation("p"), cleared) << "a load is no change";

  index_source("p", "def broken(:\n", embed(), &conn);
  const std::uint64_t failed = change_generation("p");
  EXPECT_GT(failed, cleared) << "a failed indexing counts too";

  clear();
  EXPECT_GT(change_generation("p"), failed) << "clearing all moves every project's";
  EXPECT_GT(change_generation("other"), failed);
}

TEST_F(CodeIndexCache, AnIndexCreatedWithoutEmbedderCannotIndex) {
  EXPECT_FALSE(code_index_fn("p", &conn, {}));
  _get("p", {});
  EXPECT_EQ(index_file("p", file("a.py", "def a(x):\n    return x\n"), embed(), &conn), 0);
  clear("p");
  EXPECT_EQ(index_file("p", file("a.py", "def a(x):\n    return x\n"), embed(), &conn), 1);
}

TEST_F(CodeIndexCache, ParallelRefreshesOfOneProjectKeepEveryScope) {
  std::vector<std::filesystem::path> files;
  for (int i = 0; i < 20; ++i)
    files.push_back(file("m" + std::to_string(i) + ".py", "def scope_" + std::to_string(i) + "(x):\n    return x\n"));
  std::vector<std::thread> threads;
  for (int round = 0; round < 3; ++round)
    for (int i = 0; i < 20; ++i)
      threads.emplace_back([this, &files, i] {
        core::Connection own = open();
        own.execute("PRAGMA busy_timeout = 10000");
        index_file("p", files[static_cast<std::size_t>(i)], embed(), &own);
      });
  for (auto& t : threads) t.join();
  EXPECT_EQ(_get("p", embed())->size(), 20u);
  EXPECT_EQ(conn.scalar("SELECT count(*) FROM code_chunks WHERE project_id = 'p'")->as_int(), 20);
}

// A removed file leaves the index and the table, its own scopes only (a
// same-named scope of another file stays), and the change generation moves
// so that a kept block is built again. An index not loaded yet never sees
// the forgotten rows.
TEST_F(CodeIndexCache, ForgettingAFileDropsItsScopesFromTheIndexAndTheTable) {
  const auto a = file("a.py", "def load(x):\n    return x\n\ndef only_a(x):\n    return -x\n");
  const auto b = file("b.py", "def load(x):\n    return x * 2\n");
  index_file("p", a, embed(), &conn);
  index_file("p", b, embed(), &conn);
  EXPECT_EQ(stored_files(conn, "p"), (std::vector<std::string>{a.string(), b.string()}));
  const std::uint64_t before = change_generation("p");

  EXPECT_EQ(forget_file("p", a.native(), &conn), 2);
  EXPECT_GT(change_generation("p"), before);
  EXPECT_EQ(places(), "src/b.py|load|0|1-2|def load(x):\n    return x * 2\n");
  EXPECT_EQ(code_index_fn("p", nullptr, embed(), 10)("load only_a"),
            (std::vector<std::string>{"load (" + b.string() + ", lines 1-2):\ndef load(x):\n    return x * 2"}));
  EXPECT_EQ(forget_file("p", a.native(), &conn), 0) << "twice is harmless";
  EXPECT_EQ(forget_file("p", "", &conn), 0) << "rows without a file are no file's";

  clear();
  EXPECT_EQ(forget_file("p", b.native(), &conn), 1) << "the rows of an index not loaded yet";
  EXPECT_FALSE(code_index_fn("p", &conn, embed())) << "nothing left to load";
  EXPECT_EQ(stored_files(conn, "p"), std::vector<std::string>{});
}

// Scopes indexed without a file (a source given as text) belong to no
// file: forgetting the empty path forgets none of them.
TEST_F(CodeIndexCache, ForgettingNoFileKeepsTheScopesWithoutOne) {
  index_source("p", "def loose(x):\n    return x\n", embed(), &conn);
  const auto a = file("a.py", "def load(x):\n    return x\n");
  index_file("p", a, embed(), &conn);
  const auto rows = [&] { return conn.scalar("SELECT count(*) FROM code_chunks WHERE project_id = 'p'")->as_int(); };
  ASSERT_EQ(rows(), 2);
  EXPECT_EQ(forget_file("p", "", &conn), 0);
  EXPECT_EQ(rows(), 2);
  const auto found = code_index_fn("p", nullptr, embed(), 10)("loose");
  EXPECT_TRUE(std::any_of(found.begin(), found.end(), [](const std::string& r) { return r.starts_with("loose"); }))
      << "the index keeps it too";
  clear();
  EXPECT_EQ(forget_file("p", "", &conn), 0) << "nor the rows of an index not loaded yet";
  EXPECT_EQ(rows(), 2);
}

TEST_F(CodeIndexCache, AFailedForgetKeepsTheIndexAsTheTableIs) {
  const auto a = file("a.py", "def load(x):\n    return x\n");
  index_file("p", a, embed(), &conn);
  core::Connection other = open();
  other.execute("BEGIN IMMEDIATE");  // holds the write lock
  conn.execute("PRAGMA busy_timeout = 0");
  EXPECT_EQ(forget_file("p", a.native(), &conn), std::nullopt);
  other.rollback();
  EXPECT_EQ(code_index_fn("p", nullptr, embed(), 10)("load").size(), 1u) << "the index still agrees with the rows";
  EXPECT_EQ(forget_file("p", a.native(), &conn), 1);
}

// Two passes over one file that changes between their reads (the fill and
// the file-change route reporting one save): the first pass read the old
// text and is still embedding it when the second starts. The second pass
// waits for its turn and reads the file then, so what stays is the new text;
// without the turns the slow old pass would end last and put the old body
// back as current.
TEST_F(CodeIndexCache, TheLastPassOverAFileHoldsItsLatestText) {
  const auto a = file("a.py", "def load(x):\n    return 'old'\n");
  std::mutex mutex;
  std::condition_variable changed;
  bool old_embedding = false, release = false;
  llm::EmbedFn gated{.one = [&](const std::string& t) {
    if (t.find("'old'") != std::string::npos) {
      std::unique_lock lock(mutex);
      old_embedding = true;
      changed.notify_all();
      changed.wait(lock, [&] { return release; });
    }
    return testsupport::fake_ollama_vector(t);
  }};
  std::thread first([&] {
    core::Connection own = open();
    own.execute("PRAGMA busy_timeout = 10000");
    index_file("p", a, gated, &own);
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return old_embedding; });
  }
  std::ofstream(a, std::ios::binary | std::ios::trunc) << "def load(x):\n    return 'new'\n";
  auto second = std::async(std::launch::async, [&] {
    core::Connection own = open();
    own.execute("PRAGMA busy_timeout = 10000");
    return index_file("p", a, gated, &own);
  });
  // The first is let go once the second waits for the file's turn (or,
  // without turns, once the second has ended).
  bool waited = false;
  while (second.wait_for(std::chrono::milliseconds(1)) == std::future_status::timeout)
    if ((waited = _file_turn_users("p", a.native()) == 2)) break;
  EXPECT_TRUE(waited) << "the second pass ended while the first was still embedding the old text";
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  first.join();
  EXPECT_EQ(second.get(), 1);
  EXPECT_EQ(places(), "src/a.py|load|0|1-2|def load(x):\n    return 'new'\n");
  EXPECT_EQ(code_index_fn("p", nullptr, embed(), 10)("load"),
            (std::vector<std::string>{"load (" + a.string() + ", lines 1-2):\ndef load(x):\n    return 'new'"}));
}
