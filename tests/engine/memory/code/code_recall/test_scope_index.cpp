// The staleness-gated scope index, the repository indexer and the
// code-recall function: the gate's cases, ranking and ties, the offline
// verification pass, and searches racing with additions.
#include "engine/memory/code/code_recall/recall_ranking.hpp"
#include "engine/memory/code/code_recall/scope_index.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <random>
#include <thread>

#include "support/memory_seed.hpp"
#include "support/test_env.hpp"

using namespace engine::memory::code_recall;
namespace llm = engine::memory::llm;

namespace {

constexpr const char* kLogicChanged = "[WARNED - logic changed since indexing; verify against current source]";

// A deterministic embedder that counts its calls; `table` overrides the
// vector of chosen texts.
struct CountingEmbedder {
  // Shared pointers, because fn() copies them into its closure: each copy of the embedder counts
  // into the same total and sees table entries added or changed after the index was built. The
  // counter is atomic since the concurrency test embeds from seven threads at once; nothing writes
  // the table there.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::map<std::string, std::vector<double>>> table =
      std::make_shared<std::map<std::string, std::vector<double>>>();
  // The closure owns its share of the counter and table, so it stays valid after the
  // CountingEmbedder is gone. Texts without a table entry get a deterministic vector made from the
  // text with 8 as its size argument.
  llm::EmbedFn fn() const {
    return {.one = [calls = calls, table = table](const std::string& text) {
      ++*calls;
      const auto it = table->find(text);
      return it != table->end() ? it->second : testsupport::fake_ollama_vector(text, 8);
    }};
  }
};

// Keeps the list's order, so comparing the result checks ranking or insertion order as well as
// membership.
std::vector<std::string> names(const ChunkList& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c->name);
  return out;
}

}  // namespace

TEST(ScopeIndexCos, ExamplesAndZeroVectors) {
  // For a and b the dot product is 12 + 12 = 24 over lengths 5 and 5, giving 0.96. With unequal
  // sizes the product stops at the shorter vector, 1 + 4 = 5 for c and d, while each norm still
  // covers its whole vector. A zero or empty vector scores 0 instead of dividing by zero.
  const std::vector<float> a{3, 4}, b{4, 3}, c{1, 2, 3}, d{1, 2}, zero{0, 0}, empty{};
  EXPECT_DOUBLE_EQ(_cos(a, b), 0.96);
  EXPECT_NEAR(_cos(c, d), 5 / (std::sqrt(14.0) * std::sqrt(5.0)), 1e-12);
  EXPECT_EQ(_cos(a, zero), 0.0);
  EXPECT_EQ(_cos(a, empty), 0.0);
}

// Compared with EXPECT_EQ, not a tolerance. Floating-point addition depends on its order, so the
// forms must group and add their terms alike; a rewrite of one that sums differently fails here
// even if it is equally accurate.
TEST(ScopeIndexCos, EveryFormOfTheScanGivesTheSameBits) {
  std::mt19937 rng(7);
  std::normal_distribution<float> d(0.0f, 100.0f);
  // The sizes cover no elements, both sides of a block of eight, and a long vector with and
  // without three left over. b is always three longer than a, so each form must also stop at the
  // shorter input.
  for (const std::size_t n : {0u, 1u, 7u, 8u, 9u, 768u, 771u}) {
    std::vector<float> a(n), b(n + 3);
    for (auto& x : a) x = d(rng);
    for (auto& x : b) x = d(rng);
    const double plain = _dot_form(a, b, DotForm::plain);
    EXPECT_EQ(_dot_form(a, b, DotForm::sse2), plain) << n;
    // The avx2 form is run only where the processor supports it; on other machines this comparison
    // is skipped.
    if (_has_avx2()) {
      EXPECT_EQ(_dot_form(a, b, DotForm::avx2), plain) << n;
    }
  }
}

// The steps build on each other, and the call count is a running total: 1 after the first body,
// still 1 after the repeat and the comment edit, then 3 once save and the new load body are
// embedded.
TEST(ScopeIndexGate, TheGatesCases) {
  CountingEmbedder e;
  CodeChunkIndex index(e.fn());
  const std::string v1 = "def load(p):\n    return open(p).read()";
  const std::string v1_comment = "def load(p):\n    # read it all\n    return open(p).read()";
  const std::string v2 = "def load(p):\n    return open(p).read().strip()";

  index.add("load", v1);
  index.add("load", v1);
  EXPECT_EQ(*e.calls, 1) << "the same body again costs nothing";
  ASSERT_EQ(index.size(), 1u);
  // Held so that later steps can compare pointers: an equal pointer proves that the record itself
  // was kept, not rebuilt with the same content.
  const ChunkPtr first = (*index.chunks())[0];
  EXPECT_EQ(first->band, "") << "a scope met for the first time has no band";
  // Set by hand to show both outcomes: the flag survives a comment edit, but a record made for
  // changed logic starts unverified, since the verdict was about the old body.
  first->verified.store(true);

  index.add("load", v1_comment);
  EXPECT_EQ(*e.calls, 1) << "a comment edit costs no embedding";
  EXPECT_EQ((*index.chunks())[0], first) << "and leaves the record as it was, verified included";
  EXPECT_TRUE((*index.chunks())[0]->verified.load());

  index.add("save", "def save(x):\n    return x");
  index.add("load", v2);
  EXPECT_EQ(*e.calls, 3);
  EXPECT_EQ(names(*index.chunks()), (std::vector<std::string>{"save", "load"})) << "replaced scopes move to the end";
  const ChunkPtr second = index.chunks()->back();
  EXPECT_EQ(second->body, v2);
  EXPECT_EQ(second->scope_hash, scope_hash(v2));
  EXPECT_FALSE(second->verified.load());
  EXPECT_EQ(second->band, kLogicChanged);
  // Ten is more than the two records held, so every record comes back and a leftover old body
  // could not hide below the cut.
  for (const auto& hit : index.search("load", 10)) EXPECT_NE(hit->body, v1) << "the old body is never returned";

  // The same name with equal logic from another place is dropped.
  index.add("load", "def load(p):\n    return open(p).read().strip()  # elsewhere");
  EXPECT_EQ(index.size(), 2u);
  EXPECT_EQ(index.chunks()->back(), second);
}

TEST(ScopeIndexGate, RestoredRecordsAreReplacedAndUngatedIndexesOnlyAppend) {
  CountingEmbedder e;
  CodeChunkIndex index(e.fn());
  const std::string body = "def f(x):\n    return x + 1";
  // The record is built from name, body, body hash, vector and symbols, with no logic hash. The
  // gate therefore cannot tell that the logic is equal and replaces the record, but the matching
  // body hash keeps the warning band off.
  index.append_restored({std::make_shared<const Chunk>("f", body, scope_hash(body), std::vector<float>{1, 0},
                                                       std::set<std::string>{"f", "x"})});
  index.add("f", body);
  ASSERT_EQ(index.size(), 1u);
  EXPECT_EQ(*e.calls, 1) << "a restored record has no logic hash: the scope is embedded afresh";
  EXPECT_EQ(index.chunks()->back()->band, "") << "an unchanged body is a cosmetic change: no band";
  EXPECT_FALSE(index.chunks()->back()->logic_hash.empty());

  // With false as the second argument nothing is compared or replaced: identical additions both
  // stay and both turn up in a search.
  CodeChunkIndex plain(e.fn(), false);
  plain.add("f", body);
  plain.add("f", body);
  EXPECT_EQ(plain.size(), 2u);
  EXPECT_EQ(names(plain.search("f", 5)), (std::vector<std::string>{"f", "f"}));
  EXPECT_EQ(plain.chunks()->back()->band, "");
}

TEST(ScopeIndexGate, AFailedEmbeddingStillRetiresTheOutdatedBody) {
  bool fail = false;
  // Captures fail by reference, so the test can break the embedder after the first scope is
  // stored.
  CodeChunkIndex index(llm::EmbedFn{.one = [&](const std::string& t) {
    if (fail) throw std::runtime_error("model down");
    return testsupport::fake_ollama_vector(t, 8);
  }});
  index.add("f", "def f(x):\n    return x");
  fail = true;
  EXPECT_THROW(index.add("f", "def f(x):\n    return -x"), std::runtime_error);
  // The old record is gone although its replacement was never stored. An empty answer is preferred
  // to a body known to be outdated, so removal must not depend on the embedding succeeding.
  EXPECT_EQ(index.size(), 0u);

  // A missing embedder is reported as a logic_error, unlike the model's own runtime_error, which
  // is passed on. Search throws even though this index is empty, because the query is embedded
  // first.
  CodeChunkIndex without({});
  EXPECT_THROW(without.add("f", "def f(x):\n    return x"), std::logic_error);
  EXPECT_THROW(without.search("f"), std::logic_error);
}

TEST(ScopeIndexSearch, RankingTiesAndCuts) {
  CountingEmbedder e;
  (*e.table)["q"] = {1, 0, 0};
  (*e.table)["def a(): pass"] = {1, 0, 0};
  (*e.table)["def b(): pass"] = {0, 1, 0};
  (*e.table)["def c(): pass"] = {1, 0, 0};
  (*e.table)["def z(): pass"] = {0, 0, 0};
  CodeChunkIndex index(e.fn());
  EXPECT_TRUE(index.search("q").empty());
  EXPECT_EQ(*e.calls, 1) << "the query is embedded even for an empty index";
  // Against the query, a and c score 1 while z, a zero vector, and b, at a right angle, score 0.
  // Both ties keep the insertion order z, b, a, c, so the full ranking is a, c, z, b and a cut at
  // three drops b.
  for (const char* n : {"z", "b", "a", "c"}) index.add(n, std::string("def ") + n + "(): pass");

  struct Case {
    std::int64_t top_k;
    std::vector<std::string> expected;
  };
  for (const Case& c : {Case{3, {"a", "c", "z"}}, Case{10, {"a", "c", "z", "b"}}, Case{0, {}}, Case{-1, {}}}) {
    EXPECT_EQ(names(index.search("q", c.top_k)), c.expected) << c.top_k;
    // Without symbols, whether absent or an empty set, the hybrid search must rank exactly like
    // the plain one.
    EXPECT_EQ(names(index.search_hybrid("q", std::nullopt, c.top_k)), c.expected) << c.top_k;
    EXPECT_EQ(names(index.search_hybrid("q", std::set<std::string>{}, c.top_k)), c.expected) << c.top_k;
  }
}

TEST(ScopeIndexSearch, SymbolOverlapIsTheShareOfTheQuerysSymbols) {
  CountingEmbedder e;
  (*e.table)["q"] = {0, 0};
  // The index has no embedder of its own; search_hybrid uses the one passed as its last argument.
  CodeChunkIndex index({});
  index.append_restored({std::make_shared<const Chunk>("one", "b1", "h", std::vector<float>{1, 0}, std::set<std::string>{"a"}),
                         std::make_shared<const Chunk>("all", "b2", "h", std::vector<float>{1, 0},
                                                       std::set<std::string>{"a", "b", "c", "d"}),
                         std::make_shared<const Chunk>("none", "b3", "h", std::vector<float>{1, 0},
                                                       std::set<std::string>{"x"})});
  // A zero query vector: the score is beta times the overlap alone.
  const auto hits = index.search_hybrid("q", std::set<std::string>{"a", "b"}, 3, 0.5, 1.0, e.fn());
  // For the symbols a and b, "all" has both and scores 1, "one" has half and scores 0.5, "none"
  // scores 0. The two extra symbols in "all" cost it nothing: dividing by the union would give
  // 2/4, a tie with "one" that insertion order would settle the other way.
  EXPECT_EQ(names(hits), (std::vector<std::string>{"all", "one", "none"}));
  (*e.table)["q"] = {1, 0};
  // All three vectors now match the query equally, so the overlap decides: only "none" holds x,
  // one of the two symbols, which adds 0.5 * 0.5 = 0.25.
  EXPECT_EQ(names(index.search_hybrid("q", std::set<std::string>{"x", "y"}, 1, 0.5, 0.5, e.fn())),
            (std::vector<std::string>{"none"}));
}

TEST(ScopeIndexVerify, TheBudgetCountsTestableChecksOnly) {
  CodeChunkIndex index({});
  ChunkList records;
  for (const char* n : {"skip1", "t1", "skip2", "t2", "t3", "t4"})
    records.push_back(std::make_shared<const Chunk>(n, n, "h", std::vector<float>{}, std::set<std::string>{}));
  index.append_restored(records);
  std::vector<std::string> asked;
  // Logs each body it is asked about, which shows the order of the checks and where the pass
  // stops.
  const auto oracle = [&](const std::string& body) {
    asked.push_back(body);
    if (body.starts_with("skip")) return std::string("not_testable");
    return std::string(body == "t2" ? "failed" : "verified");
  };
  // The pair is verified, then tested. skip1 and skip2 use no budget, t1 passes and t2 fails,
  // which makes two tests, so t3 is not reached.
  EXPECT_EQ(index.verify_pending(2, oracle), (std::pair<int, int>{1, 2}));
  EXPECT_EQ(asked, (std::vector<std::string>{"skip1", "t1", "skip2", "t2"}));
  EXPECT_TRUE(records[1]->verified.load());
  asked.clear();
  // Only a verified record leaves the queue. The untestable ones and the failed t2 are asked about
  // again, and t2, t3 and t4 give three tests with two passes.
  EXPECT_EQ(index.verify_pending(50, oracle), (std::pair<int, int>{2, 3}));
  EXPECT_EQ(asked, (std::vector<std::string>{"skip1", "skip2", "t2", "t3", "t4"}));
  for (auto& r : records) r->verified.store(true);
  asked.clear();
  EXPECT_EQ(index.verify_pending(50, oracle), (std::pair<int, int>{0, 0}));
  EXPECT_TRUE(asked.empty());
}

// Writers keep changing ten names among three bodies, so records are constantly removed and
// appended while readers search. A reader that saw a half-made change could meet the old and new
// record of one name together.
TEST(ScopeIndexConcurrency, SearchesSeeWholeListsWhileScopesChange) {
  CountingEmbedder e;
  CodeChunkIndex index(e.fn());
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&] {
      while (!stop) {
        std::set<std::string> seen;
        // A limit of 100 exceeds the ten names, so each search returns the whole list; insert
        // reports false for a repeated name, which adds one to bad.
        for (const auto& hit : index.search("f0", 100)) bad += !seen.insert(hit->name).second;
      }
    });
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < 200; ++i) {
        const std::string name = "f" + std::to_string(i % 10);
        index.add(name, "def " + name + "(x):\n    return x + " + std::to_string((i + w) % 3));
      }
    });
  // Writers are joined before stop is set, so the readers keep searching for as long as anything
  // changes.
  for (auto& t : writers) t.join();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad, 0) << "a gated index never shows one name twice";
  EXPECT_EQ(index.size(), 10u);
}

// --- the repository indexer and the code-recall function ---------------------

namespace {
// Binary mode keeps the bytes as given, which the CRLF and invalid UTF-8 cases rely on.
void write(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
}  // namespace

TEST(BuildRepoIndex, WhichFilesAreRead) {
  testsupport::TempDir dir;
  const auto r = dir.path();
  for (const char* name : {"build.py", "util.min.js", "index.d.ts", "App.PY", "main.py", ".bash"})
    write(r / name, std::string("def scope_") + (name[0] == '.' ? "dot" : "x") + "(): pass\n");
  write(r / "x.bash", "greet() { echo hi; }\n");
  write(r / "build" / "gen.py", "def generated(): pass\n");
  write(r / "sub" / "node_modules" / "dep.py", "def dep(): pass\n");
  write(r / "vendor" / "lib.py", "def vendored(): pass\n");
  write(r / "bad.py", "def broken(:\n");
  write(r / "latin1.py", "def caf\xe9(): pass\n");
  write(r / "crlf.py", "def crlf():\r\n    return 1\r\n");
  std::filesystem::create_directory_symlink(r / "vendor", r / "link");

  CountingEmbedder e;
  const auto index = build_repo_index(r, e.fn());
  std::set<std::string> got;
  for (const auto& c : *index->chunks()) got.insert(c->name);
  // Missing from the set are the scopes under build and node_modules, the file with a syntax
  // error, the one that is not valid UTF-8, and .bash, which is a bare name and not an extension.
  // A vendor directory is read.
  EXPECT_EQ(got, (std::set<std::string>{"scope_x", "greet", "vendored", "crlf"}));
  for (const auto& c : *index->chunks()) {
    if (c->name == "crlf") {
      // Line endings are turned into plain newlines before chunking, so the body holds no carriage
      // return.
      EXPECT_EQ(c->body, "def crlf():\n    return 1");
    }
  }

  // A root that does not exist gives an empty index, not an exception.
  EXPECT_EQ(build_repo_index(r / "missing", e.fn())->size(), 0u);
}

TEST(BuildRepoIndex, MaxFilesCountsFilesReadIncludingUnparseableOnes) {
  testsupport::TempDir dir;
  write(dir.path() / "bad.py", "def broken(:\n");
  write(dir.path() / "latin1.py", "def caf\xe9(): pass\n");
  write(dir.path() / "sub" / "one.py", "def one(): pass\n");
  write(dir.path() / "sub" / "deeper" / "two.py", "def two(): pass\n");
  CountingEmbedder e;
  struct Case {
    // Zero means no limit. A limit of 2 is used up by bad.py and sub/one.py, so two.py is reached
    // only at 3.
    std::int64_t max_files;
    std::vector<std::string> names;
  };
  // A directory's own files come before its subdirectories; bad.py counts,
  // latin1.py does not.
  for (const Case& c : {Case{0, {"one", "two"}}, Case{1, {}}, Case{2, {"one"}}, Case{3, {"one", "two"}}})
    EXPECT_EQ(names(*build_repo_index(dir.path(), e.fn(), true, c.max_files)->chunks()), c.names) << c.max_files;
}

TEST(CodeRecallFunction, QuerySymbolsAndHitTexts) {
  EXPECT_EQ(query_symbols("why does load_config fail?"),
            (std::set<std::string>{"why", "does", "load_config", "fail"}));
  // A symbol is a run of ASCII letters, digits and underscores that cannot start with a digit:
  // 9lives loses its 9, and the accented letter ends caf.
  EXPECT_EQ(query_symbols("9lives x2 caf\u00e9 __init__"), (std::set<std::string>{"lives", "x2", "caf", "__init__"}));
  EXPECT_TRUE(query_symbols("\u00e9\u00e9 123").empty());

  CountingEmbedder e;
  auto index = std::make_shared<CodeChunkIndex>(e.fn());
  EXPECT_TRUE(make_code_index_fn(index)("save").empty());
  index->add("save", "def save(x):\n    return x");
  index->add("save", "def save(x):\n    return -x");
  index->add("load", "def load(p):\n    return p");
  const auto plain = make_code_index_fn(index, 5, false)("save");
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[0], "save: def save(x):\n    return -x");
  const auto banded = make_code_index_fn(index, 1, true)("save");
  // With bands on, the band and a space come before the usual "name: body" text.
  EXPECT_EQ(banded, (std::vector<std::string>{std::string(kLogicChanged) + " save: def save(x):\n    return -x"}));
  index->chunks()->back()->verified.store(true);
  for (const auto& c : *index->chunks()) c->verified.store(true);
  // Verification takes the place of the logic-changed warning, although the record's band is not
  // cleared. A scope that never had a band gets the same mark.
  EXPECT_EQ(make_code_index_fn(index, 1, true)("save")[0], "[VERIFIED] save: def save(x):\n    return -x");
  EXPECT_EQ(make_code_index_fn(index, 5, true)("load")[0], "[VERIFIED] load: def load(p):\n    return p");
}
