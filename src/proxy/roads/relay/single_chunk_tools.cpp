/*
 * Serves a client that asked for a stream from one whole upstream answer: the request goes out
 * with streaming off, and the finished completion is rewritten as a single chunk event followed by
 * the [DONE] marker. An unreachable upstream, a status other than 200 and undecodable JSON are all
 * answered before the stream begins, as ordinary responses with their own status. Those paths
 * start no turn record.
 */
#include "proxy/roads/relay/single_chunk_tools.hpp"

#include "common/json_text.hpp"
#include "proxy/roads/base/handler_helpers.hpp"
#include "proxy/roads/relay/sse_relay.hpp"
#include "proxy/server/app.hpp"
#include "proxy/upstream/headers.hpp"

namespace proxy::roads {
namespace net = common::net;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::size_t kAnswerLimit = 64u << 20;

// Returns a reference, either into `object` or to the shared null, so `object` must outlive the
// result and must not be a temporary.
const Json& member_or_null(const Json& object, const char* key) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

// The member when present (null included), else `fallback`.
Json member_or(const Json& object, const char* key, Json fallback) {
  auto it = object.find(key);
  return it == object.end() ? fallback : *it;
}

}  // namespace

// Each choice's whole message becomes its delta, so tool calls arrive complete instead of in
// fragments. {"index": 0, "message": {"content": "hi"}, "finish_reason": "stop"} turns into
// {"index": 0, "delta": {"content": "hi"}, "finish_reason": "stop"}.
Json atomic_chunk_event(const Json& payload) {
  static const Json empty = Json::object();
  // A payload that is valid JSON but no object, such as `[]`, still yields a well-formed event:
  // empty id, null created and model, no choices.
  const Json& answer = payload.is_object() ? payload : empty;
  Json choices = Json::array();
  if (const Json& list = member_or_null(answer, "choices"); list.is_array()) {
    for (const auto& choice : list) {
      if (!choice.is_object()) continue;
      Json record = Json::object();
      record["index"] = member_or(choice, "index", 0);
      const Json& message = member_or_null(choice, "message");
      record["delta"] = message.is_object() ? message : Json::object();
      record["finish_reason"] = member_or_null(choice, "finish_reason");
      choices.push_back(std::move(record));
    }
  }
  Json event = Json::object();
  event["id"] = member_or(answer, "id", "");
  event["object"] = "chat.completion.chunk";
  event["created"] = member_or_null(answer, "created");
  event["model"] = member_or_null(answer, "model");
  event["choices"] = std::move(choices);
  if (const Json& usage = member_or_null(answer, "usage"); usage.is_object() && !usage.empty()) event["usage"] = usage;
  return event;
}

std::pair<std::string, std::string> atomic_stream_pieces(const Json& event) {
  // A blank line ends a server-sent event. Line breaks inside strings are escaped by the JSON
  // writer, so the only blank line is the one appended here.
  return {"data: " + common::dumps(event, common::json_style::compact_ascii) + "\n\n", "data: [DONE]\n\n"};
}

net::Task<void> _stream_atomic_tool_completion(server::ProxyApp& app, net::ResponseWriter& writer, AtomicToolArgs args) {
  Json request_body = std::move(args.forwarded_body);
  if (request_body.is_object()) {
    request_body["stream"] = false;
    // The chat completions API accepts stream_options only together with streaming, so it has to
    // go once `stream` is false.
    request_body.erase("stream_options");
  }
  const auto started = std::chrono::steady_clock::now();

  std::optional<net::ClientResponse> answer;
  // Holds the error until after the handler, since co_await is not allowed in a catch block.
  std::optional<net::HttpClientError> unreachable;
  auto request = upstream_post(args.upstream_url, request_body, args.forward_headers, UPSTREAM_STREAM_TIMEOUT);
  request.cancel = writer.client_gone_signal();
  try {
    answer = co_await app.upstream_client().request(std::move(request), kAnswerLimit);
  } catch (const net::HttpClientError& e) {
    unreachable = e;
  }
  if (unreachable) {
    auto reply = upstream_unreachable_answer(args.upstream_url, *unreachable, args.provider_id, args.protocol);
    co_await writer.send(std::move(reply));
    co_return;
  }
  if (answer->status != 200) {
    if (answer->status == 401) warn_upstream_401(args.upstream_url);
    auto reply = relayed_answer(answer->status, answer->headers, std::move(answer->body), args.provider_id,
                                args.protocol, false);
    co_await writer.send(std::move(reply));
    co_return;
  }

  Json payload;
  bool decoded = true;
  try {
    payload = common::parse_json(answer->body);
  } catch (const std::exception&) {
    decoded = false;
  }
  if (!decoded) {
    auto reply = proxy_error_answer(502, "Upstream returned invalid JSON", "api_error", args.provider_id, args.protocol);
    co_await writer.send(std::move(reply));
    co_return;
  }
  Json event = atomic_chunk_event(payload);
  static const Json empty = Json::object();
  // Read from the event, where a null, empty or non-object usage has already been dropped; those
  // cases all fall to `empty`. The reference points into `event`, which must stay unchanged while
  // it is used.
  const Json& usage = event.contains("usage") ? event["usage"] : empty;
  TurnFigures figures;
  figures.actual_input = integer_member(usage, "prompt_tokens");
  // A missing completion count is recorded as 0, whereas a missing prompt count stays absent.
  figures.actual_output = integer_member(usage, "completion_tokens").value_or(0);
  std::tie(figures.cached_input_tokens, figures.cache_measurement_source) = _cached_usage(usage, "openai");
  // The clock is read after the whole answer has arrived and been converted, so for this road the
  // time to first token covers the full upstream call.
  figures.ttft_ms = elapsed_ms(started);
  figures.incomplete = false;
  auto [first, done] = atomic_stream_pieces(event);

  net::Headers headers;
  set_receipt_headers(headers, args.provider_id, args.protocol);
  headers.set(upstream::ASSURANCE_HEADER, std::string(upstream::MEASURED_RISK_ASSURANCE));
  headers.set("content-type", "text/event-stream; charset=utf-8");
  upstream::copy_retry_reply_headers(answer->headers, headers);
  if (!co_await writer.begin_stream(200, std::move(headers))) co_return;
  // Once the stream has begun its turn is recorded, also when the client
  // leaves before the second piece.
  bool open = co_await writer.write(first);
  if (open) open = co_await writer.write(done);
  // Started before the end of the stream is awaited, so an error while closing cannot cost the
  // record.
  co_await start_turn_record(app, args.on_turn_complete, std::move(figures));
  if (open) co_await writer.end_stream();
}

}  // namespace proxy::roads
