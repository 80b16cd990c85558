// The event graph's tables (mentions, canonical events and their members and
// arguments, coreference candidates and decisions, coverage certificates and
// proofs), which belong with every fact ledger, and the mention side of the
// graph: text normalisation, content tokens, blocking keys, the projection of
// ledger rows into mentions and the pair rules that decide coreference.
// The graph's tables carry no project column; a mention's project is that of
// its linked ledger row.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/timefmt.hpp"
#include "core/sqlite_compat.hpp"

namespace engine::memory::entities {

/// Creates every missing table and index of the event graph and commits
/// (deferred under a `ledger::BatchScope`). Additive; safe at every schema
/// application. Database errors propagate.
void apply_event_graph_schema(core::Connection& conn);

/// Every table of the fact ledger, in the order they build on each other:
/// the `fl_*` tables (fact_ledger::apply_fact_ledger_schema), then the event
/// graph's, then the work lists over the fact rows of the collision-signature
/// pass (entity_resolution::apply_cluster_work_list) and of the ledger-shape
/// types (apply_ledger_type_work_list). What a database that holds a fact
/// ledger is opened with.
void apply_ledger_schema(core::Connection& conn);

/// Lower-cased (Unicode), white-space runs collapsed to one blank, trimmed.
std::string _norm(std::optional<std::string_view> s);

/// Words that never block two mentions together.
const std::set<std::string>& _STOP();

/// Content tokens for blocking: letters and digits of each white-space
/// piece ("$" and "/" separate), at least two code points, not stop words.
std::set<std::string> _tokens(std::optional<std::string_view> text);

/// UTC "%Y-%m-%dT%H:%M:%SZ", whole seconds.
std::string _now_iso(const common::Clock& clock = common::system_clock());

/// The comparable features of one mention.
struct BlockKey {
  std::set<std::string> tokens;
  std::optional<std::string> event_type;
  std::optional<double> value_num;
  std::optional<std::string> unit;
  std::optional<std::string> t_valid;
  std::optional<std::string> entity;
  std::optional<std::string> quote;
  std::optional<std::string> predicate;
  std::optional<std::string> session_id;
  std::optional<std::int64_t> fl_event_id;
};

/// The block key of one stored mention, from the mention and its linked
/// ledger row (whatever that row's state); nullopt for an unknown id.
std::optional<BlockKey> _mention_block_key(core::Connection& conn, std::int64_t mention_id);

/// Copies every candidate/verified/active, non-duplicate ledger row that no
/// mention links to yet into a new mention; commits and returns how many.
std::int64_t project_mentions_from_ledger(core::Connection& conn,
                                          const common::Clock& clock = common::system_clock());

/// Day gap of two dates read by position (year 1-4, month 6-7, day 9-10);
/// 1000000 when either cannot be read or does not exist.
std::int64_t _days_apart(std::optional<std::string_view> a, std::optional<std::string_view> b);

/// Whether two mentions are worth deciding, with the reason that admitted or
/// refused them. Symmetric.
std::pair<bool, std::string> block_compatible(const BlockKey& a, const BlockKey& b);

/// "same", "different" or "insufficient", with confidence and reason; "same"
/// only on high-precision evidence. Symmetric.
std::tuple<std::string, double, std::string> rule_label_pair(const BlockKey& a, const BlockKey& b);

/// How many decisions one call of `rule_decide_coref` stored, by label.
struct DecisionCounts {
  std::int64_t same = 0;
  std::int64_t different = 0;
  std::int64_t insufficient = 0;
  bool operator==(const DecisionCounts&) const = default;
};

/// Records each new compatible pair of mentions of one project once, in
/// ascending (smaller, larger) order, at most `max_pairs` rows per call;
/// commits and returns how many rows it inserted.
std::int64_t generate_coref_candidates(core::Connection& conn, std::int64_t max_pairs = 5000,
                                       const common::Clock& clock = common::system_clock());

/// Decides every candidate without a decision; a "same" below
/// `min_same_conf` is stored as "insufficient". Commits.
DecisionCounts rule_decide_coref(core::Connection& conn, double min_same_conf = 0.85,
                                 const common::Clock& clock = common::system_clock());

/// Groups the mentions that belong to no canonical event yet, by their
/// "same" links, into new canonical events; commits and returns how many.
std::int64_t materialize_canonical_events(core::Connection& conn,
                                          const common::Clock& clock = common::system_clock());

/// What one whole graph pass added.
struct PipelineResult {
  std::int64_t mentions_new = 0;
  std::int64_t candidates_new = 0;
  DecisionCounts decisions;
  std::int64_t canonical_new = 0;
  std::string feed;  // "ledger_project" or "native_mentions"
};

/// Optional projection, candidates, decisions and canonical events, each
/// committed before the next.
PipelineResult run_p40_pipeline(core::Connection& conn, bool project_from_ledger = false,
                                const common::Clock& clock = common::system_clock());

/// Whether any canonical event has a member; false also when the graph's
/// tables are missing.
bool graph_has_members(core::Connection& conn);

/// A distinct count over canonical events: the counted event ids ascending
/// and, in the same order, one ledger row per event (its smallest active,
/// realized row) for answers that must cite ledger rows.
struct GraphCount {
  std::int64_t count = 0;
  std::vector<std::int64_t> ids;
  std::vector<std::int64_t> ledger_ids;
  bool operator==(const GraphCount&) const = default;
};

/// Counts the canonical events whose member surfaces name the thing asked
/// about (`entity_like`, `entity_set`) inside the inclusive day window
/// [t0, t1]. An event counts only when one of its ledger rows is active and
/// realized; with `project_id`, only events all of whose mentions belong to
/// that project are read. nullopt when the graph gives no answer.
std::optional<GraphCount> graph_count_distinct(core::Connection& conn,
                                               std::optional<std::string> entity_like = std::nullopt,
                                               std::optional<std::vector<std::string>> entity_set = std::nullopt,
                                               std::optional<std::string> t0 = std::nullopt,
                                               std::optional<std::string> t1 = std::nullopt,
                                               std::optional<std::string> project_id = std::nullopt);

/// Whether a surface names a real-world thing rather than a pronoun or a
/// function word.
bool is_content_entity(std::optional<std::string_view> s);

/// The category hints of a counting question (tokens of at least three
/// characters, with and without trailing s, and whole entity-set members).
std::set<std::string> _category_hints(std::optional<std::string_view> entity_like,
                                      const std::optional<std::vector<std::string>>& entity_set);

/// Whether a surface falls in the category of the hints, through whole
/// tokens, whole phrases or whole words only.
bool _surface_in_category(std::optional<std::string_view> surface, const std::set<std::string>& hints);

}  // namespace engine::memory::entities
