#include "proxy/providers/injection.hpp"

#include <string.h>

#include <chrono>
#include <cstring>
#include <list>
#include <mutex>
#include <unordered_map>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/pytext.hpp"

namespace proxy::providers {

namespace {

// The scripting world's \s over str (PCRE2's own \s lacks U+001C..U+001F).
const std::string kWs(common::PY_SPACE_SET);

std::string with_ws(std::string pattern) {
  // "\s" -> "[ws]", "[^\s>]" -> "[^ws>]"; the patterns use no other escapes
  // that contain "\s".
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern.compare(i, 6, R"([^\s>])") == 0) {
      out += std::string("[^") + kWs + ">]";
      i += 5;
    } else if (pattern.compare(i, 2, R"(\s)") == 0) {
      out += std::string("[") + kWs + "]";
      i += 1;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

}  // namespace

const common::Regex& marker_open_re() {
  static const common::Regex re(with_ws(
      R"(<!--\s*ty:hash=([a-f0-9]+)(?:\s+ts=[^\s>]+)?(?:\s+block_id=[^\s>]+)?\s*-->)"));
  return re;
}

const common::Regex& delta_open_re() {
  static const common::Regex re(with_ws(
      R"(<!--\s*ty:delta\s+from_hash=([a-f0-9]+)\s+to_hash=([a-f0-9]+)(?:\s+[^\s>]*)?\s*-->)"));
  return re;
}

std::string_view to_string(InjectionMode mode) {
  switch (mode) {
    case InjectionMode::FRESH_FULL: return "fresh_full";
    case InjectionMode::REPLACE: return "replace";
    case InjectionMode::SKIP: return "skip";
    case InjectionMode::APPEND_DELTA: return "append_delta";
  }
  return "fresh_full";
}

std::optional<MarkerMatch> find_marker_open(std::string_view text) {
  // Cheap pre-check: most texts (user prompts, tool output) hold no marker.
  if (text.find("<!--") == std::string_view::npos) return std::nullopt;
  auto m = marker_open_re().search(text);
  if (!m) return std::nullopt;
  return MarkerMatch{m->start(), m->end(), std::string(m->str(1))};
}

namespace {

// Length of the whitespace code point at text[i] (0 when none), with the
// same set as the marker patterns.
std::size_t ws_len(std::string_view text, std::size_t i) {
  std::size_t len = 0;
  const char32_t cp = common::decode_at(text, i, len);
  return common::is_space_cp(cp) ? len : 0;
}

// Where the run of whitespace code points that ends at `end` begins.
std::size_t ws_run_start(std::string_view text, std::size_t end) {
  while (end > 0) {
    std::size_t lead = end - 1;
    while (lead > 0 && end - lead < 4 && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) --lead;
    if (ws_len(text, lead) != end - lead) break;
    end = lead;
  }
  return end;
}

}  // namespace

HashMarks hash_marks(std::string_view text, std::string_view hash) {
  // Every opening marker and every hash text starts with HASH_KEY, so both
  // questions are answered at its occurrences, found by its colon (rare in
  // prose, unlike its letters). An opening marker's "<!--" ends where the
  // whitespace before its HASH_KEY begins (a '-' is no whitespace): the
  // first occurrence with "<!--" there is where the first marker can start,
  // and the pattern is tried from there on.
  static_assert(HASH_KEY.substr(2, 1) == ":");
  constexpr std::string_view kOpen = "<!--";
  HashMarks out;
  bool marker_known = false;
  std::size_t misses = 0;
  const std::size_t miss_limit = 16 + text.size() / 256;
  std::size_t at = 2;
  while (at < text.size() && !(out.holds_hash && marker_known)) {
    const void* found = std::memchr(text.data() + at, ':', text.size() - at);
    if (!found) break;
    const std::size_t colon = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
    const std::size_t key = colon - 2;
    at = colon + 1;
    if (text.substr(key, HASH_KEY.size()) != HASH_KEY) {
      // A text full of colons: the rest is searched for each answer apart,
      // so that the search stays linear.
      if (++misses > miss_limit) {
        if (!out.holds_hash) {
          const std::string needle = std::string(HASH_KEY) + std::string(hash);
          out.holds_hash =
              ::memmem(text.data() + key + 1, text.size() - key - 1, needle.data(), needle.size()) != nullptr;
        }
        if (!marker_known) out.marker = find_marker_open(text);
        return out;
      }
      continue;
    }
    if (!out.holds_hash && text.substr(key + HASH_KEY.size(), hash.size()) == hash) out.holds_hash = true;
    if (!marker_known) {
      const std::size_t spaces = ws_run_start(text, key);
      if (spaces >= kOpen.size() && text.substr(spaces - kOpen.size(), kOpen.size()) == kOpen) {
        marker_known = true;
        if (auto m = marker_open_re().search(text, spaces - kOpen.size()))
          out.marker = MarkerMatch{m->start(), m->end(), std::string(m->str(1))};
      }
    }
  }
  return out;
}

std::optional<Span> find_marked_block(std::string_view text, std::string_view hash,
                                      std::size_t from) {
  // Equivalent to the lazy pattern "<!--\s*ty:hash=" H ".*?-->.*?" CLOSE
  // (dot matching newlines), searched leftmost-first: the first opening that
  // carries H decides, since any later opening would find the same or a later
  // "-->" and close marker.
  constexpr std::string_view kPrefix = "ty:hash=";
  std::size_t pos = from;
  while ((pos = text.find("<!--", pos)) != std::string_view::npos) {
    std::size_t i = pos + 4;
    while (i < text.size()) {
      const std::size_t w = ws_len(text, i);
      if (w == 0) break;
      i += w;
    }
    if (text.substr(i, kPrefix.size()) == kPrefix &&
        text.substr(i + kPrefix.size(), hash.size()) == hash) {
      const std::size_t after_hash = i + kPrefix.size() + hash.size();
      const std::size_t arrow = text.find("-->", after_hash);
      if (arrow == std::string_view::npos) return std::nullopt;
      const std::size_t close = text.find(MARKER_CLOSE, arrow + 3);
      if (close == std::string_view::npos) return std::nullopt;
      return Span{pos, close + MARKER_CLOSE.size()};
    }
    ++pos;
  }
  return std::nullopt;
}

std::optional<std::string> replace_first_marked_block(std::string_view text, std::string_view hash,
                                                      std::string_view replacement) {
  const auto span = find_marked_block(text, hash);
  if (!span) return std::nullopt;
  std::string out;
  out.reserve(text.size() - (span->end - span->start) + replacement.size());
  out.append(text.substr(0, span->start));
  out.append(replacement);
  out.append(text.substr(span->end));
  return out;
}

std::string remove_marked_blocks(std::string_view text, std::string_view hash) {
  std::string out;
  std::size_t last = 0;
  while (auto span = find_marked_block(text, hash, last)) {
    out.append(text.substr(last, span->start - last));
    last = span->end;
  }
  out.append(text.substr(last));
  return out;
}

std::string marker_timestamp(const common::Clock& clock) {
  // The text changes once a second: each thread keeps the last one it wrote.
  const common::UtcTime now = clock.now();
  const auto second = std::chrono::floor<std::chrono::seconds>(now);
  thread_local std::optional<std::chrono::sys_seconds> last_second;
  thread_local std::string last_text;
  if (!last_second || *last_second != second) {
    last_text = common::iso_utc_z(now, common::TimeSpec::Seconds);
    last_second = second;
  }
  return last_text;
}

namespace {

// The stamps of the hashes last used, most recently used first.
class BlockStamps {
 public:
  std::string stamp(std::string_view hash, const common::Clock& clock) {
    std::lock_guard lock(mutex_);
    if (const auto it = index_.find(hash); it != index_.end()) {
      order_.splice(order_.begin(), order_, it->second);
      return it->second->second;
    }
    order_.emplace_front(std::string(hash), marker_timestamp(clock));
    index_.emplace(std::string_view(order_.front().first), order_.begin());
    if (order_.size() > BLOCK_STAMPS_KEPT) {
      index_.erase(std::string_view(order_.back().first));
      order_.pop_back();
    }
    return order_.front().second;
  }

 private:
  using Entry = std::pair<std::string, std::string>;  // hash, stamp
  std::mutex mutex_;
  std::list<Entry> order_;
  // Keys view the hashes held by `order_` (list nodes never move).
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
};

BlockStamps& block_stamps() {
  static BlockStamps stamps;
  return stamps;
}

}  // namespace

std::string block_timestamp(std::string_view block_hash, const common::Clock& clock) {
  return block_stamps().stamp(block_hash, clock);
}

namespace {

// wrap_block_with_markers with room for `more` bytes after it: a block that
// is followed by more text is not copied into a larger buffer again.
std::string marked_block(std::string_view block_text, std::string_view block_hash, std::string_view block_id,
                         const common::Clock& clock, std::size_t more) {
  std::string out;
  out.reserve(block_text.size() + block_hash.size() + block_id.size() + 64 + more);
  out += "<!-- ty:hash=";
  out += block_hash;
  out += " ts=";
  out += block_timestamp(block_hash, clock);
  if (!block_id.empty()) {
    out += " block_id=";
    out += block_id;
  }
  out += " -->\n";
  out += block_text;
  out += '\n';
  out += MARKER_CLOSE;
  return out;
}

}  // namespace

std::string wrap_block_with_markers(std::string_view block_text, std::string_view block_hash,
                                    std::string_view block_id, const common::Clock& clock) {
  return marked_block(block_text, block_hash, block_id, clock, 0);
}

std::string flatten_content(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return {};
  std::string out;
  bool first = true;
  for (const auto& part : content) {
    if (!part.is_object()) continue;
    if (!first) out += '\n';
    first = false;
    const auto it = part.find("text");
    if (it != part.end() && it->is_string()) out += it->get_ref<const std::string&>();
  }
  return out;
}

InjectionState inspect_messages_for_marker(const Json& messages, std::string_view current_hash) {
  if (!messages.is_array()) return {};
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const Json& msg = messages[i];
    if (!msg.is_object()) continue;
    const auto it = msg.find("content");
    if (it == msg.end() || !(it->is_string() || it->is_array())) continue;
    std::optional<MarkerMatch> m;
    if (it->is_string()) {
      m = find_marker_open(it->get_ref<const std::string&>());
    } else {
      m = find_marker_open(flatten_content(*it));
    }
    if (!m) continue;
    const InjectionMode mode = m->hash == current_hash ? InjectionMode::SKIP : InjectionMode::REPLACE;
    return InjectionState{mode, m->hash, i};
  }
  return {};
}

namespace {

// Replaces the old block inside one message content; nullopt when nothing
// matched. Array content: only the text part that holds the block changes.
std::optional<Json> replace_in_content(const Json& content, std::string_view old_hash,
                                       std::string_view wrapped) {
  if (content.is_string()) {
    auto replaced = replace_first_marked_block(content.get_ref<const std::string&>(), old_hash, wrapped);
    if (!replaced) return std::nullopt;
    return Json(std::move(*replaced));
  }
  if (!content.is_array()) return std::nullopt;
  for (std::size_t k = 0; k < content.size(); ++k) {
    const Json& part = content[k];
    if (!part.is_object()) continue;
    const auto it = part.find("text");
    if (it == part.end() || !it->is_string()) continue;
    auto replaced = replace_first_marked_block(it->get_ref<const std::string&>(), old_hash, wrapped);
    if (!replaced) continue;
    Json out = content;
    out[k]["text"] = std::move(*replaced);
    return out;
  }
  return std::nullopt;
}

}  // namespace

Json inject_into_openai_messages(Json&& messages, std::string_view block_text, std::string_view block_hash,
                                 const common::Clock& clock) {
  if (!messages.is_array()) throw std::invalid_argument("messages is not an array");
  const InjectionState state = inspect_messages_for_marker(messages, block_hash);
  return inject_into_openai_messages(std::move(messages), state, block_text, block_hash, clock);
}

namespace {

// The element `element` as it is, its member `moved` moved out (the caller
// sets it anew), for a MessageEdit that gives the element back.
Json take_original(Json& element, std::string_view moved) {
  Json original = Json::object();
  auto& members = original.get_ref<Json::object_t&>();
  members.reserve(element.size());
  for (auto& [key, value] : element.get_ref<Json::object_t&>()) {
    if (key == moved) members.emplace_back(key, std::move(value));
    else members.emplace_back(key, value);
  }
  return original;
}

}  // namespace

Json undo_message_edits(Json messages, std::vector<MessageEdit> edits) {
  for (auto edit = edits.rbegin(); edit != edits.rend(); ++edit) {
    if (!messages.is_array() || edit->index >= messages.size()) throw std::invalid_argument("edit outside the messages");
    auto& entries = messages.get_ref<Json::array_t&>();
    if (edit->original) entries[edit->index] = std::move(*edit->original);
    else entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(edit->index));
  }
  return messages;
}

Json inject_into_openai_messages(Json&& messages, const InjectionState& state, std::string_view block_text,
                                 std::string_view block_hash, const common::Clock& clock,
                                 std::optional<MessageEdit>* made) {
  if (!messages.is_array()) throw std::invalid_argument("messages is not an array");
  if (state.mode == InjectionMode::SKIP) return std::move(messages);
  // The client's own system text that follows the block, if any: the
  // marked block is written with room for it.
  std::size_t own_bytes = 0;
  if (state.mode != InjectionMode::REPLACE && !messages.empty() && messages[0].is_object()) {
    const Json& first = messages[0];
    const auto role = first.find("role");
    const auto content = first.find("content");
    if (role != first.end() && role->is_string() && role->get_ref<const std::string&>() == "system" && content != first.end() &&
        content->is_string())
      own_bytes = 2 + content->get_ref<const std::string&>().size();
  }
  std::string wrapped = marked_block(block_text, block_hash, {}, clock, own_bytes);
  auto tell = [made](std::size_t index, std::optional<Json> original) {
    if (made) *made = MessageEdit{index, std::move(original)};
  };

  if (state.mode == InjectionMode::REPLACE) {
    const std::size_t idx = *state.marker_message_index;
    auto content = replace_in_content(std::as_const(messages)[idx]["content"], *state.existing_hash, wrapped);
    Json out = std::move(messages);
    if (!content) return out;  // an opening marker without a close: left as sent
    if (made) tell(idx, take_original(out[idx], "content"));
    out[idx]["content"] = std::move(*content);
    return out;
  }

  if (!messages.empty() && messages[0].is_object()) {
    const Json& first = messages[0];
    const auto role = first.find("role");
    const auto content = first.find("content");
    if (role != first.end() && role->is_string() && role->get_ref<const std::string&>() == "system") {
      if (content == first.end() || content->is_null()) {
        Json out = std::move(messages);
        if (made) tell(0, out[0]);
        out[0]["content"] = std::move(wrapped);
        return out;
      }
      if (content->is_string()) {
        // The block, a blank line, then the client's own system text.
        const std::string& own = content->get_ref<const std::string&>();
        wrapped.append("\n\n").append(own);
        Json out = std::move(messages);
        if (made) tell(0, take_original(out[0], "content"));
        out[0]["content"] = std::move(wrapped);
        return out;
      }
      if (content->is_array()) {
        // The block goes in front as its own text part; the client's parts
        // (images included) stay as they are.
        Json out = std::move(messages);
        if (made) tell(0, out[0]);
        Json& parts = out[0]["content"];
        parts.insert(parts.begin(), Json{{"type", "text"}, {"text", std::move(wrapped)}});
        return out;
      }
      // Content of another kind cannot take the block: a new message goes first.
    }
  }
  Json out = std::move(messages);
  // Moved in, not copied: the block is the largest text of most requests.
  out.insert(out.begin(), Json{{"role", "system"}, {"content", std::move(wrapped)}});
  tell(0, std::nullopt);
  return out;
}

Json insert_block_message(Json&& messages, std::string_view block_text, std::string_view block_hash,
                          const common::Clock& clock, std::optional<MessageEdit>* made) {
  return insert_marked_message(std::move(messages), marked_block(block_text, block_hash, {}, clock, 0), made);
}

Json insert_marked_message(Json&& messages, std::string&& marked, std::optional<MessageEdit>* made) {
  if (!messages.is_array()) throw std::invalid_argument("messages is not an array");
  // Made member by member: a braced list would copy each value once more.
  Json message(Json::value_t::object);
  auto& members = message.get_ref<Json::object_t&>();
  members.reserve(2);
  members.emplace("role", "system");
  members.emplace("content", std::move(marked));
  auto& entries = messages.get_ref<Json::array_t&>();
  entries.insert(entries.begin(), std::move(message));
  if (made) *made = MessageEdit{0, std::nullopt};
  return std::move(messages);
}

Json inject_into_openai_messages(const Json& messages, std::string_view block_text,
                                 std::string_view block_hash, const common::Clock& clock) {
  return inject_into_openai_messages(Json(messages), block_text, block_hash, clock);
}

namespace {

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) {
      if (at < text.size()) lines.push_back(text.substr(at));
      break;
    }
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

bool is_heading(std::string_view line) {
  return line.starts_with("#") || line.starts_with("[") || line.starts_with("- ");
}

bool is_blank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

}  // namespace

std::string block_changes(std::string_view head, std::string_view current) {
  std::unordered_map<std::string_view, std::size_t> known;
  for (const auto line : split_lines(head)) ++known[line];
  const std::vector<std::string_view> lines = split_lines(current);
  std::string out;
  std::optional<std::size_t> last_written;
  std::optional<std::size_t> heading;  // the latest heading line seen
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (is_heading(line)) heading = i;
    if (is_blank(line)) continue;
    // A line the head holds as often as it came so far is not new.
    if (auto it = known.find(line); it != known.end() && it->second > 0) {
      --it->second;
      continue;
    }
    const bool continues = last_written && *last_written + 1 == i;
    if (!continues) {
      if (!out.empty()) out += "\xE2\x80\xA6\n";
      if (heading && *heading < i && (!last_written || *last_written < *heading)) {
        out += lines[*heading];
        out += '\n';
      }
    }
    out += line;
    out += '\n';
    last_written = i;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

Json append_user_turn_text(Json&& messages, std::string text, std::optional<MessageEdit>* made) {
  if (!messages.is_array()) return std::move(messages);
  auto& entries = messages.get_ref<Json::array_t&>();
  std::size_t at = entries.size();
  while (at > 0) {
    const Json& m = entries[at - 1];
    const auto role = m.is_object() ? m.find("role") : m.end();
    if (!m.is_object() || role == m.end() || !role->is_string() || role->get_ref<const std::string&>() != "assistant") break;
    --at;
  }
  // A list of assistant messages only keeps its reply last all the same.
  if (at == 0 && !entries.empty()) at = entries.size();
  entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(at), Json{{"role", "user"}, {"content", std::move(text)}});
  if (made) *made = MessageEdit{at, std::nullopt, at + 1 == entries.size()};
  return std::move(messages);
}

InjectionMode decide_injection_mode(std::int64_t turn_id, double last_turn_at,
                                    const std::optional<std::string>& last_block_hash,
                                    std::string_view current_block_hash, double now,
                                    double stale_threshold_s) {
  if (turn_id == 1) return InjectionMode::FRESH_FULL;
  if (now - last_turn_at > stale_threshold_s) return InjectionMode::FRESH_FULL;
  if (last_block_hash && *last_block_hash == current_block_hash) return InjectionMode::SKIP;
  return InjectionMode::APPEND_DELTA;
}

std::string format_delta_message(std::string_view prev_hash, std::string_view curr_hash,
                                 std::optional<std::string_view> delta_content,
                                 const common::Clock& clock) {
  std::string out = "<!-- ty:delta from_hash=";
  out += prev_hash;
  out += " to_hash=";
  out += curr_hash;
  out += " ts=";
  out += block_timestamp(curr_hash, clock);
  out += " -->\n";
  if (delta_content) {
    out += *delta_content;
  } else {
    out += "Context updated to hash ";
    out += curr_hash;
  }
  out += '\n';
  out += MARKER_CLOSE;
  return out;
}

Json append_delta_to_messages(const Json& messages, std::string_view prev_hash,
                              std::string_view curr_hash,
                              std::optional<std::string_view> delta_content,
                              const common::Clock& clock) {
  return append_delta_to_messages(Json(messages), prev_hash, curr_hash, delta_content, clock);
}

Json append_delta_to_messages(Json&& messages, std::string_view prev_hash, std::string_view curr_hash,
                              std::optional<std::string_view> delta_content, const common::Clock& clock,
                              std::optional<MessageEdit>* made) {
  Json delta = Json{{"role", "system"},
                    {"content", format_delta_message(prev_hash, curr_hash, delta_content, clock)}};
  if (!messages.is_array() || messages.empty()) {
    if (made && messages.is_array()) *made = MessageEdit{0, std::nullopt};
    Json out = Json::array();
    out.push_back(std::move(delta));
    return out;
  }
  // One element inserted by moves: the strong guarantee holds.
  auto& entries = messages.get_ref<Json::array_t&>();
  entries.insert(entries.end() - 1, std::move(delta));
  if (made) *made = MessageEdit{entries.size() - 2, std::nullopt};
  return std::move(messages);
}

}  // namespace proxy::providers
