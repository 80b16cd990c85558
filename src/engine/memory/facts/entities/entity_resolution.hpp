// Entity resolution over the fact ledger, its deterministic tier: no model,
// no remote decision, no score. It gives each active or superseded fact row
// a collision signature (a digest of event type, day, value and the stems of
// entity and predicate); rows that share one are candidates for being one
// real event, never proven to be. On those signatures it proposes merges,
// simulates their impact, applies them (marking the dropped row a duplicate
// and recording the decision), and tests whether a plan's answer changes
// under them inside a savepoint that is always rolled back. Beside that it
// keeps the resolution tables (merge decisions, alias sightings), harvests
// the person aliases users state ("Sarah is my sister") and groups entities
// by shared stems for presentation.
//
// The text rules (normal form, stems, stop words) are this module's own and
// live in its namespace. Every operation runs on the caller's connection and
// thread; the passes span the whole database (no project filter) except
// where noted. Logs under "tessary_orvo.memory.entity_resolution".
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/sqlite_compat.hpp"
#include "engine/memory/facts/fact_ledger/ledger_answer.hpp"

namespace engine::memory::entities::entity_resolution {

// --- Collision signatures ---------------------------------------------------

/// Trimmed, lower-cased (Unicode), white-space runs collapsed to one blank.
std::string _norm(std::optional<std::string_view> s);

/// Stems of the normal form: runs of [a-z0-9'] of at least 3 characters that
/// are not stop words, each with every trailing "s" removed.
std::set<std::string> _stems(std::optional<std::string_view> s);

/// A value's comparable form: rounded to two decimals (ties to even on the
/// binary value) and the unit lower-cased (absent: empty).
struct ValueSig {
  double value;
  std::string unit;
  bool operator==(const ValueSig&) const = default;
};

/// nullopt for a NULL value; a number as it is; a text read as a decimal
/// number. Throws ValueError for a text (or blob) that is no number.
std::optional<ValueSig> _value_sig(const core::Value& vnum, std::optional<std::string_view> unit);

/// 24 lowercase hex digits of the SHA-256 of the tuple text (event type,
/// date, value signature, head stem of the entity, smallest predicate stem);
/// nullopt when the event type or the day is absent or empty. Throws what
/// `_value_sig` throws.
std::optional<std::string> collision_signature(std::optional<std::string_view> event_type,
                                               std::optional<std::string_view> day, const core::Value& value_num,
                                               std::optional<std::string_view> unit,
                                               std::optional<std::string_view> entity,
                                               std::optional<std::string_view> predicate);

/// Writes the signature of every active or superseded, non-duplicate row
/// (all projects) where it differs from the stored one, commits (deferred
/// under a `ledger::BatchScope`) and returns the number of rows written. A
/// row whose value cannot be read as a number gets no signature (NULL) and
/// the pass goes on; one warning per pass names those event ids. Database
/// errors propagate before the commit.
/// Only rows on the pass's work list are read (see `apply_cluster_work_list`);
/// without the list, every row.
std::int64_t assign_event_clusters(core::Connection& conn);

/// Creates the cluster pass's work list and its triggers on the ledger's
/// fact and session tables when missing (the ledger's schema application
/// calls it; the tables must exist), listing every stored row; commits.
void apply_cluster_work_list(core::Connection& conn);

// --- Resolution tables, witnessed aliases, alias groups ------------------------

/// The statements, in order, that create `er_coref_decisions` (with
/// `idx_er_pair`) and `er_alias_evidence` when missing.
extern const std::array<std::string_view, 3> ER_SCHEMA;

/// Commits what is pending (deferred under a `ledger::BatchScope`, as a
/// script would commit it), then runs ER_SCHEMA. The harvester and
/// `apply_merges` run it first.
void apply_er_schema(core::Connection& conn);

/// Harvests role aliases of people stated in user turns of one session (all
/// sessions when absent or empty): alias rows of kind "witnessed-role" in the
/// turn's project, evidence rows, and the name typed "person" (source
/// "graph", 0.95). Returns the number of matches that added a row; commits.
std::int64_t harvest_witnessed_aliases(core::Connection& conn,
                                       std::optional<std::string_view> session_id = std::nullopt);

/// For each active entity that shares a stem with another entity of the same
/// event type: its longest shared stem (first met on ties, stems met in
/// sorted order). Read-only. `min_shared` does not change the result.
std::map<std::string, std::string> alias_groups(core::Connection& conn, std::int64_t min_shared = 1);

// --- Merge proposals, impact, merge sensitivity -------------------------------

struct MergeProposal {
  std::int64_t keep;
  std::int64_t drop;
  std::string witness;
  std::string method = "block_rule";
  std::optional<std::string> cluster_id;
  bool operator==(const MergeProposal&) const = default;
};

struct ImpactReport {
  std::vector<MergeProposal> proposals;
  /// Group key -> (rows before, rows after), in first-appearance order.
  std::vector<std::pair<std::string, std::pair<std::int64_t, std::int64_t>>> group_deltas;
};

struct MergeSensitivity {
  bool invariant;
  std::optional<std::string> baseline_answer;
  std::optional<std::string> merged_answer;
  std::vector<MergeProposal> proposals;
};

/// Proposes merges over every active row of every project, by ascending
/// (keep, drop): same event type, same day, compatible values, equal
/// signatures, no reoccurrence cue, and a shared entity stem or contained
/// quote. A row is dropped at most once. Read-only.
std::vector<MergeProposal> propose_merges(core::Connection& conn);

/// How many active rows each entity group would lose. Read-only.
ImpactReport simulate_impact(core::Connection& conn, const std::vector<MergeProposal>& proposals);

/// Marks each drop row a duplicate of its keep row and records the decision
/// ("same", witness, method); returns the count and commits. Refuses
/// (ValueError naming both ids, before anything is written or the resolution
/// tables are made) a proposal whose two existing rows lie in different
/// projects.
std::int64_t apply_merges(core::Connection& conn, const std::vector<MergeProposal>& proposals);

/// Runs a plan (a fresh copy each time) and answers a LedgerAnswer; must
/// only read and never end the connection's transaction.
using PlanExecutor = std::function<fact_ledger::LedgerAnswer(core::Connection&, const nlohmann::ordered_json&)>;

/// Runs the plan on the stored data and, when proposals lie inside the
/// support, again with them marked inside the savepoint
/// "er_merge_sensitivity", which is rolled back and released on every path
/// (an executor error reaches the caller after that). Stored data and a
/// caller's open transaction are left as they were. `executor` runs the plan
/// (the plan executor's `execute_plan` outside tests); an empty one raises
/// std::bad_function_call.
MergeSensitivity merge_sensitivity(core::Connection& conn, const nlohmann::ordered_json& plan,
                                   const std::vector<std::int64_t>& support_ids, const PlanExecutor& executor);

}  // namespace engine::memory::entities::entity_resolution
