/*
 * Takes one Gemini generate-content call from its path to its turn record. The path is parsed and
 * the model name encoded before the body is read; the body then becomes a RoadRequest, which the
 * road and context steps work on before it is serialised once for the upstream. From there a
 * streamed call reports its figures through a callback, and a whole answer through the hooks of
 * WholeAnswerCall. Both ways share the same baseline count and turn record. The parsed messages
 * are moved into that count after serialisation, so later code must read the turns from the
 * serialised body.
 */
#include "proxy/roads/gemini/gemini.hpp"

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "proxy/providers/injection.hpp"
#include "proxy/roads/gemini/gemini_relay.hpp"
#include "proxy/roads/base/handler_helpers.hpp"
#include "proxy/roads/trip/handler_road.hpp"
#include "proxy/server/body_reader.hpp"
#include "proxy/server/app.hpp"
#include "proxy/server/handlers.hpp"

namespace proxy::roads {
namespace net = common::net;
using Json = nlohmann::ordered_json;

namespace {

// The forward headers start out empty, so a client header that is not listed here does not reach
// the upstream.
constexpr std::array<std::string_view, 3> FORWARDED_KEY_HEADERS = {"x-goog-api-key", "x-goog-api-client",
                                                                   "x-goog-user-project"};

// Answers with a 404 of the proxy's own. The path is echoed through the JSON writer, which escapes
// quotes and control characters in it.
net::Response not_handled(const std::string& path) {
  Json inner;
  inner["message"] = "Gemini path not handled by harness: " + path;
  inner["type"] = "not_found";
  Json body;
  body["error"] = inner;
  net::Response r;
  r.status = 404;
  r.headers.set("content-type", "application/json");
  r.body = common::dumps(body, common::json_style::standard);
  return r;
}

// An absent or null system gives an empty string, which estimate_input leaves out, so the joined
// text does not start with a stray line feed.
std::string system_text(const providers::ParsedRequest& parsed) {
  if (!parsed.system || parsed.system->is_null()) return {};
  if (parsed.system->is_string()) return parsed.system->get<std::string>();
  return providers::text_of(*parsed.system);
}

// The input estimate of a forwarded body: the system text, then every text
// part of every turn, joined by line feeds.
std::int64_t estimate_input(const Json& forwarded_body, const providers::ParsedRequest& parsed,
                            const tokenizers::EstimateCounter& counter) {
  std::vector<std::string> parts;
  if (const std::string sys = system_text(parsed); !sys.empty()) parts.push_back(sys);
  // The turns come from the serialised body and not from `parsed`, whose messages the handler has
  // moved away by the time this runs.
  auto contents = forwarded_body.find("contents");
  if (contents != forwarded_body.end() && contents->is_array()) {
    for (const auto& entry : *contents) {
      if (!entry.is_object()) continue;
      auto entry_parts = entry.find("parts");
      if (entry_parts == entry.end() || !entry_parts->is_array()) continue;
      for (const auto& part : *entry_parts) {
        // Parts without a string "text", such as function calls, add nothing to the estimate.
        if (!part.is_object()) continue;
        auto text = part.find("text");
        if (text != part.end() && text->is_string()) parts.push_back(text->get<std::string>());
      }
    }
  }
  if (parts.empty()) return 0;
  std::string joined;
  // The line feed goes between parts only: "a" and "b" are counted as one text of three
  // characters, not as two separate counts.
  for (std::size_t i = 0; i < parts.size(); ++i) joined += (i ? "\n" : "") + parts[i];
  return counter.count(joined);
}

// Without a reported prompt count the record takes the estimate.
net::Task<void> record_gemini_stream_turn(std::shared_ptr<StreamTurn> turn, GeminiStreamFigures figures) {
  TurnFigures measured;
  measured.actual_input = figures.input_tokens;
  measured.actual_output = figures.output_tokens;
  measured.output_estimated = figures.output_estimated;
  measured.cached_input_tokens = figures.cached_input_tokens;
  measured.cache_measurement_source = std::move(figures.cache_measurement_source);
  measured.ttft_ms = figures.ttft_ms;
  measured.incomplete = figures.incomplete;
  return record_stream_turn(std::move(turn), std::move(measured), true);
}

// `path` is taken by value, so the coroutine frame owns it across every suspension. A refused path
// is answered before the body is read.
net::Task<void> handle_gemini_request(server::RouteCall& call, std::string path) {
  server::AppState& state = _init_app_state(call.app);
  const settings::proxy_config::Config& cfg = *state.config;
  const providers::GeminiShim& shim = *state.gemini_shim;

  const auto parsed_path = providers::parse_gemini_path(path);
  // A model name with a control character gives no segment and ends in the same 404 as a path that
  // does not parse.
  const auto model_segment = parsed_path ? upstream_model_segment(parsed_path->model) : std::nullopt;
  if (!parsed_path || !model_segment) {
    co_await call.writer.send(not_handled(path));
    co_return;
  }
  // Both names refer into `parsed_path`, which has to stay alive and unchanged for the rest of the
  // handler. The record gets this raw name; only the upstream address gets the encoded one.
  const std::string& model_name = parsed_path->model;
  const std::string& op = parsed_path->op;
  const bool is_stream = op == "streamGenerateContent";

  // Like every other road, a body that cannot be read is refused here: it is
  // never forwarded as an empty request on the client's key.
  Json body = co_await server::_read_json_body(call.request);
  RoadRequest road;
  try {
    // Only a ShapeError is turned into a 400 with its own message; any other exception leaves the
    // handler as it is.
    road.parsed = shim.parse_request(body);
  } catch (const providers::ShapeError& e) {
    throw shared::_openai_http_error(400, e.what());
  }
  body = Json();  // the record holds what is needed (for a large body: the peak)
  // Gemini names the model and the operation in the address and not in the body, so they are added
  // to the parsed request before open_road works with it.
  providers::stash_url_context(road.parsed, model_name, op);
  co_await open_road(call, cfg, "gemini", road);

  // What changed since the block the conversation opens with goes as a text
  // part at the end of the newest user turn, after what the provider cached.
  DeltaPlacement place_delta = [](providers::ParsedRequest& parsed, const std::string& delta) {
    if (!parsed.messages.is_array()) return;
    const std::string parts_key(providers::GEMINI_PARTS_KEY);
    // The walk runs backwards and returns at the first user turn it meets, so model turns after it
    // are skipped and the delta is placed once.
    for (auto it = parsed.messages.rbegin(); it != parsed.messages.rend(); ++it) {
      // The role is compared as a JSON value, so a missing or non-string role simply does not
      // match instead of throwing.
      if (!it->is_object() || it->value("role", Json("")) != "user") continue;
      auto parts = it->find(parts_key);
      if (parts != it->end() && parts->is_array() && !parts->empty()) {
        parts->push_back(Json{{"text", delta}});
      } else {
        // A turn without usable parts gets two, its own text first: content "hi" with delta "d"
        // becomes the parts "hi" and "d". Writing the delta alone would leave the parts without
        // the user's words.
        const std::string own = it->contains("content") ? providers::text_of((*it)["content"]) : std::string();
        (*it)[parts_key] = Json::array({Json{{"text", own}}, Json{{"text", delta}}});
      }
      return;
    }
    // Without any user turn the delta becomes a new one at the end, held both as content and as
    // parts.
    parsed.messages.push_back(Json{{"role", "user"}, {"content", delta}, {parts_key, Json::array({Json{{"text", delta}}})}});
  };
  // This has to come before serialisation: place_delta edits the parsed request, and a later edit
  // would not reach the forwarded body.
  co_await run_context_step(call.app, call.writer, cfg, shim, road, place_delta);
  // A client that left during the step gets nothing sent upstream.
  if (call.writer.client_gone()) co_return;

  const CacheFlags flags = cache_flags(road.turn.user_turn_number, road.injected);
  // Serialised while the messages are still in place; they are moved out further down, and a
  // second call after that would find none.
  auto forwarded_body = std::make_shared<const Json>(shim.serialize_request(road.parsed));
  net::Headers forward_headers;
  forward_headers.set("content-type", "application/json");
  for (const auto name : FORWARDED_KEY_HEADERS)
    if (auto value = call.request.headers.get(name); value && !value->empty()) forward_headers.set(name, *value);
  // Trailing slashes of the configured address are dropped so that the joined path does not begin
  // with a doubled one.
  std::string upstream_url = shim.upstream_url();
  while (!upstream_url.empty() && upstream_url.back() == '/') upstream_url.pop_back();
  upstream_url += parsed_path->prefix + "/" + *model_segment + ":" + op;
  // The query goes on unchanged and may hold the client's key, so logs have to use
  // url_without_query.
  if (!call.request.query.empty()) upstream_url += "?" + call.request.query;

  // Both the stream relay and the estimate hook refer to this counter, so it lives in the frame
  // until either of them has been awaited.
  tokenizers::EstimateCounter estimate_counter;
  adapters::TurnRecord record = turn_record_base(road, "gemini", model_name, adapters::Baselines{}, flags);
  // The baselines count the turns as the request carries them once its
  // context is placed; a stream's input estimate is their count plus the
  // block it carries.
  auto turn_messages = std::make_shared<const Json>(std::move(road.parsed.messages));
  // A payload that was not injected counts as 0, so the estimate does not grow by a block the
  // request does not carry.
  const std::int64_t placed_block_tokens = (road.payload && road.injected) ? road.payload->token_count : 0;
  // Everything is captured by value, with no reference to this frame, because a stream's record is
  // made in a task that can outlast the handler.
  InputCount count_inputs = [turn_messages, payload = road.payload, placed_block_tokens](
                                adapters::TurnRecord& turn_record, std::int64_t* estimated_input) {
    Json turns = Json::array();
    for (const auto& m : *turn_messages) {
      Json t;
      t["role"] = m.value("role", Json(""));
      t["content"] = m.value("content", Json(""));
      turns.push_back(std::move(t));
    }
    turn_record.baselines = adapters::compute_baselines(turns, payload);
    // A no-context count of 900 with a block of 300 gives 1200; a missing or negative count is
    // taken as 0 and gives 300.
    if (estimated_input)
      *estimated_input = std::max<std::int64_t>(0, turn_record.baselines.no_context.value_or(0)) + placed_block_tokens;
  };
  net::HttpClient& client = call.app.upstream_client();
  // The clock starts after the context step, so the time spent there is not part of what is
  // measured from here.
  const auto start = std::chrono::steady_clock::now();

  if (is_stream) {
    auto turn = make_stream_turn(cfg, state, road, std::move(record), 0, start, std::move(count_inputs),
                                 counts_on_worker_pool(call.request));
    GeminiStreamCall stream;
    stream.upstream_url = upstream_url;
    stream.body = common::dumps(*forwarded_body, common::json_style::compact);
    stream.forward_headers = std::move(forward_headers);
    // The lambda is no coroutine itself: it returns the task of record_gemini_stream_turn, whose
    // own parameters hold the turn, so that task does not need the lambda once the stream call is
    // gone.
    stream.on_turn_complete = [turn](GeminiStreamFigures figures) { return record_gemini_stream_turn(turn, figures); };
    stream.app = &call.app;
    co_await _stream_gemini(call.writer, client, std::move(stream), estimate_counter);
    // The code below would otherwise run with the record, the headers and the count already moved
    // from.
    co_return;
  }

  WholeAnswerCall answer_call{.upstream_url = upstream_url, .log_url = std::string(url_without_query(upstream_url)),
                              .forward_headers = std::move(forward_headers),
                              .body = common::dumps(*forwarded_body, common::json_style::compact),
                              .provider_id = "gemini", .protocol = "gemini",
                              .reply_headers = server::GEMINI_RESPONSE_HEADERS};
  answer_call.read_usage = [](std::string_view answer_body, adapters::TurnRecord& turn_record,
                              std::optional<std::int64_t>& input, std::optional<std::int64_t>& output) {
    const Json data = common::parse_json_members(answer_body, {"usageMetadata"});  // only what is read
    // Stays an empty object when usage is absent or null, so the lookups below find nothing and
    // leave input and output untouched.
    Json meta = Json::object();
    if (auto it = data.find("usageMetadata"); it != data.end() && common::is_set(*it)) meta = *it;
    if (auto it = meta.find("promptTokenCount"); it != meta.end()) input = usage_integer(*it);
    // 120 candidate tokens and 30 thinking tokens give 150. A negative thinking count adds 0, and
    // without an output count the thinking count is ignored.
    if (auto it = meta.find("candidatesTokenCount"); it != meta.end()) output = usage_integer(*it);
    // Thinking is billed as output and counted apart from the candidates.
    if (auto it = meta.find("thoughtsTokenCount"); output && it != meta.end())
      if (auto thoughts = usage_integer(*it)) *output += std::max<std::int64_t>(0, *thoughts);
    std::tie(turn_record.cached_input_tokens, turn_record.cache_measurement_source) = _cached_usage(meta, "gemini");
  };
  // Captures by reference are fine here because relay_whole_answer is awaited within this frame.
  // Of road.parsed only the system text is still read.
  answer_call.estimate_input = [&forwarded_body = *forwarded_body, &road, &estimate_counter] {
    return estimate_input(forwarded_body, road.parsed, estimate_counter);
  };
  co_await relay_whole_answer(call, cfg, road, std::move(record), start, std::move(count_inputs), std::move(answer_call));
}

}  // namespace

std::optional<std::string> upstream_model_segment(std::string_view model) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned: as a signed char, bytes from 0x80 up would be negative, fall under
  // the control-character test and index `hex` out of range.
  for (unsigned char c : model) {
    if (c < 0x20 || c == 0x7F) return std::nullopt;
    // Slash, question mark, hash, colon and percent are not in the kept set. "a/b" becomes
    // "a%2Fb", and an already encoded "%2F" becomes "%252F", so the upstream decodes it back to
    // the name as given.
    const bool keep = std::isalnum(c) || std::string_view("-._~!$&'()*+,;=@").find(static_cast<char>(c)) !=
                                             std::string_view::npos;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// The version prefix is put back in front of the route's model path, so the handler has a full
// path to parse and to quote in a 404.
net::Task<void> gemini_v1beta(server::RouteCall& call) { co_await handle_gemini_request(call, "/v1beta/models/" + call.model_path); }
net::Task<void> gemini_v1(server::RouteCall& call) { co_await handle_gemini_request(call, "/v1/models/" + call.model_path); }

}  // namespace proxy::roads
