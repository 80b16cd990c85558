// The OpenAI Responses road, POST /v1/responses: the context block placed
// into "instructions", the request sent upstream, and the answer relayed
// whole or streamed (responses_stream.hpp) with its turn record.
#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "common/timefmt.hpp"
#include "proxy/memory_client/context_query.hpp"
#include "proxy/memory_client/fail_open.hpp"
#include "proxy/memory_client/request_classification.hpp"
#include "proxy/memory_client/unknown_projects.hpp"
#include "proxy/server/session_table.hpp"
#include "proxy/providers/responses.hpp"
#include "proxy/roads/chat/chat_completions.hpp"
#include "proxy/roads/chat/chat_stream.hpp"
#include "proxy/roads/base/handler_helpers.hpp"
#include "proxy/roads/trip/handler_road.hpp"
#include "proxy/roads/responses/responses_stream.hpp"
#include "proxy/server/app.hpp"
#include "proxy/server/handlers.hpp"
#include "proxy/upstream/headers.hpp"
#include "proxy/memory_client/implicit_project.hpp"
#include "proxy/upstream/operator_warnings.hpp"
#include "proxy/providers/provider_resolution.hpp"

namespace proxy::roads {
namespace net = common::net;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kProtocol = "openai-responses";
constexpr std::size_t kAnswerLimit = 256u << 20;

// What changed since the block the conversation opens with, as the last
// input item: a user message of its own (a text input gets it after a blank
// line), after everything the provider cached of the conversation.
void add_input_delta(Json& body, const std::string& delta) {
  auto input = body.find("input");
  if (input != body.end() && input->is_string()) {
    std::string text = input->get<std::string>();
    *input = text + (text.empty() ? "" : "\n\n") + delta;
    return;
  }
  Json message = providers::input_text_message("user", delta);
  if (input == body.end() || input->is_null()) {
    body["input"] = Json::array({std::move(message)});
  } else if (input->is_array()) {
    input->push_back(std::move(message));
  }
}

// The Responses context step: fetch, the conversation's block placed into
// "instructions" on every request and what changed since at the end of the
// input. The step's deadline is watched only once it has to wait for the
// core.
net::Task<void> place_instructions(server::AppState& state, const Json& body, const Json& messages,
                                   std::optional<std::size_t> message_count, double now,
                                   std::optional<std::size_t> request_bytes,
                                   std::optional<Json>& placed_body, bool& injected,
                                   memory_client::SessionState& session, const std::string& project_id,
                                   std::shared_ptr<const memory_client::InjectionPayload>& payload, ContextStepGuard& guard) {
  std::optional<std::string> query =
      memory_client::session_query(memory_client::capped_context_query(messages), session, state.sessions_lock);
  payload = state.ty_client->cached_context(project_id, query);
  if (!payload) {
    guard.arm();
    payload = co_await state.ty_client->fetch_context_for_injection(project_id, std::move(query), guard.signal());
  }
  if (!payload->project_known) memory_client::note_unknown_project(project_id);
  const ContextPlan plan = plan_context(session, state.sessions_lock, payload, message_count, now, request_bytes);
  auto [placed, changed] = providers::inject_instructions(body, plan.head->block_text, plan.head->block_hash);
  const bool head_placed = changed;
  if (!plan.tail.empty()) {
    add_input_delta(placed, plan.tail);
    changed = true;
  }
  placed_body = std::move(placed);
  injected = changed;
  if (injected) payload = carried_context(payload, plan, head_placed);
}

}  // namespace

net::Task<void> responses(server::RouteCall& call) {
  server::AppState& state = _init_app_state(call.app);
  const settings::proxy_config::Config& cfg = *state.config;
  Json body = co_await server::_read_json_body(call.request);

  const std::string model = providers::model_text(body);
  const std::string provider_id = providers::_resolve_provider_id(cfg, call.provider_id, model, "openai");
  const std::string upstream_url = providers::_join_provider_endpoint(providers::_provider_upstream(cfg, provider_id), "/v1/responses");
  const std::string project_id = co_await memory_client::_resolve_implicit_project_id(
      call.app.upstream_client(), cfg, memory_client::requested_project_id(call.project_id, call.request.headers));

  Json messages;
  try {
    messages = providers::input_messages(body);
  } catch (const providers::ShapeError& e) {
    throw shared::_openai_http_error(400, e.what());
  }
  const std::optional<std::string> explicit_session = call.request.headers.get("x-session-id");
  memory_client::SemanticTurn turn = state.semantic_turns->resolve(
      project_id, provider_id, messages,
      explicit_session ? std::optional<std::string_view>(*explicit_session) : std::nullopt,
      memory_client::request_fingerprint(call.request.headers));
  const std::string session_id = turn.session_id;
  std::shared_ptr<memory_client::SessionState> session = server::_get_or_create_session(state, session_id);
  const std::int64_t turn_id = turn.user_turn_number;

  std::shared_ptr<const memory_client::InjectionPayload> payload;
  bool injected = false;
  // The body with the block placed; without it (the step failed) the
  // client's body goes as it came.
  std::optional<Json> placed_body;
  std::exception_ptr context_failure;
  {
    auto guard = co_await ContextStepGuard::start_unarmed(call.writer, state.ty_client->context_deadline());
    try {
      // A side request (a title) says nothing of the conversation's history,
      // nor does the input of a request that continues a stored response
      // (it carries only what is new).
      const auto previous = body.find("previous_response_id");
      const bool continues_stored = previous != body.end() && common::is_set(*previous);
      const std::optional<std::size_t> message_count =
          turn.request_kind == memory_client::REQUEST_KIND_USER && !continues_stored
              ? std::optional<std::size_t>(messages.size())
              : std::nullopt;
      co_await place_instructions(state, body, messages, message_count, common::to_unix_seconds(common::system_clock().now()),
                                  announced_body_bytes(call.request), placed_body, injected, *session, project_id, payload, *guard);
    } catch (...) {
      context_failure = std::current_exception();
    }
  }
  server::_touch_session(state, *session, common::to_unix_seconds(common::system_clock().now()));
  // A client that left during the step gets nothing sent upstream.
  if (call.writer.client_gone()) co_return;
  if (context_failure)
    report_context_failure(context_failure, project_id, "forwarding Responses unchanged.", memory_client::ROUTE_RESPONSES);
  else if (payload)
    co_await register_session_off_path(call.app, cfg, session, session_id, project_id, payload->block_hash);


  net::Headers forward_headers = co_await upstream::_provider_forward_headers(call.request, call.app.origin_policy(),
                                                                   provider_id, std::string(kProtocol));
  forward_headers.set("content-type", "application/json");

  auto ctx = std::make_shared<TurnContext>();
  ctx->app = &call.app;
  ctx->session = session;
  ctx->payload = payload;
  ctx->injected = injected;
  ctx->session_id = session_id;
  ctx->turn_id = turn_id;
  ctx->turn = turn;
  ctx->project_id = project_id;
  ctx->provider_id = provider_id;
  ctx->model = model;
  // Its baselines are counted after the answer (count_turn_inputs).
  ctx->client_messages = std::make_shared<const Json>(std::move(messages));
  ctx->cache_eligible = payload != nullptr;
  ctx->cache_hit_estimated = payload != nullptr && turn_id > 1;
  ctx->count_on_worker_pool = counts_on_worker_pool(call.request);
  ctx->kept_counts_on_loop = kept_counts_fit_loop(call.request, ctx->turn);
  ctx->start = std::chrono::steady_clock::now();
  TurnRecorder recorder = [ctx](TurnFigures figures) { return record_counted_turn(ctx, std::move(figures)); };

  const bool stream = body.contains("stream") && common::is_set(body["stream"]);
  Json forwarded_body = placed_body ? std::move(*placed_body) : std::move(body);
  if (stream) {
    ResponsesStreamArgs args{upstream_url, std::move(forwarded_body), std::move(forward_headers), recorder,
                             provider_id};
    co_await _stream_responses(call.app, call.writer, std::move(args));
    co_return;
  }

  auto request = upstream_post(upstream_url, forwarded_body, forward_headers, UPSTREAM_STREAM_TIMEOUT);
  request.cancel = call.writer.client_gone_signal();
  std::optional<net::ClientResponse> answer;
  std::optional<net::HttpClientError> unreachable;
  try {
    answer = co_await call.app.upstream_client().request(std::move(request), kAnswerLimit);
  } catch (const net::HttpClientError& e) {
    unreachable = e;
  }
  if (unreachable) {
    upstream::_warn_upstream_unreachable(upstream_url, *unreachable);
    auto reply =
        proxy_error_answer(502, upstream::_safe_upstream_error_message(*unreachable), "connection_error", provider_id, kProtocol);
    co_await call.writer.send(std::move(reply));
    co_return;
  }
  if (answer->status == 401) upstream::_warn_upstream_401(upstream_url);

  TurnFigures figures;
  figures.incomplete = answer->status != 200;
  if (answer->status == 200) {
    try {
      // Only the usage is built; the answer goes out as it came.
      Json decoded = common::parse_json_members(answer->body, {"usage"});
      Json usage = decoded.contains("usage") && common::is_set(decoded["usage"]) ? decoded["usage"] : Json::object();
      figures.actual_input = integer_member(usage, "input_tokens");
      figures.actual_output = integer_member(usage, "output_tokens");
      std::tie(figures.cached_input_tokens, figures.cache_measurement_source) = _cached_usage(usage, "responses");
    } catch (const std::exception&) {
      // Relayed and recorded without figures.
    }
  }
  figures.ttft_ms = elapsed_ms(ctx->start);
  co_await start_turn_record(call.app, recorder, std::move(figures));

  auto reply = relayed_answer(answer->status, answer->headers, std::move(answer->body), provider_id, kProtocol, true);
  co_await call.writer.send(std::move(reply));
}

}  // namespace proxy::roads
