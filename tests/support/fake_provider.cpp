/*
 * Scripts a fake HTTP peer, reads back what it recorded, and builds the answers to script. The
 * free functions only produce JSON response objects, in the streaming or whole-body form of each
 * provider's protocol; nothing reaches the fake until such an object is passed to script or
 * script_one. The streaming builders share StreamedAnswer and ProviderUsage, so one test answer
 * can be replayed in several wire formats.
 */
#include "support/fake_provider.hpp"

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "common/net/http.hpp"

namespace testsupport {

FakeProvider::FakeProvider() : fake_("fake_provider.py") {}

void FakeProvider::script(const std::string& path, const nlohmann::json& responses, const std::string& method) {
  nlohmann::json spec = {{"path", path}, {"responses", responses}};
  // The member is left out for an empty method, which the fake takes as any method.
  if (!method.empty()) spec["method"] = method;
  if (fake_.call("POST", "/_script", spec.dump()).status != 200)
    throw std::runtime_error("fake_provider refused the script for " + path);
}

// The fake expects a list of responses, so the single one is wrapped in an array.
void FakeProvider::script_one(const std::string& path, const nlohmann::json& response, const std::string& method) {
  script(path, nlohmann::json::array({response}), method);
}

void FakeProvider::reset() { fake_.call("POST", "/_reset", "{}"); }

std::vector<nlohmann::json> FakeProvider::requests(const std::string& path) const {
  std::string target = "/_requests";
  if (!path.empty()) target += "?path=" + path;
  auto parsed = nlohmann::json::parse(fake_.call("GET", target).body);
  return parsed["requests"].get<std::vector<nlohmann::json>>();
}

// Returns whatever was recorded when the deadline passed, possibly fewer than count, and does not
// throw; callers must check the size before indexing. The log is read before the clock is checked,
// so even a zero timeout gets one look.
std::vector<nlohmann::json> FakeProvider::wait_requests(const std::string& path, std::size_t count, bool ended,
                                                        std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto got = requests(path);
    bool done = got.size() >= count;
    // With ended set, every request recorded for the path must have finished, not just the first
    // count of them: with count 1 and two records, one still open keeps the loop waiting.
    if (done && ended)
      for (const auto& r : got)
        if (r["outcome"]["ended_at"].is_null()) done = false;
    if (done || std::chrono::steady_clock::now() > deadline) return got;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

nlohmann::json FakeProvider::body_json(const nlohmann::json& record) {
  // A record whose body is not a string gives JSON null. The parse below runs with exceptions off,
  // so malformed text does not throw.
  if (!record["body"].is_string()) return nullptr;
  return nlohmann::json::parse(record["body"].get<std::string>(), nullptr, false);
}

std::optional<std::string> FakeProvider::header(const nlohmann::json& record, const std::string& name) {
  for (const auto& pair : record["headers"]) {
    const auto& n = pair[0].get_ref<const std::string&>();
    // Equal lengths are required first, which also keeps name[i] in range in the loop below.
    if (n.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < n.size() && same; ++i) same = std::tolower(n[i]) == std::tolower(name[i]);
    if (same) return pair[1].get<std::string>();
  }
  return std::nullopt;
}

nlohmann::json openai_completion(const std::string& content, int prompt_tokens, int completion_tokens,
                                 std::optional<int> cached_tokens) {
  nlohmann::json usage = {{"prompt_tokens", prompt_tokens},
                          {"completion_tokens", completion_tokens},
                          {"total_tokens", prompt_tokens + completion_tokens}};
  // An absent count leaves the details out altogether, while a count of 0 is written as 0; the two
  // let a test tell "not reported" from "nothing cached".
  if (cached_tokens) usage["prompt_tokens_details"] = {{"cached_tokens", *cached_tokens}};
  return {{"id", "chatcmpl-1"},
          {"object", "chat.completion"},
          {"created", 1700000000},
          {"model", "gpt-4o"},
          {"choices", nlohmann::json::array({{{"index", 0},
                                              {"message", {{"role", "assistant"}, {"content", content}}},
                                              {"finish_reason", "stop"}}})},
          {"usage", usage}};
}

namespace {

using nlohmann::json;

// The output count is a separate argument because the opening stream event reports a different
// number from the final total.
json anthropic_usage(const ProviderUsage& u, int output) {
  return {{"input_tokens", u.input},
          {"cache_creation_input_tokens", u.cache_creation},
          {"cache_read_input_tokens", u.cache_read},
          {"output_tokens", output}};
}

// The blank line ends the event; dump() without indentation keeps the data on one line, as a
// single "data:" field needs.
std::string sse_event(const std::string& name, const json& data) {
  return "event: " + name + "\ndata: " + data.dump() + "\n\n";
}

// Headers are a list of [name, value] pairs, the same shape that header() reads from a record.
json streamed(const std::vector<std::string>& chunks, const std::string& content_type) {
  return {{"chunks", chunks}, {"headers", json::array({json::array({"Content-Type", content_type})})}};
}

// Cached tokens are part of the prompt count and so are not added to the total: input 100, output
// 7 and cache_read 40 give a total of 107. A zero cache count is left out.
json gemini_usage(const ProviderUsage& u, int output) {
  json meta = {{"promptTokenCount", u.input}, {"candidatesTokenCount", output},
               {"totalTokenCount", u.input + output}};
  if (u.cache_read) meta["cachedContentTokenCount"] = u.cache_read;
  return meta;
}

}  // namespace

json anthropic_stream(const StreamedAnswer& answer, std::optional<ProviderUsage> usage) {
  std::vector<std::string> chunks;
  json message = {{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"}, {"content", json::array()},
                  {"model", "claude-sonnet-4"}, {"stop_reason", nullptr}};
  // The opening message carries the input and cache counts with an output of 1; the real output
  // count follows in message_delta.
  if (usage) message["usage"] = anthropic_usage(*usage, 1);
  chunks.push_back(sse_event("message_start", {{"type", "message_start"}, {"message", message}}));
  // Content blocks are numbered in order of appearance: with text and a tool call the text is
  // block 0 and the tool block 1, but a tool call alone is block 0.
  int index = 0;
  if (!answer.text.empty()) {
    chunks.push_back(sse_event("content_block_start", {{"type", "content_block_start"}, {"index", index},
                                                       {"content_block", {{"type", "text"}, {"text", ""}}}}));
    for (const auto& piece : answer.text)
      chunks.push_back(sse_event("content_block_delta", {{"type", "content_block_delta"}, {"index", index},
                                                         {"delta", {{"type", "text_delta"}, {"text", piece}}}}));
    chunks.push_back(sse_event("content_block_stop", {{"type", "content_block_stop"}, {"index", index}}));
    ++index;
  }
  if (!answer.tool_name.empty()) {
    chunks.push_back(sse_event("content_block_start",
                               {{"type", "content_block_start"}, {"index", index},
                                {"content_block", {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", answer.tool_name},
                                                   {"input", json::object()}}}}));
    // Pieces are fragments of JSON text, so one piece need not parse by itself; the client has to
    // join them before parsing.
    for (const auto& piece : answer.tool_input)
      chunks.push_back(sse_event("content_block_delta", {{"type", "content_block_delta"}, {"index", index},
                                                         {"delta", {{"type", "input_json_delta"}, {"partial_json", piece}}}}));
    chunks.push_back(sse_event("content_block_stop", {{"type", "content_block_stop"}, {"index", index}}));
  }
  json delta = {{"type", "message_delta"},
                {"delta", {{"stop_reason", answer.tool_name.empty() ? "end_turn" : "tool_use"}, {"stop_sequence", nullptr}}}};
  if (usage) delta["usage"] = {{"output_tokens", usage->output}};
  chunks.push_back(sse_event("message_delta", delta));
  chunks.push_back(sse_event("message_stop", {{"type", "message_stop"}}));
  return streamed(chunks, "text/event-stream; charset=utf-8");
}

json openai_stream(const StreamedAnswer& answer, std::optional<ProviderUsage> usage) {
  std::vector<std::string> chunks;
  // Every chunk but the finishing one keeps the default null finish_reason.
  auto chunk = [](json delta, json finish = nullptr) {
    json c = {{"id", "chatcmpl-1"}, {"object", "chat.completion.chunk"}, {"model", "gpt-4o"},
              {"choices", json::array({{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}}})}};
    return "data: " + c.dump() + "\n\n";
  };
  for (const auto& piece : answer.text) chunks.push_back(chunk({{"content", piece}}));
  if (!answer.tool_name.empty()) {
    // The first tool chunk carries the id and name with empty arguments; later ones carry only
    // argument fragments and are tied to it by index 0.
    chunks.push_back(chunk({{"tool_calls", json::array({{{"index", 0}, {"id", "call_1"}, {"type", "function"},
                                                         {"function", {{"name", answer.tool_name}, {"arguments", ""}}}}})}}));
    for (const auto& piece : answer.tool_input)
      chunks.push_back(chunk({{"tool_calls", json::array({{{"index", 0}, {"function", {{"arguments", piece}}}}})}}));
  }
  chunks.push_back(chunk(json::object(), answer.tool_name.empty() ? "stop" : "tool_calls"));
  if (usage) {
    json u = {{"prompt_tokens", usage->input}, {"completion_tokens", usage->output},
              {"total_tokens", usage->input + usage->output},
              {"prompt_tokens_details", {{"cached_tokens", usage->cache_read}}}};
    // Usage travels in its own chunk with an empty choices array, after the finish_reason chunk
    // and before "[DONE]", so a client must not assume that choices[0] exists.
    json last = {{"id", "chatcmpl-1"}, {"object", "chat.completion.chunk"}, {"model", "gpt-4o"},
                 {"choices", json::array()}, {"usage", u}};
    chunks.push_back("data: " + last.dump() + "\n\n");
  }
  chunks.push_back("data: [DONE]\n\n");
  return streamed(chunks, "text/event-stream; charset=utf-8");
}

json gemini_stream(const StreamedAnswer& answer, std::optional<ProviderUsage> usage, bool sse) {
  std::vector<json> events;
  int so_far = 0;
  std::string args;
  for (const auto& piece : answer.tool_input) args += piece;
  // Each text piece is one event, and a tool call adds one more at the end however many input
  // pieces it has. Text "a", "b" plus a tool gives 3.
  const std::size_t pieces = answer.text.size() + (answer.tool_name.empty() ? 0 : 1);
  for (std::size_t i = 0; i < pieces; ++i) {
    // Gemini sends a function call whole, in one part.
    json part = i < answer.text.size()
                    ? json{{"text", answer.text[i]}}
                    : json{{"functionCall", {{"name", answer.tool_name}, {"args", json::parse(args.empty() ? "{}" : args)}}}};
    json candidate = {{"content", {{"parts", json::array({part})}, {"role", "model"}}}, {"index", 0}};
    if (i + 1 == pieces) candidate["finishReason"] = "STOP";
    json event = {{"candidates", json::array({candidate})}, {"modelVersion", "gemini-2.0-flash"}};
    if (usage) {
      // The count is a running total that climbs by one per event, is capped at the final output
      // and reaches it on the last event. Output 5 over three events reports 1, 2, 5; output 2
      // over four reports 1, 2, 2, 2.
      so_far = i + 1 == pieces ? usage->output : std::min(usage->output, so_far + 1);
      event["usageMetadata"] = gemini_usage(*usage, so_far);
    }
    events.push_back(std::move(event));
  }
  std::vector<std::string> chunks;
  // In array form only the joined chunks are valid JSON: two events become "[" plus the first,
  // then ",\r\n" plus the second and "]". A single event gets both brackets.
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (sse) {
      chunks.push_back("data: " + events[i].dump() + "\r\n\r\n");
    } else {
      // Gemini's streamed array: "[", then the elements, each one pretty
      // printed, separated by ",\r\n", then "]".
      chunks.push_back((i == 0 ? "[" : ",\r\n") + events[i].dump(2) + (i + 1 == events.size() ? "]" : ""));
    }
  }
  return streamed(chunks, sse ? "text/event-stream" : "application/json; charset=UTF-8");
}

json ollama_stream(const StreamedAnswer& answer, const ProviderUsage& usage, bool chat) {
  // Builds the members that all lines share; the caller adds "done", which differs between text
  // lines and the last one.
  auto line = [chat](const std::string& text) {
    json l = {{"model", "llama3"}, {"created_at", "2026-01-01T00:00:00.000000Z"}};
    if (chat) {
      l["message"] = {{"role", "assistant"}, {"content", text}};
    } else {
      l["response"] = text;
    }
    return l;
  };
  std::vector<std::string> chunks;
  for (const auto& piece : answer.text) {
    json l = line(piece);
    l["done"] = false;
    chunks.push_back(l.dump() + "\n");
  }
  // The closing line has empty text, so it adds nothing to the answer and only carries the reason,
  // timings and counts.
  json last = line("");
  last["done_reason"] = "stop";
  last["done"] = true;
  last["total_duration"] = 912000000;
  last["load_duration"] = 1200000;
  if (usage.input) last["prompt_eval_count"] = usage.input;
  last["prompt_eval_duration"] = 310000000;
  if (usage.output) last["eval_count"] = usage.output;
  last["eval_duration"] = 600000000;
  // Only the generate form returns a context token list; chat lines go without it.
  if (!chat) last["context"] = json::array({128006, 882, 128007});
  chunks.push_back(last.dump() + "\n");
  return streamed(chunks, "application/x-ndjson");
}

// Unlike the streamed form, the whole message reports the final output count at once, in the same
// usage object as the input counts.
json anthropic_message(const std::string& text, const ProviderUsage& usage) {
  json body = {{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"},
               {"content", json::array({{{"type", "text"}, {"text", text}}})},
               {"model", "claude-sonnet-4"}, {"stop_reason", "end_turn"},
               {"usage", anthropic_usage(usage, usage.output)}};
  return {{"body", body.dump()}, {"headers", json::array({json::array({"Content-Type", "application/json"})})}};
}

json gemini_answer(const std::string& text, const ProviderUsage& usage) {
  json body = {{"candidates", json::array({{{"content", {{"parts", json::array({{{"text", text}}})}, {"role", "model"}}},
                                             {"finishReason", "STOP"}, {"index", 0}}})},
               {"usageMetadata", gemini_usage(usage, usage.output)}};
  return {{"body", body.dump()}, {"headers", json::array({json::array({"Content-Type", "application/json"})})}};
}

}  // namespace testsupport
