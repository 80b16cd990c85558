#include "proxy/providers/ollama.hpp"

#include "common/pytext.hpp"
#include "proxy/providers/injection.hpp"

namespace proxy::providers {

namespace {

bool is_chat(const ParsedRequest& parsed) {
  const auto it = parsed.extra.find(std::string(OLLAMA_ENDPOINT_KEY));
  return it == parsed.extra.end() ||
         (it->is_string() && it->get_ref<const std::string&>() == OLLAMA_ENDPOINT_CHAT);
}

}  // namespace

OllamaShim::OllamaShim(std::string upstream_url, const common::Clock* clock)
    : upstream_url_(std::move(upstream_url)), clock_(clock) {}

bool OllamaShim::detect(std::string_view request_path) const {
  const auto p = trim_trailing_slashes(request_path);
  return p == "/api/chat" || p == "/api/generate";
}

ParsedRequest OllamaShim::parse_request(const Json& body) const {
  if (!body.is_object()) throw ShapeError("request body is not a JSON object");
  ParsedRequest parsed;
  parsed.raw_body = body;
  const bool chat = body.contains("messages");
  if (chat) {
    const Json& msgs = body["messages"];
    if (!msgs.is_array()) throw ShapeError("\"messages\" is not an array");
    parsed.messages = msgs;
  } else {
    const auto system = body.find("system");
    if (system != body.end() && !system->is_null()) parsed.system = *system;
  }
  const auto model = body.find("model");
  if (model != body.end()) parsed.model = text_of(*model);
  const auto stream = body.find("stream");
  parsed.stream = stream == body.end() || common::is_set(*stream);
  const char* own = chat ? "messages" : "system";
  MemberWriter extra(parsed.extra, body.size() + 1);
  for (auto it = body.begin(); it != body.end(); ++it) {
    const std::string& k = it.key();
    if (k == own || k == "model" || k == "stream") continue;
    extra.set(k, it.value());
  }
  extra.set(std::string(OLLAMA_ENDPOINT_KEY), std::string(chat ? OLLAMA_ENDPOINT_CHAT : OLLAMA_ENDPOINT_GENERATE));
  return parsed;
}

ParsedRequest OllamaShim::inject_context(const ParsedRequest& parsed, std::string_view block_text,
                                         std::string_view block_hash) const {
  ParsedRequest out = parsed;
  inject_context_into(out, block_text, block_hash);
  return out;
}

void OllamaShim::inject_context_into(ParsedRequest& parsed, std::string_view block_text,
                                     std::string_view block_hash) const {
  if (!is_chat(parsed)) {
    parsed = inject_into_generate_system(parsed, block_text, block_hash);
    return;
  }
  const providers::InjectionState state = providers::inspect_messages_for_marker(parsed.messages, block_hash);
  if (state.mode == providers::InjectionMode::SKIP) return;
  // The block goes as it is (`wrap_for_cache` is the text itself here). The
  // list is taken over; on a throw it is left as it was.
  parsed.messages =
      providers::inject_into_openai_messages(std::move(parsed.messages), state, block_text, block_hash, clock());
}

ParsedRequest OllamaShim::inject_into_generate_system(const ParsedRequest& parsed,
                                                      std::string_view block_text,
                                                      std::string_view block_hash) const {
  std::string existing;
  if (parsed.system && common::is_set(*parsed.system)) {
    if (!parsed.system->is_string()) throw ShapeError("\"system\" is not a string");
    existing = parsed.system->get<std::string>();
  }
  std::string updated;
  if (const auto m = providers::find_marker_open(existing)) {
    if (m->hash == block_hash) return parsed;
    const std::string marked = providers::wrap_block_with_markers(block_text, block_hash, {}, clock());
    auto replaced = providers::replace_first_marked_block(existing, m->hash, marked);
    // An opening marker without a close: the text stays as it was.
    updated = replaced ? std::move(*replaced) : existing;
  } else {
    const std::string marked = providers::wrap_block_with_markers(block_text, block_hash, {}, clock());
    updated = common::strip(existing).empty() ? marked : marked + "\n\n" + existing;
  }
  ParsedRequest out = parsed;
  out.system = Json(std::move(updated));
  return out;
}

Json OllamaShim::serialize_request(const ParsedRequest& parsed) const {
  Json rest = parsed.extra;
  rest.erase(std::string(OLLAMA_ENDPOINT_KEY));
  Json out = Json::object();
  out["model"] = parsed.model;
  if (is_chat(parsed)) {
    out["messages"] = parsed.messages;
  } else {
    const auto prompt = rest.find("prompt");
    if (prompt != rest.end()) {
      out["prompt"] = *prompt;
      rest.erase(prompt);
    } else {
      out["prompt"] = "";
    }
    if (parsed.system) out["system"] = *parsed.system;
  }
  out["stream"] = parsed.stream;
  MemberWriter members(out, rest.size());
  for (auto it = rest.begin(); it != rest.end(); ++it) members.set(it.key(), it.value());
  return out;
}

Json OllamaShim::wrap_for_cache(std::string_view content) const { return std::string(content); }

}  // namespace proxy::providers
