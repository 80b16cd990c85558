/*
 * Serves the Ollama routes. Chat and generate share one handler that differs by path in where a
 * delta goes and in the endpoint name, while the model list and model details are handed straight
 * to the metadata relay. The handler parses, runs the context step, serializes, and then either
 * streams or relays a whole answer. Token counts come from the provider's own totals where it
 * reports them, with a text-based estimate for the input otherwise.
 */
#include "proxy/roads/ollama/ollama.hpp"
#include "proxy/upstream/headers.hpp"

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "proxy/providers/injection.hpp"
#include "proxy/roads/trip/handler_road.hpp"
#include "proxy/roads/ollama/ollama_relay.hpp"
#include "proxy/server/body_reader.hpp"
#include "proxy/server/app.hpp"
#include "proxy/server/handlers.hpp"

namespace proxy::roads {
namespace net = common::net;
using Json = nlohmann::ordered_json;

namespace {

// Paths appended to the result start with a slash, so every trailing one is removed here; a base
// ending in "//" loses both.
std::string base_without_slash(const std::string& url) {
  std::string out = url;
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

// Turns a body of the wrong shape into a 400 for the client. The body is only read, so the caller
// still owns it and can release it afterwards.
providers::ParsedRequest parse_or_refuse(const providers::ProviderShim& shim, const Json& body) {
  try {
    return shim.parse_request(body);
  } catch (const providers::ShapeError& e) {
    throw shared::_openai_http_error(400, e.what());
  }
}

// Ollama's final line reports the input and output counts (no cache
// figures); without an input count the turn's estimate is recorded.
net::Task<void> record_ollama_stream_turn(std::shared_ptr<StreamTurn> turn, OllamaStreamFigures figures) {
  TurnFigures measured;
  // The stream reader reports 0 when it saw no input count, so 0 is treated as absent and
  // `actual_input` stays unset.
  if (figures.input_tokens != 0) measured.actual_input = figures.input_tokens;
  measured.actual_output = figures.output_tokens;
  measured.output_estimated = figures.output_estimated;
  measured.ttft_ms = figures.ttft_ms;
  measured.incomplete = figures.incomplete;
  return record_stream_turn(std::move(turn), std::move(measured), false);
}

// `path` is taken by value, so the coroutine owns it across its suspensions. It selects the
// request shape and is also appended to the upstream address.
net::Task<void> handle_ollama_request(server::RouteCall& call, std::string path) {
  server::AppState& state = _init_app_state(call.app);
  const settings::proxy_config::Config& cfg = *state.config;
  const providers::OllamaShim& shim = *state.ollama_shim;

  Json body = co_await server::_read_json_body(call.request);
  RoadRequest road;
  road.parsed = parse_or_refuse(shim, body);
  body = Json();  // the record holds what is needed (for a large body: the peak)
  co_await open_road(call, cfg, "ollama", road);

  const bool is_chat = path == "/api/chat";
  // What changed since the block the conversation opens with goes last: a
  // user message of its own for chat, after the prompt for generate.
  DeltaPlacement place_delta = [is_chat](providers::ParsedRequest& parsed, const std::string& delta) {
    // The messages are moved through the helper and assigned back, so the list is not copied.
    if (is_chat) {
      parsed.messages = providers::append_user_turn_text(std::move(parsed.messages), delta);
      return;
    }
    // A prompt "Hi" with the delta "D" becomes "Hi", a blank line, then "D". A missing, null or
    // empty prompt becomes just "D", and a prompt of another type is left unchanged.
    auto prompt = parsed.extra.find("prompt");
    if (prompt == parsed.extra.end() || prompt->is_null()) {
      parsed.extra["prompt"] = delta;
    } else if (prompt->is_string()) {
      std::string text = prompt->get<std::string>();
      *prompt = text + (text.empty() ? "" : "\n\n") + delta;
    }
  };
  co_await run_context_step(call.app, call.writer, cfg, shim, road, place_delta);
  // A client that left during the step gets nothing sent upstream.
  if (call.writer.client_gone()) co_return;

  auto client_messages = take_client_messages(road);
  const CacheFlags flags = cache_flags(road.turn.user_turn_number, road.injected);

  // The record is passed without a move because its model and stream flag are read again below.
  auto forwarded_body = std::make_shared<const Json>(shim.serialize_request(road.parsed));
  net::Headers forward_headers;
  forward_headers.set("content-type", "application/json");
  const std::string endpoint = is_chat ? "chat" : "generate";
  const std::string upstream_url = base_without_slash(shim.upstream_url()) + path;
  tokenizers::EstimateCounter estimate_counter;
  adapters::TurnRecord record = turn_record_base(road, "ollama", road.parsed.model, adapters::Baselines{}, flags);
  // The closure shares ownership of what it reads, so it does not depend on this coroutine's
  // locals. The body is captured only for a stream; a whole answer gets its input estimate through
  // `estimate_input` instead.
  InputCount count_inputs = [client_messages, payload = road.payload,
                             estimated_body = road.parsed.stream ? forwarded_body : nullptr](
                                adapters::TurnRecord& turn_record, std::int64_t* estimated_input) {
    turn_record.baselines = adapters::compute_baselines(*client_messages, payload);
    if (estimated_body && estimated_input)
      *estimated_input = estimate_ollama_input_tokens(*estimated_body, tokenizers::EstimateCounter{});
  };

  net::HttpClient& client = call.app.upstream_client();
  const auto start = std::chrono::steady_clock::now();

  if (road.parsed.stream) {
    // Lives in this coroutine's frame and is passed on by reference, which holds because the relay
    // is awaited before the return.
    tokenizers::EstimateCounter stream_counter;
    auto turn = make_stream_turn(cfg, state, road, std::move(record), 0, start, std::move(count_inputs),
                                 counts_on_worker_pool(call.request));
    OllamaStreamCall stream;
    stream.upstream_url = upstream_url;
    stream.body = common::dumps(*forwarded_body, common::json_style::compact);
    stream.forward_headers = std::move(forward_headers);
    stream.endpoint = endpoint;
    // Holding `turn` by value keeps it alive for the recording, which may still run after the
    // relay has finished.
    stream.on_turn_complete = [turn](OllamaStreamFigures figures) { return record_ollama_stream_turn(turn, figures); };
    stream.app = &call.app;
    co_await _stream_ollama(call.writer, client, std::move(stream), stream_counter);
    co_return;
  }

  WholeAnswerCall answer_call{.upstream_url = upstream_url, .log_url = upstream_url,
                              .forward_headers = std::move(forward_headers),
                              .body = common::dumps(*forwarded_body, common::json_style::compact),
                              .provider_id = "ollama", .protocol = "ollama", .spaced_failure = false,
                              .allow_counterfactual = false};
  // Either total may come back empty when the answer does not carry it as a number.
  answer_call.read_usage = [](std::string_view answer_body, adapters::TurnRecord&, std::optional<std::int64_t>& input,
                              std::optional<std::int64_t>& output) {
    std::tie(input, output) = parse_ollama_ndjson_totals(answer_body);
  };
  // Captures locals by reference, so it may be called only while this coroutine is still waiting
  // for `relay_whole_answer`.
  answer_call.estimate_input = [&forwarded_body = *forwarded_body, &estimate_counter] {
    return estimate_ollama_input_tokens(forwarded_body, estimate_counter);
  };
  co_await relay_whole_answer(call, cfg, road, std::move(record), start, std::move(count_inputs), std::move(answer_call));
}

}  // namespace

// The presence of "messages" decides: even if it is no array, the result is 0 and "prompt" is not
// consulted.
std::int64_t estimate_ollama_input_tokens(const Json& forwarded_body, const tokenizers::EstimateCounter& counter) {
  if (!forwarded_body.is_object()) return 0;
  if (auto messages = forwarded_body.find("messages"); messages != forwarded_body.end()) {
    std::int64_t total = 0;
    if (messages->is_array())
      for (const auto& m : *messages)
        if (m.is_object())
          if (auto c = m.find("content"); c != m.end() && c->is_string()) total += counter.count(c->get_ref<const std::string&>());
    return total;
  }
  std::string joined;
  // System comes first. "S" and "P" are counted as the single text "S\nP", not as two separate
  // counts.
  for (const char* key : {"system", "prompt"}) {
    auto it = forwarded_body.find(key);
    if (it == forwarded_body.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) continue;
    if (!joined.empty()) joined += '\n';
    joined += it->get_ref<const std::string&>();
  }
  return joined.empty() ? 0 : counter.count(joined);
}

// Searches from the end and skips blank lines, unparsable lines and objects without a total. For
// `{"eval_count":5}` followed by `{"done":true}`, the second line is passed over and the result is
// no input count and 5 output tokens.
std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>> parse_ollama_ndjson_totals(std::string_view body) {
  // Lines of the raw answer: LF, CR and CR LF end a line.
  const std::vector<std::string_view> lines = common::universal_lines(body);
  auto total = [](const Json& obj, const char* key) -> std::optional<std::int64_t> {
    auto it = obj.find(key);
    // A null or boolean is not a number in this check, so it gives no total.
    if (it == obj.end() || !it->is_number() ) return std::nullopt;
    return usage_integer(*it);
  };
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::string_view line = common::strip(*it);
    if (line.empty()) continue;
    Json obj;
    try {
      obj = common::parse_json(line);
    } catch (const std::exception&) {
      continue;
    }
    if (!obj.is_object() || (!obj.contains("prompt_eval_count") && !obj.contains("eval_count"))) continue;
    // One line settles both figures; a total missing here is not looked for in earlier lines.
    return {total(obj, "prompt_eval_count"), total(obj, "eval_count")};
  }
  return {std::nullopt, std::nullopt};
}

// Needs no parsing and opens no turn: the request goes to the metadata relay with the shim's base
// address.
net::Task<void> ollama_tags(server::RouteCall& call) {
  server::AppState& state = _init_app_state(call.app);
  net::HttpClient& client = call.app.upstream_client();
  co_await _proxy_ollama_metadata(call, client, state.ollama_shim->upstream_url(), "/api/tags");
}

net::Task<void> ollama_show(server::RouteCall& call) {
  server::AppState& state = _init_app_state(call.app);
  net::HttpClient& client = call.app.upstream_client();
  co_await _proxy_ollama_metadata(call, client, state.ollama_shim->upstream_url(), "/api/show");
}

net::Task<void> ollama_chat(server::RouteCall& call) { co_await handle_ollama_request(call, "/api/chat"); }
net::Task<void> ollama_generate(server::RouteCall& call) { co_await handle_ollama_request(call, "/api/generate"); }

}  // namespace proxy::roads
