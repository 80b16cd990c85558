/*
 * Drives the event graph from another process: the ledger rows are committed to the fixture's
 * database file, and one ordered batch of calls is sent to the engine probe. Later calls build on
 * what earlier ones stored, from the schema through the pipeline to the counts, and each JSON
 * reply is compared with the one listed beside its call. A few stateless rule calls and one
 * unknown mention id close the batch.
 */
#include <gtest/gtest.h>

#include "../fact_ledger/ledger_fixture.hpp"
#include "support/engine_probe.hpp"

namespace {

using fact_ledger_test::Fact;
using Json = nlohmann::ordered_json;

// The graph's operations as another process sees them: a purchase told
// twice in one session of project pa, and once in pb, fed from the ledger.
class EventGraphProbe : public fact_ledger_test::LedgerTest {};

TEST_F(EventGraphProbe, PipelineAndCountThroughTheProbe) {
  const Fact told{.session = "sa", .event_type = "purchase", .entity = "model kit", .value_num = 40.0, .unit = "$",
                  .t_valid = "2024-03-02", .quote = "I bought a model kit for $40", .project = "pa"};
  // The ids of this row and of the one in pb are kept because the count replies must cite them;
  // the retelling is represented by the first row.
  const auto first = fact(told);
  Fact again = told;
  again.quote = "the $40 model kit I bought";
  fact(again);
  Fact other = told;
  other.session = "sb";
  other.project = "pb";
  const auto in_b = fact(other);
  // Rows in an open transaction are invisible to other connections, so the probe would find no
  // facts without this commit.
  db().commit();

  // Order matters. graph_has_members is false because the pipeline has not run yet. The first run
  // then takes in 3 mentions and pairs the two from pa, labelled same, which leaves 2 canonical
  // events: id 1 for pa and id 2 for pb. The pb purchase has the same entity, price and day but
  // forms no candidate pair with them. The second run finds nothing new.
  const struct {
    // A refused call, such as the count over project "all", comes back as an object with error and
    // message, and the calls after it still get their replies.
    Json call, expected;
  } steps[] = {
      {{{"fn", "apply_event_graph_schema"}}, nullptr},
      {{{"fn", "graph_has_members"}}, false},
      {{{"fn", "run_p40_pipeline"}, {"project_from_ledger", true}},
       {{"mentions_new", 3}, {"candidates_new", 1}, {"decisions", {{"same", 1}, {"different", 0}, {"insufficient", 0}}},
        {"canonical_new", 2}, {"feed", "ledger_project"}}},
      {{{"fn", "run_p40_pipeline"}},
       {{"mentions_new", 0}, {"candidates_new", 0}, {"decisions", {{"same", 0}, {"different", 0}, {"insufficient", 0}}},
        {"canonical_new", 0}, {"feed", "native_mentions"}}},
      {{{"fn", "graph_count_distinct"}, {"entity_like", "model kits"}, {"project_id", "pa"}},
       {{"count", 1}, {"ids", {1}}, {"ledger_ids", {first}}}},
      {{{"fn", "graph_count_distinct"}, {"entity_like", "model kits"}, {"project_id", "pb"}},
       {{"count", 1}, {"ids", {2}}, {"ledger_ids", {in_b}}}},
      {{{"fn", "graph_count_distinct"}, {"entity_like", "tents"}}, nullptr},
      {{{"fn", "graph_count_distinct"}, {"entity_like", "kits"}, {"project_id", "all"}},
       {{"error", "TenantScopeError"}, {"message", "cross-project scan is disabled"}}},
      {{{"fn", "event_graph._days_apart"}, {"a", "2024-03-01"}, {"b", "2024-03-08"}}, 7},
      {{{"fn", "event_graph._days_apart"}, {"a", "2_24-03-01"}, {"b", "2024-03-08"}}, 1000000},
      {{{"fn", "block_compatible"}, {"a", {{"tokens", {"kit"}}}}, {"b", {{"tokens", {"kit", "box"}}}}},
       {true, "shared_token:kit"}},
      {{{"fn", "rule_label_pair"}, {"a", {{"entity", "kit"}, {"t_valid", "2024-03-01"}}},
        {"b", {{"entity", "Kit"}, {"t_valid", "2024-03-01"}}}},
       {"same", 0.85, "entity_day_novalue"}},
      {{{"fn", "is_content_entity"}, {"s", "the total"}}, false},
      {{{"fn", "_mention_block_key"}, {"mention_id", 99}}, nullptr},
  };
  std::vector<Json> calls;
  for (const auto& s : steps) calls.push_back(s.call);
  const auto results = testsupport::run_engine_probe(calls, {"--db", path()});
  // Objects of ordered_json compare as sequences, so the keys of a reply must also come in the
  // order written in the table.
  for (std::size_t i = 0; i < std::size(steps); ++i) EXPECT_EQ(results[i], steps[i].expected) << steps[i].call;
}

}  // namespace
