// The block and the delta with no client handed in: a default build decides
// the plan on this machine (local engine, install key in the user's
// configuration directory); without a key it emits the locked rules only.
#include <gtest/gtest.h>

#include "support/user_home.hpp"
#include "engine/memory/policy/bridges/frame.hpp"
#include "engine/memory/recall/context/pack.hpp"
#include "engine/memory/base/decisions/install_key.hpp"

namespace {

using namespace engine::memory::context;
using engine::memory::bridges::decisions_snapshot;
namespace d = engine::memory::decisions;
namespace store = engine::memory::store;

// Leaves subject, relation, object, confidence and evidence_count unset; the fixture fills them in
// for the assertion and the abstraction.
store::Proposed candidate(std::string kind, std::int64_t id, double score, std::string text) {
  store::Proposed p;
  p.routable.kind = std::move(kind);
  p.routable.id = id;
  p.routable.text = std::move(text);
  p.routable.status = "active";
  p.score = score;
  return p;
}

class PackLocalEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    home.env.set("QUILLMERE_PRODUCT", "scrivan");
    // Both resets come before the first pack call: a key or a count kept from an earlier test
    // would otherwise carry over into this one.
    d::reset_process_install_key();
    engine::memory::bridges::reset_decision_counters();
    // The scores do not follow the input order, so the expected blocks show the plan's ranking and
    // not the order given here.
    candidates = {candidate("fact", 1, 0.30, "Tests run with pytest"),
                  candidate("assertion", 2, 0.90, "database port 5432"),
                  candidate("abstraction", 3, 0.70, "Errors are wrapped before logging"),
                  candidate("fact", 4, 0.80, "The API listens on port 8080"),
                  candidate("relation", 5, 0.40, "cache uses redis"),
                  candidate("fact", 6, 0.60, "Deploys go through staging")};
    candidates[1].routable.subject = "database";
    candidates[1].routable.relation = "port";
    candidates[1].routable.object = "5432";
    // Confidence med and a count of 4 surface in the gist as "Probable pattern (4 observations)".
    candidates[2].routable.confidence = "med";
    candidates[2].routable.evidence_count = 4;
  }
  // Runs before home is destroyed, so the key read from this home is forgotten and the next test
  // starts without it.
  void TearDown() override {
    d::reset_process_install_key();
    engine::memory::bridges::reset_decision_counters();
  }
  // Returns a copy, since the snapshot it indexes into is a temporary.
  static nlohmann::ordered_json plan_counts() { return decisions_snapshot()["operations"]["context.plan.v2"]; }

  testsupport::UserHome home;
  std::vector<store::Proposed> candidates;
};

TEST_F(PackLocalEngine, AllFourLayersInThePlansOrder) {
  const PackResult result = pack("Never push to main.", candidates, {.project_id = "p1"});
  // The local plan takes the strongest evidence first; everything fits.
  EXPECT_EQ(result.block_text,
            "# Project memory: p1\n\n"
            "## Locked rules\nNever push to main.\n\n"
            "## Key facts\n- The API listens on port 8080\n- Deploys go through staging\n- Tests run with pytest\n\n"
            "## Relations\n- database port 5432\n- cache uses redis\n\n"
            "## Project gist\nProbable pattern (4 observations): Errors are wrapped before logging\n");
  // Within a layer the ids run by falling score: facts at 0.80, 0.60 and 0.30 give 4, 6, 1, and
  // the L3 pair at 0.90 and 0.40 gives 2, 5. Assertions and relations share L3.
  EXPECT_EQ(result.layers, (std::map<std::string, std::vector<std::int64_t>>{{"L2", {4, 6, 1}}, {"L3", {2, 5}}, {"L4", {3}}}));
  EXPECT_TRUE(result.warnings.empty());
  EXPECT_FALSE(result.policy_version.empty());
  EXPECT_NE(result.policy_version, "private-context-unavailable");
  EXPECT_FALSE(result.policy_watermark.empty());
  EXPECT_EQ(decisions_snapshot()["transport"], "local");

  // The delta is one list across layers, so the assertion at 0.90 precedes the fact at 0.80, and
  // the relation at 0.40 falls between two facts. The abstraction is left out despite its 0.70.
  EXPECT_EQ(render_query_facts(candidates),
            "## Relevant to this request\n- database port 5432\n- The API listens on port 8080\n"
            "- Deploys go through staging\n- cache uses redis\n- Tests run with pytest\n");
  // One decision for the block and one for the delta.
  EXPECT_EQ(plan_counts()["decided"], 2);

  EXPECT_EQ(render_query_facts(std::span<const store::Proposed>(&candidates[2], 1)), "");
  EXPECT_EQ(plan_counts()["decided"], 2) << "only abstractions: no decision request";
  EXPECT_TRUE(plan_counts()["fallbacks"].empty());
}

TEST_F(PackLocalEngine, WithoutAKeyOnlyTheLockedRules) {
  // A plain file takes the path of the configuration directory, so no install key can be kept
  // there and the plan is unavailable. This has to happen before the first pack call.
  testsupport::UserHome::write(home.config_dir(), "a file where the configuration directory belongs");
  const PackResult result = pack("Never push to main.", candidates, {.project_id = "p1"});
  EXPECT_EQ(result.block_text, "# Project memory: p1\n\n## Locked rules\nNever push to main.\n");
  EXPECT_EQ(result.warnings, std::vector<std::string>{"private context policy unavailable; emitted locked rules only"});
  EXPECT_EQ(result.policy_version, "private-context-unavailable");
  EXPECT_EQ(result.policy_watermark, "");
  EXPECT_EQ(result.layers, (std::map<std::string, std::vector<std::int64_t>>{{"L2", {}}, {"L3", {}}, {"L4", {}}}));
  EXPECT_EQ(render_query_facts(candidates), "");
  // pack and render_query_facts count one fallback each.
  EXPECT_EQ(plan_counts()["fallbacks"]["PrivateEngineUnavailable"], 2);

  // No candidates: answered without a request and without warning.
  const PackResult empty = pack("", {}, {.project_id = "p1"});
  // Empty rules get no heading, so just the title remains. Having nothing to plan is not a
  // failure: the version differs from the unavailable case and the fallback count stays at 2.
  EXPECT_EQ(empty.block_text, "# Project memory: p1\n");
  EXPECT_TRUE(empty.warnings.empty());
  EXPECT_EQ(empty.policy_version, "quillmere-context/empty-local");
  EXPECT_EQ(plan_counts()["fallbacks"]["PrivateEngineUnavailable"], 2);
}

}  // namespace
