// Sorts a query by the kind of data that can answer it. The project's active
// assertions are a deterministic ledger of subject-relation-object keys with
// one current value each: a query that asks for a value one of them holds is
// answered from the ledger (CERTAIN). Anything else may go to an optional
// recall layer, whose results are retrieved, not verified (WARNED); with
// neither the answer is to abstain (UNKNOWN). The ledger always wins.
//
// Coverage is lexical: tokens are runs of at least four characters of
// [a-z0-9_] in the lowercased text (every other character separates). An
// assertion covers a query when its subject key occurs in the lowercased
// query, or at least half of the subject's tokens are query tokens, AND a
// relation or value token is a query token, or (for the copula relations
// "is", "equals", "has") the query carries a lookup cue word. A subject-only
// overlap never covers.
//
// Reads the database on the caller's connection and thread; catches nothing.
#pragma once

#include <string>
#include <string_view>

#include "core/sqlite_compat.hpp"

namespace engine::memory::context {

inline constexpr std::string_view CERTAIN = "CERTAIN";
inline constexpr std::string_view WARNED = "WARNED";
inline constexpr std::string_view UNKNOWN = "UNKNOWN";

struct RouteDecision {
  /// CERTAIN, WARNED or UNKNOWN.
  std::string tier;
  /// The source that answers: "ledger", "recall" or "none".
  std::string layer;
  /// A fixed sentence per tier.
  std::string reason;

  bool operator==(const RouteDecision&) const = default;
};

/// True when an active assertion of the project covers the query. A query
/// without tokens answers false without touching the database; one
/// statement reads the project's active keys otherwise. Database errors
/// reach the caller.
bool ledger_covers_query(core::Connection& conn, std::string_view project_id, std::string_view query);

struct RouteFacts {
  /// The ledger has an active fact for the query.
  bool ledger_covers = false;
  /// A recall layer is wired.
  bool recall_available = false;
};

/// CERTAIN/"ledger" when the ledger covers, else WARNED/"recall" when a
/// recall layer is available, else UNKNOWN/"none".
RouteDecision route(const RouteFacts& facts);

}  // namespace engine::memory::context
