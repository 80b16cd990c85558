#include "proxy/providers/anthropic.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "common/pytext.hpp"
#include "proxy/providers/injection.hpp"

namespace proxy::providers {

namespace {

const std::string& block_text_of(const Json& block, const std::string& empty) {
  const auto it = block.find("text");
  if (it == block.end()) return empty;
  if (!it->is_string()) throw ShapeError("a system block's \"text\" is not a string");
  return it->get_ref<const std::string&>();
}

// A prompt-cache breakpoint of the client's: a content block or tool object
// with a "cache_control" member.
bool has_breakpoint(const Json& item) { return item.is_object() && item.contains("cache_control"); }

bool has_hour_ttl(const Json& item) {
  const auto cc = item.find("cache_control");
  if (cc == item.end() || !cc->is_object()) return false;
  const auto ttl = cc->find("ttl");
  return ttl != cc->end() && ttl->is_string() && ttl->get_ref<const std::string&>() == "1h";
}

// The client's breakpoints in the provider's prompt order: tools (the first
// `before_block` of them, the only ones ahead of the marked block), then the
// system blocks after the marked block, then each message's content blocks,
// a tool result's own content blocks right after the result.
struct Breakpoints {
  std::vector<Json*> all;
  std::size_t before_block = 0;
};

Breakpoints client_breakpoints(Json& tools, Json& system, Json& messages) {
  Breakpoints found;
  std::vector<Json*>& out = found.all;
  auto visit_blocks = [&out](Json& blocks, bool nested) {
    if (!blocks.is_array()) return;
    for (auto& block : blocks) {
      if (!block.is_object()) continue;
      if (block.contains("cache_control")) out.push_back(&block);
      if (!nested) {
        const auto inner = block.find("content");
        if (inner != block.end() && inner->is_array()) {
          for (auto& part : *inner)
            if (has_breakpoint(part)) out.push_back(&part);
        }
      }
    }
  };
  if (tools.is_array())
    for (auto& tool : tools)
      if (has_breakpoint(tool)) out.push_back(&tool);
  found.before_block = out.size();
  if (system.is_array())
    for (std::size_t i = 1; i < system.size(); ++i)
      if (has_breakpoint(system[i])) out.push_back(&system[i]);
  if (messages.is_array())
    for (auto& message : messages) {
      if (!message.is_object()) continue;
      const auto content = message.find("content");
      if (content != message.end()) visit_blocks(*content, false);
    }
  return found;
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
  // The client's own cache breakpoints stay where it set them; placing the
  // block keeps them within the provider's limit (inject_context_into).
  ParsedRequest parsed;
  const auto msgs = prepared.find("messages");
  if (msgs != prepared.end() && !msgs->is_null()) {
    if (!msgs->is_array()) throw ShapeError("\"messages\" is not an array");
    for (const auto& msg : *msgs)
      if (!msg.is_object()) throw ShapeError("a message is not a JSON object");
    parsed.messages = *msgs;
  }
  const auto system = prepared.find("system");
  if (system != prepared.end() && !system->is_null()) parsed.system = *system;
  const auto tools = prepared.find("tools");
  if (tools != prepared.end() && !tools->is_null()) {
    if (!tools->is_array()) throw ShapeError("\"tools\" is not an array");
    parsed.tools = *tools;
  }
  const auto model = prepared.find("model");
  if (model != prepared.end()) parsed.model = text_of(*model);
  const auto stream = prepared.find("stream");
  parsed.stream = stream != prepared.end() && common::is_set(*stream);
  MemberWriter extra(parsed.extra, prepared.size());
  for (auto it = prepared.begin(); it != prepared.end(); ++it) {
    const std::string& k = it.key();
    if (k == "messages" || k == "tools" || k == "model" || k == "stream" || k == "system") continue;
    extra.set(k, it.value());
  }
  parsed.raw_body = std::move(prepared);
  return parsed;
}

std::pair<std::optional<std::string>, std::string> AnthropicShim::scan_system(
    const std::optional<Json>& system) {
  if (!system) return {std::nullopt, ""};
  if (system->is_string()) {
    const std::string& text = system->get_ref<const std::string&>();
    const auto m = providers::find_marker_open(text);
    if (!m) return {std::nullopt, text};
    return {m->hash, std::string(common::strip(providers::remove_marked_blocks(text, m->hash)))};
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
      if (auto m = providers::find_marker_open(text)) {
        found = m->hash;
        // Only the marked block leaves; the client's text around it in the
        // same block stays.
        const std::string rest(common::strip(providers::remove_marked_blocks(text, m->hash)));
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

Json AnthropicShim::system_after_block(const std::optional<Json>& system, Json marked_block) {
  Json out = Json::array({std::move(marked_block)});
  if (!system) return out;
  if (system->is_string()) {
    const auto [found, user_text] = scan_system(system);
    if (!common::strip(user_text).empty()) out.push_back(Json{{"type", "text"}, {"text", user_text}});
    return out;
  }
  if (!system->is_array()) return out;
  // The client's blocks follow in their order and form, each with its own
  // breakpoint; only the first marked block leaves (the client's text around
  // it in that block stays), and blocks without text are dropped.
  static const std::string empty;
  bool found = false;
  for (const auto& block : *system) {
    if (!block.is_object()) continue;
    const std::string& text = block_text_of(block, empty);
    if (!found) {
      if (auto m = providers::find_marker_open(text)) {
        found = true;
        std::string rest(common::strip(providers::remove_marked_blocks(text, m->hash)));
        if (rest.empty()) continue;
        Json kept = block;
        kept["text"] = std::move(rest);
        out.push_back(std::move(kept));
        continue;
      }
    }
    if (!text.empty()) out.push_back(block);
  }
  return out;
}

void AnthropicShim::inject_context_into(ParsedRequest& parsed, std::string_view block_text,
                                        std::string_view block_hash) const {
  const auto [existing, user_text] = scan_system(parsed.system);
  if (existing && *existing == block_hash) return;
  const common::Clock& clock = clock_ ? *clock_ : default_clock();
  Json system =
      system_after_block(parsed.system, wrap_for_cache(providers::wrap_block_with_markers(block_text, block_hash, {}, clock))[0]);
  // Nothing below throws: the record is changed in place from here on.
  Breakpoints client = client_breakpoints(parsed.tools, system, parsed.messages);
  // The provider takes at most four breakpoints. The block's comes first;
  // of the client's, those nearest the end of the prompt are kept and the
  // earliest ones (tools, then system, then the oldest messages) dropped:
  // a later breakpoint's cached prefix holds everything before it, and the
  // last ones are what a conversation reads back from turn to turn.
  std::size_t excess = 0;
  if (client.all.size() > ANTHROPIC_MAX_BREAKPOINTS - 1) {
    excess = client.all.size() - (ANTHROPIC_MAX_BREAKPOINTS - 1);
    for (std::size_t i = 0; i < excess; ++i) client.all[i]->erase("cache_control");
  }
  // A one-hour breakpoint must not follow a five-minute one: the block's
  // takes the hour when a kept breakpoint after it (in the system or the
  // messages) has it.
  bool hour_after_block = false;
  for (std::size_t i = std::max(excess, client.before_block); i < client.all.size(); ++i)
    if (has_hour_ttl(*client.all[i])) hour_after_block = true;
  if (hour_after_block) system[0]["cache_control"]["ttl"] = "1h";
  parsed.system = std::move(system);
}

namespace {

// The forwarded body of `parsed`. `Record` is `const ParsedRequest` (its
// values are copied: moving a const value copies it) or `ParsedRequest`
// (they are moved out).
template <class Record>
Json write_body(Record& parsed) {
  Json out = Json::object();
  MemberWriter members(out, 5 + parsed.extra.size());
  members.set("model", std::move(parsed.model));
  members.set("messages", std::move(parsed.messages));
  if (parsed.system) members.set("system", std::move(*parsed.system));
  if (!parsed.tools.empty()) members.set("tools", std::move(parsed.tools));
  if (parsed.stream) members.set("stream", true);
  for (auto it = parsed.extra.begin(); it != parsed.extra.end(); ++it) members.set(it.key(), std::move(it.value()));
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

}  // namespace proxy::providers
