// Chat sessions, the embedding queue and the timestamps the database writes:
// the small operations the core API server uses when it records model
// invocations and serves chat context.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/timefmt.hpp"
#include "core/sqlite_compat.hpp"

namespace core::storage {

using common::UtcTime;

/// `prefix` + "_" + the first 16 lowercase hex digits of a random version-4
/// UUID (the 13th digit is always "4"). Thread-safe; no database access.
std::string new_id(std::string_view prefix = "id");

/// True when the whole value is 1 to 256 of [A-Za-z0-9_.-] (no trimming).
bool is_valid_external_session_id(std::string_view value);

/// Returns the "cs_" id of the chat session of (provider_id,
/// external_session_id), creating it when needed; refreshes `last_seen` and,
/// when `increment_turn_count`, adds one turn. Commits the whole connection
/// (what the caller wrote before is committed with it). Concurrent callers of
/// one pair get the same id and each counted call adds exactly one turn.
/// Throws the database's error kinds.
std::string upsert_chat_session(Connection& conn, std::string_view provider_id,
                                std::string_view external_session_id, bool increment_turn_count = true);

/// Queues one telemetry row for the embedding worker unless it is already
/// queued (pending or completed). Commits the whole connection.
void enqueue_for_embedding(Connection& conn, std::int64_t timeline_id);

/// The id of the chat session of (external_session_id, provider_id), values
/// compared as given; nullopt when there is none.
std::optional<std::string> find_chat_session_id(Connection& conn, std::string_view external_session_id,
                                                std::string_view provider_id);

/// The provider of chat session `id`; nullopt when there is no such session.
std::optional<std::string> chat_session_provider(Connection& conn, std::string_view id);

/// How far the embedding of one chat session's telemetry rows has come: every
/// row, the rows whose queue entry is done, and the rows without an entry or
/// with one not done yet.
struct ChatEmbeddingStats {
  std::int64_t total_turns = 0;
  std::int64_t with_embeddings = 0;
  std::int64_t pending = 0;
};
ChatEmbeddingStats chat_embedding_stats(Connection& conn, std::string_view chat_session_id);

// Erasing chat memory. Each runs in the caller's transaction (the implicit
// one opens at the first DELETE) and commits nothing; each returns the
// number of rows it removed.

/// Queue entries of the telemetry rows linked to the chat session (call it
/// before those rows go: the entries are found through them).
std::int64_t dequeue_chat_session_turns(Connection& conn, std::string_view chat_session_id);
/// Every queue entry.
std::int64_t dequeue_all(Connection& conn);
/// The chat session row itself (its telemetry and rationale rows must be
/// gone first: they reference it).
std::int64_t delete_chat_session_row(Connection& conn, std::string_view chat_session_id);
/// Every chat session row.
std::int64_t delete_all_chat_sessions(Connection& conn);

/// Parses a stored timestamp: an ISO-8601 date ("2026-06-05", midnight) or
/// date-time with "T" or a space, optional seconds and fraction, and an
/// optional "Z" / "+HH:MM" / "+HHMM" / "+HH" offset (common::parse_iso8601).
/// Text without an offset is UTC; an offset is applied, so the result is the
/// exact instant. Throws std::invalid_argument ("Invalid isoformat string:
/// '...'") for anything else.
UtcTime parse_recorded_at(std::string_view s);

/// The provider_id and title of the chat session `id`; nullopt when there is
/// no such session.
std::optional<Row> chat_session_head(Connection& conn, const std::string& id);

}  // namespace core::storage
