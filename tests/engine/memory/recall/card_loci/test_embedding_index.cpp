// The evidence embedding index through engine-probe: one vector per
// evidence row and model, replays, a second model, the refusals that store
// nothing, the append-only table, and the loader's grouping, hash binding,
// dimension check and trimmed model name.
#include <gtest/gtest.h>

#include "common/json_text.hpp"
#include "core/sqlite_compat.hpp"
#include "support/engine_probe.hpp"
#include "support/engine_probe_table.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace {

using Json = nlohmann::ordered_json;
using testsupport::probe_error;
namespace fs = std::filesystem;

// The tenant, project and principal must match those in index(), otherwise the indexing call would
// not find these rows. Only the text varies between records.
Json source_json(const std::string& text) {
  return Json{{"tenant_id", "t"},        {"project_id", "p"},           {"subject_principal_id", "u"},
              {"namespace", "chat"},     {"source_text", text},         {"source_ref", "conv-1"},
              {"valid_from", "2024-01-01"}, {"extractor_version", "x/1"}};
}

// Covers the half-open range from..to, so ingest(0, 200) followed by ingest(200, 401) gives 401
// different texts with no overlap.
Json ingest(int from, int to) {
  Json memories = Json::array();
  for (int i = from; i < to; ++i) memories.push_back(source_json("note number " + std::to_string(i)));
  return Json{{"fn", "ingest_source_memories"}, {"memories", memories}};
}

// The embedder object tells the probe how its embedder should behave. The default returns vectors
// of four numbers; tests replace it to drop the batch form, give bad output or raise.
Json index(const std::string& model, Json embedder = Json{{"dim", 4}}) {
  return Json{{"fn", "index_surface_embeddings"}, {"tenant_id", "t"},      {"project_id", "p"},
              {"subject_principal_id", "u"},      {"embedding_model", model}, {"embedder", std::move(embedder)}};
}

// The model is the name as reported back, so a test that sends a padded name passes the trimmed
// one here.
Json counts(int indexed, int replayed, const std::string& model) {
  return Json{{"indexed", indexed}, {"replayed", replayed}, {"embedding_model", model}};
}

// Each test gets its own directory and database. Probe runs within one test share that database
// through its path, so later runs see what earlier ones stored.
class EmbeddingIndex : public ::testing::Test {
 protected:
  // TMPDIR is changed only while the directory is being created, and only when /dev/shm exists.
  // This member must stay above db, whose initialiser reads the path from it.
  std::unique_ptr<testsupport::TempDir> tmp = [] {
    testsupport::ScopedEnv env;
    if (fs::is_directory("/dev/shm")) env.set("TMPDIR", "/dev/shm");
    return std::make_unique<testsupport::TempDir>();
  }();
  std::string db = (tmp->path() / "core.db").string();

  std::vector<Json> run(const std::vector<Json>& calls) { return testsupport::run_engine_probe(calls, {"--db", db}); }
  // Opens its own connection for each count, so it sees what the probe committed rather than any
  // state held by the test.
  std::int64_t vectors() {
    core::Connection conn(db);
    return conn.scalar("SELECT count(*) FROM memory_card_loci_embeddings")->as_int();
  }
  // {evidence_id, evidence_hash} of every stored row, in id order.
  Json rows() {
    core::Connection conn(db);
    Json out = Json::array();
    for (const auto& r : conn.query("SELECT evidence_id, evidence_hash FROM memory_state_surface_evidence ORDER BY evidence_id"))
      out.push_back(Json{{"evidence_id", r[0].as_text()}, {"evidence_hash", r[1].as_text()}});
    return out;
  }
};

// Answers are indexed by call, so answers[1] belongs to the ingest. The padded and the plain model
// name must count as one model: the first call indexes three rows and the second replays them
// without calling the embedder.
TEST_F(EmbeddingIndex, EachModelEmbedsEveryRowOnceAndReplaysAfterwards) {
  const auto answers = run({
      index("m", Json::object()),  // nothing stored yet: no embedder call
      ingest(0, 3),
      index(" text-embedding-3-small "),
      index("text-embedding-3-small"),
      index("other-model", Json{{"dim", 4}, {"batch", false}}),
      index(" \t", Json::object()),
  });
  EXPECT_EQ(answers[0], (Json{{"result", counts(0, 0, "m")}, {"embed_calls", Json::array()}}));
  EXPECT_EQ(answers[2]["result"], counts(3, 0, "text-embedding-3-small"));
  ASSERT_EQ(answers[2]["embed_calls"].size(), 1u);  // one batch call with the three quotes
  EXPECT_EQ(answers[2]["embed_calls"][0].size(), 3u);
  EXPECT_EQ(answers[3], (Json{{"result", counts(0, 3, "text-embedding-3-small")}, {"embed_calls", Json::array()}}));
  EXPECT_EQ(answers[4]["result"], counts(3, 0, "other-model"));
  EXPECT_EQ(answers[4]["embed_calls"].size(), 3u);  // one call per quote without a batch form
  EXPECT_EQ(answers[5]["result"], probe_error("CardLociError", "embedding_model is required"));
  // Three rows under two models give six vectors. The call with the blank model name must have
  // added none.
  EXPECT_EQ(vectors(), 6);
  core::Connection conn(db);
  // Joins back to the evidence to check that each vector carries the hash of its row. A dimension
  // of 4 must go with 16 bytes, which is four bytes per number.
  EXPECT_EQ(conn.scalar("SELECT count(*) FROM memory_card_loci_embeddings e JOIN memory_state_surface_evidence s "
                        "USING(evidence_id) WHERE e.evidence_hash = s.evidence_hash AND e.embedding_dim = 4 AND "
                        "length(e.embedding) = 16")
                ->as_int(),
            6);
  // An update that succeeds would throw nothing, so the failure is recorded right after it. The
  // refusal is searched for inside the message because the error text may hold more than that
  // phrase.
  try {
    conn.execute("UPDATE memory_card_loci_embeddings SET embedding_dim=1");
    ADD_FAILURE() << "the update was not refused";
  } catch (const core::Error& e) {
    EXPECT_NE(std::string(e.what()).find("memory_card_loci_embeddings is append-only"), std::string::npos) << e.what();
  }
}

// Two rows are indexed first and three more are added without vectors, so each bad call has both
// stored and pending rows. The calls share one database, and anything a failed call left behind
// would show in the counts at the end.
TEST_F(EmbeddingIndex, ABadEmbedderStoresNothing) {
  run({ingest(0, 2), index("m"), ingest(2, 5)});
  // The faults are one vector too few, NaN values, an empty vector, a number too large and an
  // embedder that raises. 1e39 is finite as a double but exceeds the largest 32-bit float, about
  // 3.4e38, so it gives an overflow error and not the finite check's message.
  const std::vector<testsupport::ProbeCase> cases = {
      {index("m", Json{{"dim", 4}, {"short", 1}}),
       probe_error("CardLociError", "embedding output count does not match evidence count")},
      {index("m", Json{{"dim", 4}, {"nan", true}}),
       probe_error("CardLociError", "embedding vectors must be finite and non-empty")},
      {index("m", Json{{"vectors", {{"note number 3", Json::array()}}}, {"dim", 4}}),
       probe_error("CardLociError", "embedding vectors must be finite and non-empty")},
      {index("m", Json{{"vectors", {{"note number 4", {1e39, 1.0}}}}, {"dim", 4}}),
       probe_error("OverflowError", "")},
      {index("m", Json{{"raise", "model down"}}), probe_error("RuntimeError", "model down")},
  };
  std::vector<Json> calls;
  for (const auto& c : cases) calls.push_back(c.call);
  const auto answers = run(calls);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(answers[i]["result"]["error"], cases[i].expected["error"]) << answers[i].dump();
    // An empty expected message means that only the error type is compared, as in the overflow
    // case.
    if (cases[i].expected["message"] != "") {
      EXPECT_EQ(answers[i]["result"]["message"], cases[i].expected["message"]);
    }
  }
  EXPECT_EQ(vectors(), 2);
  // A good embedder now indexes exactly the three pending rows and replays the two old ones, so
  // the failures neither stored vectors nor blocked a later attempt.
  EXPECT_EQ(run({index("m")})[0]["result"], counts(3, 2, "m"));
}

TEST_F(EmbeddingIndex, TheLoaderReadsFourHundredIdsAStatementAndOnlyBoundVectors) {
  // 401 rows are one more than a single statement reads, which makes the loader issue a second
  // one.
  run({ingest(0, 200), ingest(200, 401), index("text-embedding-3-small")});
  const Json all = rows();
  ASSERT_EQ(all.size(), 401u);
  auto load = [](Json rows, Json model) {
    return Json{{"fn", "_load_embeddings"}, {"rows", std::move(rows)}, {"embedding_model", std::move(model)},
                {"count_statements", true}};
  };
  // Row 0 is given a hash that does not match its stored vector, while row 1 stays as it was. Only
  // row 1 may come back, so a vector is never used for evidence that has changed.
  Json stale = Json::array({all[0], all[1]});
  stale[0]["evidence_hash"] = std::string(64, 'f');
  {
    // A vector whose stored length differs from its dimension is not used.
    core::Connection conn(db);
    // The blob holds 16 bytes, but a dimension of 5 at four bytes per number needs 20. The
    // append-only rule refuses updates, so a new row is the way to set up this state.
    conn.execute("INSERT INTO memory_card_loci_embeddings(evidence_id,evidence_hash,embedding_model,embedding_dim,"
                 "embedding) VALUES (?,?,'odd',5,x'0000803f0000803f0000803f0000803f')",
                 {all[2]["evidence_id"].get<std::string>(), all[2]["evidence_hash"].get<std::string>()});
    // The probe opens the database on its own, so the row has to be committed before it runs.
    conn.commit();
  }
  const auto answers = run({load(all, "text-embedding-3-small"), load(all, " text-embedding-3-small "), load(stale, "text-embedding-3-small"),
                            load(Json::array({all[2]}), "odd"), load(all, nullptr), load(Json::array(), "m")});
  EXPECT_EQ(answers[0]["statements"], 2);
  EXPECT_EQ(answers[0]["result"].size(), 401u);
  EXPECT_EQ(answers[0]["result"][all[5]["evidence_id"].get<std::string>()].size(), 4u);
  EXPECT_EQ(answers[1]["result"], answers[0]["result"]);
  EXPECT_EQ(answers[2]["result"].size(), 1u);
  EXPECT_TRUE(answers[2]["result"].contains(all[1]["evidence_id"].get<std::string>()));
  EXPECT_EQ(answers[3]["result"], Json::object());
  // Without a model, or without rows as in the next check, the loader must return before it
  // touches the database, hence zero statements.
  EXPECT_EQ(answers[4], (Json{{"result", Json::object()}, {"statements", 0}}));
  EXPECT_EQ(answers[5], (Json{{"result", Json::object()}, {"statements", 0}}));
}

}  // namespace
