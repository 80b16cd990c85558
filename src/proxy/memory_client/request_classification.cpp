#include "proxy/memory_client/request_classification.hpp"

#include <algorithm>
#include <list>
#include <stdexcept>

#include "common/hashing.hpp"
#include "common/json_text.hpp"
#include "common/pytext.hpp"

namespace proxy::memory_client {

using Json = nlohmann::ordered_json;

namespace {

const Json& null_json() {
  static const Json value;
  return value;
}

const Json& member(const Json& object, std::string_view key) {
  const Json* found = common::json_member(object, key);
  return found ? *found : null_json();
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

// _content_text without a copy where the text is one string of the value:
// a view into it; a list's joined text is kept in `owned`.
std::string_view content_view(const Json& content, std::list<std::string>& owned) {
  if (content.is_string()) return common::strip(content.get_ref<const std::string&>());
  if (content.is_object()) {
    const Json& value = chosen_value(content);
    if (value.is_string()) return common::strip(value.get_ref<const std::string&>());
    return {};
  }
  if (!content.is_array()) return {};
  std::string text = _content_text(content);
  if (text.empty()) return {};
  return owned.emplace_back(std::move(text));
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
  // ASCII text, the usual prompt, in one pass: only A-Z change case there,
  // and the ASCII white space is what splits it.
  std::string out;
  out.reserve(text.size());
  bool blank = false;
  bool ascii = true;
  for (const char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    if (byte >= 0x80) {
      ascii = false;
      break;
    }
    if (common::is_space_cp(byte)) {
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte - 'A' + 'a') : ch);
  }
  if (ascii) return out;
  out.clear();
  for (const auto& word : common::split_whitespace(common::lower(text))) {
    if (!out.empty()) out.push_back(' ');
    out += word;
  }
  return out;
}

std::string normalised_prefix(std::string_view text, std::size_t min_bytes) {
  // Normalising a head of the text that ends just after an ASCII white-space
  // byte gives a prefix of the whole text's normalised form: white space is
  // neither cased nor case-ignorable, so no case mapping (the final-sigma
  // rule included) looks across it, and the words before it are split
  // exactly as in the whole text. An ASCII byte never sits inside a UTF-8
  // sequence. Lower-casing may shrink a character and a white-space run
  // shrinks to one blank, so the head grows until it is long enough.
  std::size_t window = std::max<std::size_t>(64, 2 * min_bytes);
  for (;;) {
    if (window >= text.size()) return normalised_text(text);
    std::size_t cut = window;
    auto ascii_space = [&](std::size_t at) {
      const auto byte = static_cast<unsigned char>(text[at]);
      return byte < 0x80 && common::is_space_cp(byte);
    };
    while (cut < text.size() && !ascii_space(cut)) ++cut;
    if (cut >= text.size()) return normalised_text(text);
    std::string head = normalised_text(text.substr(0, cut + 1));
    if (head.size() >= min_bytes) return head;
    window *= 2;
  }
}

bool normalised_starts_with(std::string_view text, std::string_view prefix) {
  // The normalised text begins with the first character that is not white
  // space, lower-cased; an ASCII one lower-cases to itself or its ASCII
  // small letter. Most texts are told apart there, without a copy: every
  // user message of a conversation is asked this on every call.
  if (!prefix.empty()) {
    std::size_t at = 0;
    while (at < text.size() && static_cast<unsigned char>(text[at]) < 0x80 &&
           common::is_space_cp(static_cast<unsigned char>(text[at])))
      ++at;
    if (at == text.size()) return false;
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) {
      const char small = byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte - 'A' + 'a') : static_cast<char>(byte);
      if (small != prefix.front()) return false;
    }
  }
  return starts_with(normalised_prefix(text, prefix.size()), prefix);
}

bool _assistant_requested_tool(const Json& message) {
  if (!message.is_object() || !role_is(message, "assistant")) return false;
  if (common::is_set(member(message, "tool_calls")) || common::is_set(member(message, "function_call"))) return true;
  std::string text = _content_text(member(message, "content"));
  return contains(text, "```tool") && contains(text, "TOOL_NAME:");
}

namespace {

// The tool-result test on an entry whose content text is known: the prefix
// test reads only the text's head; the whole text is normalised only when
// it passes.
bool client_tool_result(const std::vector<const Json*>& entries, std::size_t index, std::string_view text) {
  if (index == 0 || index >= entries.size()) return false;
  if (!role_is(*entries[index], "user")) return false;
  if (!normalised_starts_with(text, "tool output for ")) return false;
  if (!_assistant_requested_tool(*entries[index - 1])) return false;
  return contains(normalised_text(text), " tool call:");
}

}  // namespace

bool _is_client_tool_result(const std::vector<const Json*>& entries, std::size_t index) {
  if (index == 0 || index >= entries.size() || !role_is(*entries[index], "user")) return false;
  return client_tool_result(entries, index, _content_text(member(*entries[index], "content")));
}

std::vector<const Json*> message_entries(const Json& messages) {
  std::vector<const Json*> entries;
  if (!common::is_set(messages)) return entries;
  if (messages.is_array()) {
    entries.reserve(messages.size());
    for (const auto& element : messages)
      if (element.is_object()) entries.push_back(&element);
    return entries;
  }
  if (messages.is_string() || messages.is_object()) return entries;
  throw std::invalid_argument("messages value of type '" + std::string(messages.type_name()) +
                              "' is not iterable");
}

namespace {

constexpr std::string_view kTitlePrefix = "given the following... please reply with a title for the chat";
constexpr std::string_view kApplyPrefix = "original code: ```";

std::string_view kind_of(const std::vector<const Json*>& entries, std::string_view only_text) {
  // Both auxiliary kinds open with a fixed phrase: the head decides for
  // every ordinary prompt, whatever its length (most at its first letter).
  const bool title = normalised_starts_with(only_text, kTitlePrefix);
  const bool apply = normalised_starts_with(only_text, kApplyPrefix);
  if (!title && !apply) return REQUEST_KIND_USER;
  const std::string text = normalised_text(only_text);
  if (title && contains(text, "3-4 words in length") && contains(text, "no additional text or explanation"))
    return REQUEST_KIND_SESSION_TITLE;
  if (!apply) return REQUEST_KIND_USER;
  if (entries.size() != 2 || !role_is(*entries[0], "user") || !role_is(*entries[1], "assistant"))
    return REQUEST_KIND_USER;
  bool output_rule = contains(text, "output the final code") ||
                     (contains(text, "output the complete modified file") &&
                      (contains(text, "output only code") || contains(text, "and nothing else")));
  if (contains(text, "suggested edit: ```") && contains(text, "apply the suggested edit to the original code.") &&
      output_rule && starts_with(_content_text(member(*entries[1], "content")), "```"))
    return REQUEST_KIND_EDIT_APPLY;
  return REQUEST_KIND_USER;
}

}  // namespace

RequestShape classify_request(const Json& messages) {
  auto entries = message_entries(messages);
  RequestShape shape;
  // Per entry: a user entry with text that is no client tool result is a
  // visible user message; the continuation looks at what follows the last.
  // The entries found to be client tool results, in order (most requests
  // have none).
  std::vector<std::size_t> tool_results;
  shape.sequence.reserve(entries.size());
  shape.user_entry.reserve(entries.size());
  shape.string_content.reserve(entries.size());
  shape.message.reserve(entries.size());
  long last_visible = -1;
  std::size_t user_entries = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Json& entry = *entries[i];
    if (!role_is(entry, "user")) continue;
    const std::size_t user_entry = user_entries++;
    const Json& content = member(entry, "content");
    const std::string_view text = content_view(content, shape.owned);
    if (client_tool_result(entries, i, text)) {
      tool_results.push_back(i);
      continue;
    }
    if (text.empty()) continue;
    last_visible = static_cast<long>(i);
    shape.sequence.push_back(text);
    shape.user_entry.push_back(user_entry);
    shape.string_content.push_back(content.is_string());
    shape.message.push_back(&entry);
  }
  if (shape.sequence.size() == 1) shape.kind = kind_of(entries, shape.sequence.front());
  if (last_visible >= 0) {
    for (std::size_t i = static_cast<std::size_t>(last_visible) + 1; i < entries.size(); ++i) {
      const Json& entry = *entries[i];
      // A role that is not text (a list or an object) is no known role.
      if (role_is(entry, "assistant") || role_is(entry, "tool") || role_is(entry, "function") ||
          std::binary_search(tool_results.begin(), tool_results.end(), i)) {
        shape.continues = true;
        break;
      }
    }
  }
  return shape;
}

UserMessageSequence user_message_sequence(const Json& messages) {
  const RequestShape shape = classify_request(messages);
  return UserMessageSequence(shape.sequence.begin(), shape.sequence.end());
}

std::string_view request_kind(const Json& messages) { return classify_request(messages).kind; }

bool continues_visible_turn(const Json& messages) { return classify_request(messages).continues; }

std::string request_fingerprint(const common::net::Headers& headers) {
  auto first_set = [&](std::string_view name) -> std::string {
    auto value = headers.get(name);
    return value ? *value : std::string();
  };
  std::string agent = first_set("user-agent");
  if (agent.empty()) agent = "unknown";
  std::string client = first_set("x-client-name");
  if (client.empty()) client = first_set("x-stainless-package-version");
  // A client sends the same headers on every request: each thread keeps the
  // digest of the last one it saw, and the text it was made from is built
  // in a kept buffer.
  thread_local std::string raw;
  thread_local std::string last_raw;
  thread_local std::string last_fingerprint;
  raw.clear();
  raw += agent;
  raw.push_back('\n');
  raw += client;
  if (last_fingerprint.empty() || raw != last_raw) {
    last_fingerprint = common::sha256_hex(raw).substr(0, 16);
    std::swap(last_raw, raw);
  }
  return last_fingerprint;
}

}  // namespace proxy::memory_client
