// The query-ranked code pack: a project's indexed code chunks ranked by
// plain lexical overlap with a task query (terms in the file path weigh
// more than terms in the body; simple suffix folding) and cut to a token
// budget. Local and deterministic: the same rows and query give the same
// pack, order and hash. Only reads.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/sqlite_compat.hpp"

namespace engine::mcp_tools {

inline constexpr std::int64_t PACK_TOKEN_BUDGET = 4000;
inline constexpr std::size_t PACK_MAX_CHUNKS = 16;

/// One term candidate (an ASCII run of letters, digits, underscores)
/// normalised: case-folded, underscores trimmed from both ends, then one
/// suffix rule ("ing" past 5 chars dropped, "ies" past 4 chars -> "y", "s"
/// past 3 chars dropped).
std::string _term(std::string_view candidate);

/// The normalised terms of a text, in order, duplicates kept, those shorter
/// than 2 characters dropped. Every character outside [A-Za-z0-9_]
/// separates.
std::vector<std::string> _terms(std::string_view text);

/// The query's term set with its aliases, and whether it asks for an entry
/// point ("entry point", "entrypoint" or "application entry" as whole words
/// of the case-folded query; then main, index, app and page are added).
std::pair<std::set<std::string>, bool> _query_terms(std::string_view query);

/// 20 when the path (case-folded, "\" as "/") begins with, or contains "/"
/// followed by, one of "src/app/page.", "src/main.", "src/index.", "main.",
/// "app."; else 0.
std::int64_t _entrypoint_path_bonus(std::string_view path);

/// The pack of the project's chunks for `query` under `token_budget`: an
/// object {block_text, block_hash, token_count, raw_codebase_tokens,
/// source_paths}, or nullopt when the query has no terms, the chunk table is
/// missing (the driver's OperationalError), the project has no chunks or
/// none matches. Other database errors propagate. What scoring needs of the
/// rows (their terms, counted per chunk) is worked out in one pass and kept
/// while the chunk table's change token stays the same; after a change the
/// rows are read again from the table's indexes only, and the texts of just
/// the chunks not held before (by id, stable hash and a stored estimate) are
/// read and cut into terms. The texts are read back for the selected chunks
/// only.
std::optional<nlohmann::ordered_json> _query_ranked_block(core::Connection& conn, const std::string& project_id,
                                                          std::string_view query,
                                                          std::int64_t token_budget = PACK_TOKEN_BUDGET);

}  // namespace engine::mcp_tools
