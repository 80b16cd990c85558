// Which sessions a certified answer had to consider, whether they are fully
// accounted for, and whether an unverified assistant claim speaks for the
// question's entity.
//
// The scope is the cited rows' sessions, widened by an explicit list (which
// must stay inside the project) or else by every session whose user turns
// name the entity. A scope session is complete when every money and
// quantity witness of its user turns is consumed by a ledger row. Session
// ids stay on the machine: callers get sets of ids, counts, booleans and
// fixed reasons. SELECT only; caller's thread and connection; no lock.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/sqlite_compat.hpp"

namespace engine::memory::answer_evidence {

/// The scope sessions of an answer in project `project_id` (checked by
/// require_project_id: TenantScopeError). A non-empty `explicit_sessions`
/// adds exactly those sessions and raises TenantScopeError "coverage scope
/// contains a session outside the requested project" when one is unknown or
/// another project's; otherwise a non-empty `entity` adds every session of
/// the project with a user turn naming one of its content tokens as a word
/// (an optional plural "s"; "tea" finds "Teas", not "Teapot").
std::set<std::string> coverage_scope_sessions(core::Connection& conn, const std::vector<std::int64_t>& cited_ids,
                                              std::string_view entity = "",
                                              const std::optional<std::vector<std::string>>& explicit_sessions =
                                                  std::nullopt,
                                              std::optional<std::string_view> project_id = "default");

struct CompletenessCounts {
  std::int64_t complete = 0;
  std::int64_t total = 0;
  /// One fixed reason per incomplete session, in ascending session order.
  std::vector<std::string> reasons;
  bool operator==(const CompletenessCounts&) const = default;
};

/// How many of the sessions are complete. A session without user turns, or
/// with an unconsumed money or quantity witness, is not (a witness in a
/// sentence that says it was told before, said again in the session with
/// the same amount, is consumed where its first telling's is); a failing deficit
/// scan counts it incomplete with "scope certification unavailable (<kind>)".
/// Errors of the turn query reach the caller.
CompletenessCounts completeness_counts(core::Connection& conn, const std::set<std::string>& session_ids);

/// (true, "no scoped sessions") for none; else false with "<n> unverified
/// assistant-plane anchor(s)" when n unverified claims of the sessions share
/// a content stem with `entity` (any claim when the entity has none) and
/// may have been taken up by the user: a claim counts unless the user turns
/// next to it in its session (the last before, the first after; either
/// may be missing) are each the whole quote of a fact row written from the
/// turn, the one after opening with a word that starts a statement of the
/// user's own («I», «On», «My», …; never «Yes», «Right», «No»), and one of
/// them is there (a claim with no user turn beside it counts). The user
/// never answered such a claim, and what the user said beside it was read
/// as the user's own. And
/// (false, "assistant-claim evidence plane unavailable") when the claims
/// cannot be read (an OperationalError; others reach the caller).
std::pair<bool, std::string> _role_complete(core::Connection& conn, const std::set<std::string>& session_ids,
                                            std::string_view entity);

/// Whether the project holds an unverified assistant claim of a compatible
/// unit (either side's unit empty, or equal) that shares a content stem with
/// `entity` (any claim when it has none). One join over the project's
/// sessions, so a project of any size is read. False when the claims cannot
/// be read (an OperationalError); TenantScopeError for a refused project.
bool assistant_plane_available(core::Connection& conn, std::string_view entity,
                               std::optional<std::string_view> unit = std::nullopt,
                               std::optional<std::string_view> project_id = "default");

}  // namespace engine::memory::answer_evidence
