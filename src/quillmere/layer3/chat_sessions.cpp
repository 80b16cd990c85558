/*
 * Keeps chat session rows and the embedding queue, and makes and checks the ids around them. A
 * session is found by its provider and external id, while callers get back the row's own id. Both
 * write functions rely on conflict clauses instead of looking first, and commit before returning.
 */
#include "quillmere/layer3/chat_sessions.hpp"

#include <random>
#include <stdexcept>

namespace quillmere::layer3 {

std::string new_id(std::string_view prefix) {
  // Operating-system entropy, as a version-4 UUID is made from.
  thread_local std::random_device rd;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(prefix);
  out += '_';
  for (int i = 0; i < 16; ++i) {
    out += i == 12 ? '4' : kHex[rd() & 0xf];
  }
  return out;
}

bool is_valid_external_session_id(std::string_view value) {
  if (value.empty() || value.size() > 256) return false;
  for (char c : value) {
    // Explicit ranges keep the locale out of the test and reject any byte of a non-ASCII
    // character.
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string upsert_chat_session(Connection& conn, std::string_view provider_id,
                                std::string_view external_session_id, bool increment_turn_count) {
  // Starts at 0 because the update below adds the turn: a new counted session ends at 1. If the
  // pair exists, the fresh id is dropped.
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
  // Read back because the stored id may come from an earlier insert, not from the one made above.
  auto id = conn.scalar("SELECT id FROM chat_sessions WHERE provider_id = ? AND external_session_id = ?",
                        {provider_id, external_session_id});
  conn.commit();
  return id->as_text();
}

void enqueue_for_embedding(Connection& conn, std::int64_t timeline_id) {
  // The conflict clause leaves a queued row as it is, so a completed one is not put back to
  // pending.
  conn.execute("INSERT INTO embedding_queue (timeline_id) VALUES (?) ON CONFLICT(timeline_id) DO NOTHING",
               {timeline_id});
  conn.commit();
}

UtcTime parse_recorded_at(std::string_view s) {
  if (auto t = common::parse_iso8601(s)) return *t;
  throw std::invalid_argument("Invalid isoformat string: '" + std::string(s) + "'");
}

}  // namespace quillmere::layer3
