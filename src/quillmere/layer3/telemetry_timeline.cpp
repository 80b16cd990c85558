/*
 * Runs the SQL behind the telemetry session timeline: probes that read what a session already
 * holds, an update that strips earlier rows of their primary output, and the write of one row. The
 * functions share nothing but the table and the connection passed in, so what a probe sees depends
 * on the writes made before it. The insert text and the bound parameters form a pair that must be
 * changed together. Rows flagged incomplete are left out of the invocation and counterfactual
 * probes.
 */
#include "quillmere/layer3/telemetry_timeline.hpp"

namespace quillmere::layer3 {

bool timeline_message_exists(Connection& conn, const std::string& session_id, const std::string& message_id) {
  return conn
      .query_one("SELECT 1 FROM telemetry_session_timeline WHERE session_id = ? AND message_id = ? LIMIT 1",
                 {session_id, message_id})
      .has_value();
}

std::int64_t timeline_prior_max_invocation(Connection& conn, const std::string& session_id,
                                           const std::string& user_turn_id) {
  // MAX without GROUP BY yields one row even when nothing matches, and its value is then SQL NULL;
  // that is why the null check stands beside the check for a missing value. Given complete rows
  // with output at indexes NULL and 2 and an incomplete one at 3, the result is 2.
  auto value = conn.scalar(
      "SELECT MAX(COALESCE(model_invocation_index,1)) FROM telemetry_session_timeline "
      "WHERE session_id = ? AND user_turn_id = ? AND COALESCE(incomplete,0) = 0 "
      "AND actual_output_tokens IS NOT NULL",
      {session_id, user_turn_id});
  return value && !value->is_null() ? value->as_int() : 0;
}

bool timeline_has_counterfactual(Connection& conn, const std::string& session_id) {
  return conn
      .query_one(
          "SELECT 1 FROM telemetry_session_timeline WHERE session_id = ? "
          "AND counterfactual_input_tokens IS NOT NULL AND COALESCE(incomplete,0) = 0 LIMIT 1",
          {session_id})
      .has_value();
}

// The bound is inclusive: a row already stored at `model_invocation_index` loses its flag and
// saving as well. The row that is to hold the primary output therefore has to be written after
// this call, or carry a higher index. Matching no row is no error.
void timeline_hand_over_primary_output(Connection& conn, const std::string& session_id,
                                       const std::string& user_turn_id, std::int64_t model_invocation_index) {
  conn.execute(
      "UPDATE telemetry_session_timeline SET saved_output_cost_usd = 0.0, primary_output_invocation = 0 "
      "WHERE user_turn_id = ? AND session_id = ? AND COALESCE(model_invocation_index,1) <= ?",
      {user_turn_id, session_id, model_invocation_index});
}

namespace {

// Values are bound by position, so this column list, the placeholders and the `Params` list in
// timeline_write must keep the same order and length. Two columns swapped on one side only would
// put values under the wrong names, which the database need not notice.
constexpr const char* kInsert =
    "INSERT INTO telemetry_session_timeline (session_id, message_id, client_source, turn_id, user_turn_id, "
    "user_turn_number, model_invocation_index, is_user_turn_start, project_id, provider, model, "
    "actual_input_tokens, actual_output_tokens, chat_session_id, role, text, char_count, baseline_no_context, "
    "baseline_full_repo, baseline_naive_rag, tokens_estimated, block_hash, injected, latency_ms_total, "
    "latency_ms_ttft, cache_eligible, cache_hit_estimated, cached_input_tokens, cache_measurement_source, "
    "counterfactual_input_tokens, injected_context_tokens, primary_output_invocation, incomplete, "
    "saved_input_cost_usd, saved_cache_cost_usd, saved_output_cost_usd, measurement_basis, baseline_period) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?, ?, ?, ?, ?)";

// `excluded` is the incoming row and a bare column name the stored one. Plain assignments
// overwrite even with null; the COALESCE ones keep the stored value then: block_hash "a" survives
// an incoming null, while text does not. The incoming row also decides primary_output_invocation
// and saved_output_cost_usd again, whatever a hand-over set before, and recorded_at becomes the
// time of the latest write. SQLite needs a unique index over exactly these two columns for this
// clause, and since it treats nulls in such an index as distinct, a null message_id inserts a new
// row.
constexpr const char* kOnRepeatedMessage =
    " ON CONFLICT (session_id, message_id) DO UPDATE SET "
    "text = excluded.text, char_count = excluded.char_count, "
    "actual_input_tokens = excluded.actual_input_tokens, actual_output_tokens = excluded.actual_output_tokens, "
    "saved_input_cost_usd = excluded.saved_input_cost_usd, saved_cache_cost_usd = excluded.saved_cache_cost_usd, "
    "saved_output_cost_usd = excluded.saved_output_cost_usd, tokens_estimated = excluded.tokens_estimated, "
    "latency_ms_total = excluded.latency_ms_total, latency_ms_ttft = excluded.latency_ms_ttft, "
    "cache_eligible = excluded.cache_eligible, model_invocation_index = excluded.model_invocation_index, "
    "is_user_turn_start = excluded.is_user_turn_start, cached_input_tokens = excluded.cached_input_tokens, "
    "cache_measurement_source = excluded.cache_measurement_source, "
    "injected_context_tokens = excluded.injected_context_tokens, "
    "primary_output_invocation = excluded.primary_output_invocation, incomplete = excluded.incomplete, "
    "measurement_basis = excluded.measurement_basis, baseline_period = excluded.baseline_period, "
    "recorded_at = datetime('now'), "
    "baseline_full_repo = COALESCE(excluded.baseline_full_repo, baseline_full_repo), "
    "baseline_naive_rag = COALESCE(excluded.baseline_naive_rag, baseline_naive_rag), "
    "block_hash = COALESCE(excluded.block_hash, block_hash), "
    "user_turn_id = COALESCE(excluded.user_turn_id, user_turn_id), "
    "user_turn_number = COALESCE(excluded.user_turn_number, user_turn_number), "
    "counterfactual_input_tokens = COALESCE(excluded.counterfactual_input_tokens, counterfactual_input_tokens), "
    "client_source = COALESCE(excluded.client_source, client_source), "
    "chat_session_id = COALESCE(excluded.chat_session_id, chat_session_id)";

}  // namespace

std::int64_t timeline_write(Connection& conn, const TimelineRow& r, bool update_repeated_message) {
  // Same order as the columns in kInsert; a new column needs its entry at the same position here.
  // Empty optionals are meant for nullable columns, and flags are bound as the integers 1 and 0.
  Params params{r.session_id,
                r.message_id,
                r.client_source,
                r.turn_id,
                r.user_turn_id,
                r.user_turn_number,
                r.model_invocation_index,
                r.is_user_turn_start ? 1 : 0,
                r.project_id,
                r.provider,
                r.model,
                r.actual_input_tokens,
                r.actual_output_tokens,
                r.chat_session_id,
                r.role,
                r.text,
                r.char_count,
                r.baseline_no_context,
                r.baseline_full_repo,
                r.baseline_naive_rag,
                r.tokens_estimated ? 1 : 0,
                r.block_hash,
                r.injected ? 1 : 0,
                r.latency_ms_total,
                r.latency_ms_ttft,
                r.cache_eligible ? 1 : 0,
                r.cache_hit_estimated ? 1 : 0,
                r.cached_input_tokens,
                r.cache_measurement_source,
                r.counterfactual_input_tokens,
                r.injected_context_tokens,
                r.primary_output_invocation ? 1 : 0,
                r.incomplete ? 1 : 0,
                r.saved_input_cost_usd,
                r.saved_cache_cost_usd,
                r.saved_output_cost_usd,
                r.measurement_basis,
                r.baseline_period ? 1 : 0};
  std::string sql = kInsert;
  // The appended pieces begin with a space because they are joined directly to the closing
  // parenthesis of VALUES. Without the flag there is no conflict clause, so a repeated message id
  // is left to the table's own constraints.
  if (update_repeated_message) sql += kOnRepeatedMessage;
  // RETURNING rather than the connection's last insert id: an update of a
  // repeated message inserts nothing, and the last insert id would then be
  // whatever this connection inserted before (a chat session's rowid).
  sql += " RETURNING id";
  auto cursor = conn.execute(sql, params);
  auto row = cursor.fetchone();
  // Reads the cursor to its end so that the statement completes. SQLite keeps a partly read
  // RETURNING statement active, which could get in the way of the caller's commit.
  cursor.fetchall();
  return row ? (*row)[0].as_int() : 0;
}

}  // namespace quillmere::layer3
