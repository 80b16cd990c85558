// Consolidation runs and their undo on a core database: the plan applied,
// budgets, refusals, the one write transaction and its dead letter, facts
// that change while the model works, and the exact undo.
#include <gtest/gtest.h>

#include <fstream>

#include "common/json_text.hpp"
#include "support/memory_seed.hpp"
#include "support/scoped_env.hpp"
#include "support/scripted_decision_client.hpp"
#include "support/test_env.hpp"
#include "engine/memory/write/consolidation/review_queue.hpp"
#include "engine/memory/write/consolidation/run.hpp"
#include "engine/memory/write/consolidation/undo_report.hpp"
#include "engine/memory/base/ledger/facts.hpp"
#include "engine/memory/base/store/schema.hpp"

namespace {

using namespace engine::memory::consolidation;
using testsupport::Json;
using testsupport::ScriptedDecisionClient;
using Ids = std::vector<std::int64_t>;

// Builds the candidate id used in decision plans, so position 1 becomes consolidate_000001.
// Positions count from 1 while seeded.fact_ids counts from 0, so position 3 is fact_ids[2]. A
// position may have at most six digits, or the padding length would wrap around.
std::string cid(int position) {
  std::string digits = std::to_string(position);
  return "consolidate_" + std::string(6 - digits.size(), '0') + digits;
}

Json cluster(std::vector<int> positions, double silhouette) {
  Json ids = Json::array();
  for (int p : positions) ids.push_back(cid(p));
  return Json{{"member_ids", ids}, {"silhouette", silhouette}};
}

// A skipped entry is a cluster with a reason added, so the plan supplies a silhouette here even
// where the run record later leaves it out.
Json skip(std::vector<int> positions, std::string reason, double silhouette) {
  Json out = cluster(std::move(positions), silhouette);
  out["reason"] = std::move(reason);
  return out;
}

// An answer that allows the run. The tests vary the clusters, the skips, the call budget and the
// GPU demand, and the defaults leave room for small plans.
Json plan(Json clusters, Json skipped = Json::array(), std::int64_t max_calls = 10, bool gpu = false) {
  return Json{{"allowed", true},          {"require_gpu_idle", gpu},  {"max_llm_calls", max_calls},
              {"max_wall_seconds", 600}, {"clusters", clusters},     {"skipped", skipped},
              {"reason_code", "trigger_allowed"}, {"policy_version", "quillmere-consolidation/1"}};
}

// The reason code decides which error the run raises, as the table of refusals below shows.
Json refusal(std::string reason) {
  Json p = plan(Json::array());
  p["allowed"] = false;
  p["reason_code"] = std::move(reason);
  return p;
}

class ConsolidationRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Sends the default report directory into the temporary one, so a run without report_dir
    // writes nothing to the real home.
    env.set("HOME", dir.path().string());
    engine::memory::store::apply_v6_schema(conn);
    seeded = testsupport::seed_memory(conn, "p1",
                                      {.facts = {"API settings live in config/api.toml", "API keys are in config/api.toml",
                                                 "The API config file is config/api.toml", "Use tabs.",
                                                 "Line length 100", "Tests run with ctest"}});
    // One open conflict gives a committed run something to resolve and an undo something to
    // reopen.
    conflict = enqueue_conflict(conn, "p1", {.candidate_text = "uses spaces"});
  }

  // Without an argument the model is a stub that records its prompts and always cites positions 1
  // to 3; for a pair of facts the 3 is out of range and dropped. The lambdas hold this, so the
  // options must not outlive the fixture.
  RunOptions options(engine::memory::llm::LLMFn fn = nullptr) {
    RunOptions o;
    o.llm_fn = fn ? fn : [this](const std::string& prompt) {
      prompts.push_back(prompt);
      return std::string(R"({"abstraction":"API settings live in config/api.toml","member_ids":[1,2,3]})");
    };
    o.config = engine::memory::LocalRuntimeConfig{};
    o.report_dir = dir.path() / "reports";
    o.decision.engine_client = &client;
    // Counts its calls and reads gpu_idle at call time, so a test can change the answer later and
    // also prove that the GPU was not asked.
    o.gpu_is_idle = [this] {
      ++gpu_probes;
      return gpu_idle;
    };
    return o;
  }

  std::string status(std::int64_t fact) {
    return conn.scalar("SELECT status FROM facts WHERE id = ?", {fact})->as_text();
  }
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    for (std::int64_t id : seeded.fact_ids) out.push_back(status(id));
    return out;
  }
  std::int64_t count(const char* sql) { return conn.scalar(sql)->as_int(); }
  // A log that was never created reads as an empty string, which is how a test shows that nothing
  // was recorded.
  std::string dead_letters() {
    std::ifstream in(dir.path() / "reports" / "consolidation-failures.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Everything a run may change, to compare before and after.
  std::string snapshot() {
    // Covers statuses and row counts but not the manifest text, so a test that cares about the
    // manifest compares it separately.
    std::string out;
    for (const auto& row : conn.query("SELECT id, status FROM facts ORDER BY id"))
      out += std::to_string(row[0].as_int()) + row[1].as_text() + ";";
    for (const auto& row : conn.query("SELECT id, status FROM review_queue ORDER BY id"))
      out += std::to_string(row[0].as_int()) + row[1].as_text() + ";";
    out += std::to_string(count("SELECT count(*) FROM abstractions")) + ";";
    out += std::to_string(count("SELECT count(*) FROM consolidation_runs"));
    return out;
  }

  // The directory comes before the connection, so it exists when the database opens and outlasts
  // the connection at the end.
  testsupport::TempDir dir;
  testsupport::ScopedEnv env;
  core::Connection conn{(dir.path() / "core.db").string()};
  testsupport::SeededProject seeded;
  std::int64_t conflict = 0;
  ScriptedDecisionClient client;
  std::vector<std::string> prompts;
  bool gpu_idle = true;
  int gpu_probes = 0;
};

TEST_F(ConsolidationRunTest, OneClusterBecomesOneAbstractionAndUndoTakesItBack) {
  // The silhouette has more than four decimals on purpose: the manifest below must hold it rounded
  // to 0.9123.
  client.answer(plan(Json::array({cluster({1, 2, 3}, 0.912345)})));
  const ConsolidationRun run = run_consolidation(conn, "p1", options());
  const Ids f{seeded.fact_ids[0], seeded.fact_ids[1], seeded.fact_ids[2]};
  EXPECT_EQ(run.run_id, 1);
  ASSERT_EQ(run.abstractions_created.size(), 1u);
  EXPECT_EQ(run.facts_demoted, f);
  EXPECT_TRUE(run.skipped.empty());
  EXPECT_EQ(run.llm_calls, 1);
  EXPECT_EQ(run.review_queue_resolved, Ids{conflict});
  EXPECT_EQ(statuses(), (std::vector<std::string>{"demoted", "demoted", "demoted", "active", "active", "active"}));
  const auto abstraction = conn.query_one("SELECT text, source_fact_ids, evidence_count, confidence, level, status "
                                          "FROM abstractions WHERE id = ?",
                                          {run.abstractions_created[0]});
  ASSERT_TRUE(abstraction);
  EXPECT_EQ((*abstraction)[0].as_text(), "API settings live in config/api.toml");
  // Both sides are parsed, so the spacing of the stored list does not matter.
  EXPECT_EQ(common::parse_json((*abstraction)[1].as_text()), common::parse_json(common::dumps(nlohmann::json(f))));
  EXPECT_EQ((*abstraction)[2].as_int(), 3);
  EXPECT_EQ((*abstraction)[3].as_text(), "med");
  EXPECT_EQ((*abstraction)[5].as_text(), "active");
  EXPECT_EQ(count("SELECT count(*) FROM review_queue WHERE status = 'resolved' AND run_id = 1"), 1);

  // Kept as text because the undo is later checked against it character by character.
  const std::string stored = conn.scalar("SELECT manifest FROM consolidation_runs WHERE id = 1")->as_text();
  const Manifest manifest = common::parse_json(stored);
  EXPECT_EQ(manifest.begin().key(), "run_id");
  EXPECT_EQ(manifest["run_id"], 1);
  // The thirteen keys of a fresh manifest; an undo adds undone_at after them.
  EXPECT_EQ(manifest.size(), 13u);
  EXPECT_EQ(manifest["clusters"][0]["silhouette"], 0.9123);
  EXPECT_EQ(conn.scalar("SELECT trigger FROM consolidation_runs WHERE id = 1")->as_text(), "manual");

  // The report, byte for byte the run's own text.
  std::vector<std::filesystem::path> reports;
  for (const auto& e : std::filesystem::directory_iterator(dir.path() / "reports")) reports.push_back(e.path());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].filename().string().starts_with("consolidation_report_"));
  EXPECT_TRUE(reports[0].filename().string().ends_with("_run1.md"));
  std::ifstream in(reports[0]);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), report_text(run));
  // The mask leaves just the permission bits. The report quotes remembered text, so group and
  // others get no access.
  EXPECT_EQ(std::filesystem::status(reports[0]).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  const UndoResult undo = undo_consolidation(conn, 1);
  EXPECT_FALSE(undo.already_undone);
  EXPECT_EQ(undo.facts_restored, f);
  EXPECT_EQ(undo.abstractions_removed, run.abstractions_created);
  EXPECT_EQ(undo.conflicts_reopened, Ids{conflict});
  // Comparing all six shows that the undo also left the three facts outside the cluster as they
  // were.
  EXPECT_EQ(statuses(), std::vector<std::string>(6, "active"));
  EXPECT_EQ(count("SELECT count(*) FROM abstractions"), 0);
  EXPECT_EQ(open_conflicts(conn, "p1").size(), 1u);
  const std::string undone = conn.scalar("SELECT manifest FROM consolidation_runs WHERE id = 1")->as_text();
  // Leaving out the closing brace makes the old text a prefix of the new one, so the undo appends
  // its time without reordering or reformatting what was there.
  EXPECT_EQ(undone.substr(0, stored.size() - 1), stored.substr(0, stored.size() - 1)) << "earlier members kept";
  EXPECT_NE(undone.find(R"(, "undone_at": ")"), std::string::npos);

  const UndoResult again = undo_consolidation(conn, 1);
  EXPECT_TRUE(again.already_undone);
  EXPECT_TRUE(again.facts_restored.empty());
  // A repeated undo is no error, and it must not replace the time of the first one.
  EXPECT_EQ(conn.scalar("SELECT manifest FROM consolidation_runs WHERE id = 1")->as_text(), undone);
  try {
    undo_consolidation(conn, 99);
    FAIL();
  } catch (const engine::ValueError& e) {
    EXPECT_STREQ(e.what(), "consolidation run 99 not found");
  }
}

// Conflicts are resolved by the run as such and not by a cluster, so a plan without clusters still
// stores a run that can be undone.
TEST_F(ConsolidationRunTest, AnEmptyPlanStillCommitsAndResolvesConflicts) {
  client.answer(plan(Json::array()));
  const ConsolidationRun run = run_consolidation(conn, "p1", options());
  EXPECT_EQ(run.llm_calls, 0);
  EXPECT_TRUE(run.clusters.empty());
  EXPECT_EQ(run.review_queue_resolved, Ids{conflict});
  EXPECT_TRUE(open_conflicts(conn, "p1").empty());
  const UndoResult undo = undo_consolidation(conn, run.run_id);
  EXPECT_TRUE(undo.facts_restored.empty());
  EXPECT_EQ(open_conflicts(conn, "p1").size(), 1u);
}

TEST_F(ConsolidationRunTest, RefusalsAndABusyGpuWriteNothing) {
  struct Case {
    Json plan;
    std::string message;
  };
  // A trigger that is not allowed gets a message of its own, while other reason codes are passed
  // on in the "plan unavailable" message. The third plan is allowed but demands an idle GPU.
  for (const Case& c : std::vector<Case>{
           {refusal("trigger_not_allowed"), "signed policy refused trigger 'manual'"},
           {refusal("no_candidates"), "signed consolidation plan unavailable: no_candidates"},
           {plan(Json::array({cluster({1, 2}, 0.9)}), Json::array(), 10, true),
            "background consolidation requires an idle GPU"},
       }) {
    // Busy in all three cases, so the probe count after the loop shows that the two refusals came
    // before the GPU was looked at.
    gpu_idle = false;
    client.answer(c.plan);
    const std::string before = snapshot();
    try {
      run_consolidation(conn, "p1", options());
      FAIL() << c.message;
    } catch (const engine::RuntimeError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    EXPECT_EQ(snapshot(), before);
    EXPECT_TRUE(prompts.empty()) << "no model call before the GPU test";
  }
  // Three runs and one probe, made for the third plan.
  EXPECT_EQ(gpu_probes, 1) << "probed only when the plan asks";
  // These runs stop before the write phase, so they leave no dead letter.
  EXPECT_EQ(dead_letters(), "");
  // The unavailable decision service: the bridge's fail-safe plan.
  client.fail(testsupport::DecisionFailure::unavailable);
  EXPECT_THROW(run_consolidation(conn, "p1", options()), ConsolidationPolicyUnavailable);
  // Without a plan requiring it, a busy GPU is never asked.
  client.answer(plan(Json::array({cluster({1, 2}, 0.9)})));
  // gpu_idle is still false here, yet the run goes through because the plan does not ask for an
  // idle GPU.
  EXPECT_NO_THROW(run_consolidation(conn, "p1", options()));
  EXPECT_EQ(gpu_probes, 1);
}

TEST_F(ConsolidationRunTest, BudgetsFailuresAndPlanSkips) {
  // max_llm_calls 2 over three clusters whose first summary fails.
  int call = 0;
  const std::string long_error(250, 'e');
  // Throws on its first call and afterwards answers without member_ids, which stands for all
  // members of the cluster.
  auto flaky = [&](const std::string&) -> std::string {
    if (++call == 1) throw std::runtime_error(long_error);
    return R"({"abstraction":"s"})";
  };
  // Two calls for three clusters, and still none is over budget: the failed call is not counted,
  // so the second and third clusters use calls one and two.
  client.answer(plan(Json::array({cluster({1, 2}, 0.9), cluster({3, 4}, 0.9), cluster({5, 6}, 0.9)}),
                     Json::array({skip({1, 3}, "low_cohesion", 0.123456), skip({2, 4}, "too_large", 0.5)}), 2));
  ConsolidationRun run = run_consolidation(conn, "p1", options(flaky));
  ASSERT_EQ(run.skipped.size(), 3u);
  // The plan's own skips come first and those found while running follow.
  EXPECT_EQ(run.skipped[0].reason, "low_cohesion");
  EXPECT_EQ(run.skipped[0].silhouette, 0.1235);
  EXPECT_EQ(run.skipped[1].reason, "too_large");
  // The plan gave 0.5 here, but the record keeps no silhouette for this reason.
  EXPECT_FALSE(run.skipped[1].silhouette);
  EXPECT_EQ(run.skipped[2].reason, "synthesis_failed");
  // The message had 250 characters and is cut to 200.
  EXPECT_EQ(run.skipped[2].error, std::string(200, 'e'));
  EXPECT_EQ(run.skipped[2].member_ids, (Ids{seeded.fact_ids[0], seeded.fact_ids[1]}));
  EXPECT_EQ(run.llm_calls, 2);
  EXPECT_EQ(run.clusters.size(), 2u);
  // Brings the demoted facts back, so the next plan can name the same six positions.
  undo_consolidation(conn, run.run_id);

  // Three good clusters under the same budget: the third is over it.
  client.answer(plan(Json::array({cluster({1, 2}, 0.9), cluster({3, 4}, 0.9), cluster({5, 6}, 0.9)}), Json::array(), 2));
  run = run_consolidation(conn, "p1", options());
  ASSERT_EQ(run.skipped.size(), 1u);
  // Here both earlier calls succeed and are counted, so the budget of 2 is used up when the third
  // cluster comes.
  EXPECT_EQ(run.skipped[0].reason, "budget_exceeded");
  EXPECT_EQ(run.skipped[0].member_ids, (Ids{seeded.fact_ids[4], seeded.fact_ids[5]}));
  undo_consolidation(conn, run.run_id);

  // No call allowed: every cluster over budget, the run commits.
  for (const Json& p : {plan(Json::array({cluster({1, 2}, 0.9)}), Json::array(), 0)}) {
    // The run before recorded its prompts, and the check below needs an empty list.
    prompts.clear();
    client.answer(p);
    run = run_consolidation(conn, "p1", options());
    EXPECT_TRUE(prompts.empty());
    ASSERT_EQ(run.skipped.size(), 1u);
    EXPECT_EQ(run.skipped[0].reason, "budget_exceeded");
    // A run in which each cluster was skipped is still stored and gets an id.
    EXPECT_GT(run.run_id, 0);
  }
}

TEST_F(ConsolidationRunTest, AWritePhaseFailureRollsBackAndLeavesOneDeadLetter) {
  // Makes storing the run fail inside the write transaction, after the model has done its work.
  conn.executescript(
      "CREATE TRIGGER boom BEFORE INSERT ON consolidation_runs BEGIN SELECT RAISE(ABORT, 'boom'); END;");
  client.answer(plan(Json::array({cluster({1, 2, 3}, 0.9)})));
  const std::string before = snapshot();
  EXPECT_THROW(run_consolidation(conn, "p1", options()), core::IntegrityError);
  // Facts, conflicts and abstractions are as they were, so no part of the transaction survives the
  // failure.
  EXPECT_EQ(snapshot(), before);
  const std::string log = dead_letters();
  // One record is one line, so line breaks in the traceback have to be escaped for the log to stay
  // readable line by line.
  ASSERT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  const Json record = common::parse_json(log);
  std::vector<std::string> keys;
  for (const auto& item : record.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ts", "project_id", "trigger", "error", "traceback"}));
  // The class name and message as a Python-style representation; the traceback ends with the plain
  // form.
  EXPECT_EQ(record["error"], "IntegrityError('boom')");
  EXPECT_TRUE(record["traceback"].get<std::string>().ends_with("\nIntegrityError: boom"));
  EXPECT_EQ(std::filesystem::status(dir.path() / "reports" / "consolidation-failures.log").permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // Without a report directory the record goes to the home's default.
  RunOptions o = options();
  // With no directory given, the path is derived from HOME, which SetUp points at the temporary
  // directory.
  o.report_dir.reset();
  client.answer(plan(Json::array({cluster({1, 2, 3}, 0.9)})));
  EXPECT_THROW(run_consolidation(conn, "p1", o), core::IntegrityError);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / ".quillmere-orvo" / "consolidation-reports" /
                                      "consolidation-failures.log"));
}

TEST_F(ConsolidationRunTest, AFactChangedWhileTheModelWorksKeepsItsState) {
  const std::int64_t f1 = seeded.fact_ids[0];
  // Plays another process that replaces a fact while the model is working. It writes through a
  // second connection, which can succeed only if the run holds no write lock during the model
  // call.
  auto superseding = [&](const std::string&) {
    core::Connection other((dir.path() / "core.db").string());
    namespace ledger = engine::memory::ledger;
    ledger::supersede_fact(other, f1,
                           {.type = "mutable_fact",
                            .text = "API settings moved to config/api.yaml",
                            .embedding = std::string(8, '\0'),
                            .importance = 5,
                            .source_episode_ids = std::vector<std::int64_t>{1}});
    return std::string(R"({"abstraction":"s"})");
  };
  client.answer(plan(Json::array({cluster({1, 2, 3}, 0.9), cluster({4, 5}, 0.8)})));
  const ConsolidationRun run = run_consolidation(conn, "p1", options(superseding));
  // Each cluster is judged by itself: the change to one fact does not cost the other cluster its
  // abstraction.
  ASSERT_EQ(run.clusters.size(), 1u) << "the untouched cluster is written";
  EXPECT_EQ(run.clusters[0].member_ids, (Ids{seeded.fact_ids[3], seeded.fact_ids[4]}));
  ASSERT_EQ(run.skipped.size(), 1u);
  EXPECT_EQ(run.skipped[0].reason, "facts_changed");
  // One changed member rules out its whole cluster, because the summary was made from the old
  // text. The other two members stay active.
  EXPECT_EQ(run.skipped[0].member_ids, (Ids{f1, seeded.fact_ids[1], seeded.fact_ids[2]}));
  EXPECT_EQ(status(f1), "superseded");
  EXPECT_EQ(status(seeded.fact_ids[1]), "active");
  undo_consolidation(conn, run.run_id);
  // The undo restores what this run demoted, and f1 was never demoted by it.
  EXPECT_EQ(status(f1), "superseded") << "an undo never revives a superseded fact";
}

TEST_F(ConsolidationRunTest, ThePlanSeesTheFirst256CandidatesAndKnowsTheRestExist) {
  // With the six seeded facts, 250 more make exactly 256 and the population is complete. 251 make
  // 257, so the plan still sees 256 candidates and is told that the list is not complete.
  for (const auto& [extra, complete] : std::vector<std::pair<int, bool>>{{250, true}, {251, false}}) {
    SCOPED_TRACE(extra);
    std::vector<std::string> texts;
    for (int i = 0; i < extra; ++i) texts.push_back("extra fact " + std::to_string(i));
    testsupport::seed_memory(conn, "p1", {.facts = texts});
    // The number of calls so far is the index of the next one, which picks out this round's input
    // below.
    const std::size_t before = client.calls().size();
    client.answer(plan(Json::array()));
    run_consolidation(conn, "p1", options());
    const Json input = client.input(before);
    EXPECT_EQ(input["complete_population"], complete);
    EXPECT_EQ(input["candidates"].size(), std::min<std::size_t>(256, 6 + static_cast<std::size_t>(extra)));
    // Removed and committed so that the second round starts again from the six seeded facts.
    conn.execute("DELETE FROM facts WHERE text LIKE 'extra fact %'");
    conn.commit();
  }
}

TEST_F(ConsolidationRunTest, AFailedUndoChangesNothing) {
  client.answer(plan(Json::array({cluster({1, 2}, 0.9)})));
  const ConsolidationRun run = run_consolidation(conn, "p1", options());
  // The run resolved the fixture's conflict, so the undo has to update that row and meets the
  // trigger. Without an open conflict beforehand the trigger would never fire.
  conn.executescript(
      "CREATE TRIGGER reopen BEFORE UPDATE ON review_queue BEGIN SELECT RAISE(ABORT, 'no reopen'); END;");
  const std::string before = snapshot();
  // Compared separately because snapshot() leaves the manifest out; a stray undone_at would make a
  // later undo believe its work was done.
  const std::string manifest = conn.scalar("SELECT manifest FROM consolidation_runs")->as_text();
  EXPECT_THROW(undo_consolidation(conn, run.run_id), core::IntegrityError);
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(conn.scalar("SELECT manifest FROM consolidation_runs")->as_text(), manifest);
  // A transaction left open would keep its lock and get in the way of the next statements on this
  // connection.
  EXPECT_FALSE(conn.in_transaction());
  // The trigger goes first, so that the next failure can come only from the manifest, which is now
  // valid JSON but a list instead of an object.
  conn.executescript("DROP TRIGGER reopen; UPDATE consolidation_runs SET manifest = '[1]';");
  EXPECT_THROW(undo_consolidation(conn, run.run_id), engine::ValueError);
}

}  // namespace
