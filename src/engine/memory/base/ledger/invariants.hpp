// A project's locked rules: the owner-edited text that the context block
// places in its first layer. Only `set_invariant_memory` writes it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/sqlite_compat.hpp"

namespace engine::memory::ledger {

/// Replaces the project's rules text whole (one upsert; the last commit
/// wins) with `updated_at` the ledger clock; commits. A null text fails with
/// the database's NOT NULL error and writes nothing.
void set_invariant_memory(core::Connection& conn, std::string_view project_id,
                          std::optional<std::string_view> text);

/// The project's rules text; empty when it has none.
std::string get_invariant_memory(core::Connection& conn, std::string_view project_id);

}  // namespace engine::memory::ledger
