/*
 * Guards the two ways a project scope enters a ledger query: the id bound as a parameter and the
 * column name written into the SQL text. Both are trimmed, then compared exactly, and a mismatch
 * throws instead of falling back to a wider scope.
 */
#include "engine/memory/facts/fact_ledger/tenant_scope.hpp"

#include <algorithm>

#include "common/pytext.hpp"

namespace engine::memory::fact_ledger {

std::string require_project_id(std::optional<std::string_view> project_id, bool allow_default) {
  const std::string_view id = project_id ? common::strip(*project_id) : std::string_view{};
  if (id.empty()) throw TenantScopeError("project_id is required for ledger access (fail-closed tenant scope)");
  if (id == "*" || id == "all" || id == "ANY") throw TenantScopeError("cross-project scan is disabled");
  // The comparison follows the trim, so " default " is refused here as well.
  if (!allow_default && id == DEFAULT_PROJECT)
    throw TenantScopeError("default project is not permitted in this context");
  return std::string(id);
}

std::string project_predicate(std::optional<std::string_view> column) {
  const std::string_view name = column ? common::strip(*column) : std::string_view{};
  // SQL cannot bind a column name as a parameter, hence the exact match: " tenant_id " passes,
  // "Tenant_ID" throws.
  if (std::find(_ALLOWED_PROJECT_COLUMNS.begin(), _ALLOWED_PROJECT_COLUMNS.end(), name) ==
      _ALLOWED_PROJECT_COLUMNS.end()) {
    std::string allowed = "[";
    for (std::size_t i = 0; i < _ALLOWED_PROJECT_COLUMNS.size(); ++i) {
      if (i) allowed += ", ";
      allowed += common::py_repr(_ALLOWED_PROJECT_COLUMNS[i]);
    }
    allowed += "]";
    throw TenantScopeError("illegal project column for predicate: " + (column ? common::py_repr(*column) : "None") +
                           " (allowed: " + allowed + ")");
  }
  return " AND COALESCE(" + std::string(name) + ", '" + std::string(DEFAULT_PROJECT) + "') = ?";
}

}  // namespace engine::memory::fact_ledger
