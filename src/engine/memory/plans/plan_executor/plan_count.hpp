// COUNT of the plan executor, the way a person would count. In order, the
// first strategy that applies answers:
//   1. a count the ledger keeps as current state ("count_type" "state"),
//   2. counts the user stated (plan_count_stated: per named entity, stated
//      totals added up, one stated total plus later additions),
//   3. occurrences of an event ("count_type" "events"): one per distinct
//      sentence and day about a real-world thing,
//   4. the canonical events of the event graph, citing one ledger row per
//      event,
//   5. the members of the entity set that have rows (an acquisition of
//      "a tent and a stove" counts per thing; with "distinct", rows about
//      one referent merged), then the rows about real-world things, the
//      distinct entity texts, and last the rows.
// The support rows are never empty here, so COUNT always answers, except
// for a state count asked without a project, which refuses.
//
// Reads on the call's connection; database errors reach the caller, except
// those of the event graph, which are logged as a warning (naming the kind
// of error only) before COUNT goes on without the graph.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/memory/facts/entities/event_graph.hpp"
#include "engine/memory/plans/plan_executor/plan_call.hpp"

namespace engine::memory::plan_executor {

/// Name of the logger of the COUNT branch's warnings.
inline constexpr const char* PLAN_COUNT_LOGGER = "tessary_orvo.memory.plan_count";

/// The COUNT branch over call.rows (never empty here).
fact_ledger::LedgerAnswer _execute_count(PlanCall& call);

/// The event-graph count as COUNT calls it: (conn, entity_like, entity_set,
/// t0, t1, project_id), as `entities::graph_count_distinct`.
using GraphCounter = std::function<std::optional<entities::GraphCount>(
    core::Connection&, std::optional<std::string>, std::optional<std::vector<std::string>>,
    std::optional<std::string>, std::optional<std::string>, std::optional<std::string>)>;

/// Makes COUNT on this thread call `counter` instead of the event graph
/// until the scope ends (tests: a graph that answers nothing, a given
/// count, or fails), then restores what it replaced. Scopes nest.
class ScopedGraphCounter {
 public:
  explicit ScopedGraphCounter(GraphCounter counter);
  ~ScopedGraphCounter();
  ScopedGraphCounter(const ScopedGraphCounter&) = delete;
  ScopedGraphCounter& operator=(const ScopedGraphCounter&) = delete;

 private:
  GraphCounter previous_;
};

}  // namespace engine::memory::plan_executor
