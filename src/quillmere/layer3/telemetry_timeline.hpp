// The table `telemetry_session_timeline` as the telemetry intake writes it:
// one row per model invocation or captured chat message, the probes the
// intake runs before writing, the hand-over of a user turn's primary output
// and the write itself (an insert, or the update of a repeated message id).
//
// Every function runs on the caller's connection and inside whatever
// transaction the caller holds; none commits. Database errors propagate as
// the driver's error kinds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "quillmere/sqlite_compat.hpp"

namespace quillmere::layer3 {

/// The written columns of one row, in table order (id, user_id and
/// recorded_at are the database's). Booleans are stored as 1/0.
struct TimelineRow {
  std::string session_id;
  std::optional<std::string> message_id;
  std::string client_source;
  std::int64_t turn_id = 0;
  std::optional<std::string> user_turn_id;
  std::optional<std::int64_t> user_turn_number;
  std::int64_t model_invocation_index = 1;
  bool is_user_turn_start = true;
  std::string project_id;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::int64_t> actual_input_tokens;
  std::optional<std::int64_t> actual_output_tokens;
  std::optional<std::string> chat_session_id;
  std::optional<std::string> role;
  std::optional<std::string> text;
  std::optional<std::int64_t> char_count;
  std::optional<std::int64_t> baseline_no_context;
  std::optional<std::int64_t> baseline_full_repo;
  std::optional<std::int64_t> baseline_naive_rag;
  bool tokens_estimated = false;
  std::optional<std::string> block_hash;
  bool injected = false;
  std::optional<std::int64_t> latency_ms_total;
  std::optional<std::int64_t> latency_ms_ttft;
  bool cache_eligible = false;
  bool cache_hit_estimated = false;
  std::int64_t cached_input_tokens = 0;
  std::optional<std::string> cache_measurement_source;
  std::optional<std::int64_t> counterfactual_input_tokens;
  std::int64_t injected_context_tokens = 0;
  bool primary_output_invocation = false;
  bool incomplete = false;
  double saved_input_cost_usd = 0.0;
  double saved_cache_cost_usd = 0.0;
  double saved_output_cost_usd = 0.0;
  std::string measurement_basis = "input_measured";
  bool baseline_period = false;
};

/// Whether the session already holds a row with this message id.
bool timeline_message_exists(Connection& conn, const std::string& session_id, const std::string& message_id);

/// The highest invocation index recorded as complete, with output, for the
/// session's user turn (a missing index counts 1); 0 when there is none.
std::int64_t timeline_prior_max_invocation(Connection& conn, const std::string& session_id,
                                           const std::string& user_turn_id);

/// Whether the session holds a complete row that carries a counterfactual.
bool timeline_has_counterfactual(Connection& conn, const std::string& session_id);

/// Takes the primary output (flag and output saving) away from the turn's
/// rows whose invocation index is at most `model_invocation_index`.
void timeline_hand_over_primary_output(Connection& conn, const std::string& session_id,
                                       const std::string& user_turn_id, std::int64_t model_invocation_index);

/// Inserts `row`. With `update_repeated_message` (the row has a non-empty
/// message id) a row of the same (session_id, message_id) is updated
/// instead: new values replace the measured columns, null keeps the stored
/// value of the identity/linkage columns, and the first call's turn_id,
/// project, provider, model, role, baseline_no_context, injected and
/// cache_hit_estimated stay. Returns the id of the row written (inserted or
/// updated).
std::int64_t timeline_write(Connection& conn, const TimelineRow& row, bool update_repeated_message);

}  // namespace quillmere::layer3
