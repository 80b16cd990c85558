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
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/net/http.hpp"
#include "settings/proxy_config/config.hpp"
#include "common/hashing.hpp"
#include "proxy/memory_client/semantic_turns.hpp"
#include "proxy/tokenizers/tiktoken_counter.hpp"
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
  /// When set, used in place of `count`: the same count of the joined text,
  /// given the messages' texts that the blanks join (the text is then never
  /// joined; an exact counter counts a conversation sent again with a turn
  /// more by what is new), and for each text, where known, the
  /// common::fast_hash128 of the text trimmed (common::strip) under
  /// common::process_hash_key().
  /// With a point to take the count up from and one to set (see
  /// tokenizers::count_pieces).
  std::function<std::int64_t(const std::vector<std::string_view>&, std::span<const std::optional<common::Hash128>>,
                             const tokenizers::PiecesResume*, tokenizers::PiecesResume*)>
      count_pieces;
  /// The encoding `count_pieces` counts with (tokenizers::Encoding::serial),
  /// 0 when not known: a point of that encoding is taken up without reading
  /// the texts before it.
  std::uint64_t encoding = 0;
};

/// Where compute_baselines' count can be taken up by the count of the same
/// conversation sent again with more turns: the texts of its first
/// `elements` messages are the pieces `pieces` covers.
struct BaselineResume {
  std::size_t elements = 0;
  tokenizers::PiecesResume pieces;
  /// Of the messages before `elements`: how many are "user" messages, and
  /// whether a text among them holds a character that is not white space.
  std::size_t user_entries = 0;
  bool nonblank_before = false;
};

/// Joins (one blank between) the text of every "user" and "assistant"
/// message whose content is text, absent or null (the others add nothing,
/// list contents included); `no_context` is the counter's count of that
/// text, or 0 without a non-blank character (the counter is then not
/// called). Calls the counter at most once. Throws std::invalid_argument
/// for a message that is not an object; the counter's errors pass through.
/// `user_digests` (the tracker's, of these same messages) give count_pieces
/// the hashes of the user texts it holds, and `known` (by the message's
/// place, as SemanticTurnTracker::resolve takes them) those of the others.
/// `from`, a point a count of messages whose first `from->elements` are
/// these messages' made, takes the count up there; of the counter's own
/// encoding, the messages before it are not read at all. `reached`, when
/// given, is set to such a point of this count (left empty where
/// count_pieces made none).
Baselines compute_baselines(const nlohmann::ordered_json& messages, const InjectionPayload* injection_payload,
                            const BaselineCounter& token_counter, std::span<const UserTextDigest> user_digests = {},
                            std::span<const std::optional<TextDigest>> known = {},
                            const BaselineResume* from = nullptr, std::optional<BaselineResume>* reached = nullptr);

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
///
/// Through a pool, rows finished while a write of rows is on its way, or in
/// the 2 ms the row that starts a write waits for others, wait in a queue of
/// their loop and address and go out together in the next write (pipelined
/// on one kept-alive connection), in the order they were finished. The coroutine that found no write on its way sends until the
/// queue is empty, then tells the core (`POST {core_url}/telemetry/lost`,
/// `{"rows": n}`) of every row lost since it was last told; the others end
/// once their row is queued. What bounds the waiting rows is their bytes,
/// against TELEMETRY_QUEUE_BYTE_LIMIT for all queues together: a row past
/// it is lost at once (event detail "telemetry queue full"). Every lost row
/// (past the limit, not sent, refused with 400 or more, left when its
/// sender's loop went away) is counted in telemetry_queue_figures().
common::net::Task<void> send_turn_row(common::net::ClientRequest request, TurnRecord record,
                                      std::shared_ptr<common::net::HttpClient> pool = nullptr);

/// Bytes of telemetry rows waiting for the core at most, all queues
/// together (a row counts its body, address and headers).
inline constexpr std::size_t TELEMETRY_QUEUE_BYTE_LIMIT = 16u << 20;

/// What the telemetry queues hold now and what they lost since the start.
struct TelemetryQueueFigures {
  std::uint64_t queued_rows = 0;   // waiting or on their way
  std::uint64_t queued_bytes = 0;
  std::uint64_t byte_limit = 0;
  std::uint64_t lost_queue_full = 0;  // past the byte limit
  std::uint64_t lost_not_sent = 0;    // the exchange failed (core unreachable, time-out)
  std::uint64_t lost_rejected = 0;    // the core answered 400 or more
  std::uint64_t lost_at_stop = 0;     // still queued when their loop went away
  std::uint64_t lost_unreported = 0;  // lost rows the core has not been told of
};

/// The process's figures. Thread-safe.
TelemetryQueueFigures telemetry_queue_figures();

/// Replaces the byte limit (tests); returns the former one. Thread-safe.
std::size_t set_telemetry_queue_byte_limit(std::size_t bytes);

}  // namespace proxy::memory_client
