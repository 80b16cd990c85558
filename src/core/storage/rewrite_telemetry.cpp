/*
 * Writes one rewrite record as a single row and commits it at once.
 */
#include "core/storage/rewrite_telemetry.hpp"

namespace core::storage {

void insert_rewrite_record(Connection& conn, const RewriteRecord& r) {
  // The values are bound by position, so their order must match the column list. The row's id and
  // recorded_at are left to the table.
  conn.execute(
      "INSERT OR IGNORE INTO rewrite_telemetry (rewrite_id, chat_session_id, external_session_id, provider_id,"
      " draft_prompt_chars, retrieved_turn_count, retrieved_turn_avg_similarity, retrieved_turn_age_dist_hours,"
      " user_confirmed, delimiter_format, token_budget_used, token_budget_total, degraded, degraded_reason)"
      " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {r.rewrite_id, r.chat_session_id, r.external_session_id, r.provider_id, r.draft_prompt_chars,
       r.retrieved_turn_count, r.retrieved_turn_avg_similarity, r.retrieved_turn_age_dist_hours, r.user_confirmed,
       r.delimiter_format, r.token_budget_used, r.token_budget_total, r.degraded, r.degraded_reason});
  // Also commits whatever the caller had pending on this connection.
  conn.commit();
}

}  // namespace core::storage
