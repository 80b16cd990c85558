// The telemetry of one model call: its three context baselines and the one
// row per call sent to the core (`POST {core_url}/telemetry/session`).
//
// Recording never fails its caller for a failure of the exchange: a row that
// cannot be delivered becomes one diagnostic event ("telemetry.write",
// status "failed"). Nothing here writes to the proxy's logs; prompts and
// keys never reach the diagnostic events.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/net/http.hpp"
#include "settings/proxy_config/config.hpp"
#include "proxy/memory_client/session_state.hpp"
#include "proxy/memory_client/tessary_client.hpp"

namespace proxy::memory_client {

/// One call's context baselines.
struct Baselines {
  /// Raw codebase tokens of the fetched payload; none without one.
  std::optional<std::int64_t> full_repo;
  /// Plain retrieval baseline; always none in this system.
  std::optional<std::int64_t> naive_rag;
  /// Tokens of the conversation's user and assistant text without context.
  std::optional<std::int64_t> no_context;
  /// compute_baselines: the counter estimates. In the row the roads send it
  /// says whether the row's input or output count is the proxy's estimate
  /// rather than the provider's report (they set it once the answer is in).
  bool tokens_estimated = false;
};

/// A token count of one text, and whether the counter estimates.
struct BaselineCounter {
  std::function<std::int64_t(std::string_view)> count;
  bool estimated = false;
  /// When set, used in place of `count`: the same count of the text, told
  /// the offsets of the blanks that join the messages (an exact counter
  /// counts a conversation sent again with a turn more by what is new).
  std::function<std::int64_t(std::string_view, const std::vector<std::size_t>&)> count_parted;
};

/// Joins (one blank between) the text of every "user" and "assistant"
/// message whose content is text, absent or null (the others add nothing,
/// list contents included); `no_context` is the counter's count of that
/// text, or 0 without a non-blank character (the counter is then not
/// called). Calls the counter at most once. Throws std::invalid_argument
/// for a message that is not an object; the counter's errors pass through.
Baselines compute_baselines(const nlohmann::ordered_json& messages, const InjectionPayload* injection_payload,
                            const BaselineCounter& token_counter);

/// The arguments of one telemetry row.
struct TurnRecord {
  std::string session_id;
  std::int64_t turn_id = 0;
  std::optional<std::string> user_turn_id;
  std::int64_t user_turn_number = 1;
  std::int64_t model_invocation_index = 1;
  bool is_user_turn_start = true;
  std::string project_id;
  std::string provider;
  std::optional<std::string> model;
  Baselines baselines;
  std::optional<std::int64_t> actual_input_tokens;
  std::optional<std::int64_t> actual_output_tokens;
  std::optional<std::string> block_hash;
  bool injected = false;
  std::optional<std::int64_t> latency_ms_total;
  std::optional<std::int64_t> latency_ms_ttft;
  bool cache_eligible = false;
  bool cache_hit_estimated = false;
  /// Absent or negative gives 0 in the row.
  std::optional<std::int64_t> cached_input_tokens = 0;
  std::optional<std::string> cache_measurement_source;
  std::optional<std::int64_t> counterfactual_input_tokens;
  /// Absent or negative gives 0 in the row.
  std::optional<std::int64_t> injected_context_tokens = 0;
  bool primary_output_eligible = true;
  bool incomplete = false;
};

/// The 28-key row in its wire order (client_source is always "coding").
nlohmann::ordered_json telemetry_row(const TurnRecord& record);

/// The row as it is sent: the bytes of telemetry_row(record) in compact
/// JSON with non-ASCII kept, written without building the JSON value.
/// Throws common::JsonEncodeError for a text that is not UTF-8.
std::string telemetry_row_text(const TurnRecord& record);

/// Sends the row (compact JSON, non-ASCII as is) to `core_url` +
/// "/telemetry/session" with `_auth_headers`, 5-second time-outs, no
/// redirects. A status of 400 or more writes the diagnostic event
/// "telemetry.write"/"failed" with component "core", provider, model,
/// status_code and detail "core rejected telemetry"; a failure of the
/// exchange writes the same event without status_code and with the detail
/// "<error type>: <message>" (messages of the HTTP layer name no query and
/// no userinfo). Never throws for a failure of the exchange. Reads `config`
/// only before it returns (the returned task keeps nothing of it), so a
/// background task may outlive the configuration it was started with. Sent
/// through `pool` when given (see send_to_core_once).
common::net::Task<void> record_turn(const settings::proxy_config::Config& config, TurnRecord record,
                                    std::shared_ptr<common::net::HttpClient> pool = nullptr);

/// The row's request without its body (address, time-outs, headers of
/// `config`), for a record that is completed later.
common::net::ClientRequest telemetry_request(const settings::proxy_config::Config& config);

/// record_turn with the request made by telemetry_request.
common::net::Task<void> send_turn_row(common::net::ClientRequest request, TurnRecord record,
                                      std::shared_ptr<common::net::HttpClient> pool = nullptr);

}  // namespace proxy::memory_client
