// The backfill job object: construction, the job row, the abort hook, the
// deterministic embedder (against golden values of an independent script,
// tests/core/golden/backfill_noop_golden.py), and the scan and parse
// phases with their resume points.
#include "backfill_fixture.hpp"

#include "common/hashing.hpp"
#include "core/storage/schema.hpp"
#include "support/log_capture.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <regex>

namespace backfill_test {
namespace {

namespace fs = std::filesystem;
namespace rows = core::indexing;
using json = nlohmann::json;

bool extension_loading_on(core::Connection& c) {
  int state = -1;
  sqlite3_db_config(c.handle(), SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, -1, &state);
  return state != 0;
}

// --- construction ------------------------------------------------------------

TEST_F(BackfillTest, ConstructionDefaults) {
  write(".gitignore", "build/\n");
  BackfillOrchestrator a(conn, "defaults-project", root);
  EXPECT_NE(dynamic_cast<ingestion_service::NoOpEmbedder*>(a.embedder.get()), nullptr);
  EXPECT_EQ(a.skip_policy, ingestion::ProjectSkipPolicy{});
  EXPECT_EQ(a.resource_policy.to_dict(), ingestion_service::ResourcePolicy{}.to_dict());
  EXPECT_EQ(a.control_state, ingestion::CONTROL_REGISTRY.get("defaults-project"));
  EXPECT_NE(a._gitignore, nullptr);
  EXPECT_TRUE(a._vec_loaded);
  EXPECT_FALSE(extension_loading_on(conn)) << "loading stays off after a successful load";
  EXPECT_FALSE(a._abort_after_phase);
  EXPECT_EQ(a._batches_processed, 0);
  BackfillOrchestrator b(conn, "defaults-project", root / "." / ".." / "proj");
  EXPECT_EQ(b.control_state, a.control_state) << "one block per project id in the process";
  EXPECT_EQ(b.project_path, root.string());
  ingestion::CONTROL_REGISTRY.drop("defaults-project");

  auto o = options();
  o.respect_gitignore = false;
  EXPECT_EQ(job(std::move(o))->_gitignore, nullptr);
  EXPECT_FALSE(conn.scalar("SELECT COUNT(*) FROM indexing_jobs")->as_int()) << "construction writes no row";
}

TEST_F(BackfillTest, IgnoreLinesLeftOutAtTheirBoundAreNamedInTheStatus) {
  std::string lines;
  for (std::size_t i = 0; i < ingestion::MAX_GITIGNORE_PATTERNS + 3; ++i) lines += "f" + std::to_string(i) + ".log\n";
  std::ofstream(root / ".gitignore") << lines;
  auto j = job();
  EXPECT_EQ(control->notice(), "3 .gitignore pattern line(s) beyond the first 10000 are not applied");
  const auto status = ingestion::build_snapshot(json{{"project_id", project_id}, {"phase", "scan"}}, std::nullopt,
                                                control)
                          .to_dict();
  EXPECT_EQ(status["notice"], "3 .gitignore pattern line(s) beyond the first 10000 are not applied");
  std::ofstream(root / ".gitignore") << "*.log\n";
  j = job();
  EXPECT_EQ(control->notice(), std::nullopt) << "cleared once the patterns fit";
}

TEST_F(BackfillTest, VectorExtensionThatCannotLoad) {
  testsupport::LogCapture logs("quillmere.layer3.ingestion.orchestrator");
  auto o = options();
  o.load_vec = [](core::Connection& c) {
    c.enable_load_extension(true);
    throw core::OperationalError("vec0.so: cannot open shared object file");
  };
  auto j = job(std::move(o));
  EXPECT_FALSE(j->_vec_loaded);
  EXPECT_FALSE(extension_loading_on(conn));
  EXPECT_EQ(logs.count("debug sqlite-vec unavailable for orchestrator: vec0.so: cannot open shared object file"), 1);
}

// --- job row -----------------------------------------------------------------

TEST_F(BackfillTest, EnsureJobRowCreatesOnce) {
  auto j = job();
  EXPECT_FALSE(j->_load_state());
  JobState first = j->_ensure_job_row();
  EXPECT_EQ(first.project_id, project_id);
  EXPECT_EQ(first.project_path, root.string());
  EXPECT_EQ(first.phase, "scan");
  EXPECT_EQ(std::tie(first.files_total, first.files_processed, first.entities_total, first.entities_embedded),
            std::make_tuple(0, 0, 0, 0));
  EXPECT_FALSE(first.last_processed_file);
  EXPECT_FALSE(first.completed_at);
  EXPECT_FALSE(first.error);
  EXPECT_TRUE(std::regex_match(first.started_at, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << first.started_at;
  j->_update_state({{"phase", "parse"}});
  EXPECT_EQ(j->_ensure_job_row().phase, "parse") << "an existing row is returned as it is";
  EXPECT_EQ(j->_ensure_job_row().id, first.id);
}

TEST_F(BackfillTest, UpdateStateWritesOnlyTheEightColumns) {
  auto j = job();
  const JobState before = j->_ensure_job_row();
  struct Case {
    BackfillOrchestrator::Fields fields;
    const char* message;
  };
  const Case refused[] = {
      {{{"started_at", "2020-01-01 00:00:00"}}, "_update_state: unknown fields {'started_at'}"},
      {{{"phase", "parse"}, {"project_id", "other"}}, "_update_state: unknown fields {'project_id'}"},
      {{{"id", 9}, {"id", 10}}, "_update_state: unknown fields {'id'}"},
      {{{"phase = 'complete', error", "x"}}, "_update_state: unknown fields {\"phase = 'complete', error\"}"},
  };
  for (const auto& c : refused) {
    try {
      j->_update_state(c.fields);
      ADD_FAILURE() << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_EQ(*j->_load_state(), before) << "nothing written for " << c.message;
    EXPECT_FALSE(conn.in_transaction());
  }
  try {
    j->_update_state({{"bogus_a", 1}, {"phase", "parse"}, {"bogus_b", 2}});
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    const std::string m = e.what();
    EXPECT_TRUE(m == "_update_state: unknown fields {'bogus_a', 'bogus_b'}" ||
                m == "_update_state: unknown fields {'bogus_b', 'bogus_a'}")
        << m;
  }

  EXPECT_EQ(j->_update_state({}), before);
  JobState after = j->_update_state({{"phase", "parse"}, {"files_total", 12}, {"files_processed", 5}});
  EXPECT_EQ(std::tie(after.phase, after.files_total, after.files_processed), std::make_tuple("parse", 12, 5));
  // The values are bound: a quote in a value is stored as it is.
  EXPECT_EQ(j->_update_state({{"error", "it's'; DROP TABLE indexing_jobs; --"}}).error,
            "it's'; DROP TABLE indexing_jobs; --");
}

TEST_F(BackfillTest, AbortHook) {
  auto j = job();
  try {
    j->abort_after("bogus");
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "unknown phase: bogus");
  }
  j->_maybe_abort("parse");  // unarmed: nothing
  j->abort_after("embed", 2);
  j->_maybe_abort("parse");
  j->_batches_processed = 1;
  j->_maybe_abort("embed");
  j->_batches_processed = 2;
  EXPECT_THROW(j->_maybe_abort("embed"), std::runtime_error);
  EXPECT_THROW(j->_maybe_abort("embed"), std::runtime_error) << "the hook stays armed";

  // Armed for verify, a whole run goes through: nothing checks verify.
  opt_in();
  write("m.py", "def f():\n    return 1\n");
  auto k = job();
  k->abort_after("verify");
  EXPECT_EQ(k->run().phase, "complete");
}

TEST(BackfillNoOpEmbedder, MatchesGoldenVectors) {
  std::ifstream in(fs::path(__FILE__).parent_path().parent_path() / "golden" /
                   "backfill_noop_golden.json");
  const json golden = json::parse(in);
  ingestion_service::NoOpEmbedder e;
  std::vector<std::string> texts;
  for (const auto& c : golden["noop"]) texts.push_back(c["text"].get<std::string>());
  const auto vectors = e.embed(texts);
  ASSERT_EQ(vectors.size(), texts.size());
  for (std::size_t k = 0; k < texts.size(); ++k) {
    const auto& c = golden["noop"][k];
    ASSERT_EQ(vectors[k].size(), 768u);
    for (std::size_t i = 0; i < 33; ++i)
      EXPECT_EQ(vectors[k][i], static_cast<float>(c["head"][i].get<double>())) << texts[k] << " value " << i;
    EXPECT_EQ(*std::min_element(vectors[k].begin(), vectors[k].end()), static_cast<float>(c["min"].get<double>()));
    EXPECT_EQ(*std::max_element(vectors[k].begin(), vectors[k].end()), static_cast<float>(c["max"].get<double>()));
    EXPECT_EQ(common::sha256_hex(rows::serialize_embedding(vectors[k])), c["blob_sha256"]) << texts[k];
  }
  EXPECT_EQ(e.embed(texts), vectors) << "the same text gives the same vector";
  EXPECT_TRUE(e.embed({}).empty());
}

// --- scan and parse ----------------------------------------------------------

// 120 one-function files (each one whole-file chunk), with names whose plain
// text order differs from a per-directory walk ("a-b/..." before "a/...")
// and from a case-blind one ("B.py" before "a.py"). Returns the sorted list.
std::vector<std::string> write_120(BackfillTest& t) {
  std::vector<std::string> paths;
  auto add = [&](const std::string& rel, int k) {
    paths.push_back(t.write(rel, "def f_" + std::to_string(k) + "():\n    return " + std::to_string(k) + "\n").string());
  };
  add("a.py", 0);
  add("B.py", 1);
  add("a/x.py", 2);
  add("a-b/x.py", 3);
  for (int k = 4; k < 120; ++k) add("pkg" + std::to_string(k % 7) + "/mod_" + std::to_string(k) + ".py", k);
  std::sort(paths.begin(), paths.end());
  return paths;
}

// Logs every write of the job row's resume point into a table of the test.
void log_parse_updates(core::Connection& c) {
  c.executescript(
      "CREATE TABLE parse_log (seq INTEGER PRIMARY KEY, last TEXT, processed INTEGER, entities INTEGER);"
      "CREATE TRIGGER parse_log_t AFTER UPDATE OF last_processed_file ON indexing_jobs BEGIN "
      "INSERT INTO parse_log (last, processed, entities) VALUES "
      "(NEW.last_processed_file, NEW.files_processed, NEW.entities_total); END;");
}

TEST_F(BackfillTest, EnumerationOrderAndLinks) {
  const auto expected = write_120(*this);
  write("README.md", "# not source\n");
  write("node_modules/dep/index.js", "function x() {}\n");
  fs::create_directory_symlink(root / "pkg1", root / "linked_dir");
  fs::create_symlink(root / "a.py", root / "linked.py");
  const auto files = job()->_enumerate_files();
  EXPECT_EQ(files, expected);
  auto at = [&](const char* rel) { return std::find(files.begin(), files.end(), (root / rel).string()) - files.begin(); };
  EXPECT_LT(at("B.py"), at("a.py"));
  EXPECT_LT(at("a-b/x.py"), at("a/x.py"));
}

TEST_F(BackfillTest, OneRunFromNoRowToComplete) {
  opt_in();
  const auto files = write_120(*this);
  log_parse_updates(conn);
  auto j = job();
  JobState done = j->run();
  EXPECT_EQ(done.phase, "complete");
  EXPECT_TRUE(std::regex_match(done.completed_at.value_or(""), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
  EXPECT_EQ(std::tie(done.files_total, done.files_processed, done.entities_total, done.entities_embedded),
            std::make_tuple(120, 120, 120, 120));
  EXPECT_EQ(done.last_processed_file, files[119]);
  EXPECT_EQ(all_rows(), 120);
  EXPECT_EQ(hash_rows(), 120);
  EXPECT_EQ(hash_row(files[0]), common::sha256_hex("def f_1():\n    return 1\n")) << files[0];
  EXPECT_TRUE(pending_ids().empty());
  std::vector<std::size_t> calls(7, 16);
  calls.push_back(8);
  EXPECT_EQ(embedder->calls(), calls);

  std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> updates;
  for (const auto& r : conn.query("SELECT last, processed, entities FROM parse_log ORDER BY seq"))
    updates.emplace_back(r[0].as_text(), r[1].as_int(), r[2].as_int());
  const std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> want{
      {files[49], 50, 50}, {files[99], 100, 100}, {files[119], 120, 120}};
  EXPECT_EQ(updates, want);

  // A complete row is returned without work: a new file stays unparsed.
  write("late.py", "def late():\n    return 0\n");
  EXPECT_EQ(job()->run(), done);
  EXPECT_EQ(all_rows(), 120);
}

TEST_F(BackfillTest, PausedOrFailedRowIsReturnedUnchanged) {
  opt_in();
  write_120(*this);
  for (const char* phase : {"paused", "failed"}) {
    auto j = job();
    JobState stored = at_phase(*j, phase, {{"error", phase}});
    EXPECT_EQ(j->run(), stored) << phase;
    EXPECT_EQ(all_rows(), 0) << phase;
    EXPECT_TRUE(embedder->calls().empty());
  }
}

TEST_F(BackfillTest, AbortAfterParseResumesAtTheNextFile) {
  opt_in();
  const auto files = write_120(*this);
  auto j = job();
  j->abort_after("parse");
  try {
    j->run();
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "test-abort after phase parse");
  }
  JobState mid = *j->_load_state();
  EXPECT_EQ(std::tie(mid.phase, mid.files_total, mid.files_processed, mid.entities_total),
            std::make_tuple("parse", 120, 50, 50));
  EXPECT_EQ(mid.last_processed_file, files[49]);
  EXPECT_EQ(all_rows(), 50);
  EXPECT_EQ(row_count(files[50]), 0);

  log_parse_updates(conn);
  JobState done = job()->run();
  EXPECT_EQ(done.phase, "complete");
  EXPECT_EQ(std::tie(done.files_processed, done.entities_total), std::make_tuple(120, 120));
  EXPECT_EQ(conn.scalar("SELECT MIN(processed) FROM parse_log")->as_int(), 100) << "continued at the 51st file";
  EXPECT_EQ(all_rows(), 120);
}

TEST_F(BackfillTest, AbortAfterTwoParseBatchesOrAfterScan) {
  opt_in();
  const auto files = write_120(*this);
  {
    auto j = job();
    j->abort_after("parse", 2);
    EXPECT_THROW(j->run(), std::runtime_error);
    JobState mid = *j->_load_state();
    EXPECT_EQ(std::tie(mid.phase, mid.files_processed), std::make_tuple("parse", 100));
    EXPECT_EQ(mid.last_processed_file, files[99]);
  }
  EXPECT_EQ(job()->run().phase, "complete");
}

TEST_F(BackfillTest, AbortAfterScanLeavesTheRowInParse) {
  opt_in();
  write_120(*this);
  auto j = job();
  j->abort_after("scan");
  try {
    j->run();
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "test-abort after phase scan");
  }
  JobState mid = *j->_load_state();
  EXPECT_EQ(std::tie(mid.phase, mid.files_total, mid.files_processed), std::make_tuple("parse", 120, 0));
  EXPECT_EQ(all_rows(), 0);
}

TEST_F(BackfillTest, ParseWithoutFilesMovesToEmbed) {
  write("README.md", "# docs only\n");
  auto j = job();
  log_parse_updates(conn);
  JobState s = j->_phase_parse(j->_phase_scan(j->_ensure_job_row()));
  EXPECT_EQ(std::tie(s.phase, s.files_total, s.files_processed, s.entities_total), std::make_tuple("embed", 0, 0, 0));
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM parse_log")->as_int(), 0);
}

TEST_F(BackfillTest, IdenticalFunctionInTwoFilesIsStoredOnce) {
  // Eleven five-line functions make each function a chunk; the second file
  // changes only func_3.
  const auto first = write("a.py", indexing_test::py_module(11));
  const auto second = write("b.py", indexing_test::py_module(11, 3));
  auto j = job();
  JobState s = j->_phase_parse(j->_phase_scan(j->_ensure_job_row()));
  EXPECT_EQ(s.entities_total, 12);
  EXPECT_EQ(row_count(first), 11);
  ASSERT_EQ(row_count(second), 1);
  EXPECT_EQ(std::get<0>(rows(second)[0]), 16) << "only the changed function (func_3) of the later file";
}

TEST_F(BackfillTest, UpsertChunksEdges) {
  auto j = job();
  const auto path = write("m.py", "def f():\n    return 1\n");
  EXPECT_EQ(j->_upsert_chunks(path.string(), {}), 0);
  EXPECT_FALSE(hash_row(path)) << "no chunks, no hash row";
  EXPECT_FALSE(conn.in_transaction());

  // A stored chunk holds the same lines of the file with other text: it
  // stays.
  auto chunks = ingestion::chunk_file(path);
  ASSERT_EQ(chunks.size(), 1u);
  add_chunk("m.py", 1, "stored text");
  conn.execute("UPDATE " + chunks_table() + " SET line_end = ?", {chunks[0].line_end});
  conn.commit();
  EXPECT_EQ(j->_upsert_chunks(path.string(), chunks), 0);
  EXPECT_EQ(conn.scalar("SELECT text FROM " + chunks_table())->as_text(), "stored text");
  EXPECT_EQ(hash_row(path), common::sha256_hex("def f():\n    return 1\n")) << "the hash of the raw bytes";

  // The hash comes from the path given, not from the chunks' own paths; a
  // path that cannot be read gives no hash row.
  chunks[0].line_start = chunks[0].line_end = 7;
  EXPECT_EQ(j->_upsert_chunks((root / "gone.py").string(), chunks), 1);
  EXPECT_FALSE(hash_row(root / "gone.py"));
}

// The batched store against the one-lookup-one-insert rule, on lists where
// taken ranges and repeated hashes meet (also past one insert statement).
TEST_F(BackfillTest, BatchedStoreMatchesTheOneByOneRule) {
  auto chunk = [](std::int64_t line, const std::string& text) {
    ingestion::Chunk c;
    c.language = "python";
    c.file_path = "/p/m.py";
    c.line_start = c.line_end = line;
    c.text = text;
    c.stable_hash = ingestion::stable_hash(text);
    return c;
  };
  auto many = [&](std::int64_t from, int n) {
    std::vector<ingestion::Chunk> out;
    for (int k = 0; k < n; ++k) out.push_back(chunk(from + k, "text " + std::to_string(from + k)));
    return out;
  };
  struct Case {
    const char* name;
    std::vector<ingestion::Chunk> stored;  // rows present before
    std::vector<ingestion::Chunk> chunks;
  };
  auto join = [](std::vector<ingestion::Chunk> a, const std::vector<ingestion::Chunk>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Case cases[] = {
      {"all new", {}, many(1, 5)},
      {"hash stored elsewhere", {chunk(90, "text 2")}, many(1, 5)},
      {"repeated hash in the list", {}, {chunk(1, "a"), chunk(2, "b"), chunk(3, "a")}},
      {"taken range, later copy of its hash", {chunk(1, "old")}, {chunk(1, "a"), chunk(2, "a"), chunk(3, "c")}},
      {"range repeated in the list", {}, {chunk(1, "a"), chunk(1, "b"), chunk(2, "b")}},
      {"taken range in the second statement", {chunk(150, "old")},
       join(many(1, 149), {chunk(150, "x"), chunk(151, "x"), chunk(152, "text 3")})},
  };
  for (const auto& c : cases) {
    std::int64_t counts[2];
    std::set<std::tuple<std::string, std::int64_t, std::int64_t, std::string>> stored[2];
    for (int way = 0; way < 2; ++way) {
      conn.execute("DELETE FROM " + chunks_table());
      for (const auto& s : c.stored) rows::insert_chunk(conn, project_id, s);
      if (way == 0) {
        counts[0] = rows::insert_new_chunks(conn, project_id, c.chunks);
      } else {
        counts[1] = 0;
        for (const auto& k : c.chunks) {
          if (rows::chunk_id_with_hash(conn, project_id, k.stable_hash)) continue;
          try {
            rows::insert_chunk(conn, project_id, k);
            ++counts[1];
          } catch (const core::IntegrityError&) {
          }
        }
      }
      conn.commit();
      stored[way] = snapshot();
    }
    EXPECT_EQ(counts[0], counts[1]) << c.name;
    EXPECT_EQ(stored[0], stored[1]) << c.name;
  }
}

TEST_F(BackfillTest, ResumeWhoseLastFileVanishedStartsAtTheSavedCount) {
  const auto files = write_120(*this);
  auto j = job();
  JobState s = at_phase(*j, "parse",
                        {{"files_total", 120}, {"files_processed", 5}, {"entities_total", 5},
                         {"last_processed_file", (root / "deleted.py").string()}});
  JobState done = j->_phase_parse(s);
  EXPECT_EQ(std::tie(done.phase, done.files_processed, done.entities_total), std::make_tuple("embed", 120, 120));
  for (int k = 0; k < 5; ++k) EXPECT_EQ(row_count(files[k]), 0) << k;
  EXPECT_EQ(row_count(files[5]), 1);
}

}  // namespace
}  // namespace backfill_test
