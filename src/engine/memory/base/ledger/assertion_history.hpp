// Reads of an assertion key's history and of both time axes.
//
// Valid time: a row holds on [valid_from, valid_to), an open `valid_to`
// meaning without end. Transaction time: a row is believed from its own
// `created_at` until the `created_at` of its successor (`superseded_by`).
// Neither axis filters on status, so an open quarantined row counts like an
// active one. After a backdated change (effective T1, learned at T2 > T1)
// the two axes answer differently exactly on [T1, T2).
//
// `t` is any ISO-8601 time; it is brought to the ledger clock's form
// ("YYYY-MM-DDTHH:MM:SSZ", UTC) before it is compared with the stored times,
// and one that does not read as a time throws engine::ValueError.
// Rows keep the table's column order. Reads never write; database errors
// pass unchanged.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "core/sqlite_compat.hpp"

namespace engine::memory::ledger {

/// True when `obj` already stands in a non-active row of the key (superseded,
/// quarantined or demoted). `strict`: equal after collapsing whitespace runs
/// (case and punctuation count); otherwise equal normal forms.
bool object_was_superseded(core::Connection& conn, std::string_view project_id,
                           std::string_view subject_norm, std::string_view relation_norm, std::string_view obj,
                           bool strict = true);

/// The key's most recently retired row (greatest `valid_to`, then greatest
/// id; status "superseded" only), or nullopt.
std::optional<core::Row> latest_superseded_assertion(core::Connection& conn, std::string_view project_id,
                                                          std::string_view subject_norm,
                                                          std::string_view relation_norm);

/// The key's row valid at `t`, or nullopt.
std::optional<core::Row> as_of_assertion(core::Connection& conn, std::string_view project_id,
                                              std::string_view subject_norm, std::string_view relation_norm,
                                              std::string_view t);

/// Every row of the project valid at `t`, in the database's order.
std::vector<core::Row> list_assertions_as_of(core::Connection& conn, std::string_view project_id,
                                                  std::string_view t);

/// The key's row the ledger believed at `t`, or nullopt.
std::optional<core::Row> as_of_belief(core::Connection& conn, std::string_view project_id,
                                           std::string_view subject_norm, std::string_view relation_norm,
                                           std::string_view t);

/// Every row of the project believed at `t`, in the database's order.
std::vector<core::Row> list_beliefs_as_of(core::Connection& conn, std::string_view project_id,
                                               std::string_view t);

}  // namespace engine::memory::ledger
