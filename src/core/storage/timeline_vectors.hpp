// The chat-turn vector table `telemetry_timeline_vec` (sqlite-vec): the
// ranking of one chat session's turns against a query vector, and erasing
// vectors together with the turns they were made from. The embedding worker
// fills the table.
//
// Every function runs on the caller's connection, which must have sqlite-vec
// loaded to touch the table (else OperationalError "no such module: vec0").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/sqlite_compat.hpp"

namespace core::storage {

/// The values as consecutive little-endian float32, the form sqlite-vec
/// stores and reads without parsing.
Blob pack_float32(const std::vector<double>& values);

/// One candidate turn and its cosine distance to the query (0 = same
/// direction, 2 = opposite).
struct RankedTurn {
  std::int64_t id = 0;
  std::optional<std::string> role;
  std::string text;
  std::optional<std::string> recorded_at;
  double distance = 0.0;
};

/// The `k` embedded turns of the chat session nearest to `query`, nearest
/// first: rows linked to the session, whose session belongs to
/// `provider_id` and whose text holds at least `min_chars` characters.
///
/// The query is bound once as packed float32, and the session's rows lead
/// the join, so only their vectors are read (by key). The connection gets a
/// memory map and a larger page cache first: each keyed read walks the
/// table's large vector blobs, which otherwise come from the file again on
/// every ranking. Throws OperationalError when the table or sqlite-vec is
/// missing.
std::vector<RankedTurn> rank_chat_turns(Connection& conn, const std::string& chat_session_id,
                                        const std::string& provider_id, const std::vector<double>& query,
                                        int min_chars, int k);

/// Whether the vector table exists in the database (whether or not this
/// connection could use it).
bool timeline_vectors_exist(Connection& conn);

/// Removes the vectors of the turns linked to the chat session (call it
/// before the turns go: they are found through them). Returns how many went;
/// 0 without the table. In the caller's transaction; nothing committed.
std::int64_t delete_chat_session_vectors(Connection& conn, const std::string& chat_session_id);

/// Empties the table (dropped and made again inside the caller's
/// transaction: sqlite-vec deletes row by row, seconds for 100k vectors).
/// Returns how many vectors went; 0 without the table. Nothing committed.
std::int64_t delete_all_vectors(Connection& conn);

}  // namespace core::storage
