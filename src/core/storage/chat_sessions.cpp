/*
 * Maintains chat session rows, each found by its provider and external id together but carrying
 * its own generated id, and the queue of timeline turns waiting for embedding. The upsert and
 * enqueue functions commit before returning. The delete functions do not: their change sits in the
 * connection's implicit transaction and is lost unless the caller commits, which lets several
 * deletes succeed or fail together.
 */
#include "core/storage/chat_sessions.hpp"

#include <random>
#include <stdexcept>

namespace core::storage {

std::string new_id(std::string_view prefix) {
  // Operating-system entropy, as a version-4 UUID is made from.
  thread_local std::random_device rd;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(prefix);
  out += '_';
  for (int i = 0; i < 16; ++i) {
    // Position 12 is the version digit of a UUID, so "cs" gives "cs_", 12 random hex digits, '4',
    // then 3 more random ones.
    out += i == 12 ? '4' : kHex[rd() & 0xf];
  }
  return out;
}

// Accepts 1 to 256 bytes of ASCII letters, digits, '_', '.' and '-'; "a/b" fails on the slash.
bool is_valid_external_session_id(std::string_view value) {
  if (value.empty() || value.size() > 256) return false;
  for (char c : value) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string upsert_chat_session(Connection& conn, std::string_view provider_id,
                                std::string_view external_session_id, bool increment_turn_count) {
  // On a conflict the fresh id is discarded and the existing row keeps its own. A new row starts
  // at 0, so a first call that increments leaves turn_count at 1.
  conn.execute(
      "INSERT INTO chat_sessions (id, provider_id, external_session_id, turn_count) VALUES (?, ?, ?, 0)"
      " ON CONFLICT(provider_id, external_session_id) DO NOTHING",
      {new_id("cs"), provider_id, external_session_id});
  if (increment_turn_count) {
    conn.execute(
        "UPDATE chat_sessions SET last_seen = datetime('now'), turn_count = turn_count + 1"
        " WHERE provider_id = ? AND external_session_id = ?",
        {provider_id, external_session_id});
  } else {
    conn.execute("UPDATE chat_sessions SET last_seen = datetime('now') WHERE provider_id = ? AND external_session_id = ?",
                 {provider_id, external_session_id});
  }
  // Read back because the id generated above is not the stored one when the session already
  // existed.
  auto id = conn.scalar("SELECT id FROM chat_sessions WHERE provider_id = ? AND external_session_id = ?",
                        {provider_id, external_session_id});
  // Also commits whatever the caller had pending on this connection.
  conn.commit();
  return id->as_text();
}

// A turn already in the queue is left untouched, so a completed one is not queued again.
void enqueue_for_embedding(Connection& conn, std::int64_t timeline_id) {
  conn.execute("INSERT INTO embedding_queue (timeline_id) VALUES (?) ON CONFLICT(timeline_id) DO NOTHING",
               {timeline_id});
  conn.commit();
}

// Takes the external id first, the reverse of upsert_chat_session; swapped arguments still compile
// and simply find nothing.
std::optional<std::string> find_chat_session_id(Connection& conn, std::string_view external_session_id,
                                                std::string_view provider_id) {
  auto id = conn.scalar("SELECT id FROM chat_sessions WHERE external_session_id = ? AND provider_id = ?",
                        {external_session_id, provider_id});
  return id ? id->opt_text() : std::nullopt;
}

std::optional<std::string> chat_session_provider(Connection& conn, std::string_view id) {
  auto provider = conn.scalar("SELECT provider_id FROM chat_sessions WHERE id = ?", {id});
  return provider ? provider->opt_text() : std::nullopt;
}

ChatEmbeddingStats chat_embedding_stats(Connection& conn, std::string_view chat_session_id) {
  // The left join keeps turns that were never queued and counts them as pending: one completed,
  // one queued and one unqueued turn give 3, 1 and 2.
  auto row = conn.query_one(
      "SELECT COUNT(*), SUM(CASE WHEN q.completed_at IS NOT NULL THEN 1 ELSE 0 END),"
      " SUM(CASE WHEN q.id IS NULL OR q.completed_at IS NULL THEN 1 ELSE 0 END)"
      " FROM telemetry_session_timeline t LEFT JOIN embedding_queue q ON q.timeline_id = t.id"
      " WHERE t.chat_session_id = ?",
      {chat_session_id});
  ChatEmbeddingStats stats;
  if (!row) return stats;
  stats.total_turns = (*row)[0].opt_int().value_or(0);
  // SUM over no rows is NULL, hence the fallback to 0 for a session without turns.
  stats.with_embeddings = (*row)[1].opt_int().value_or(0);
  stats.pending = (*row)[2].opt_int().value_or(0);
  return stats;
}

// Finds queue entries through the timeline, so it must run before those timeline rows are deleted.
std::int64_t dequeue_chat_session_turns(Connection& conn, std::string_view chat_session_id) {
  return conn
      .execute("DELETE FROM embedding_queue WHERE timeline_id IN"
               " (SELECT id FROM telemetry_session_timeline WHERE chat_session_id = ?)",
               {chat_session_id})
      .rowcount();
}

std::int64_t dequeue_all(Connection& conn) { return conn.execute("DELETE FROM embedding_queue").rowcount(); }

std::int64_t delete_chat_session_row(Connection& conn, std::string_view chat_session_id) {
  return conn.execute("DELETE FROM chat_sessions WHERE id = ?", {chat_session_id}).rowcount();
}

std::int64_t delete_all_chat_sessions(Connection& conn) {
  return conn.execute("DELETE FROM chat_sessions").rowcount();
}

// Throws std::invalid_argument, which handlers for core::Error do not catch.
UtcTime parse_recorded_at(std::string_view s) {
  if (auto t = common::parse_iso8601(s)) return *t;
  throw std::invalid_argument("Invalid isoformat string: '" + std::string(s) + "'");
}

std::optional<Row> chat_session_head(Connection& conn, const std::string& id) {
  return conn.query_one("SELECT provider_id, title FROM chat_sessions WHERE id = ?", {id});
}

}  // namespace core::storage
