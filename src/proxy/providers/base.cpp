#include "proxy/providers/base.hpp"

#include <string.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include <vector>

#include <boost/container/small_vector.hpp>

#include "common/pytext.hpp"

namespace proxy::providers {

namespace {

// How often a byte turns up in prompts, roughly: letters, digits and white
// space are everywhere, most punctuation is not.
int commonness(unsigned char c) {
  if (std::isalnum(c) || c == ' ' || c == '\n' || c == '\t') return 3;
  if (c == '.' || c == ',' || c == '"' || c == '\'' || c == '-' || c == '_' || c == '/' || c == '(' || c == ')') return 2;
  if (c >= 0x80) return 2;
  return 1;
}

}  // namespace

// The needle's rarest byte is looked for with memchr, which reads far faster
// than memmem on prose (memmem's shifts stay short wherever the text shares
// pairs of letters with the needle), and each find is checked in place. A
// text in which that byte is common after all goes to memmem from there on,
// so the search stays linear.
bool text_holds(std::string_view text, std::string_view needle) {
  if (needle.empty()) return true;
  if (text.size() < needle.size()) return false;
  std::size_t pick = 0;
  for (std::size_t i = 1; i < needle.size(); ++i)
    if (commonness(static_cast<unsigned char>(needle[i])) < commonness(static_cast<unsigned char>(needle[pick]))) pick = i;
  const char* const begin = text.data();
  const char* const last_start = begin + (text.size() - needle.size());
  const char* at = begin;  // the first start not yet ruled out
  std::size_t misses = 0;
  const std::size_t miss_limit = 16 + text.size() / 256;
  while (at <= last_start) {
    const void* found = std::memchr(at + pick, needle[pick], static_cast<std::size_t>(last_start - at) + 1);
    if (!found) return false;
    const char* start = static_cast<const char*>(found) - pick;
    if (std::memcmp(start, needle.data(), needle.size()) == 0) return true;
    at = start + 1;
    if (++misses > miss_limit)
      return ::memmem(at, static_cast<std::size_t>(begin + text.size() - at), needle.data(), needle.size()) != nullptr;
  }
  return false;
}

bool client_text_may_hold_hash_key(std::string_view json_text) {
  if (text_holds(json_text, HASH_KEY)) return true;
  // Escapes of other characters (\n, \", \u00e9, ...) cannot make the key's
  // letters and signs, which are all of U+0030-U+007F.
  static_assert(HASH_KEY == "ty:hash=");
  const char* const end = json_text.data() + json_text.size();
  for (const char* at = json_text.data();;) {
    const void* found = std::memchr(at, '\\', static_cast<std::size_t>(end - at));
    if (!found) return false;
    const char* escape = static_cast<const char*>(found);
    if (end - escape >= 5 && escape[1] == 'u' && escape[2] == '0' && escape[3] == '0' && escape[4] >= '3' &&
        escape[4] <= '7')
      return true;
    // The escaped character is passed over with the backslash.
    at = escape + std::min<std::ptrdiff_t>(2, end - escape);
  }
}

bool json_holds_text(const Json& value, std::string_view needle) {
  auto holds = [&](const std::string& text) { return text_holds(text, needle); };
  // An explicit stack: a client can nest arrays deeply enough to exhaust a
  // recursive walk. A conversation's walk fits in the room kept in place.
  boost::container::small_vector<const Json*, 32> pending{&value};
  while (!pending.empty()) {
    const Json* current = pending.back();
    pending.pop_back();
    if (current->is_string()) {
      if (holds(current->get_ref<const std::string&>())) return true;
    } else if (current->is_object()) {
      for (auto it = current->begin(); it != current->end(); ++it) {
        if (holds(it.key())) return true;
        pending.push_back(&it.value());
      }
    } else if (current->is_array()) {
      for (const auto& item : *current) pending.push_back(&item);
    }
  }
  return false;
}

bool members_hold_text(std::span<const OwnMember> own, const Json& extra, std::string_view needle,
                       std::optional<std::string_view> skipped) {
  if (!extra.is_null() && !extra.is_object()) return false;
  auto key_holds = [&](std::string_view key) { return text_holds(key, needle); };
  for (const OwnMember& member : own) {
    if (key_holds(member.key)) return true;
    if (extra.contains(member.key) && (!skipped || *skipped != member.key)) continue;  // replaced
    if (member.value ? json_holds_text(*member.value, needle) : key_holds(member.text)) return true;
  }
  if (extra.is_null()) return false;
  for (auto it = extra.begin(); it != extra.end(); ++it) {
    if (skipped && it.key() == *skipped) continue;
    if (key_holds(it.key()) || json_holds_text(it.value(), needle)) return true;
  }
  return false;
}

bool ProviderShim::inject_context_into_held(ParsedRequest& parsed, std::string_view block_text,
                                            std::string_view block_hash) const {
  bool held = false;
  try {
    held = serialized_request_holds(parsed, std::string(HASH_KEY) + std::string(block_hash));
  } catch (...) {
  }
  inject_context_into(parsed, block_text, block_hash);
  return held;
}

MemberWriter::MemberWriter(Json& object, std::size_t expected_members) {
  if (object.is_null()) object = Json::object();
  members_ = &object.get_ref<Json::object_t&>();
  members_->reserve(members_->size() + expected_members);
  index_.reserve(members_->size() + expected_members);
  for (std::size_t i = 0; i < members_->size(); ++i) index_.emplace(members_->data()[i].first, i);
}

void MemberWriter::set(const std::string& key, Json value) {
  const auto [it, added] = index_.emplace(key, members_->size());
  if (added) {
    members_->emplace_back(key, std::move(value));
  } else {
    members_->data()[it->second].second = std::move(value);
  }
}

common::JsonArrayEdit messages_array_edit(const std::vector<MessageEdit>& edits) {
  common::JsonArrayEdit out{"messages"};
  for (std::size_t i = 0; i < edits.size(); ++i) {
    const MessageEdit& edit = edits[i];
    if (edit.original) out.replace(edit.index);
    // A last element added last (the newest turn's delta) leaves every
    // element before it, back to the block's message, with its bytes.
    else if (edit.at_end && i + 1 == edits.size()) out.append();
    else out.insert(edit.index);
  }
  return out;
}

std::string_view trim_trailing_slashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

std::string text_of(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  // str() of a decoded value equals its repr for everything but strings.
  return common::py_repr(value);
}

}  // namespace proxy::providers
