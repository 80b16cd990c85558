// Chat sessions, the embedding queue and the timestamps the database writes:
// the small operations the core API server uses when it records model
// invocations and serves chat context.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/timefmt.hpp"
#include "quillmere/sqlite_compat.hpp"

namespace quillmere::layer3 {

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

/// Parses a stored timestamp: an ISO-8601 date ("2026-06-05", midnight) or
/// date-time with "T" or a space, optional seconds and fraction, and an
/// optional "Z" / "+HH:MM" / "+HHMM" / "+HH" offset (common::parse_iso8601).
/// Text without an offset is UTC; an offset is applied, so the result is the
/// exact instant. Throws std::invalid_argument ("Invalid isoformat string:
/// '...'") for anything else.
UtcTime parse_recorded_at(std::string_view s);

}  // namespace quillmere::layer3
