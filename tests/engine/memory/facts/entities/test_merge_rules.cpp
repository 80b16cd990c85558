/*
 * Follows duplicate purchases through the merge rules: propose_merges finds pairs of rows to keep
 * and drop, simulate_impact counts what each group would lose, and apply_merges marks the dropped
 * rows and records the decisions. merge_sensitivity instead tries the merges between two runs of a
 * plan and takes them back, reporting whether the answer changed. The tests add ledger rows that
 * agree in everything but entity and quote, then vary one thing at a time. The row added first is
 * the one that is kept.
 */
#include <gtest/gtest.h>

#include "../fact_ledger/ledger_fixture.hpp"
#include "engine/errors.hpp"
#include "engine/memory/facts/entities/entity_resolution.hpp"
#include "engine/memory/plans/plan_executor/plan_executor.hpp"

namespace {

using fact_ledger_test::Fact;
using Json = nlohmann::ordered_json;
namespace er = engine::memory::entities::entity_resolution;
namespace fl = engine::memory::fact_ledger;
namespace pe = engine::memory::plan_executor;

// Rows told on one day for one price, differing only where a case says so.
class MergeRules : public fact_ledger_test::LedgerTest {
 protected:
  Fact told(const std::string& entity, const std::string& quote) {
    // Type, predicate, value, unit and day are fixed, so two such rows collide unless a case
    // changes one of them.
    return Fact{.event_type = "purchase", .entity = entity, .predicate = "bought", .value_num = 4.0, .unit = "$",
                .t_valid = "2024-03-05", .quote = quote};
  }
  std::int64_t add(const Fact& f) { return fact(f); }
  std::vector<std::pair<std::int64_t, std::int64_t>> pairs() {
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    for (const auto& p : er::propose_merges(db())) out.emplace_back(p.keep, p.drop);
    return out;
  }
  std::int64_t decisions() {
    // A missing table gives -1 and an empty one 0, which lets a test tell a call refused before
    // any write from one that had nothing to record.
    const auto exists = db().scalar("SELECT count(*) FROM sqlite_master WHERE name='er_coref_decisions'");
    if (exists->as_int() == 0) return -1;
    return db().scalar("SELECT count(*) FROM er_coref_decisions")->as_int();
  }
};

TEST_F(MergeRules, ProposalTable) {
  struct Case {
    const char* name;
    Fact a, b;
    // No value means that the pair must not be proposed at all.
    std::optional<std::pair<std::string, std::string>> expected;  // witness, method
  };
  // "iced coffee" and "coffee" have one stem in common, which is why the witness is "stems:coffee"
  // wherever this pair is proposed.
  const Case base{"", told("iced coffee", "I got an iced coffee"), told("coffee", "bought a coffee"), std::nullopt};
  std::vector<Case> cases;
  cases.push_back({"neutral", base.a, base.b, std::pair<std::string, std::string>{"stems:coffee", "collision_hash"}});
  // Each of these words in the later quote speaks of a further purchase, so the pair is not
  // proposed although everything else still agrees.
  for (const char* cue : {"again", "another", "one more", "next", "second"}) {
    Case c{cue, base.a, base.b, std::nullopt};
    c.b.quote = std::string("bought a coffee ") + cue;
    cases.push_back(c);
  }
  // These phrases point back to something already told: the pair is still proposed, but the method
  // changes. They stand in the quote of the earlier row, so that quote is read for cues too.
  for (const char* cue : {"the same", "as I mentioned"}) {
    Case c{cue, base.a, base.b, std::pair<std::string, std::string>{"stems:coffee", "discourse_remention"}};
    c.a.quote = std::string("it was ") + cue + " coffee";
    cases.push_back(c);
  }
  {
    Case c{"no stems, contained quote", told("TV", "bought a tv"), told("Al", "I bought a tv for al"),
           std::pair<std::string, std::string>{"quote-containment", "collision_hash"}};
    cases.push_back(c);
    c.name = "no stems, unrelated quotes";
    c.b.quote = "something else";
    c.expected.reset();
    cases.push_back(c);
  }
  {
    Case c{"other day", base.a, base.b, std::nullopt};
    c.b.t_valid = "2024-03-06";
    cases.push_back(c);
    c = Case{"other value", base.a, base.b, std::nullopt};
    // Values are not matched loosely: 4.05 against 4.0 already keeps the rows apart.
    c.b.value_num = 4.05;
    cases.push_back(c);
    c = Case{"one without value", base.a, base.b, std::nullopt};
    c.b.value_num.reset();
    cases.push_back(c);
    // Proposing does not look at projects; the refusal of such a pair comes when it is applied.
    c = Case{"two projects", base.a, base.b, std::pair<std::string, std::string>{"stems:coffee", "collision_hash"}};
    c.a.session = "sa";
    c.a.project = "pa";
    c.b.session = "sb";
    c.b.project = "pb";
    cases.push_back(c);
    // The witness lists stems in sorted order and stops at four, so "red", the fifth, is missing
    // from it. The order of the words in the entity does not matter.
    c = Case{"five shared stems", told("red iced mocha latte coffee", "x"), told("coffee latte mocha iced red", "y"),
             std::pair<std::string, std::string>{"stems:coffee,iced,latte,mocha", "collision_hash"}};
    c.b.entity = "latte mocha iced red coffee";
    cases.push_back(c);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows of an earlier case would collide with this one's and add proposals of their own.
    db().execute("DELETE FROM fl_fact_events");
    const auto a = add(c.a), b = add(c.b);
    const auto got = er::propose_merges(db());
    if (!c.expected) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].keep, a);
    EXPECT_EQ(got[0].drop, b);
    EXPECT_EQ(got[0].witness, c.expected->first);
    EXPECT_EQ(got[0].method, c.expected->second);
    // The two entities may differ, so the cluster id has to come from one of them: it is the
    // signature of the kept row.
    EXPECT_EQ(got[0].cluster_id, er::collision_signature("purchase", "2024-03-05", 4.0, "$", c.a.entity, "bought"));
  }
}

TEST_F(MergeRules, ARowIsDroppedOnceAndTheEarliestKeeps) {
  const auto r1 = add(told("coffee", "a"));
  const auto r2 = add(told("coffee", "b"));
  const auto r3 = add(told("coffee", "c"));
  // Three equal rows could form three pairs, but r3 is already dropped in favour of r1, so r2 and
  // r3 are not paired. Otherwise one row would be removed twice.
  EXPECT_EQ(pairs(), (std::vector<std::pair<std::int64_t, std::int64_t>>{{r1, r2}, {r1, r3}}));
}

TEST_F(MergeRules, ImpactCountsEachStemGroupsLoss) {
  EXPECT_TRUE(er::simulate_impact(db(), {}).group_deltas.empty());
  const auto a = add(told("Iced Coffees", "a"));
  const auto b = add(told("iced coffee", "b"));
  const auto al = add(told("Al", "c"));
  const auto al2 = add(told("al", "d"));
  add(told("tea", "e"));
  // Hand-made proposals will do, since the impact is worked out from the ids and the rows in the
  // ledger.
  const std::vector<er::MergeProposal> proposals{{a, b, "stems:coffee,iced"}, {al, al2, "quote-containment"}};
  const auto report = er::simulate_impact(db(), proposals);
  EXPECT_EQ(report.proposals, proposals);
  // Held in a map so that the order in which the report lists its groups plays no part.
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> deltas(report.group_deltas.begin(),
                                                                      report.group_deltas.end());
  // "Iced Coffees" and "iced coffee" share the stems "coffee iced", so that group falls from 2
  // rows to 1. "Al" has no stems and is grouped under its lower-cased name. "tea" is in no
  // proposal and is not reported.
  EXPECT_EQ(deltas, (std::map<std::string, std::pair<std::int64_t, std::int64_t>>{{"coffee iced", {2, 1}},
                                                                                  {"al", {2, 1}}}));
}

TEST_F(MergeRules, ApplyMarksDuplicatesAndRecordsDecisions) {
  EXPECT_EQ(er::apply_merges(db(), {}), 0);
  // 0 and not -1: even an empty call creates the decisions table.
  EXPECT_EQ(decisions(), 0);
  EXPECT_FALSE(db().in_transaction());
  const auto a = add(told("coffee", "a"));
  const auto b = add(told("coffee", "b"));
  const auto proposals = er::propose_merges(db());
  EXPECT_EQ(er::apply_merges(db(), proposals), 1);
  EXPECT_EQ(dedup_of(b), a);
  const auto row = db().query_one("SELECT mention_a, mention_b, label, witness_span, method FROM er_coref_decisions");
  EXPECT_EQ(row->values(), (std::vector<core::Value>{a, b, "same", "stems:coffee", "collision_hash"}));
  // The marked row is no longer a candidate, so proposing again after applying finds nothing.
  EXPECT_TRUE(er::propose_merges(db()).empty());
}

// Applying a proposal across projects would hide one project's row as the
// duplicate of another project's: refused before anything is written.
TEST_F(MergeRules, ApplyRefusesAPairAcrossProjects) {
  Fact in_a = told("coffee", "a"), in_b = told("coffee", "b");
  in_a.session = "sa";
  in_a.project = "pa";
  in_b.session = "sb";
  in_b.project = "pb";
  const auto a = add(in_a), b = add(in_b);
  db().commit();
  const auto proposals = er::propose_merges(db());
  // The pair is proposed despite the two projects, which is what makes the check in apply_merges
  // necessary.
  ASSERT_EQ(proposals.size(), 1u);
  try {
    er::apply_merges(db(), proposals);
    FAIL() << "no error";
  } catch (const engine::ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "merge proposal pairs rows of different projects: keep " + std::to_string(a) +
                                         " ('pa'), drop " + std::to_string(b) + " ('pb')");
  }
  EXPECT_EQ(dedup_of(b), std::nullopt);
  // The refusal comes so early that the decisions table was not created either.
  EXPECT_EQ(decisions(), -1);
}

class MergeTrial : public MergeRules {
 protected:
  // Answers in call order; each call also notes how many active rows it saw.
  er::PlanExecutor scripted(std::vector<std::optional<std::string>> answers, bool throw_second = false) {
    // The number of calls noted in `seen` picks the answer, so a test must clear `seen` before it
    // scripts another executor. One call more than there are answers makes at() throw.
    return [this, answers, throw_second](core::Connection& c, const Json& plan) {
      EXPECT_EQ(plan, (Json{{"op", "COUNT"}, {"entity", "coffee"}}));
      seen.push_back(c.scalar("SELECT count(*) FROM fl_active_facts")->as_int());
      // The second call is the one made with the merges in place. The count is noted before the
      // throw, so a test can see that this point was reached.
      if (throw_second && seen.size() == 2) throw std::runtime_error("executor failed");
      return fl::LedgerAnswer{.answer = answers.at(seen.size() - 1)};
    };
  }
  std::vector<std::int64_t> seen;
  Json plan{{"op", "COUNT"}, {"entity", "coffee"}};
};

TEST_F(MergeTrial, MergesInsideTheSupportRunTwiceAndLeaveNoTrace) {
  const auto r1 = add(told("coffee", "a")), r2 = add(told("coffee", "b")), r3 = add(told("coffee", "c"));
  db().commit();
  const auto result = er::merge_sensitivity(db(), plan, {r1, r2}, scripted({"3", "2"}));
  // r2 and r3 would both be merged into r1, but r3 is not cited, so one row leaves the active
  // facts: 3 before the merge and 2 during it.
  EXPECT_EQ(seen, (std::vector<std::int64_t>{3, 2}));
  EXPECT_FALSE(result.invariant);
  EXPECT_EQ(result.baseline_answer, "3");
  EXPECT_EQ(result.merged_answer, "2");
  ASSERT_EQ(result.proposals.size(), 1u);
  EXPECT_EQ(std::pair(result.proposals[0].keep, result.proposals[0].drop), std::pair(r1, r2));
  // The mark was real during the second run and is gone afterwards.
  EXPECT_EQ(dedup_of(r2), std::nullopt);
  EXPECT_FALSE(db().in_transaction());

  seen.clear();
  const auto same = er::merge_sensitivity(db(), plan, {r1, r2}, scripted({"2", "2"}));
  EXPECT_TRUE(same.invariant);

  // Both proposals keep row 1, which is not cited: nothing to merge.
  seen.clear();
  const auto outside = er::merge_sensitivity(db(), plan, {r2, r3}, scripted({"3"}));
  // With nothing to merge the plan is not run again, and the baseline answer also serves as the
  // merged one.
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_TRUE(outside.invariant);
  EXPECT_EQ(outside.merged_answer, "3");
  EXPECT_TRUE(outside.proposals.empty());
}

// An earlier row that is not cited keeps both cited rows when it shares their
// type and day, however each side's day is known (its own date, a date and
// time, or its session's date): nothing is left to merge inside the support.
// On another day or of another type it blocks nothing.
TEST_F(MergeTrial, AnUncitedRowOfTheSameTypeAndDayBlocksHoweverItsDayIsKnown) {
  struct Case {
    const char* name;
    std::optional<std::string> cited_day;   // absent: the session's date
    std::optional<std::string> earlier_day;
    std::string earlier_session;
    std::string earlier_type;
    // True when the earlier row takes both cited rows as its duplicates, so that they are no
    // longer paired with each other.
    bool blocks;
  };
  const std::vector<Case> cases = {
      {"own dates", "2024-03-05", "2024-03-05", "s1", "purchase", true},
      {"a date and time", "2024-03-05", "2024-03-05T09:30:00", "s1", "purchase", true},
      {"the earlier row's session date", "2024-03-05", std::nullopt, "on-day", "purchase", true},
      {"the cited rows' session date", std::nullopt, "2024-03-05", "s1", "purchase", true},
      {"both from session dates", std::nullopt, std::nullopt, "on-day", "purchase", true},
      {"a session on another day", "2024-03-05", std::nullopt, "off-day", "purchase", false},
      {"another day", "2024-03-05", "2024-03-06", "s1", "purchase", false},
      {"another type", "2024-03-05", "2024-03-05", "s1", "payment", false},
      {"cited rows dated by their session alone", std::nullopt, "2024-03-06", "s1", "purchase", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db().execute("DELETE FROM fl_fact_events");
    session("on-day", "default", "2024-03-05");
    session("off-day", "default", "2024-03-06");
    // Added before the cited rows, so it has the lowest id and is the one to keep if it collides
    // with them.
    Fact earlier = told("coffee", "a");
    earlier.session = c.earlier_session;
    earlier.event_type = c.earlier_type;
    earlier.t_valid = c.earlier_day;
    add(earlier);
    std::vector<std::int64_t> cited;
    for (const char* quote : {"b", "c"}) {
      Fact f = told("coffee", quote);
      f.session = "on-day";
      f.t_valid = c.cited_day;
      cited.push_back(add(f));
    }
    db().commit();
    seen.clear();
    // If the earlier row blocks, the plan runs once and "2" stands for both answers. If not, the
    // second cited row is merged into the first, and "2" against "1" shows a changed answer.
    const auto result = er::merge_sensitivity(db(), plan, cited, scripted({"2", "1"}));
    EXPECT_EQ(result.proposals.size(), c.blocks ? 0u : 1u);
    EXPECT_EQ(result.invariant, c.blocks);
  }
}

TEST_F(MergeTrial, ExecutorErrorReachesTheCallerAfterTheRollback) {
  const auto r1 = add(told("coffee", "a")), r2 = add(told("coffee", "b"));
  db().commit();
  // Left uncommitted on purpose: the trial starts inside the caller's transaction and must undo
  // its own marks without losing this row.
  db().execute("INSERT INTO fl_sessions(session_id, project_id, t_occurred, t_ingested) VALUES ('pending','p','x','x')");
  EXPECT_THROW(er::merge_sensitivity(db(), plan, {r1, r2}, scripted({"2", "1"}, true)), std::runtime_error);
  EXPECT_EQ(seen.size(), 2u);
  // The caller's transaction is still open, so the trial neither committed nor rolled it back.
  EXPECT_TRUE(db().in_transaction());
  EXPECT_EQ(dedup_of(r2), std::nullopt);
  db().commit();
  // A second connection sees what was committed and nothing else, so it proves that the pending
  // session reached the file and the trial's marks did not.
  core::Connection other(path());
  EXPECT_EQ(other.scalar("SELECT count(*) FROM fl_fact_events WHERE dedup_of IS NOT NULL")->as_int(), 0);
  EXPECT_EQ(other.scalar("SELECT count(*) FROM fl_sessions WHERE session_id='pending'")->as_int(), 1);
}

// Over the plan executor itself, an operation it does not know abstains in
// both runs.
TEST_F(MergeTrial, RunsThePlanExecutor) {
  const auto r1 = add(told("coffee", "a")), r2 = add(told("coffee", "b"));
  const auto result = er::merge_sensitivity(db(), Json{{"op", "median"}}, {r1, r2}, pe::execute_plan);
  // The one proposed merge is tried, but both runs give no answer, and two missing answers count
  // as equal.
  EXPECT_TRUE(result.invariant);
  EXPECT_EQ(result.baseline_answer, std::nullopt);
  EXPECT_EQ(result.proposals.size(), 1u);
  // The operation was given as "median"; the reason shows it in upper case.
  EXPECT_EQ(pe::execute_plan(db(), Json{{"op", "median"}}).abstain_reason, "unknown op 'MEDIAN'");
}

}  // namespace
