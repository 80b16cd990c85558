// The five read-only tools every MCP server of the core offers: a project's
// recent turns, the chat sessions, one session's turns, a substring search
// over turns, and the dashboard's usage and savings figures.
//
// Each handler opens its own connection to the core database, runs only
// SELECTs with bound parameters and closes the connection on every path, so
// calls may overlap freely; they wait up to 10 s for a writer's lock.
// Database errors reach the caller (the server turns them into a failed
// tool call). Result keys come in the order documented per tool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/mcp/tool.hpp"
#include "core/sqlite_compat.hpp"

namespace core::mcp {

/// A new read-write connection to the core database file (path from
/// storage::get_db_path), busy timeout 10 s, usable from any thread.
Connection _open_conn();

/// {project_id, turns: [{role, text, recorded_at}] newest first, deduplicated
/// by text, count}. `limit` clamps to 1..100.
Json tool_get_context(const std::string& project_id, std::int64_t limit);

/// {sessions: [{chat_session_id, provider_id, external_session_id, title,
/// first_seen, last_seen, turn_count, total_input_tokens,
/// total_output_tokens, saved_usd}] last seen first, count}. `limit` clamps
/// to 1..200; saved_usd is the sum of the three saved amounts rounded to 4
/// places.
Json tool_list_chat_sessions(std::int64_t limit);

/// {chat_session_id, provider_id, title, turns: [{turn_id, role, text,
/// recorded_at}] oldest first, count}; for an unknown id the same keys with
/// nulls, no turns, count 0 and `error` "chat_session_id not found".
/// `limit` clamps to 1..500.
Json tool_get_chat_history(const std::string& chat_session_id, std::int64_t limit);

/// {query (trimmed), matches: [{chat_session_id, provider, role, text,
/// recorded_at, snippet}] newest first, count}. A blank query answers
/// `error` "empty_query" without opening the database. The query is
/// matched literally (`%`, `_` and NUL are plain characters); ASCII letters
/// match either case. An absent or empty `project_id` searches every
/// project. `limit` clamps to 1..50.
/// The matches' texts hold at most SEARCH_MEMORY_TEXT_BYTES together: past
/// that a text is cut (never inside a UTF-8 sequence, each snippet still
/// whole) and the reply says so with `truncated` true. Only what the reply
/// shows is read of a text (its start up to the budget and the window of
/// its snippet) unless the characters before the match are not all ASCII.
inline constexpr std::size_t SEARCH_MEMORY_TEXT_BYTES = 256 * 1024;
Json tool_search_memory(const std::string& query, const std::optional<std::string>& project_id,
                        std::int64_t limit);

/// The ten headline keys of the dashboard state (sessions, turns,
/// injected_turns, cache_hit_turns, injection_rate_pct, cache_hit_rate_pct,
/// savings_pct, total_saved_usd, chat_saved_usd, coding_saved_usd), each as
/// the state holds it or 0 / 0.0 when it lacks the key.
Json tool_get_dashboard_stats();
/// The same selection from a given state (the part that needs no database).
Json _dashboard_stats_from(const Json& state);

/// The text around the first case-insensitive occurrence of `query`:
/// `radius` code points on each side, trimmed, with "…" where the text was
/// cut; the first 2 × `radius` code points, trimmed, when there is none.
/// Positions found in the lower-cased text are used in the original one and
/// clamp at its end, so a case mapping that changes the length never cuts a
/// UTF-8 sequence.
std::string _make_snippet(std::string_view text, std::string_view query, std::int64_t radius = 60);

/// The five tools in their fixed order, each with its name.
std::vector<std::pair<std::string, ToolHandlerPtr>> builtin_tools();

}  // namespace core::mcp
