/*
 * Checks the two functions that keep ledger reads inside one project: one trims and accepts or
 * refuses a project id, the other builds the SQL condition for a project column. Most cases are
 * rows of a table that pairs a probe call with its exact result or error, so the wording of the
 * messages is fixed too. The final test calls the functions directly to check the C++ exception
 * types.
 */
#include <gtest/gtest.h>

#include "support/engine_probe_table.hpp"
#include "engine/memory/facts/fact_ledger/tenant_scope.hpp"

namespace {

using Json = nlohmann::ordered_json;
using testsupport::probe_error;

Json req(Json id) { return Json{{"fn", "require_project_id"}, {"project_id", std::move(id)}}; }
// Leaving allow_default out, as req does, accepts "default"; sending false refuses it. Ids that
// differ from it in case still pass.
Json req_no_default(Json id) {
  return Json{{"fn", "require_project_id"}, {"project_id", std::move(id)}, {"allow_default", false}};
}
Json pred(Json column) { return Json{{"fn", "project_predicate"}, {"column", std::move(column)}}; }

// The three refusals have separate messages, so a row proves which rule stopped the id and not
// merely that something did.
const Json kRequired = probe_error("TenantScopeError", "project_id is required for ledger access (fail-closed tenant scope)");
const Json kWildcard = probe_error("TenantScopeError", "cross-project scan is disabled");
const Json kDefault = probe_error("TenantScopeError", "default project is not permitted in this context");

TEST(TenantScope, RequireProjectIdTrimsAndRefusesAbsentWildcardAndDefault) {
  testsupport::expect_probe_table({
      {req("p1"), "p1"},
      {req(" p1\t"), "p1"},
      {req("team a"), "team a"},
      {req("\x1cp1\u00a0"), "p1"},  // the ASCII separators and NBSP are white space too
      {req(nullptr), kRequired},
      {req(""), kRequired},
      {req("   "), kRequired},
      {req("*"), kWildcard},
      {req("  all "), kWildcard},
      {req("ANY"), kWildcard},
      // Wildcards compare exactly: other spellings are ordinary ids.
      {req("ALL"), "ALL"},
      {req("All"), "All"},
      {req("any"), "any"},
      {req("Any"), "Any"},
      {req("**"), "**"},
      {req("all projects"), "all projects"},
      {req("default"), "default"},
      {req(" default "), "default"},
      {req_no_default("default"), kDefault},
      {req_no_default(" default\n"), kDefault},
      {req_no_default("Default"), "Default"},
      {req_no_default("DEFAULT"), "DEFAULT"},
      {req_no_default("*"), kWildcard},  // the wildcard test comes first
  });
}

TEST(TenantScope, ProjectPredicateSplicesOnlyWhitelistedColumns) {
  // The error lists the allowed columns in this fixed order and bracketed form, so adding a column
  // to the list means changing this text as well.
  const std::string allowed = " (allowed: ['project_id', 'tenant_id', 'workspace_id'])";
  // The column name becomes part of the SQL text while the project id stays a bound "?". Outer
  // spaces are trimmed before the lookup, so " tenant_id " passes, but the match is exact: other
  // case or a trailing ";" is refused. A call with no column uses project_id, whereas an explicit
  // null is an error.
  testsupport::expect_probe_table({
      {Json{{"fn", "project_predicate"}}, " AND COALESCE(project_id, 'default') = ?"},
      {pred(" tenant_id "), " AND COALESCE(tenant_id, 'default') = ?"},
      {pred("workspace_id"), " AND COALESCE(workspace_id, 'default') = ?"},
      {pred("owner"), probe_error("TenantScopeError", "illegal project column for predicate: 'owner'" + allowed)},
      {pred("Project_ID"), probe_error("TenantScopeError", "illegal project column for predicate: 'Project_ID'" + allowed)},
      {pred("project_id;"), probe_error("TenantScopeError", "illegal project column for predicate: 'project_id;'" + allowed)},
      {pred(""), probe_error("TenantScopeError", "illegal project column for predicate: ''" + allowed)},
      {pred(nullptr), probe_error("TenantScopeError", "illegal project column for predicate: None" + allowed)},
      // The message quotes the column as given, untrimmed, the way repr does.
      {pred(" x's\n"), probe_error("TenantScopeError", "illegal project column for predicate: \" x's\\n\"" + allowed)},
  });
}

TEST(TenantScope, ErrorIsAnInvalidValue) {
  // The two lines catch the error by different types, engine::ValueError and
  // std::invalid_argument, so existing handlers for either keep working for the function tested
  // there.
  EXPECT_THROW(engine::memory::fact_ledger::require_project_id(std::nullopt), engine::ValueError);
  EXPECT_THROW(engine::memory::fact_ledger::project_predicate("owner"), std::invalid_argument);
}

}  // namespace
