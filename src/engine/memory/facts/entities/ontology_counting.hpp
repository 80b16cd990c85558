// What a COUNT counts: people (referents), distinct events, or a state's
// value. The question's wording is not trusted to tell; the types of the
// entities the plan counts decide, from a small closed lattice of semantic
// types and the per-project table `fl_entity_semantic_types`. This module
// derives only the coarse event/state distinction from the shape of the
// ledger rows ("ledger-shape"); person, place and the like come only from
// explicit registrations or the event graph, never from a built-in list.
//
// Every lookup is confined to one project. Runs on the caller's connection
// and thread; the two writers end with a commit (deferred under a
// `ledger::BatchScope`) that also commits what the caller had pending.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/sqlite_compat.hpp"

namespace engine::memory::entities {

/// Each lattice type's parents, in order ("entity" and "unknown" are roots).
const std::map<std::string, std::vector<std::string>>& TYPE_PARENTS();

/// The seven leaf types, the only ones stored; fixed when the program loads.
const std::set<std::string>& SEMANTIC_LEAF_TYPES();

/// Ledger event types that describe a state rather than an occurrence.
const std::set<std::string>& _STATEFUL_EVENTS();

/// The type (trimmed, lower-cased) and all its ancestors. Throws ValueError
/// "type is outside the semantic lattice: " + the argument quoted.
std::set<std::string> type_closure(std::string_view semantic_type);

/// Whether `parent` (trimmed, lower-cased) is in the closure of `child`.
/// Throws what type_closure throws for `child`.
bool is_semantic_subtype(std::string_view child, std::string_view parent);

/// Inserts or updates one typed entity (entity trimmed, lower-cased, blanks
/// collapsed; confidence clamped to [0, 1], NaN as 1.0; source stored as
/// given) and commits. Throws TenantScopeError, then ValueError "unsupported
/// semantic type " + quoted type for a non-leaf type, then ValueError
/// "entity is required"; nothing is written when a check fails.
void register_entity_type(core::Connection& conn, std::optional<std::string_view> entity,
                          std::string_view semantic_type, std::string_view source = "external",
                          double confidence = 1.0, std::optional<std::string_view> project_id = "default");

/// Rewrites the "ledger-shape" row of every (project, lower(entity)) of the
/// active and superseded, non-duplicate facts: "state" when every row is
/// stateful, "event" when none is (both 0.95), else "unknown" (0.0).
/// Commits and returns how many rows were deleted plus inserted.
std::int64_t refresh_ledger_types(core::Connection& conn);

/// The same rows as `refresh_ledger_types`, rewriting only the groups whose
/// facts or stored rows changed since the last refresh (see
/// `apply_ledger_type_work_list`); without the work list, or when a fact has
/// no entity, the whole refresh. Commits.
void refresh_changed_ledger_types(core::Connection& conn);

/// Creates the ledger-shape refresh's work list with its triggers on the
/// fact and type tables when missing (the ledger's schema application calls
/// it; the tables must exist), listing every group; commits.
void apply_ledger_type_work_list(core::Connection& conn);

/// The best-ranked type of each named entity of the project (source rank
/// first, confidence second), "unknown" left out. Empty input answers at once,
/// without checking the project.
std::set<std::string> semantic_types(core::Connection& conn, const std::vector<std::string>& entities,
                                     std::optional<std::string_view> project_id = "default");

/// ("referents", "ontology:person"), ("events", "ontology:event") or
/// ("state", "ontology:state") when the entities' types are exactly that one
/// type; otherwise (`fallback`, "question-fallback").
std::pair<std::string, std::string> dispatch_count_type(core::Connection& conn,
                                                        const std::vector<std::string>& entities,
                                                        std::string_view fallback = "events",
                                                        std::optional<std::string_view> project_id = "default");

}  // namespace engine::memory::entities
