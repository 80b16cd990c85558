// The store's database operations driven through the engine probe on a
// ledger file seeded here: the kept cases and the mends, end to end.
#include <gtest/gtest.h>

#include "ledger_fixture.hpp"
#include "support/engine_probe.hpp"

namespace {

using Json = nlohmann::ordered_json;
using fact_ledger_test::Fact;
using fact_ledger_test::LedgerTest;

using StoreThroughProbe = LedgerTest;

TEST_F(StoreThroughProbe, KeptCasesAndMends) {
  const auto user = turn("s1", 0, "user", "I had 10 cats, still 10, now 12. Never bought 2 chairs.");
  const auto a = fact({.turn_id = user, .row_state = "candidate", .entity = "cats", .predicate = "owns",
                       .value_num = 10, .t_valid = "2024-01-10", .quote = "I had 10 cats"});
  const auto b = fact({.turn_id = user, .row_state = "candidate", .entity = "cats", .predicate = "owns",
                       .value_num = 10, .t_valid = "2024-02-01", .quote = "still 10"});
  const auto c = fact({.turn_id = user, .row_state = "candidate", .entity = "cats", .predicate = "owns",
                       .value_num = 12, .t_valid = "2024-03-01", .quote = "now 12"});
  const auto negated = fact({.turn_id = user, .event_type = "purchase", .event_status = "negated",
                             .row_state = "candidate", .entity = "chairs", .predicate = "bought", .value_num = 2,
                             .unit = "count", .quote = "Never bought 2 chairs"});
  db().commit();

  Json many = Json::array();
  for (int i = 0; i < 40000; ++i) many.push_back(900000 + i);
  many.push_back(a);
  struct Step {
    Json call;
    Json expected;
  } steps[] = {
      {{{"fn", "verify_quote"}, {"event_id", a}}, true},
      {{{"fn", "verify_quote"}, {"event_id", b}}, true},
      {{{"fn", "verify_quote"}, {"event_id", c}}, true},
      {{{"fn", "verify_quote"}, {"event_id", negated}}, true},
      {{{"fn", "dedup_events"}, {"project_id", "default"}}, 0},
      {{{"fn", "dedup_events"}, {"project_id", "*"}},
       {{"error", "TenantScopeError"}, {"message", "cross-project scan is disabled"}}},
      // 10, 10, 12: the first call retires only the second 10 ...
      {{{"fn", "activate_and_supersede"}, {"project_id", "default"}}, 1},
      {{{"fn", "state_as_of"}, {"entity", "Cats"}, {"asof", "2024-02-15"}, {"predicate", "owns"},
        {"project_id", "default"}},
       Json::array({b, 10.0, nullptr, nullptr, "2024-02-01", "2024-03-01", "exact"})},
      {{{"fn", "state_as_of"}, {"entity", "cats"}, {"asof", "2024-01-31"}, {"project_id", "default"}},
       Json::array({a, 10.0, nullptr, nullptr, "2024-01-10", nullptr, "exact"})},
      // ... and the next call the first.
      {{{"fn", "activate_and_supersede"}}, 1},
      {{{"fn", "state_as_of"}, {"entity", "cats"}, {"asof", "2024-01-31"}, {"project_id", "default"}},
       Json::array({a, 10.0, nullptr, nullptr, "2024-01-10", "2024-03-01", "exact"})},
      {{{"fn", "state_as_of"}, {"entity", "cats"}, {"asof", "2024-03-01"}, {"project_id", "default"}},
       Json::array({c, 12.0, nullptr, nullptr, "2024-03-01", nullptr, "exact"})},
      {{{"fn", "state_as_of"}, {"entity", "cats"}, {"asof", "2024-03-01"}},
       {{"error", "TenantScopeError"},
        {"message", "project_id is required for ledger access (fail-closed tenant scope)"}}},
      // The negated purchase added no delta; the levels of the rows active
      // at each activation (the first 10 and the 12) are in.
      {{{"fn", "materialize_state_deltas"}}, 0},
      {{{"fn", "refresh_state_materializations"}}, Json::array({1, 3})},
      {{{"fn", "scope_turns_from_support"}, {"support_ids", many}},
       Json::array({Json::array({std::to_string(user), "user",
                                 "I had 10 cats, still 10, now 12. Never bought 2 chairs.", "s1"})})},
      {{{"fn", "apply_fact_ledger_schema"}}, nullptr},
  };
  std::vector<Json> calls;
  for (const auto& s : steps) calls.push_back(s.call);
  const auto results = testsupport::run_engine_probe(calls, {"--db", path()});
  for (std::size_t i = 0; i < std::size(steps); ++i) EXPECT_EQ(results[i], steps[i].expected) << steps[i].call;
  EXPECT_EQ(db().scalar("SELECT count(*) FROM fl_state_deltas")->as_int(), 2);
  EXPECT_FALSE(db().query_one("SELECT 1 FROM fl_state_deltas WHERE event_id = ?", {negated}));
}

}  // namespace
