// The stretch of the request road that the Chat Completions, Anthropic
// Messages, Ollama and Gemini handlers share: the project and the user turn of a request, its
// proxy session, the guarded context step (fetch, the conversation's block at
// the head and what changed since in the newest user turn, the session's
// registration beside the request), the inputs of the turn record that every road computes alike,
// and the end of the Messages, Ollama and Gemini roads for an answer that
// comes back whole.
//
// What differs per protocol is where a delta message goes and how a whole
// answer's usage is read and relayed; the handler passes those in.
//
// Threading: runs on the proxy's event loop; the session lock is taken only
// around single field writes, never across a wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/net/fire_at_deadline.hpp"
#include "common/net/http.hpp"
#include "settings/proxy_config/config.hpp"
#include "proxy/providers/base.hpp"
#include "proxy/roads/base/adapters.hpp"
#include "proxy/roads/relay/relay_answers.hpp"

namespace proxy::server {
class ProxyApp;
struct RouteCall;
struct AppState;
}

namespace proxy::roads {

/// The values one model request carries along its road, in the order in
/// which they come into being.
struct RoadRequest {
  std::string project_id;
  adapters::Turn turn;
  std::shared_ptr<adapters::Session> session;
  /// Wall-clock seconds, read once before the context step.
  double now_ts = 0;
  /// Replaced by a changed copy whenever context is placed.
  providers::ParsedRequest parsed;
  /// Set once the fetch succeeded.
  adapters::PayloadRef payload;
  /// The request leaves with context this request placed or updated.
  bool injected = false;
  /// The size of the client's body as announced (Content-Length); none for a
  /// body sent without one.
  std::optional<std::size_t> body_bytes;
  /// Digests made before of the messages' string contents, by place
  /// (SemanticTurnTracker::resolve's `known`).
  std::vector<std::optional<memory_client::TextDigest>> known_digests;
};

/// Puts `delta` (a delta message, format_delta_message) into the newest
/// user turn of the request, after everything a provider may have cached of
/// it, in place: on a throw the request is left as it was.
using DeltaPlacement = std::function<void(providers::ParsedRequest& parsed, const std::string& delta)>;

/// How one request of a conversation carries its context: `head`, the block
/// it opens with, the same bytes on every call of the conversation (so the
/// provider's cached prefix, which starts there, holds from call to call),
/// and `tail`, a delta message with what the current block says that the
/// head does not (new or edited code, the new question's recall, a warning
/// that a fact went stale), for the newest user turn; empty when there is
/// nothing to add.
struct ContextPlan {
  adapters::PayloadRef head;
  std::string tail;
};

/// The plan of a request of `session` whose current block is `current` and
/// which carries `message_count` messages (none: a side request of the
/// conversation, such as a title, whose messages say nothing of its
/// history), at `now` (wall-clock seconds).
/// The head is renewed (becomes `current`, with no tail) only where that
/// costs no more than keeping it: the session has none yet, it was idle past
/// SESSION_STALE_THRESHOLD (the provider's cache is gone), the request
/// carries fewer messages than the session's last one did (the client
/// dropped its history, which is written anew anyway), or the tail would be
/// larger than the head and the whole request of `request_bytes` together
/// (a new head makes the provider write again everything after it, the
/// agent's own prompt and history among it; a tail costs only itself, so
/// only a change larger than all of that is cheaper sent as a new head; a
/// request of unknown size keeps its head). Records the head, the message
/// count and the current hash in the session, under `sessions_lock`.
ContextPlan plan_context(adapters::Session& session, std::mutex& sessions_lock, const adapters::PayloadRef& current,
                         std::optional<std::size_t> message_count, double now,
                         std::optional<std::size_t> request_bytes);

/// The body size a request announces (its Content-Length), none without one.
std::optional<std::size_t> announced_body_bytes(const common::net::Request& request);

/// What a request planned as `plan` carries of the context, as the turn's
/// record counts it: `current` (the core's block: its hash and figures) with
/// the token count of the head where it was placed (`head_placed`; nothing
/// when the client sent it back) plus that of the tail, without the block's
/// texts (the request carries them). `current` itself when the request
/// carries exactly it.
adapters::PayloadRef carried_context(const adapters::PayloadRef& current, const ContextPlan& plan, bool head_placed);

/// The project a request names before implicit resolution: the path's project
/// when non-empty, else the "x-project-id" header, else "default".
std::string project_candidate(const server::RouteCall& call);

/// Resolves the project, the user turn (`provider` names the protocol's
/// provider for the turn tracker) and the proxy session; sets `now_ts`.
/// `road.parsed` must be set. Never fails for ordinary input.
common::net::Task<void> open_road(server::RouteCall& call, const settings::proxy_config::Config& cfg, std::string_view provider, RoadRequest& road);

/// What a failed context step leaves behind: CoreOfflineError and
/// CoreAuthError through the operator warnings, any other std::exception as
/// "Tessary core unavailable (project=<id>): <failure_detail> — <road_text>";
/// each counted as a fail-open event on `route`. An error that is not a
/// std::exception is rethrown, uncounted.
void report_context_failure(std::exception_ptr error, std::string_view project_id, std::string_view road_text,
                            std::string_view route);

/// One time budget for a request's whole context step: `signal()` fires
/// once `total` has passed or the request's client hangs up, whichever comes
/// first, and the step's core requests carry it (so a core that trickles its
/// answer cannot hold the request, and a client that left stops the step at
/// once). Stops watching when destroyed. Used on the request's coroutine.
class ContextStepGuard {
 public:
  static common::net::Task<std::unique_ptr<ContextStepGuard>> start(common::net::ResponseWriter& writer,
                                                                     std::chrono::milliseconds total);
  /// The same budget, from now, but nothing watches it until `arm()`: a step
  /// that never waits (context cached, session registered) costs no watcher.
  /// The step arms the guard before anything it waits for.
  static common::net::Task<std::unique_ptr<ContextStepGuard>> start_unarmed(common::net::ResponseWriter& writer,
                                                                             std::chrono::milliseconds total);
  /// Starts watching the deadline and the client (a client already gone
  /// fires the signal at once). Later calls do nothing.
  void arm();
  ~ContextStepGuard();
  ContextStepGuard(const ContextStepGuard&) = delete;
  ContextStepGuard& operator=(const ContextStepGuard&) = delete;
  /// Fires when the step's time is up or its client left; made by `arm()`
  /// (null before).
  const std::shared_ptr<common::net::CancelSignal>& signal() const { return signal_; }

 private:
  ContextStepGuard() = default;
  std::shared_ptr<common::net::CancelSignal> signal_;
  // Cancelled with the guard: a step that ends in time leaves no timer.
  common::net::FireAtDeadline watch_;
  std::chrono::steady_clock::time_point deadline_;
  common::net::Task<void>::executor_type executor_;
  std::shared_ptr<common::net::CancelSignal> gone_;
  std::uint64_t gone_token_ = 0;
  bool armed_ = false;
};

/// The context step, guarded as a whole: a failure of the core (or of any
/// step in it), or the step's deadline (ContextStepGuard, the core client's
/// context_deadline), is logged and counted, and the request goes on as it
/// stands. A client that left meanwhile stops the step uncounted; the caller
/// then checks `writer.client_gone()` and sends nothing upstream. The
/// session's last request time is set in every case.
common::net::Task<void> run_context_step(server::ProxyApp& app, common::net::ResponseWriter& writer,
                                         const settings::proxy_config::Config& cfg, const providers::ProviderShim& shim,
                                         RoadRequest& road, const DeltaPlacement& place_delta);

/// Registers the session with the core once, off the request's path: a
/// background task of `app` that claims the registration (nothing starts
/// while the session is registered or being registered), bounded as a whole
/// by the core client's context deadline. A registration the core did not
/// accept leaves the session unregistered, so its next request tries again.
/// Returns once the task is started, on the caller's loop.
common::net::Task<void> register_session_off_path(server::ProxyApp& app, const settings::proxy_config::Config& cfg,
                                                  std::shared_ptr<adapters::Session> session, std::string session_id,
                                                  std::string project_id, std::string hash);

/// The turn record's prompt-cache flags: eligible on user turn 1 or when
/// injected; an estimated hit only for an injected request after turn 1.
struct CacheFlags {
  bool eligible = false;
  bool hit_estimated = false;
};
CacheFlags cache_flags(std::int64_t user_turn_number, bool injected);

/// A turn record with the road's shared fields filled in.
adapters::TurnRecord turn_record_base(const RoadRequest& road, std::string provider, std::string model,
                                        const adapters::Baselines& baselines, const CacheFlags& flags);

/// What a turn's record counts of its request (its baselines, and a
/// stream's input estimate into the second argument). These figures go only
/// into the record, so they are counted after the answer, on the worker
/// pool, never in front of it. Must not throw; runs once. `estimated_input`
/// is null when nothing reads the estimate (a whole answer, or a stream
/// whose provider reported its input): the forwarded body is then not
/// counted at all.
using InputCount = std::function<void(adapters::TurnRecord& record, std::int64_t* estimated_input)>;

/// The client's own messages, which the record's baselines count, moved
/// out of the parsed body (nothing upstream reads them from there; an empty
/// list when absent). Throws the 400 of a list the baselines cannot read, so
/// that refusal comes before anything goes upstream.
std::shared_ptr<const nlohmann::ordered_json> take_client_messages(RoadRequest& road);

/// Requests whose declared body is below this many bytes have their record's
/// inputs counted on the loop, after the answer: for them a hand-over to the
/// worker pool costs more than the count itself (and would let the record
/// trail a later request's).
inline constexpr std::size_t INLINE_COUNT_BYTES = 32 * 1024;

/// Whether the record's inputs of this request are counted on the worker
/// pool: a body declared at INLINE_COUNT_BYTES or more, or of unknown size.
bool counts_on_worker_pool(const common::net::Request& request);

/// Requests whose declared body, less the user texts the turn tracker has
/// hashed, is below this many bytes may have their record's baselines taken
/// from kept counts on the loop (the chat roads'
/// count_turn_inputs_after_answer); past it the hash of their other texts
/// would hold up the loop.
inline constexpr std::size_t LOOP_KEPT_COUNT_BYTES = 1u << 20;

/// Whether the request declares (Content-Length) a body below `bytes`.
bool declares_body_below(const common::net::Request& request, std::size_t bytes);

/// Whether the record's baselines of this request may come from kept counts
/// on the loop: its declared body less the user texts of `turn`'s digests
/// (a count from kept counts finds their counts by those hashes and does not
/// read them again) is below LOOP_KEPT_COUNT_BYTES. False for a body of
/// unknown size.
bool kept_counts_fit_loop(const common::net::Request& request, const adapters::Turn& turn);

/// Runs `count` (when set) once, on the worker pool when `on_worker_pool`,
/// else here; clears it. `estimated_input` as InputCount's.
common::net::Task<void> count_turn_inputs_after_answer(InputCount& count, bool on_worker_pool,
                                                      adapters::TurnRecord& record, std::int64_t* estimated_input);

/// What a stream's turn-complete callback needs once the handler has
/// returned: the road's session and payload, the turn record begun before
/// the upstream call, and the estimated input tokens of the forwarded body
/// (or what counts them).
struct StreamTurn {
  /// The row's request to the core, made from the configuration up front.
  common::net::ClientRequest core_request;
  std::shared_ptr<adapters::Session> session;
  adapters::PayloadRef payload;
  std::mutex* sessions_lock = nullptr;
  std::shared_ptr<common::net::HttpClient> core_http;
  bool injected = false;
  std::int64_t estimated_input = 0;
  adapters::TurnRecord record;
  std::chrono::steady_clock::time_point start;
  /// Completes `record` and `estimated_input` before the row is written.
  InputCount count_inputs;
  bool count_on_worker_pool = true;
};

/// A StreamTurn of `road` (session, payload, injected) with `record`, the
/// estimate (or `count_inputs`, which sets it later) and the time the
/// upstream call started, writing through the state's core pool. `state`
/// must outlive the stream (the app's state).
std::shared_ptr<StreamTurn> make_stream_turn(const settings::proxy_config::Config& cfg, server::AppState& state, const RoadRequest& road,
                                             adapters::TurnRecord record, std::int64_t estimated_input,
                                             std::chrono::steady_clock::time_point start,
                                             InputCount count_inputs = {}, bool count_on_worker_pool = true);

/// Completes the turn record of a finished stream and writes it. Input
/// tokens: `figures.actual_input` when not 0, else the estimate when not 0,
/// else none; output tokens none when 0; the counterfactual input only with
/// `allow_counterfactual`. tokens_estimated: the input or the output
/// written is an estimate.
common::net::Task<void> record_stream_turn(std::shared_ptr<StreamTurn> turn, TurnFigures figures,
                                           bool allow_counterfactual);

/// Completes the turn record of a whole (buffered) answer with the measured
/// `input` and `output` tokens, the context figures (the counterfactual
/// only with `allow_counterfactual`) and incomplete unless `status` is 200,
/// then writes it in the background, tracked by `app`, after `count_inputs`
/// (when given) has completed the record, on the worker pool when
/// `count_on_worker_pool`. The record's tokens_estimated says whether
/// `input` is the proxy's estimate (`input_estimated`). The task runs on the
/// caller's loop; this returns once it has started.
common::net::Task<void> record_whole_answer(server::ProxyApp& app, const settings::proxy_config::Config& cfg, const RoadRequest& road, adapters::TurnRecord record,
                         std::optional<std::int64_t> input, std::optional<std::int64_t> output, int status,
                         bool allow_counterfactual, InputCount count_inputs = {}, bool count_on_worker_pool = true,
                         bool input_estimated = false);

/// A road's request whose answer comes back whole, and how that answer is
/// read for the turn record and relayed to the client.
struct WholeAnswerCall {
  std::string upstream_url;
  /// The address the operator's warnings name.
  std::string log_url;
  common::net::Headers forward_headers;
  std::string body;
  /// The route and protocol of the receipt headers.
  std::string provider_id;
  std::string protocol;
  /// The 502 of an unreachable upstream: written with ", " and ": "
  /// (`spaced_failure`, else compact), with the receipt headers
  /// (`failure_receipts`).
  bool spaced_failure = true;
  bool failure_receipts = false;
  /// Logs the operator's hint when the provider answers 401.
  bool warn_on_401 = false;
  /// The upstream reply headers the client sees besides the retry and
  /// rate-limit ones (adapters::allowed_headers). Without a list only the
  /// retry and rate-limit headers pass, as the upstream named them, after
  /// the proxy's own.
  std::optional<std::span<const std::string_view>> reply_headers;
  /// Reads a 200 answer's usage into `input`, `output` and the record's
  /// cache figures. What it throws leaves the usage out of the record.
  std::function<void(std::string_view body, adapters::TurnRecord& record, std::optional<std::int64_t>& input,
                     std::optional<std::int64_t>& output)>
      read_usage;
  /// The proxy's input estimate for an answer that reported no input count
  /// (0: none); empty when the road makes none.
  std::function<std::int64_t()> estimate_input;
  bool allow_counterfactual = true;
};

/// The whole-answer end of a road: POSTs `answer_call.body` (post_buffered),
/// answers 502 when the upstream cannot be reached, else completes `record`
/// (latencies from `start`, the usage read, the estimate where none was
/// reported), hands it to record_whole_answer with `count_inputs`, and
/// relays the answer's status and body with the receipt headers (assurance
/// "measured-risk-unverified") and the upstream content-type (else
/// "application/json"). Runs on the request's coroutine.
common::net::Task<void> relay_whole_answer(server::RouteCall& call, const settings::proxy_config::Config& cfg,
                                           const RoadRequest& road, adapters::TurnRecord record,
                                           std::chrono::steady_clock::time_point start, InputCount count_inputs,
                                           WholeAnswerCall answer_call);

/// int() of a JSON usage value: integers, integral-valued floats truncated,
/// digit strings; nullopt for anything else.
std::optional<std::int64_t> usage_integer(const nlohmann::ordered_json& value);


}  // namespace proxy::roads
