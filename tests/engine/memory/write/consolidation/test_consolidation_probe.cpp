// Consolidation through the engine probe on a core database, profile
// "scrivan", the local decision engine and a scripted model: the run, its
// undo and report, the refusals, the supersession keys and the idle-GPU
// test as an outside caller sees them.
#include <gtest/gtest.h>

#include <fstream>

#include "core/storage/db.hpp"
#include "support/engine_probe.hpp"
#include "support/memory_seed.hpp"
#include "support/user_home.hpp"
#include "engine/memory/write/consolidation/review_queue.hpp"
#include "engine/memory/base/store/schema.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The unit vector of axis `i`; with a tilt, axis 0 tilted towards axis `i`.
std::vector<double> axis(std::size_t i, double tilt = 0.0) {
  std::vector<double> v(768, 0.0);
  if (tilt == 0.0) {
    v[i] = 1.0;
    return v;
  }
  // Dividing by the norm keeps unit length. A tilt of 0.2 gives n of about 1.0198, so the cosine
  // with axis 0 is about 0.981, and two vectors tilted towards different axes have 1 / 1.04, about
  // 0.962. A tilt needs i above 0, or the second assignment overwrites the first.
  const double n = std::sqrt(1.0 + tilt * tilt);
  v[0] = 1.0 / n;
  v[i] = tilt / n;
  return v;
}

class ConsolidationProbe : public ::testing::Test {
 protected:
  // The connection is local, so it is closed before the probe opens the same file.
  void SetUp() override {
    home.env.set("QUILLMERE_PRODUCT", "scrivan");
    auto conn = core::storage::open_core_file(db);
    core::storage::init_db(conn);
    engine::memory::store::apply_v6_schema(conn);
    // Three facts lie close together around axis 0 and the fourth is orthogonal to them, so
    // exactly one cluster is to be expected.
    seeded = testsupport::seed_memory(
        conn, "p1",
        {.facts = {"API settings live in config/api.toml", "API keys are in config/api.toml",
                   "The API config file is config/api.toml", "Releases are tagged on Fridays"},
         .fact_vectors = {axis(0), axis(1, 0.2), axis(2, 0.2), axis(9)}});
    engine::memory::consolidation::enqueue_conflict(conn, "p1", {.candidate_text = "uses spaces"});
    // One scripted reply for the one model call a run should make. Its member_ids are positions in
    // the prompt's numbered list, not fact ids.
    std::ofstream(script) << Json{{"reply", R"({"abstraction":"API settings live in config/api.toml","member_ids":[1,2,3]})"}}.dump()
                          << "\n";
  }
  // Calls run in order against the same database, and the answers come back in that order. State
  // carries over from one call to the next and from one probe to the next.
  std::vector<Json> probe(const std::vector<Json>& calls) {
    return testsupport::run_engine_probe(calls, {"--db", db.string(), "--model", script.string()});
  }

  // The paths below are built from home, so it must stay declared first.
  testsupport::UserHome home;
  fs::path db = home.path() / "core.db";
  fs::path script = home.path() / "model.jsonl";
  fs::path reports = home.path() / "reports";
  testsupport::SeededProject seeded;
};

TEST_F(ConsolidationProbe, RunUndoAndRefusals) {
  const auto& f = seeded.fact_ids;
  // The order matters: the first undo needs the run before it, the second finds that run already
  // undone, and the last two are refusals. An error comes back as a JSON object, so the calls
  // after it still run.
  const auto r = probe({
      Json{{"fn", "run_consolidation"}, {"project_id", "p1"}, {"report_dir", reports.string()}},
      Json{{"fn", "undo_consolidation"}, {"run_id", 1}},
      Json{{"fn", "undo_consolidation"}, {"run_id", 1}},
      Json{{"fn", "undo_consolidation"}, {"run_id", 99}},
      Json{{"fn", "run_consolidation"}, {"project_id", "empty"}},
  });
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[0]["run_id"], 1) << r[0].dump();
  EXPECT_EQ(r[0]["trigger"], "manual");
  // The fourth fact is missing here because it stays outside the cluster.
  EXPECT_EQ(r[0]["facts_demoted"], Json::array({f[0], f[1], f[2]}));
  EXPECT_EQ(r[0]["skipped"], Json::array());
  EXPECT_EQ(r[0]["llm_calls"], 1);
  EXPECT_EQ(r[0]["abstractions_created"].size(), 1u);
  EXPECT_EQ(r[0]["review_queue_resolved"].size(), 1u);
  EXPECT_EQ(r[1]["facts_restored"], Json::array({f[0], f[1], f[2]}));
  EXPECT_EQ(r[1]["abstractions_removed"], r[0]["abstractions_created"]);
  EXPECT_EQ(r[1]["conflicts_reopened"], r[0]["review_queue_resolved"]);
  EXPECT_EQ(r[1]["already_undone"], false);
  EXPECT_EQ(r[2]["already_undone"], true);
  EXPECT_EQ(r[3], (Json{{"error", "ValueError"}, {"message", "consolidation run 99 not found"}}));
  EXPECT_EQ(r[4], (Json{{"error", "ConsolidationPolicyUnavailable"},
                        {"message", "signed consolidation plan unavailable: no_candidates"}}));

  // The report the run wrote is the one write_report makes of its record.
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(reports)) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  std::ifstream in(files[0]);
  const std::string written(std::istreambuf_iterator<char>(in), {});
  // Feeding the returned JSON back in shows that it carries everything the report needs. The
  // second directory keeps this copy apart from the run's own file.
  const auto again = probe({Json{{"fn", "write_report"}, {"run", r[0]}, {"report_dir", (home.path() / "r2").string()}}});
  EXPECT_EQ(again[0]["text"], written);

  // The basal profile has no decision service.
  home.env.set("QUILLMERE_PRODUCT", "basal");
  // The undo made the facts active again, so this refusal comes from the profile and not from a
  // lack of candidates.
  const auto basal = probe({Json{{"fn", "run_consolidation"}, {"project_id", "p1"}}});
  EXPECT_EQ(basal[0], (Json{{"error", "ConsolidationPolicyUnavailable"},
                            {"message", "signed consolidation plan unavailable: decision_service_unavailable"}}));
}

TEST_F(ConsolidationProbe, KeysContradictionAndGpu) {
  const auto bin = home.path() / "bin";
  testsupport::UserHome::write(bin / "nvidia-smi",
                               "#!/bin/sh\ncase \"$1\" in\n  --query-gpu=utilization.gpu) echo 85 ;;\n"
                               "  *) echo 'NVIDIA Test GPU, 8192' ;;\nesac\n");
  // Without the execute bit the script could not be started from PATH.
  fs::permissions(bin / "nvidia-smi", fs::perms::owner_all);
  // The script's directory comes first, so it hides an installed tool of the same name.
  home.env.set("PATH", bin.string() + ":/usr/bin:/bin");
  // The canonicalize calls build on each other. "the ceo" brings an orthogonal vector that would
  // mint a new entity if it were used, so getting c1 with no embedding proves the alias was found
  // first.
  const auto r = probe({
      Json{{"fn", "type_relation"}, {"relation", "  Is Set To "}},
      Json{{"fn", "type_relation"}, {"relation", "owns"}},
      Json{{"fn", "canonicalize_entity"}, {"project_id", "p1"}, {"subject", "The CEO"}, {"vector", axis(0)}},
      Json{{"fn", "canonicalize_entity"}, {"project_id", "p1"}, {"subject", "the ceo"}, {"vector", axis(5)}},
      Json{{"fn", "canonicalize_entity"}, {"project_id", "p1"}, {"subject", "Chief executive"}, {"vector", axis(1, 0.2)}},
      Json{{"fn", "canonicalize_entity"}, {"project_id", "p1"}, {"subject", "The CFO"}, {"vector", axis(7)}},
      Json{{"fn", "is_real_contradiction"}, {"active", axis(0)}, {"new_vec", axis(1, 0.2)}},
      Json{{"fn", "is_real_contradiction"}, {"active", axis(0)}, {"new_vec", axis(7)}},
      Json{{"fn", "is_real_contradiction"}, {"blob_hex", "00ff"}, {"new_vec", axis(7)}},
      Json{{"fn", "gpu_is_idle"}},
      Json{{"fn", "gpu_is_idle"}, {"threshold_percent", 90}},
  });
  EXPECT_EQ(r[0], "has_value");
  EXPECT_EQ(r[1], "owns");
  EXPECT_EQ(r[2], (Json{{"key", "c1"}, {"embed_calls", 1}}));
  EXPECT_EQ(r[3], (Json{{"key", "c1"}, {"embed_calls", 0}})) << "an alias hit embeds nothing";
  EXPECT_EQ(r[4], (Json{{"key", "c1"}, {"embed_calls", 1}})) << "similar enough: the same entity";
  // Orthogonal to c1, hence a second entity.
  EXPECT_EQ(r[5], (Json{{"key", "c2"}, {"embed_calls", 1}}));
  EXPECT_EQ(r[6], true);
  // The cosine is 0, whereas the tilted vector in the call before reaches about 0.98.
  EXPECT_EQ(r[7], false);
  EXPECT_EQ(r[8], true) << "an unreadable stored vector counts as a contradiction";
  EXPECT_EQ(r[9], false) << "85 % is busy";
  // The limit of 90 replaces the default, and 85 lies below it.
  EXPECT_EQ(r[10], true);
}

}  // namespace
