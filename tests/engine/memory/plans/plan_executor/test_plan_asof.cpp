// ASOF of the plan executor: the home city of the small ledger on dates
// around its move, before any snapshot, without a project, and with the
// snapshot table gone (an error, never a refused scope); then the edge
// cases of the snapshot lookup: the value shown, predicates, ties and a
// missing date.
#include <gtest/gtest.h>

#include "engine/memory/plans/plan_executor/ledger_small.hpp"

namespace {

using Json = nlohmann::ordered_json;
using fact_ledger_test::Fact;
using fact_ledger_test::LedgerSmall;
using fact_ledger_test::OpCase;
using fact_ledger_test::refuses;
using fact_ledger_test::says;
using Ids = std::vector<std::int64_t>;

// Asks what value an entity had on a day and checks the text, the reason and the cited fact.
// `asof` builds the plan for project p1, `snapshot` adds a fact with a validity range, and
// `expect_cases` commits, runs the plans in one probe and compares just the fields a case names.
// The first test reads the home city rows of the shared ledger and then renames the snapshot
// table, so that step has to stay last in it.
Json asof(Json extra, const char* entity = "home city") {
  Json plan{{"op", "ASOF"}, {"project_id", "p1"}, {"entity", entity}};
  // `asof({})` passes a null Json, on which update would throw; the guard turns it into a plan
  // without a date. Keys given here win over the defaults, as project p2 does.
  if (!extra.is_null()) plan.update(extra, true);
  return plan;
}

class PlanAsof : public LedgerSmall {
 protected:
  // A fact of `entity` and its snapshot; returns the fact's id.
  std::int64_t snapshot(const std::string& entity, const std::string& predicate, std::optional<double> value,
                        std::optional<std::string> text, std::optional<std::string> from,
                        std::optional<std::string> to = std::nullopt) {
    // The fact is always dated 2023-01-01, apart from the snapshot's own range, so an answer that
    // used the fact's day would show up as wrong.
    const auto id = fact({.session = "s1", .event_type = "statement", .aspect = "static", .entity = entity,
                          .t_valid = "2023-01-01", .quote = entity, .project = "p1"});
    // Values left out are stored as NULL: no valid_to is an open end, and no valid_from is a
    // snapshot without a start.
    db().execute(
        "INSERT INTO fl_state_snapshots(project_id, entity, predicate, event_id, value_num, value_text, valid_from, "
        "valid_to, source_session_id) VALUES ('p1', ?, ?, ?, ?, ?, ?, ?, 's1')",
        {entity, predicate, id, value, text, from, to});
    return id;
  }
};

TEST_F(PlanAsof, TheHomeCityOnAGivenDate) {
  // Boston ends and Denver begins on 2023-06-01, so that day belongs to Denver alone. A date or
  // predicate that fits nothing still cites row 13, while a missing project or one without rows
  // cites nothing.
  expect_cases({
      {"before the move", asof({{"asof", "2023-05-31"}}), says("Boston", {12})},
      {"the day of the move: start inclusive, end exclusive", asof({{"asof", "2023-06-01"}}), says("Denver", {13})},
      {"before every snapshot", asof({{"asof", "2022-12-31"}}), refuses("no value valid as of 2022-12-31", {13})},
      {"no date", asof({}), refuses("no value valid as of ", {13})},
      {"the predicate", asof({{"asof", "2023-07-01"}, {"predicate", " Lives  In"}}), says("Denver", {13})},
      {"another predicate", asof({{"asof", "2023-07-01"}, {"predicate", "works at"}}),
       refuses("no value valid as of 2023-07-01", {13})},
      {"without a project", Json{{"op", "ASOF"}, {"entity", "home city"}, {"asof", "2023-07-01"}},
       refuses("tenant-scope: project_id required for ASOF (fail-closed)")},
      {"another project has no rows", asof({{"asof", "2023-07-01"}, {"project_id", "p2"}}),
       refuses("empty support set")},
  });
  // A database that cannot be read is an error of the call, not a refused
  // scope.
  db().execute("ALTER TABLE fl_state_snapshots RENAME TO fl_state_snapshots_gone");
  // `probe` commits first, so the rename is in the file before the probe reads it.
  const auto gone = probe({asof({{"asof", "2023-07-01"}})})[0];
  EXPECT_TRUE(gone.contains("error")) << gone;
  EXPECT_EQ(gone.dump().find("tenant-scope"), std::string::npos) << gone;
}

TEST_F(PlanAsof, TheValueShownAndTies) {
  const auto number = snapshot("rent", "", 1200, std::nullopt, "2024-01-01");
  const auto text = snapshot("budget", "", 1200, "1,200 dollars", "2024-01-01");
  const auto empty_text = snapshot("car", "", 2.5, "", "2024-01-01");
  const auto small = snapshot("dose", "", 5e-05, std::nullopt, "2024-01-01");
  const auto big = snapshot("savings", "", 1e16, std::nullopt, "2024-01-01");
  // Neither number nor text: the row is found and cited, yet both the answer and the reason stay
  // null.
  const auto nothing = snapshot("mood", "", std::nullopt, std::nullopt, "2024-01-01");
  // Paris and Rome hold from the same day. Paris is written first and gets the lower id, so Rome
  // must win; its own id is not needed.
  snapshot("city", "", std::nullopt, "Paris", "2024-01-01");
  const auto tie = snapshot("city", "", std::nullopt, "Rome", "2024-01-01");
  // On 2024-02-01 both job rows hold and the dated cook wins; in 1999 only the baker without a
  // start is left.
  const auto undated = snapshot("job", "", std::nullopt, "baker", std::nullopt);
  const auto dated = snapshot("job", "", std::nullopt, "cook", "2024-01-01", "2024-06-01");
  // An empty predicate is compared as it is and misses "owns"; only a plan without the field
  // accepts any predicate.
  const auto other = snapshot("pet", "owns", std::nullopt, "cat", "2024-01-01");
  // This day lies inside the cook's range, 2024-01-01 to 2024-06-01, so that the two job rows
  // compete.
  const Json on{{"asof", "2024-02-01"}};
  expect_cases({
      {"a number keeps its .0", asof(on, "rent"), says("1200.0", {number})},
      {"the text first", asof(on, "budget"), says("1,200 dollars", {text})},
      {"an empty text gives way", asof(on, "car"), says("2.5", {empty_text})},
      {"a small number", asof(on, "dose"), says("5e-05", {small})},
      {"a big number", asof(on, "savings"), says("1e+16", {big})},
      {"no value at all", asof(on, "mood"), Json{{"answer", nullptr}, {"abstain_reason", nullptr},
                                                  {"support_ids", Ids{nothing}}}},
      {"the higher snapshot id", asof(on, "city"), says("Rome", {tie})},
      {"a dated snapshot before an undated one", asof(on, "job"), says("cook", {dated})},
      {"an undated one holds from the beginning", asof({{"asof", "1999-01-01"}}, "job"), says("baker", {undated})},
      {"an empty predicate is a predicate", asof({{"asof", "2024-02-01"}, {"predicate", ""}}, "pet"),
       refuses("no value valid as of 2024-02-01", {other})},
      {"no predicate: any", asof(on, "pet"), says("cat", {other})},
  });
}

}  // namespace
