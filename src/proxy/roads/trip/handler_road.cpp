#include "proxy/roads/trip/handler_road.hpp"

#include <boost/asio/this_coro.hpp>

#include <cmath>

#include "common/net/notifier.hpp"
#include "common/pytext.hpp"
#include "proxy/memory_client/context_query.hpp"
#include "proxy/memory_client/fail_open.hpp"
#include "proxy/providers/injection.hpp"
#include "proxy/memory_client/request_classification.hpp"
#include "proxy/memory_client/unknown_projects.hpp"
#include "proxy/roads/relay/relay_common.hpp"
#include "proxy/server/session_table.hpp"
#include "proxy/server/app.hpp"
#include "proxy/tokenizers/token_counter.hpp"
#include "proxy/memory_client/implicit_project.hpp"
#include "proxy/upstream/operator_warnings.hpp"

namespace proxy::roads {
namespace net = common::net;
using Json = nlohmann::ordered_json;

namespace {

double wall_clock_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::optional<std::string> header_value(const net::Request& request, std::string_view name) {
  return request.headers.get(name);
}

}  // namespace

std::string project_candidate(const server::RouteCall& call) {
  return memory_client::requested_project_id(call.project_id, call.request.headers);
}

net::Task<void> open_road(server::RouteCall& call, const settings::proxy_config::Config& cfg, std::string_view provider, RoadRequest& road) {
  // An explicit project needs no coroutine of its own.
  std::string candidate = project_candidate(call);
  if (auto chosen = memory_client::explicit_project_id(candidate)) {
    road.project_id = std::move(*chosen);
  } else {
    road.project_id = co_await memory_client::_resolve_implicit_project_id(call.app.upstream_client(), cfg, std::move(candidate));
  }
  server::AppState& state = call.app.state();
  const std::optional<std::string> explicit_session = header_value(call.request, "x-session-id");
  road.turn = state.semantic_turns->resolve(road.project_id, provider, road.parsed.messages,
                                            explicit_session ? std::optional<std::string_view>(*explicit_session)
                                                             : std::nullopt,
                                            memory_client::request_fingerprint(call.request.headers), std::nullopt,
                                            road.known_digests);
  road.session = server::_get_or_create_session(call.app.state(), road.turn.session_id);
  road.now_ts = wall_clock_now();
  road.body_bytes = announced_body_bytes(call.request);
  road.payload.reset();
  road.injected = false;
}

namespace {

net::Task<void> place_context(server::ProxyApp& app, const settings::proxy_config::Config& cfg, const providers::ProviderShim& shim, RoadRequest& road,
                              const DeltaPlacement& place_delta, ContextStepGuard& guard) {
  const std::optional<std::string> query = memory_client::session_query(
      memory_client::capped_context_query(road.parsed.messages), *road.session, app.state().sessions_lock);
  road.payload = app.state().ty_client->cached_context(road.project_id, query);
  if (!road.payload) {
    guard.arm();
    road.payload = co_await app.state().ty_client->fetch_context_for_injection(road.project_id, query, guard.signal());
  }
  const auto& payload = *road.payload;
  if (!payload.project_known) memory_client::note_unknown_project(road.project_id);
  // A copy: the payload may be replaced below by what the request carried.
  const std::string hash = payload.block_hash;

  std::optional<std::size_t> message_count;
  if (road.turn.request_kind == memory_client::REQUEST_KIND_USER)
    message_count = road.parsed.messages.is_array() ? road.parsed.messages.size() : 0;
  const ContextPlan plan =
      plan_context(*road.session, app.state().sessions_lock, road.payload, message_count, road.now_ts, road.body_bytes);
  // A request that carries the head already (a client that sends back what
  // was forwarded) keeps it as it is.
  const bool head_placed = !shim.inject_context_into_held(road.parsed, plan.head->block_text, plan.head->block_hash);
  road.injected = head_placed;
  if (!plan.tail.empty()) {
    place_delta(road.parsed, plan.tail);
    road.injected = true;
  }
  if (road.injected) road.payload = carried_context(road.payload, plan, head_placed);

  co_await register_session_off_path(app, cfg, road.session, road.turn.session_id, road.project_id, hash);
}

}  // namespace

ContextPlan plan_context(adapters::Session& session, std::mutex& sessions_lock, const adapters::PayloadRef& current,
                         std::optional<std::size_t> message_count, double now,
                         std::optional<std::size_t> request_bytes) {
  adapters::PayloadRef head;
  bool renew = false;
  std::optional<std::string> changes;
  {
    std::lock_guard lock(sessions_lock);
    head = session.head;
    renew = !head || (message_count && *message_count < session.message_count) ||
            providers::decide_injection_mode(session, current->block_hash, now) == providers::InjectionMode::FRESH_FULL;
    if (!renew && session.changes_of == current->block_hash) changes = session.changes;
  }
  ContextPlan plan;
  const bool worked_out = !renew && !changes && head->block_hash != current->block_hash;
  // Worked out outside the lock: the texts are the largest of the request.
  if (worked_out) changes = providers::block_changes(head->block_text, current->block_text);
  if (changes) {
    if (request_bytes && changes->size() > head->block_text.size() + *request_bytes) {
      renew = true;
    } else if (!changes->empty()) {
      plan.tail = providers::format_delta_message(head->block_hash, current->block_hash, std::string_view(*changes));
    }
  }
  plan.head = renew ? current : head;
  std::lock_guard lock(sessions_lock);
  if (plan.head != session.head) session.changes_of.clear();
  if (worked_out && !renew) {
    session.changes_of = current->block_hash;
    session.changes = std::move(*changes);
  }
  session.head = plan.head;
  if (message_count) session.message_count = *message_count;
  session.last_block_hash = current->block_hash;
  return plan;
}

std::optional<std::size_t> announced_body_bytes(const net::Request& request) {
  const auto declared = request.headers.get("content-length");
  if (!declared) return std::nullopt;
  const auto length = common::parse_int(*declared);
  if (!length || *length < 0) return std::nullopt;
  return static_cast<std::size_t>(*length);
}

adapters::PayloadRef carried_context(const adapters::PayloadRef& current, const ContextPlan& plan, bool head_placed) {
  if (plan.head == current && plan.tail.empty() && head_placed) return current;
  // The record's figures only: the request already carries the texts.
  auto carried = std::make_shared<memory_client::InjectionPayload>();
  carried->block_hash = current->block_hash;
  carried->block_built_at = current->block_built_at;
  carried->expiry_hint_s = current->expiry_hint_s;
  carried->raw_codebase_tokens = current->raw_codebase_tokens;
  carried->project_known = current->project_known;
  carried->token_count = (head_placed ? plan.head->token_count : 0) +
                         tokenizers::estimate_tokens_from_chars(static_cast<std::int64_t>(common::cp_len(plan.tail)));
  return carried;
}

void report_context_failure(std::exception_ptr error, std::string_view project_id, std::string_view road_text,
                            std::string_view route) {
  try {
    std::rethrow_exception(error);
  } catch (const memory_client::CoreOfflineError& e) {
    upstream::_warn_core_offline(e);
  } catch (const memory_client::CoreAuthError& e) {
    upstream::_warn_core_auth(e);
  } catch (const std::exception&) {
    shared::server_logger()->warn("Tessary core unavailable (project={}): {} \xE2\x80\x94 {}", project_id,
                          memory_client::failure_detail(error), road_text);
  }
  memory_client::note_context_failure(error, route);
}

namespace {

// One registration of `session`, bounded as a whole by `total`.
net::Task<void> register_in_background(server::AppState& state, const settings::proxy_config::Config& cfg,
                                       std::shared_ptr<adapters::Session> session, std::string session_id,
                                       std::string project_id, std::string hash, std::chrono::milliseconds total) {
  auto signal = std::make_shared<net::CancelSignal>();
  const auto executor = co_await boost::asio::this_coro::executor;
  const net::FireAtDeadline deadline(executor, std::chrono::steady_clock::now() + total, signal);
  server::SessionRegistrar attempt = [&]() {
    return memory_client::register_session_attempt(cfg, session_id, project_id, hash, state.core_http, signal);
  };
  co_await server::register_session_once(*session, state.sessions_lock, std::move(attempt));
}

}  // namespace

net::Task<void> register_session_off_path(server::ProxyApp& app, const settings::proxy_config::Config& cfg,
                                          std::shared_ptr<adapters::Session> session, std::string session_id,
                                          std::string project_id, std::string hash) {
  server::AppState& state = app.state();
  {
    std::lock_guard lock(state.sessions_lock);
    if (session->registered || session->registering) co_return;
  }
  auto executor = co_await net::current_executor();
  server::_spawn(app,
                 register_in_background(state, cfg, std::move(session), std::move(session_id), std::move(project_id),
                                        std::move(hash), state.ty_client->context_deadline()),
                 std::move(executor));
}

net::Task<std::unique_ptr<ContextStepGuard>> ContextStepGuard::start(net::ResponseWriter& writer,
                                                                     std::chrono::milliseconds total) {
  auto guard = co_await start_unarmed(writer, total);
  guard->arm();
  co_return guard;
}

net::Task<std::unique_ptr<ContextStepGuard>> ContextStepGuard::start_unarmed(net::ResponseWriter& writer,
                                                                             std::chrono::milliseconds total) {
  std::unique_ptr<ContextStepGuard> guard(new ContextStepGuard());
  guard->deadline_ = std::chrono::steady_clock::now() + total;
  guard->executor_ = co_await boost::asio::this_coro::executor;
  guard->gone_ = writer.client_gone_signal();
  co_return guard;
}

void ContextStepGuard::arm() {
  if (armed_) return;
  armed_ = true;
  // Made here, not at the start: most steps never wait.
  signal_ = std::make_shared<net::CancelSignal>();
  if (gone_) {
    std::weak_ptr<net::CancelSignal> step = signal_;
    gone_token_ = gone_->on_fire([step] {
      if (auto signal = step.lock()) signal->fire();
    });
  }
  watch_ = net::FireAtDeadline(executor_, deadline_, signal_);
}

ContextStepGuard::~ContextStepGuard() {
  if (gone_ && gone_token_) gone_->forget(gone_token_);
}

net::Task<void> run_context_step(server::ProxyApp& app, net::ResponseWriter& writer, const settings::proxy_config::Config& cfg,
                                 const providers::ProviderShim& shim, RoadRequest& road,
                                 const DeltaPlacement& place_delta) {
  std::exception_ptr failure;
  {
    auto guard = co_await ContextStepGuard::start_unarmed(writer, app.state().ty_client->context_deadline());
    try {
      co_await place_context(app, cfg, shim, road, place_delta, *guard);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  server::_touch_session(app.state(), *road.session, road.now_ts);
  // A client that left is no miss of the core: nothing more happens for it.
  if (failure && !writer.client_gone())
    report_context_failure(failure, road.project_id, "forwarding without injection.", memory_client::ROUTE_INJECT);
}

CacheFlags cache_flags(std::int64_t user_turn_number, bool injected) {
  return CacheFlags{user_turn_number == 1 || injected, injected && user_turn_number > 1};
}

adapters::TurnRecord turn_record_base(const RoadRequest& road, std::string provider, std::string model,
                                        const adapters::Baselines& baselines, const CacheFlags& flags) {
  adapters::TurnRecord r;
  r.session_id = road.turn.session_id;
  r.turn_id = road.turn.user_turn_number;
  r.user_turn_id = road.turn.user_turn_id;
  r.user_turn_number = road.turn.user_turn_number;
  r.model_invocation_index = road.turn.model_invocation_index;
  r.is_user_turn_start = road.turn.is_user_turn_start;
  r.project_id = road.project_id;
  r.provider = std::move(provider);
  r.model = std::move(model);
  r.baselines = baselines;
  if (road.payload) r.block_hash = road.payload->block_hash;
  r.injected = road.injected;
  r.cache_eligible = flags.eligible;
  r.cache_hit_estimated = flags.hit_estimated;
  r.primary_output_eligible = road.turn.request_kind == "user";
  return r;
}

std::shared_ptr<StreamTurn> make_stream_turn(const settings::proxy_config::Config& cfg, server::AppState& state, const RoadRequest& road,
                                             adapters::TurnRecord record, std::int64_t estimated_input,
                                             std::chrono::steady_clock::time_point start, InputCount count_inputs,
                                             bool count_on_worker_pool) {
  auto turn = std::make_shared<StreamTurn>();
  turn->core_request = memory_client::telemetry_request(cfg);
  turn->session = road.session;
  turn->sessions_lock = &state.sessions_lock;
  turn->core_http = state.core_http;
  turn->payload = road.payload;
  turn->injected = road.injected;
  turn->estimated_input = estimated_input;
  turn->record = std::move(record);
  turn->start = start;
  turn->count_inputs = std::move(count_inputs);
  turn->count_on_worker_pool = count_on_worker_pool;
  return turn;
}

std::shared_ptr<const Json> take_client_messages(RoadRequest& road) {
  const auto it = road.parsed.raw_body.find("messages");
  auto messages = std::make_shared<const Json>(it != road.parsed.raw_body.end() ? std::move(*it) : Json::array());
  adapters::check_baseline_messages(*messages);
  return messages;
}

bool declares_body_below(const net::Request& request, std::size_t bytes) {
  const auto declared = request.headers.get("content-length");
  if (!declared) return false;
  const auto length = common::parse_int(*declared);
  return length && *length >= 0 && static_cast<std::uint64_t>(*length) < bytes;
}

bool counts_on_worker_pool(const net::Request& request) { return !declares_body_below(request, INLINE_COUNT_BYTES); }

bool kept_counts_fit_loop(const net::Request& request, const adapters::Turn& turn) {
  std::size_t hashed = 0;
  for (const auto& digest : turn.user_text_digests) hashed += static_cast<std::size_t>(digest.size);
  return declares_body_below(request, LOOP_KEPT_COUNT_BYTES + hashed);
}

net::Task<void> count_turn_inputs_after_answer(InputCount& count, bool on_worker_pool, adapters::TurnRecord& record,
                                               std::int64_t* estimated_input) {
  if (!count) co_return;
  if (on_worker_pool) {
    co_await net::offload([&] { count(record, estimated_input); });
  } else {
    count(record, estimated_input);
  }
  count = nullptr;
}

net::Task<void> record_stream_turn(std::shared_ptr<StreamTurn> turn, TurnFigures figures, bool allow_counterfactual) {
  // A reported input count is the row's: the estimate is then not counted.
  const bool input_reported = figures.actual_input && *figures.actual_input != 0;
  co_await count_turn_inputs_after_answer(turn->count_inputs, turn->count_on_worker_pool, turn->record,
                                          input_reported ? nullptr : &turn->estimated_input);
  adapters::TurnRecord record = turn->record;
  record.latency_ms_total = elapsed_ms(turn->start);
  std::optional<std::int64_t> measured;
  bool input_estimated = figures.input_estimated;
  if (figures.actual_input && *figures.actual_input != 0) {
    measured = figures.actual_input;
  } else if (turn->estimated_input != 0) {
    measured = turn->estimated_input;
    input_estimated = true;
  }
  auto [delivered, counterfactual] =
      adapters::telemetry_context_counts(*turn->session, *turn->sessions_lock, turn->payload, turn->injected, measured,
                                     !figures.incomplete, allow_counterfactual);
  record.actual_input_tokens = measured;
  const std::int64_t output = figures.actual_output.value_or(0);
  record.actual_output_tokens = output != 0 ? std::optional<std::int64_t>(output) : std::nullopt;
  record.baselines.tokens_estimated = input_estimated || (figures.output_estimated && output != 0);
  record.latency_ms_ttft = figures.ttft_ms;
  record.cached_input_tokens = figures.cached_input_tokens;
  record.cache_measurement_source = figures.cache_measurement_source;
  record.injected_context_tokens = delivered;
  record.counterfactual_input_tokens = counterfactual;
  record.incomplete = figures.incomplete;
  co_await memory_client::send_turn_row(turn->core_request, std::move(record), turn->core_http);
}

net::Task<void> record_whole_answer(server::ProxyApp& app, const settings::proxy_config::Config& cfg, const RoadRequest& road, adapters::TurnRecord record,
                         std::optional<std::int64_t> input, std::optional<std::int64_t> output, int status,
                         bool allow_counterfactual, InputCount count_inputs, bool count_on_worker_pool,
                         bool input_estimated) {
  auto [delivered, counterfactual] =
      adapters::telemetry_context_counts(*road.session, app.state().sessions_lock, road.payload, road.injected, input,
                                     status == 200, allow_counterfactual);
  record.actual_input_tokens = input;
  record.actual_output_tokens = output;
  record.injected_context_tokens = delivered;
  record.counterfactual_input_tokens = counterfactual;
  record.incomplete = status != 200;
  auto executor = co_await net::current_executor();
  _spawn_turn_record(app, [](net::ClientRequest request, adapters::TurnRecord record, InputCount count,
                             bool on_worker_pool, std::shared_ptr<net::HttpClient> pool,
                             bool estimated) -> net::Task<void> {
    // A whole answer's input is settled above: nothing reads an estimate.
    co_await count_turn_inputs_after_answer(count, on_worker_pool, record, nullptr);
    record.baselines.tokens_estimated = estimated && record.actual_input_tokens.has_value();
    co_await memory_client::send_turn_row(std::move(request), std::move(record), std::move(pool));
  }(memory_client::telemetry_request(cfg), std::move(record), std::move(count_inputs), count_on_worker_pool,
    app.state().core_http, input_estimated), std::move(executor));
}

net::Task<void> relay_whole_answer(server::RouteCall& call, const settings::proxy_config::Config& cfg,
                                   const RoadRequest& road, adapters::TurnRecord record,
                                   std::chrono::steady_clock::time_point start, InputCount count_inputs,
                                   WholeAnswerCall answer_call) {
  BufferedAnswer sent = co_await post_buffered(call.app.upstream_client(), answer_call.upstream_url,
                                               std::move(answer_call.forward_headers), std::move(answer_call.body),
                                               answer_call.log_url, call.writer.client_gone_signal());
  if (sent.failure) {
    net::Response reply = adapters::connection_error_response(*sent.failure, answer_call.spaced_failure);
    if (answer_call.failure_receipts)
      for (const auto& [name, value] : adapters::receipt_headers(answer_call.provider_id, answer_call.protocol))
        reply.headers.set(name, value);
    co_await call.writer.send(std::move(reply));
    co_return;
  }
  net::ClientResponse& answer = *sent.answer;
  if (answer_call.warn_on_401 && answer.status == 401) adapters::warn_upstream_401(answer_call.upstream_url);

  record.latency_ms_total = elapsed_ms(start);
  record.latency_ms_ttft = record.latency_ms_total;
  std::optional<std::int64_t> actual_input;
  std::optional<std::int64_t> actual_output;
  if (answer.status == 200 && answer_call.read_usage) {
    try {
      answer_call.read_usage(answer.body, record, actual_input, actual_output);
    } catch (const std::exception&) {
      // Usage that cannot be read is left out of the record.
    }
  }
  bool input_estimated = false;
  if (!actual_input && answer_call.estimate_input) {
    const std::int64_t estimated = answer_call.estimate_input();
    if (estimated > 0) actual_input = estimated;
    input_estimated = actual_input.has_value();
  }
  co_await record_whole_answer(call.app, cfg, road, std::move(record), actual_input, actual_output, answer.status,
                               answer_call.allow_counterfactual, std::move(count_inputs),
                               counts_on_worker_pool(call.request), input_estimated);

  net::Response reply;
  reply.status = answer.status;
  if (answer_call.reply_headers) reply.headers = adapters::allowed_headers(answer.headers, *answer_call.reply_headers);
  for (const auto& [name, value] : adapters::receipt_headers(answer_call.provider_id, answer_call.protocol, true))
    reply.headers.set(name, value);
  reply.headers.set("content-type", answer.headers.get("content-type").value_or("application/json"));
  if (!answer_call.reply_headers) upstream::copy_retry_reply_headers(answer.headers, reply.headers);
  reply.body = std::move(answer.body);
  co_await call.writer.send(std::move(reply));
}

std::optional<std::int64_t> usage_integer(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (!std::isfinite(d) || std::fabs(d) > 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(std::trunc(d));
  }
  if (value.is_string()) return common::parse_int(value.get_ref<const std::string&>());
  return std::nullopt;
}

}  // namespace proxy::roads
