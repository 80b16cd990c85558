// The whole-project ingest: the embedding client against the fake Ollama,
// the chunk store, incremental runs and the command's output.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/hashing.hpp"
#include "programs/core_cli/cli_support.hpp"
#include "programs/core_cli/embed_client.hpp"
#include "programs/core_cli/ingest.hpp"
#include "core/storage/db.hpp"
#include "support/fake_ollama.hpp"
#include "support/log_capture.hpp"
#include "support/loopback.hpp"
#include "support/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
using programs::core_cli::_embed_batch;

// Walks the client through one good answer and then several kinds of failure against a single fake
// server. In this test a failure comes back as a value that tests false, never as an exception,
// and where the log is read it must hold the matching warning.
TEST(IngestEmbedClient, AnswersAndFailuresOfTheModelServer) {
  testsupport::FakeOllama ollama;
  testsupport::ScopedEnv env;
  env.set("TY_OLLAMA_URL", ollama.base_url()).unset("OLLAMA_BASE_URL");
  testsupport::LogCapture log("quillmere.cli.ingest");

  auto ok = _embed_batch({"a", "b", "c"});
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 3u);
  EXPECT_EQ((*ok)[0].size(), 768u);
  // Three texts must travel in one request. The body is compared as serialized text, so the order
  // of its fields and of the inputs is pinned as well.
  const auto bodies = ollama.bodies("/api/embed");
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0].dump(), R"({"model":"nomic-embed-text","input":["a","b","c"]})");

  struct Case {
    const char* name;
    const char* mode;
    const char* warning;
  };
  const Case cases[] = {
      {"a vector short", "short", "warning ollama embed returned unexpected shape: {'model': "},
      {"error status", "error500", "warning ollama embed failed: HTTP Error 500"},
      {"not JSON", "not_json", "warning ollama embed failed: "},
      {"closed without answer", "down", "warning ollama embed failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ollama.set_mode(c.mode);
    // The log keeps growing across the cases, so the count taken here lets the check below prove
    // that each failure adds exactly one line.
    const auto before = log.lines().size();
    EXPECT_FALSE(_embed_batch({"a", "b"}));
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), before + 1);
    // A search anchored at position 0 is a starts-with test. The tail of a warning may vary; on a
    // mismatch the full line is printed.
    EXPECT_EQ(lines.back().rfind(c.warning, 0), 0u) << lines.back();
  }
  // Back to normal answers first, so that the 404 set for this one route is the only reason for
  // the next failure.
  ollama.set_mode("ok");
  ollama.control({{"route_status", {{"/api/embed", 404}}}});
  EXPECT_FALSE(_embed_batch({"a"}));
  EXPECT_EQ(log.lines().back(), "warning ollama embed failed: HTTP Error 404");

  // A JSON null takes the place of the 404, since the next call is meant to meet the hanging
  // server and not the status from the step before.
  ollama.control({{"route_status", {{"/api/embed", nullptr}}}});
  ollama.set_mode("hang");
  const auto start = std::chrono::steady_clock::now();
  // The second argument shortens the wait for a server that never answers. The limit of five
  // seconds is deliberately far above 0.3, so a slow machine does not fail the test while an
  // unbounded wait still does.
  EXPECT_FALSE(_embed_batch({"a"}, 0.3));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(IngestEmbedClient, AnswerWithoutEmbeddingsIsAnUnexpectedShape) {
  // A hand-written server sends well-formed JSON that lacks the embeddings field. Parsing succeeds
  // here, so the refusal has to come from the check of the answer's shape.
  testsupport::ServerThread server([](common::net::Request&, common::net::ResponseWriter& w) -> common::net::Task<void> {
    common::net::Response r;
    r.body = R"({"model": "nomic-embed-text"})";
    co_await w.send(std::move(r));
  });
  testsupport::ScopedEnv env;
  env.set("TY_OLLAMA_URL", "http://127.0.0.1:" + std::to_string(server.port()));
  testsupport::LogCapture log("quillmere.cli.ingest");
  EXPECT_FALSE(_embed_batch({"a"}));
  // The whole log is compared, so a second warning would fail too. The answer is quoted in
  // Python's dict notation with single quotes, not as the JSON that was received.
  EXPECT_EQ(log.text(), "warning ollama embed returned unexpected shape: {'model': 'nomic-embed-text'}\n");
}

// Replaces the content of an existing file, which the tests use to simulate an edit between runs.
// Binary mode keeps "\r\n" as two bytes, on which the expected sizes and hashes depend. The stream
// is a temporary, so the data is flushed and the file closed before the call returns.
void write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// `n` blocks of 1,999 characters, each ended by a space: exactly `n` chunks.
// The block `marked` starts with "[[fail]]", which makes the fake fail the
// request that carries it.
std::string blocks(int n, int marked = -1) {
  // Both kinds of block have the same length: the 8 characters of "[[fail]]" plus 1,991 make
  // 1,999, so marking a block does not move the chunk borders. The default of -1 matches no index.
  std::string s;
  for (int i = 0; i < n; ++i) s += (i == marked ? "[[fail]]" + std::string(1991, 'x') : std::string(1999, 'x')) + " ";
  return s;
}

// Gives numbered words, each followed by a space: words(3) is "w0 w1 w2 ". Different counts give
// different content, so the file's hash changes with them.
std::string words(int n, const std::string& stem = "w") {
  std::string s;
  for (int i = 0; i < n; ++i) s += stem + std::to_string(i) + " ";
  return s;
}

// A snapshot of the stored rows as plain text, so that tests can search for a row or compare two
// moments. The two texts cover one project, while the two numbers cover the whole database.
struct Tables {
  std::string files;   // path|sha1|size|tokens per line
  std::string chunks;  // path|idx|tokens per line
  std::int64_t vectors = 0;
  std::int64_t max_id = 0;
};

// Reads through a connection of its own, closed on return, so a test sees what the ingest really
// committed and holds no handle during the next run. The vector extension is loaded before the
// count on codebase_chunks_vec.
Tables read_tables(const fs::path& db, const std::string& project) {
  auto conn = core::storage::open_core_file(db);
  core::storage::_load_vec_extension(conn);
  Tables t;
  for (auto& r : conn.query("SELECT path, sha1, size_bytes, token_count FROM codebase_files WHERE project_id = ? "
                            "ORDER BY path",
                            {project}))
    t.files += r[0].as_text() + "|" + r[1].as_text() + "|" + std::to_string(r[2].as_int()) + "|" +
               std::to_string(r[3].as_int()) + "\n";
  // Sorting by the numeric index keeps chunk 10 behind chunk 9; the text built from the rows would
  // sort them the other way round.
  for (auto& r : conn.query("SELECT path, chunk_idx, token_count FROM codebase_chunks WHERE project_id = ? "
                            "ORDER BY path, chunk_idx",
                            {project}))
    t.chunks += r[0].as_text() + "|" + std::to_string(r[1].as_int()) + "|" + std::to_string(r[2].as_int()) + "\n";
  t.vectors = conn.query_one("SELECT COUNT(*) FROM codebase_chunks_vec")->values()[0].as_int();
  // MAX over an empty table yields NULL, which COALESCE turns into 0, so the value can be read as
  // an integer in either case.
  t.max_id = conn.query_one("SELECT COALESCE(MAX(id), 0) FROM codebase_chunks")->values()[0].as_int();
  return t;
}

// Gives each test a fresh project folder, database path and fake server. Members are destroyed in
// reverse order, so the environment object goes before the server whose address it holds.
class IngestRun : public ::testing::Test {
 protected:
  // The four files cover four outcomes: 17 chunks that need several requests, one small chunk, a
  // file of white space that yields no chunk, and bytes that are not valid UTF-8 and therefore
  // fail. The counts expected in the tests below follow from this set.
  void SetUp() override {
    env.set("TY_OLLAMA_URL", ollama.base_url()).unset("OLLAMA_BASE_URL");
    root = dir.path() / "proj";
    db = dir.path() / "core.db";
    write(root / "src/big.py", blocks(17));
    write(root / "README.md", "hello\r\nworld\r\n");
    write(root / "blank.txt", " \n\n");
    write(root / "bin.c", "\xff\xfe");
  }
  // The project id is fixed, so repeated calls in a test meet the rows of the earlier run; without
  // that, nothing could count as unchanged.
  programs::core_cli::IngestSummary run(bool embed = true) {
    return programs::core_cli::ingest_project(root, std::string("p"), db, embed);
  }
  testsupport::FakeOllama ollama;
  testsupport::ScopedEnv env;
  testsupport::TempDir dir;
  fs::path root, db;
};

TEST_F(IngestRun, StoresChunksAndVectorsThenSkipsUnchangedFiles) {
  testsupport::LogCapture log("quillmere.cli.ingest");
  auto s = run();
  EXPECT_EQ(s.project_id, "p");
  EXPECT_EQ(s.root, fs::weakly_canonical(root));
  EXPECT_EQ(s.files_seen, 4);
  // The blank file counts as indexed although it has no chunk, which gives 3 indexed and 1 failed
  // out of 4 seen. The chunks are 17 + 1 + 0 = 18.
  EXPECT_EQ(s.files_indexed, 3);
  EXPECT_EQ(s.files_unchanged, 0);
  EXPECT_EQ(s.files_failed, 1);
  EXPECT_EQ(s.chunks_written, 18);
  EXPECT_EQ(s.chunks_embedded, 18);
  EXPECT_EQ(ollama.stats()["embed_requests"], 4);  // 8 + 8 + 1 for the big file, 1 for README
  Tables t = read_tables(db, "p");
  EXPECT_EQ(t.vectors, 18);
  // Size and hash belong to the raw bytes, carriage returns included: 5 + 2 + 5 + 2 = 14.
  EXPECT_NE(t.files.find("README.md|" + common::sha1_hex("hello\r\nworld\r\n") + "|14|2\n"), std::string::npos)
      << t.files;
  // A file without chunks still gets its row; it is what lets the next run recognise the file as
  // unchanged.
  EXPECT_NE(t.files.find("blank.txt|" + common::sha1_hex(" \n\n") + "|3|0\n"), std::string::npos);
  EXPECT_EQ(t.files.find("bin.c"), std::string::npos);
  EXPECT_NE(t.chunks.find("README.md|0|2\n"), std::string::npos);
  // Indexes start at 0, so 16 is the last of the 17 chunks.
  EXPECT_NE(t.chunks.find("src/big.py|16|"), std::string::npos);
  // The reported total is checked against the stored sum instead of a fixed number. The lambda
  // also limits the life of its connection, which is gone before the next run starts.
  EXPECT_EQ(s.tokens_total, [&] {
    std::int64_t sum = 0;
    auto conn = core::storage::open_core_file(db);
    return conn.query_one("SELECT SUM(token_count) FROM codebase_chunks")->values()[0].as_int() + sum;
  }());

  // Nothing changed on disk, so no text is sent again and the request count stays at 4. The
  // undecodable file left no row behind, so it is tried and fails anew.
  auto again = run();
  EXPECT_EQ(again.files_unchanged, 3);
  EXPECT_EQ(again.files_failed, 1);
  EXPECT_EQ(again.chunks_written + again.chunks_embedded + again.tokens_total, 0);
  EXPECT_EQ(ollama.stats()["embed_requests"], 4);
  EXPECT_EQ(again.files_seen, again.files_indexed + again.files_unchanged + again.files_failed);

  // A changed file loses its old chunks and vectors; its new ids are larger.
  const Tables before = read_tables(db, "p");
  // Ten short words fit in one chunk, so 17 chunks shrink to one. With the README's chunk that
  // leaves 2 vectors.
  write(root / "src/big.py", words(10));
  auto changed = run();
  EXPECT_EQ(changed.files_indexed, 1);
  Tables after = read_tables(db, "p");
  EXPECT_EQ(after.vectors, 2);
  // The new chunk must get an id above the former maximum, although the replaced rows are gone by
  // then.
  EXPECT_GT(after.max_id, before.max_id);
  EXPECT_NE(after.chunks.find("src/big.py|0|"), std::string::npos);
  EXPECT_EQ(after.chunks.find("src/big.py|1|"), std::string::npos);

  // A file that no longer decodes counts as failed and keeps its rows.
  write(root / "README.md", "\xff");
  auto failed = run();
  // Two failures now: the README and the binary file that fails in every run of this test.
  EXPECT_EQ(failed.files_failed, 2);
  EXPECT_NE(read_tables(db, "p").chunks.find("README.md|0|2\n"), std::string::npos);
}

// Vectors are kept for a whole file or not at all, and a file whose chunks lack them is taken up
// again later even if its content is the same.
TEST_F(IngestRun, AFailedBatchLeavesTheWholeFileWithoutVectorsAndALaterRunAddsThem) {
  testsupport::LogCapture log("quillmere.cli.ingest");
  // The third batch of the big file fails: none of its 17 chunks keeps a vector.
  write(root / "src/big.py", blocks(17, 16));
  auto s = run();
  EXPECT_EQ(s.files_indexed, 3);
  // The failure costs only vectors; the text chunks of the big file are still written, 17 + 1 in
  // all.
  EXPECT_EQ(s.chunks_written, 18);
  EXPECT_EQ(s.chunks_embedded, 1);  // README only
  EXPECT_EQ(read_tables(db, "p").vectors, 1);
  EXPECT_EQ(log.count("ollama embed failed: HTTP Error 500"), 1);

  // Embedding off: chunks without vectors; a run with embedding adds them.
  write(root / "src/big.py", words(30));
  auto off = run(false);
  EXPECT_EQ(off.files_indexed, 1);
  EXPECT_EQ(off.chunks_embedded, 0);
  EXPECT_EQ(read_tables(db, "p").vectors, 1);
  // The file is the same as in the run before, yet it is indexed again because its chunk has no
  // vector. An equal hash alone is therefore not enough to skip a file.
  auto on = run();
  EXPECT_EQ(on.files_indexed, 1);
  EXPECT_EQ(on.chunks_embedded, 1);
  EXPECT_EQ(read_tables(db, "p").vectors, 2);
  auto settled = run();
  // The blank file is among the three, so having no chunks at all does not count as lacking
  // vectors.
  EXPECT_EQ(settled.files_unchanged, 3);
}

// The vectors arrive in the expected number but with the wrong length, so they pass the count and
// are dropped before they reach the table.
TEST_F(IngestRun, WrongLengthVectorsAreNotStored) {
  ollama.set_mode("wrong_dim");
  auto s = run();
  EXPECT_EQ(s.chunks_embedded, 18);  // counted as received
  EXPECT_EQ(read_tables(db, "p").vectors, 0);
}

TEST_F(IngestRun, RootThatIsNotAFolderIsRefusedBeforeTheDatabase) {
  try {
    // The README exists, so the refusal is about its kind and not about a missing path.
    programs::core_cli::ingest_project(root / "README.md", std::nullopt, db);
    FAIL() << "no error";
  } catch (const fs::filesystem_error& e) {
    EXPECT_NE(std::string(e.what()).find("not a directory: " + (fs::weakly_canonical(root) / "README.md").string()),
              std::string::npos);
  }
  // The database file would exist if it had been opened first, so its absence proves the order of
  // the two steps.
  EXPECT_FALSE(fs::exists(db));
}

TEST(IngestCommand, HeaderSummaryAndHint) {
  testsupport::FakeOllama ollama;
  testsupport::TempDir home;
  write(home.path() / "proj/a.py", words(300));
  write(home.path() / "proj/b.md", "# b\n");
  const std::vector<std::string> env = {"TY_OLLAMA_URL=" + ollama.base_url(), "OLLAMA_BASE_URL="};
  // No shell expands the tilde here, so the program has to resolve it against the home folder it
  // was given.
  auto r = quillmere_cli_test::run_quillmere(home.path(), {"ingest", "~/proj", "--project-id", "p"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string root = fs::weakly_canonical(home.path() / "proj").string();
  // The output is compared up to the duration line, the one part that changes from run to run. The
  // next check then asks only for the label and a trailing "s".
  EXPECT_EQ(r.out.substr(0, r.out.find("  duration:")),
            "[quillmere ingest] root: " + root +
                "\n[quillmere ingest] project_id: p\n[quillmere ingest] embed: True\n\n"
                "  files seen:        2\n  files indexed:     2\n  files unchanged:   0\n  files failed:      0\n"
                "  chunks written:    2\n  chunks embedded:   2\n  tokens total:      348\n");
  EXPECT_NE(r.out.find("s\n", r.out.find("  duration:          ")), std::string::npos);
  EXPECT_EQ(r.out.find("No embeddings"), std::string::npos);

  // The same folder is given as an absolute path this time. Both spellings must lead to the same
  // stored files, or nothing would count as unchanged.
  auto again = quillmere_cli_test::run_quillmere(home.path(), {"ingest", home.path().string() + "/proj", "--project-id", "p"}, env);
  EXPECT_NE(again.out.find("  files unchanged:   2\n"), std::string::npos);
  EXPECT_NE(again.out.find("  chunks written:    0\n"), std::string::npos);
  // No chunk was embedded in this run either, but none was written, so the hint must stay away.
  EXPECT_EQ(again.out.find("No embeddings"), std::string::npos);

  // The edit gives the run without embedding a chunk to write; the hint needs one that ends up
  // without a vector.
  write(home.path() / "proj/b.md", "# b changed\n");
  auto off = quillmere_cli_test::run_quillmere(home.path(), {"ingest", "~/proj", "--project-id", "p", "--no-embed"}, env);
  EXPECT_NE(off.out.find("[quillmere ingest] embed: False\n"), std::string::npos);
  EXPECT_NE(off.out.find("\n\n  ! No embeddings were stored. Ollama at " + ollama.base_url() +
                         " may be offline. Re-run with the same command after starting it; unchanged files will "
                         "be skipped automatically.\n"),
            std::string::npos)
      << off.out;

  // Warnings reach standard error as "WARNING: <message>".
  ollama.set_mode("error500");
  write(home.path() / "proj/b.md", "# b changed again\n");
  // Without --project-id the id comes from the folder's name. The run still ends with status 0, as
  // failed embeddings are warnings and not errors.
  auto failing = quillmere_cli_test::run_quillmere(home.path(), {"ingest", "~/proj"}, env);
  EXPECT_EQ(failing.status, 0);
  EXPECT_NE(failing.err.find("WARNING: ollama embed failed: "), std::string::npos) << failing.err;
  EXPECT_NE(failing.out.find("[quillmere ingest] project_id: proj\n"), std::string::npos);

  struct Refusal {
    std::string path;
    std::string err;
  };
  const Refusal refusals[] = {
      {"~/missing", "ingest: path does not exist: " + home.path().string() + "/missing\n"},
      {"~/proj/a.py", "ingest: not a directory: " + root + "/a.py\n"},
  };
  // Both refusals must come before the header, so standard output is compared as a whole along
  // with the error text.
  for (const auto& c : refusals) {
    auto rr = quillmere_cli_test::run_quillmere(home.path(), {"ingest", c.path}, env);
    EXPECT_EQ(rr.status, 1);
    EXPECT_EQ(rr.err, c.err);
    EXPECT_EQ(rr.out, "");
  }
}

TEST(IngestCommand, ThousandsSeparators) {
  // 999 and 1,000 lie on either side of the first separator; 1,234,567 needs two.
  EXPECT_EQ(programs::core_cli::with_thousands(0), "0");
  EXPECT_EQ(programs::core_cli::with_thousands(999), "999");
  EXPECT_EQ(programs::core_cli::with_thousands(1000), "1,000");
  EXPECT_EQ(programs::core_cli::with_thousands(1234567), "1,234,567");
}

}  // namespace
