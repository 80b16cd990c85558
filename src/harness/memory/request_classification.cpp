#include "harness/memory/request_classification.hpp"

#include <stdexcept>

#include "common/hashing.hpp"
#include "common/pytext.hpp"

namespace harness::memory {

using Json = nlohmann::ordered_json;

namespace {

const Json& null_json() {
  static const Json value;
  return value;
}

const Json& member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? null_json() : *it;
}

bool role_is(const Json& message, std::string_view role) {
  const Json& value = member(message, "role");
  return value.is_string() && value.get_ref<const std::string&>() == role;
}

/// "text" unless unset, else "content".
const Json& chosen_value(const Json& part) {
  const Json& text = member(part, "text");
  return common::is_set(text) ? text : member(part, "content");
}

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

/// Index of the last visible user message among `entries`, or -1.
long last_visible_user_index(const std::vector<const Json*>& entries) {
  for (long i = static_cast<long>(entries.size()) - 1; i >= 0; --i) {
    const Json& entry = *entries[static_cast<std::size_t>(i)];
    if (role_is(entry, "user") && !_is_client_tool_result(entries, static_cast<std::size_t>(i)) &&
        !_content_text(member(entry, "content")).empty())
      return i;
  }
  return -1;
}

}  // namespace

std::string _content_text(const Json& content) {
  if (content.is_string()) return std::string(common::strip(content.get_ref<const std::string&>()));
  if (content.is_array()) {
    std::string joined;
    bool first = true;
    auto take = [&](const std::string& piece) {
      if (!first) joined.push_back('\n');
      joined += piece;
      first = false;
    };
    for (const auto& element : content) {
      if (element.is_string()) {
        take(element.get_ref<const std::string&>());
      } else if (element.is_object()) {
        const Json& value = chosen_value(element);
        if (value.is_string()) take(value.get_ref<const std::string&>());
      }
    }
    return std::string(common::strip(joined));
  }
  if (content.is_object()) {
    const Json& value = chosen_value(content);
    if (value.is_string()) return std::string(common::strip(value.get_ref<const std::string&>()));
  }
  return {};
}

std::string normalised_text(std::string_view text) {
  std::string out;
  for (const auto& word : common::split_whitespace(common::lower(text))) {
    if (!out.empty()) out.push_back(' ');
    out += word;
  }
  return out;
}

bool _assistant_requested_tool(const Json& message) {
  if (!message.is_object() || !role_is(message, "assistant")) return false;
  if (common::is_set(member(message, "tool_calls")) || common::is_set(member(message, "function_call"))) return true;
  std::string text = _content_text(member(message, "content"));
  return contains(text, "```tool") && contains(text, "TOOL_NAME:");
}

bool _is_client_tool_result(const std::vector<const Json*>& entries, std::size_t index) {
  if (index == 0 || index >= entries.size()) return false;
  const Json& entry = *entries[index];
  if (!role_is(entry, "user")) return false;
  std::string text = normalised_text(_content_text(member(entry, "content")));
  if (!starts_with(text, "tool output for ") || !contains(text, " tool call:")) return false;
  return _assistant_requested_tool(*entries[index - 1]);
}

std::vector<const Json*> message_entries(const Json& messages) {
  std::vector<const Json*> entries;
  if (!common::is_set(messages)) return entries;
  if (messages.is_array()) {
    for (const auto& element : messages)
      if (element.is_object()) entries.push_back(&element);
    return entries;
  }
  if (messages.is_string() || messages.is_object()) return entries;
  throw std::invalid_argument("messages value of type '" + std::string(messages.type_name()) +
                              "' is not iterable");
}

UserMessageSequence user_message_sequence(const Json& messages) {
  auto entries = message_entries(messages);
  UserMessageSequence sequence;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Json& entry = *entries[i];
    if (!role_is(entry, "user") || _is_client_tool_result(entries, i)) continue;
    std::string text = _content_text(member(entry, "content"));
    if (!text.empty()) sequence.push_back(std::move(text));
  }
  return sequence;
}

std::string_view request_kind(const Json& messages) {
  auto sequence = user_message_sequence(messages);
  if (sequence.size() != 1) return REQUEST_KIND_USER;
  std::string text = normalised_text(sequence.front());
  if (starts_with(text, "given the following... please reply with a title for the chat") &&
      contains(text, "3-4 words in length") && contains(text, "no additional text or explanation"))
    return REQUEST_KIND_SESSION_TITLE;

  auto entries = message_entries(messages);
  if (entries.size() != 2 || !role_is(*entries[0], "user") || !role_is(*entries[1], "assistant"))
    return REQUEST_KIND_USER;
  bool output_rule = contains(text, "output the final code") ||
                     (contains(text, "output the complete modified file") &&
                      (contains(text, "output only code") || contains(text, "and nothing else")));
  if (starts_with(text, "original code: ```") && contains(text, "suggested edit: ```") &&
      contains(text, "apply the suggested edit to the original code.") && output_rule &&
      starts_with(_content_text(member(*entries[1], "content")), "```"))
    return REQUEST_KIND_EDIT_APPLY;
  return REQUEST_KIND_USER;
}

bool continues_visible_turn(const Json& messages) {
  auto entries = message_entries(messages);
  long last = last_visible_user_index(entries);
  if (last < 0) return false;
  for (std::size_t i = static_cast<std::size_t>(last) + 1; i < entries.size(); ++i) {
    const Json& entry = *entries[i];
    // A role that is not text (a list or an object) is no known role.
    if (role_is(entry, "assistant") || role_is(entry, "tool") || role_is(entry, "function")) return true;
    if (_is_client_tool_result(entries, i)) return true;
  }
  return false;
}

std::string request_fingerprint(const common::net::Headers& headers) {
  auto first_set = [&](std::string_view name) -> std::string {
    auto value = headers.get(name);
    return value ? *value : std::string();
  };
  std::string agent = first_set("user-agent");
  if (agent.empty()) agent = "unknown";
  std::string client = first_set("x-client-name");
  if (client.empty()) client = first_set("x-stainless-package-version");
  return common::sha256_hex(agent + "\n" + client).substr(0, 16);
}

}  // namespace harness::memory
