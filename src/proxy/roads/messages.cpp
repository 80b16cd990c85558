/*
 * Takes one Anthropic-style request from its JSON body to the provider and back. The body becomes
 * a parsed record, the context step may change that record, and only then is it serialized into
 * one shared, constant body that both the sending and the counting read. From there a streamed
 * request and a whole one part ways, each with the same turn record and the same counting closure.
 * Whatever is needed from the record has to be taken before serialization, which consumes it.
 */
#include "proxy/roads/messages.hpp"

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "proxy/providers/injection.hpp"
#include "proxy/providers/anthropic.hpp"
#include "proxy/roads/chat/chat_stream.hpp"
#include "proxy/roads/base/handler_helpers.hpp"
#include "proxy/roads/trip/handler_road.hpp"
#include "proxy/server/body_reader.hpp"
#include "proxy/server/app.hpp"
#include "proxy/server/handlers.hpp"
#include "proxy/tokenizers/anthropic_counter.hpp"
#include "proxy/upstream/headers.hpp"

namespace proxy::roads {
namespace net = common::net;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view PROTOCOL = "anthropic-messages";

}  // namespace

// Searches from the back, so messages after the newest user turn are stepped over. With a user
// "Hi" followed by an assistant "Yo" and the delta "D", the user content becomes two text blocks,
// "Hi" and "D", and the assistant message stays last.
void add_user_turn_delta_block(providers::ParsedRequest& parsed, const std::string& delta) {
  Json block;
  block["type"] = "text";
  block["text"] = delta;
  Json& messages = parsed.messages;
  // Messages that are not an array stay untouched, and the delta is not added.
  if (!messages.is_array()) return;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (!it->is_object()) continue;
    const auto role = it->find("role");
    // The type is checked before get_ref, which throws on a mismatch. A message without a string
    // role is passed over like one of another role.
    if (role == it->end() || !role->is_string() || role->get_ref<const std::string&>() != "user") continue;
    const auto content = it->find("content");
    if (content != it->end() && content->is_array()) {
      content->push_back(std::move(block));
      return;
    }
    if (content != it->end() && content->is_string()) {
      Json own;
      own["type"] = "text";
      own["text"] = std::move(*content);
      Json blocks = Json::array();
      blocks.push_back(std::move(own));
      blocks.push_back(std::move(block));
      *content = std::move(blocks);
      return;
    }
    break;  // a content of another kind is the client's to keep
  }
  // Reached with `block` still intact, since both branches that move it return. A user message
  // whose content is neither text nor an array also ends here, so the delta follows in a message
  // of its own.
  Json message;
  message["role"] = "user";
  message["content"] = Json::array({std::move(block)});
  messages.push_back(std::move(message));
}

// Refusals come first: a body the shim cannot parse is answered with 400 before the road is opened
// or any context work is done.
net::Task<void> messages(server::RouteCall& call) {
  server::AppState& state = _init_app_state(call.app);
  const settings::proxy_config::Config& cfg = *state.config;

  Json body = co_await server::_read_json_body(call.request);
  // Stays empty when the body names no model; the provider is then resolved from the route's
  // provider id and the default alone.
  std::string model_name;
  if (auto m = body.find("model"); m != body.end() && common::is_set(*m)) model_name = providers::text_of(*m);
  const std::string provider_id = adapters::resolve_provider_id(cfg, call.provider_id, model_name, "anthropic");
  const providers::AnthropicShim shim(adapters::provider_upstream(cfg, provider_id));

  // Declared outside the try block because every later step works on it.
  RoadRequest road;
  try {
    road.parsed = shim.parse_request(std::move(body));  // the record holds the body itself
  } catch (const providers::ShapeError& e) {
    throw shared::_openai_http_error(400, e.what());
  }
  co_await open_road(call, cfg, provider_id, road);

  // Not into the system field: it precedes the messages in the provider's
  // cache order, and a change there would write the conversation anew.
  DeltaPlacement place_delta = add_user_turn_delta_block;
  co_await run_context_step(call.app, call.writer, cfg, shim, road, place_delta);
  // A client that left during the step gets nothing sent upstream.
  if (call.writer.client_gone()) co_return;

  // Must come before the record is moved into serialization below; the counting closure shares the
  // result.
  auto client_messages = take_client_messages(road);
  const CacheFlags flags = cache_flags(road.turn.user_turn_number, road.injected);
  // Model and stream flag are copied out here because the record is given away in the next step,
  // while both are still needed afterwards.
  const std::string model = road.parsed.model;
  const bool stream = road.parsed.stream;

  // The record is not read again: its values go into the body.
  auto forwarded_body = std::make_shared<const Json>(shim.serialize_request(std::move(road.parsed)));
  net::Headers forward_headers =
      co_await upstream::_provider_forward_headers(call.request, call.app.origin_policy(), provider_id, std::string(PROTOCOL));
  forward_headers.set("content-type", "application/json");
  const std::string upstream_url = adapters::join_provider_endpoint(shim.upstream_url(), "/v1/messages");
  adapters::TurnRecord record = turn_record_base(road, provider_id, model, adapters::Baselines{}, flags);
  // The stream's input estimate is the character estimate of the forwarded
  // body (compact, keys sorted).
  InputCount count_inputs = [client_messages, payload = road.payload,
                             estimated_body = stream ? forwarded_body : nullptr](
                                adapters::TurnRecord& turn_record, std::int64_t* estimated_input) {
    // Runs when the closure is called, not here, so the record is built with empty baselines and
    // gets the real ones at this point.
    turn_record.baselines = adapters::compute_baselines(*client_messages, payload);
    // For a whole answer the captured body is null, so only the baselines are computed. The shared
    // pointer keeps a streamed body alive for as long as the closure exists.
    if (!estimated_body || !estimated_input) return;
    tokenizers::AnthropicCounter input_counter;
    input_counter.add(common::dumps(*estimated_body, common::json_style::compact_sorted));
    *estimated_input = input_counter.total();
  };

  const auto start = std::chrono::steady_clock::now();

  if (stream) {
    // The record and the closure are moved away here and again in the whole-answer path below.
    // That works because this branch returns.
    auto turn = make_stream_turn(cfg, state, road, std::move(record), 0, start, std::move(count_inputs),
                                 counts_on_worker_pool(call.request));
    ChatStreamArgs args;
    args.upstream_url = upstream_url;
    args.forwarded_body = forwarded_body;
    args.forward_headers = std::move(forward_headers);
    args.model = model;
    args.stream_counter = tokenizers::make_anthropic_counter();
    // The callback holds its own copy of `turn`, so the turn stays available until the figures
    // arrive.
    args.on_turn_complete = [turn](TurnFigures figures) { return record_stream_turn(turn, std::move(figures), true); };
    args.provider_id = provider_id;
    args.protocol = std::string(PROTOCOL);
    co_await _stream_chat_completions(call.app, call.writer, std::move(args));
    co_return;
  }

  WholeAnswerCall answer_call{.upstream_url = upstream_url, .log_url = upstream_url,
                              .forward_headers = std::move(forward_headers),
                              .body = common::dumps(*forwarded_body, common::json_style::compact),
                              .provider_id = provider_id, .protocol = std::string(PROTOCOL),
                              .failure_receipts = true, .warn_on_401 = true,
                              .reply_headers = server::UPSTREAM_RESPONSE_HEADERS};
  // Fills the figures from the provider's answer. Without a "usage" member the empty object stands
  // in, so the lookups below find nothing instead of failing.
  answer_call.read_usage = [](std::string_view answer_body, adapters::TurnRecord& turn_record,
                              std::optional<std::int64_t>& input, std::optional<std::int64_t>& output) {
    const Json data = common::parse_json_members(answer_body, {"usage"});  // only what is read
    Json usage = Json::object();
    if (auto it = data.find("usage"); it != data.end()) usage = *it;
    input = _anthropic_prompt_tokens(usage);
    // Without "output_tokens" the output figure is left as the caller passed it.
    if (auto it = usage.find("output_tokens"); it != usage.end()) output = usage_integer(*it);
    std::tie(turn_record.cached_input_tokens, turn_record.cache_measurement_source) = _cached_usage(usage, "anthropic");
  };
  co_await relay_whole_answer(call, cfg, road, std::move(record), start, std::move(count_inputs), std::move(answer_call));
}

}  // namespace proxy::roads
