// The proxy's handlers of OpenAI-shaped model traffic: Chat Completions
// (`chat_completions`) and Responses (`responses`), declared with the route
// table in server/handlers.hpp. This header holds what the two roads share
// beyond that: the per-request context of a model call's turn record and the
// two turn records.
//
// Road of a chat completion: read the body; pick the provider and the
// project; infer the session and user turn; fetch the project's context block
// from the core and place it (full block, delta message, or nothing when the
// request already carries it); register a new session once; forward the
// request (streamed, or whole); relay the answer with receipt headers; record
// the call with the core in the background. Every failure of the context step
// is logged, counted and passed over: the request goes on without context.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/net/http.hpp"
#include "proxy/memory_client/semantic_turns.hpp"
#include "proxy/memory_client/session_state.hpp"
#include "proxy/memory_client/tessary_client.hpp"
#include "proxy/memory_client/turn_telemetry.hpp"
#include "proxy/providers/openai.hpp"
#include "proxy/roads/base/handler_helpers.hpp"
#include "proxy/roads/relay/relay_answers.hpp"
#include "proxy/server/body_reader.hpp"
#include "proxy/server/kept_messages.hpp"
#include "proxy/tokenizers/token_counter.hpp"

namespace proxy::server {
class ProxyApp;
}

namespace proxy::roads {

/// What a model call's turn record needs of its request, captured when the
/// request is forwarded. Shared by the handler and its background record.
struct TurnContext {
  TurnContext() = default;
  TurnContext(const TurnContext&) = delete;
  TurnContext& operator=(const TurnContext&) = delete;
  /// Gives the client's messages to server::keep_messages when nothing
  /// else holds them and `kept_read` says where they lie in `kept_text`.
  ~TurnContext();

  server::ProxyApp* app = nullptr;
  /// Monotonic time just before the upstream call.
  std::chrono::steady_clock::time_point start;
  std::shared_ptr<memory_client::SessionState> session;
  std::shared_ptr<const memory_client::InjectionPayload> payload;
  bool injected = false;
  std::string session_id;
  std::int64_t turn_id = 1;
  memory_client::SemanticTurn turn;
  std::string project_id;
  std::string provider_id;
  std::string model;
  memory_client::Baselines baselines;
  bool cache_eligible = false;
  bool cache_hit_estimated = false;
  /// The estimate of the forwarded input (streamed chat only).
  std::int64_t estimated_input = 0;
  /// What the baselines and the stream's input estimate are counted from.
  /// They only go into the turn's record, so they are counted after the
  /// answer, on the worker pool (count_turn_inputs), never in front of it.
  std::shared_ptr<const nlohmann::ordered_json> client_messages;  // null: the body had none
  std::shared_ptr<const nlohmann::ordered_json> forwarded_body;  // streamed chat only
  /// Instead of `client_messages`: the changes that give them back from
  /// the forwarded body's messages (record_messages).
  std::optional<std::vector<providers::MessageEdit>> client_edits;
  /// The block the shim placed as a message of its own, which lent that
  /// message its content (had back with the client's messages).
  std::shared_ptr<const providers::PlacedBlock> placed_block;
  bool inputs_counted = false;
  /// False once the stream reported its input count: the estimate is then
  /// not counted.
  bool estimate_needed = true;
  /// A large request is counted on the worker pool, a small one on the loop
  /// (counts_on_worker_pool).
  bool count_on_worker_pool = true;
  /// The body is small enough, but for the user texts the tracker hashed,
  /// for its baselines to come from kept counts on the loop
  /// (kept_counts_fit_loop); a stream's body, below LOOP_KEPT_COUNT_BYTES
  /// in all.
  bool kept_counts_on_loop = false;
  /// The client's text the messages were read from, what keeps it alive,
  /// and where they lie in it: set where `client_messages` end as the body
  /// reader gave them (every change the road made undone).
  std::shared_ptr<const void> kept_owner;
  std::string_view kept_text;
  std::optional<server::MessagesRead> kept_read;
};

/// Fills `baselines` (and, for a stream, `estimated_input`) of `context`
/// once. Blocking (BPE counts).
void count_turn_inputs(TurnContext& context);

/// count_turn_inputs, on the worker pool when the context says so, unless
/// the baselines alone are wanted, the body is `kept_counts_on_loop` and
/// the kept counts of a conversation counted before answer them (then here,
/// at the cost of a fast hash).
common::net::Task<void> count_turn_inputs_after_answer(TurnContext& context);

/// A turn record with the request's fields of `context` filled in (no
/// figures of the answer yet).
memory_client::TurnRecord context_turn_record(const TurnContext& context);

/// The text of the chat body `forwarded` as it goes upstream
/// (forwarded_body_text): `client_text` is what the client sent, and
/// `client_body` its parsed members, its "messages" read from
/// `client_messages` instead when that is given (the road takes the
/// messages out of the body for the turn's record); `splice_from` as there.
std::string chat_forwarded_text(std::string_view client_text, const nlohmann::ordered_json& forwarded,
                                const nlohmann::ordered_json& client_body,
                                const nlohmann::ordered_json* client_messages,
                                std::size_t splice_from = SPLICE_FROM_BYTES,
                                std::span<const common::JsonArrayEdit> known = {});

/// The messages the turn's record counts: `client_messages`, had back from
/// the forwarded body once when `client_edits` is set; null when the body
/// had none.
const nlohmann::ordered_json* record_messages(TurnContext& context);

/// A chat request as it goes upstream.
struct ForwardedChat {
  /// The body; without its "messages" when the client's were had back
  /// from them (`keep_body` false).
  nlohmann::ordered_json body;
  /// Its text, long unchanged stretches of it views into the client's.
  common::SplicedText text;
  /// The client's messages for the turn's record (null: the body had
  /// none), or, with `keep_body`, the changes that give them back from
  /// the body's (TurnContext::client_edits).
  std::shared_ptr<const nlohmann::ordered_json> client_messages;
  std::optional<std::vector<providers::MessageEdit>> client_edits;
  /// With `client_edits`: the block that lent its placed message's content.
  std::shared_ptr<const providers::PlacedBlock> placed_block;
};

/// The forwarded body and text of the record `parsed` (taken over) after
/// the context step, `client_text` being what the client sent and
/// `client_messages` the messages taken out of its body (when the shim
/// copied them rather than taking them over: ParsedRequest::messages_taken
/// false). The text is chat_forwarded_text's; a taken list is spliced as
/// its edits tell, without comparing it. `client_text` must outlive the
/// text's pieces.
/// `read`, when given, is how the body reader read `client_text`'s
/// messages: the splice takes their spans from it.
ForwardedChat forward_chat(const providers::OpenAIShim& shim, providers::ParsedRequest&& parsed,
                           std::string_view client_text, std::shared_ptr<const nlohmann::ordered_json> client_messages,
                           bool keep_body, std::size_t splice_from = SPLICE_FROM_BYTES,
                           const server::MessagesRead* read = nullptr);

/// providers::client_text_may_hold_hash_key of the body's text, looking at
/// what is new only: the elements its messages took over from a kept read
/// whose text could hold no key are passed over.
bool body_may_hold_hash_key(const server::JsonBody& read);

/// The token figures of `payload`; none without one.
std::optional<InjectionTokenFigures> token_figures(const std::shared_ptr<const memory_client::InjectionPayload>& payload);

/// The baselines of a request's `messages`, each text counted on its own by
/// `counter`. Messages the baseline walk cannot read do not fail the
/// request: they count nothing beyond the repository figure.
/// `user_digests` are the tracker's of these messages, `known` the digests
/// made before of any of them, `from` and `reached` the points a count is
/// taken up from and reaches (see compute_baselines).
memory_client::Baselines turn_baselines(const nlohmann::ordered_json& messages, const memory_client::InjectionPayload* payload,
                         tokenizers::TokenCounter& counter,
                         std::span<const memory_client::UserTextDigest> user_digests = {},
                         std::span<const std::optional<memory_client::TextDigest>> known = {},
                         const memory_client::BaselineResume* from = nullptr,
                         std::optional<memory_client::BaselineResume>* reached = nullptr);

/// The telemetry row of a model call with the answer's `figures` as given:
/// latency up to now, the delivered-context and one-time repository figures.
/// The row of a Responses call (both legs).
common::net::Task<void> record_context_turn(std::shared_ptr<TurnContext> context, TurnFigures figures);

/// record_context_turn once count_turn_inputs_after_answer has run.
common::net::Task<void> record_counted_turn(std::shared_ptr<TurnContext> context, TurnFigures figures);

/// The telemetry row of a streamed chat completion (or of its single-chunk
/// tool-call stream): as record_context_turn, but a reported input of 0 (or
/// none) gives way to the handler's estimate, and an output of 0 is none.
common::net::Task<void> record_chat_stream_turn(std::shared_ptr<TurnContext> context, TurnFigures figures);

}  // namespace proxy::roads
