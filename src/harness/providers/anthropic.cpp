#include "harness/providers/anthropic.hpp"

#include <array>

#include "common/pytext.hpp"
#include "harness/memory/injection.hpp"

namespace harness::providers {

namespace {

Json without_cache_control(const Json& obj) {
  Json out = Json::object();
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.key() != "cache_control") out[it.key()] = it.value();
  }
  return out;
}

const std::string& block_text_of(const Json& block, const std::string& empty) {
  const auto it = block.find("text");
  if (it == block.end()) return empty;
  if (!it->is_string()) throw ShapeError("a system block's \"text\" is not a string");
  return it->get_ref<const std::string&>();
}

}  // namespace

Json sanitize_message_blocks(const Json& messages) {
  Json out = Json::array();
  for (const auto& msg : messages) {
    if (!msg.is_object()) throw ShapeError("a message is not a JSON object");
    Json copy = msg;
    const auto content = msg.find("content");
    if (content != msg.end() && content->is_array()) {
      Json blocks = Json::array();
      for (const auto& block : *content) {
        blocks.push_back(block.is_object() ? without_cache_control(block) : block);
      }
      copy["content"] = std::move(blocks);
    } else {
      copy.erase("cache_control");
    }
    out.push_back(std::move(copy));
  }
  return out;
}

namespace {

// sanitize_message_blocks on the list itself.
void sanitize_message_blocks_in_place(Json& messages) {
  for (auto& msg : messages) {
    if (!msg.is_object()) throw ShapeError("a message is not a JSON object");
    const auto content = msg.find("content");
    if (content != msg.end() && content->is_array()) {
      for (auto& block : *content) {
        if (block.is_object()) block.erase("cache_control");
      }
    } else {
      msg.erase("cache_control");
    }
  }
}

}  // namespace

AnthropicShim::AnthropicShim(std::string upstream_url, const common::Clock* clock)
    : upstream_url_(std::move(upstream_url)), clock_(clock) {}

bool AnthropicShim::detect(std::string_view request_path) const {
  return trim_trailing_slashes(request_path) == "/v1/messages";
}

ParsedRequest AnthropicShim::parse_request(const Json& body) const {
  if (!body.is_object()) throw ShapeError("request body is not a JSON object");
  return parse_prepared(Json(body));
}

ParsedRequest AnthropicShim::parse_request(Json&& body) const {
  if (!body.is_object()) throw ShapeError("request body is not a JSON object");
  return parse_prepared(std::move(body));
}

ParsedRequest AnthropicShim::parse_prepared(Json prepared) const {
  auto tools = prepared.find("tools");
  if (tools != prepared.end() && tools->is_array()) {
    for (auto& tool : *tools) {
      if (tool.is_object()) tool.erase("cache_control");
    }
  }
  auto msgs = prepared.find("messages");
  if (msgs != prepared.end() && msgs->is_array()) sanitize_message_blocks_in_place(*msgs);

  ParsedRequest parsed;
  if (msgs != prepared.end() && !msgs->is_null()) {
    if (!msgs->is_array()) throw ShapeError("\"messages\" is not an array");
    parsed.messages = *msgs;
  }
  const auto system = prepared.find("system");
  if (system != prepared.end() && !system->is_null()) parsed.system = *system;
  tools = prepared.find("tools");
  if (tools != prepared.end() && !tools->is_null()) {
    if (!tools->is_array()) throw ShapeError("\"tools\" is not an array");
    parsed.tools = *tools;
  }
  const auto model = prepared.find("model");
  if (model != prepared.end()) parsed.model = text_of(*model);
  const auto stream = prepared.find("stream");
  parsed.stream = stream != prepared.end() && common::is_set(*stream);
  for (auto it = prepared.begin(); it != prepared.end(); ++it) {
    const std::string& k = it.key();
    if (k == "messages" || k == "tools" || k == "model" || k == "stream" || k == "system") continue;
    parsed.extra[k] = it.value();
  }
  parsed.raw_body = std::move(prepared);
  return parsed;
}

std::pair<std::optional<std::string>, std::string> AnthropicShim::scan_system(
    const std::optional<Json>& system) {
  if (!system) return {std::nullopt, ""};
  if (system->is_string()) {
    const std::string& text = system->get_ref<const std::string&>();
    const auto m = memory::find_marker_open(text);
    if (!m) return {std::nullopt, text};
    return {m->hash, std::string(common::strip(memory::remove_marked_blocks(text, m->hash)))};
  }
  if (!system->is_array()) return {std::nullopt, ""};
  static const std::string empty;
  std::optional<std::string> found;
  std::string joined;
  bool any = false;
  auto append = [&](std::string_view part) {
    if (any) joined += '\n';
    joined += part;
    any = true;
  };
  for (const auto& block : *system) {
    if (!block.is_object()) continue;
    const std::string& text = block_text_of(block, empty);
    if (!found) {
      if (auto m = memory::find_marker_open(text)) {
        found = m->hash;
        // Only the marked block leaves; the client's text around it in the
        // same block stays.
        const std::string rest(common::strip(memory::remove_marked_blocks(text, m->hash)));
        if (!rest.empty()) append(rest);
        continue;
      }
    }
    if (!text.empty()) append(text);
  }
  return {found, joined};
}

ParsedRequest AnthropicShim::inject_context(const ParsedRequest& parsed, std::string_view block_text,
                                            std::string_view block_hash) const {
  ParsedRequest out = parsed;
  inject_context_into(out, block_text, block_hash);
  return out;
}

void AnthropicShim::inject_context_into(ParsedRequest& parsed, std::string_view block_text,
                                        std::string_view block_hash) const {
  const auto [existing, user_text] = scan_system(parsed.system);
  if (existing && *existing == block_hash) return;
  const common::Clock& clock = clock_ ? *clock_ : default_clock();
  Json system = wrap_for_cache(memory::wrap_block_with_markers(block_text, block_hash, {}, clock));
  if (!common::strip(user_text).empty()) {
    system.push_back(Json{{"type", "text"}, {"text", user_text}});
  }
  parsed.system = std::move(system);
}

namespace {

// The forwarded body of `parsed`. `Record` is `const ParsedRequest` (its
// values are copied: moving a const value copies it) or `ParsedRequest`
// (they are moved out).
template <class Record>
Json write_body(Record& parsed) {
  Json out = Json::object();
  out["model"] = std::move(parsed.model);
  out["messages"] = std::move(parsed.messages);
  if (parsed.system) out["system"] = std::move(*parsed.system);
  if (!parsed.tools.empty()) out["tools"] = std::move(parsed.tools);
  if (parsed.stream) out["stream"] = true;
  for (auto it = parsed.extra.begin(); it != parsed.extra.end(); ++it) out[it.key()] = std::move(it.value());
  return out;
}

}  // namespace

Json AnthropicShim::serialize_request(const ParsedRequest& parsed) const { return write_body(parsed); }

Json AnthropicShim::serialize_request(ParsedRequest&& parsed) const { return write_body(parsed); }

bool AnthropicShim::serialized_request_holds(const ParsedRequest& parsed, std::string_view needle) const {
  // The members `serialize_request` writes, without writing them.
  static const Json kStream = true;
  std::array<OwnMember, 5> own{OwnMember{"model", nullptr, parsed.model}, OwnMember{"messages", &parsed.messages}};
  std::size_t count = 2;
  if (parsed.system) own[count++] = OwnMember{"system", &*parsed.system};
  if (!parsed.tools.empty()) own[count++] = OwnMember{"tools", &parsed.tools};
  if (parsed.stream) own[count++] = OwnMember{"stream", &kStream};
  return members_hold_text(std::span<const OwnMember>(own.data(), count), parsed.extra, needle);
}

Json AnthropicShim::wrap_for_cache(std::string_view content) const {
  Json block = Json::object();
  block["type"] = "text";
  block["text"] = std::string(content);
  block["cache_control"] = Json{{"type", "ephemeral"}};
  return Json::array({std::move(block)});
}

}  // namespace harness::providers
