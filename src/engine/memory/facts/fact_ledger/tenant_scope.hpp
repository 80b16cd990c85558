// The fact ledger's project scope: every certified read and every ledger
// write carries an explicit project id, and a missing or wildcard scope is an
// error before the caller touches a row. A request without a scope is never
// widened to all projects; callers that mean the single-tenant scope pass
// DEFAULT_PROJECT themselves.
//
// Pure: no state, no database, nothing logged. Any thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "engine/errors.hpp"

namespace engine::memory::fact_ledger {

/// The project id of the single-tenant scope, and the default of every
/// project column of the ledger's tables.
inline constexpr std::string_view DEFAULT_PROJECT = "default";

/// The only column names that may carry project scope in a predicate, in
/// ascending order.
inline constexpr std::array<std::string_view, 3> _ALLOWED_PROJECT_COLUMNS = {"project_id", "tenant_id",
                                                                             "workspace_id"};

/// Raised when project/tenant scope is absent or illegal. A kind of
/// ValueError, so a handler for invalid values catches it too. Its message
/// is one of four fixed texts.
class TenantScopeError : public ValueError {
 public:
  using ValueError::ValueError;
};

/// The project id trimmed (Unicode white space at both ends; inner white
/// space kept, no case folding). Raises TenantScopeError when the id is
/// absent or blank, when it is exactly one of the wildcards "*", "all",
/// "ANY" (case-sensitive: "ALL" passes), or when it is exactly "default" and
/// `allow_default` is false. Callers query with the returned text, not the
/// one they were given.
std::string require_project_id(std::optional<std::string_view> project_id, bool allow_default = true);

/// " AND COALESCE(<column>, 'default') = ?" for a whitelisted column (the
/// argument trimmed; absent counts as empty). The fragment is appended to a
/// WHERE clause that already has a condition, and its one parameter is bound
/// to an id returned by require_project_id. The column name is spliced into
/// SQL text, so it must come from program code; the whitelist is the guard.
/// Raises TenantScopeError naming the column as given and the allowed names.
std::string project_predicate(std::optional<std::string_view> column = "project_id");

}  // namespace engine::memory::fact_ledger
