#include "proxy/server/kept_messages.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <mutex>
#include <optional>
#include <utility>

#include "common/hashing.hpp"
#include "common/json_splice.hpp"
#include "common/pytext.hpp"

namespace proxy::server {
namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
constexpr std::size_t kNone = std::string_view::npos;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_blanks(std::string_view t, std::size_t i) {
  while (i < t.size() && is_blank(t[i])) ++i;
  return i;
}

// A top-level member's key and where its value begins.
struct MemberAt {
  std::string_view key;
  std::size_t value = kNone;
};

// The member whose key starts at `i` (its quote); nothing for a key with an
// escape, which would need decoding to be compared.
std::optional<MemberAt> member_at(std::string_view t, std::size_t i) {
  if (i >= t.size() || t[i] != '"') return std::nullopt;
  const std::size_t key_end = common::json_value_end(t, i);
  if (key_end == kNone) return std::nullopt;
  const std::string_view key = t.substr(i + 1, key_end - i - 2);
  if (key.find('\\') != std::string_view::npos) return std::nullopt;
  const std::size_t colon = skip_blanks(t, key_end);
  if (colon >= t.size() || t[colon] != ':') return std::nullopt;
  return MemberAt{key, skip_blanks(t, colon + 1)};
}

// The '[' of the first top-level "messages" member, when the members before
// it can be passed over.
std::size_t messages_begin(std::string_view t) {
  std::size_t i = skip_blanks(t, 0);
  if (i >= t.size() || t[i] != '{') return kNone;
  i = skip_blanks(t, i + 1);
  for (;;) {
    const std::optional<MemberAt> m = member_at(t, i);
    if (!m) return kNone;
    if (m->key == "messages") return m->value < t.size() && t[m->value] == '[' ? m->value : kNone;
    const std::size_t end = common::json_value_end(t, m->value);
    if (end == kNone) return kNone;
    i = skip_blanks(t, end);
    if (i >= t.size() || t[i] != ',') return kNone;
    i = skip_blanks(t, i + 1);
  }
}

// The ends of the array's elements from `i` on (just past '[' or past a
// comma: `after_comma` says which), counted from `begin`, and the members
// within each; `close` is set
// past the closing ']'. False where the text is no array of values there.
bool element_ends(std::string_view t, std::size_t begin, std::size_t i, bool after_comma, std::vector<std::size_t>& ends,
                  std::vector<std::size_t>& members, std::size_t& close) {
  bool need_element = after_comma;
  for (;;) {
    i = skip_blanks(t, i);
    if (i >= t.size()) return false;
    if (t[i] == ']') {
      if (need_element) return false;
      close = i + 1;
      return true;
    }
    std::size_t within = 0;
    const std::size_t end = common::json_value_end(t, i, within);
    if (end == kNone || end == i) return false;
    ends.push_back(end - begin);
    members.push_back(within);
    i = skip_blanks(t, end);
    if (i < t.size() && t[i] == ',') {
      ++i;
      need_element = true;
    } else {
      need_element = false;
    }
  }
}

// Whether a top-level member from `i` on (just past the messages' array) is
// named "messages" again, or cannot be compared: the read then takes
// nothing over, as it could not tell which of two the decode keeps.
bool later_members_clear(std::string_view t, std::size_t i) {
  for (;;) {
    i = skip_blanks(t, i);
    if (i >= t.size()) return false;
    if (t[i] == '}') return true;
    if (t[i] != ',') return false;
    const std::optional<MemberAt> m = member_at(t, skip_blanks(t, i + 1));
    if (!m || m->key == "messages") return false;
    i = common::json_value_end(t, m->value);
    if (i == kNone) return false;
  }
}

// How many leading bytes `a` and `b` share.
std::size_t shared_prefix(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  constexpr std::size_t kBlock = 512;
  std::size_t i = 0;
  while (i + kBlock <= n && std::memcmp(a.data() + i, b.data() + i, kBlock) == 0) i += kBlock;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

using Digest = std::optional<memory_client::TextDigest>;

// The digest of an element's string content, trimmed, as the turn tracker
// (memory_client::text_digest) and the token counts make it: made here, so
// that reading a body needs no more of the tracker than its types.
Digest content_digest(const Json& element) {
  if (!element.is_object()) return std::nullopt;
  const auto content = element.find("content");
  if (content == element.end() || !content->is_string()) return std::nullopt;
  const std::string_view text = common::strip(content->get_ref<const std::string&>());
  const common::Hash128 h = common::fast_hash128(text, common::process_hash_key());
  return memory_client::TextDigest{text.size(), h.high, h.low};
}

struct Entry {
  std::shared_ptr<const void> owner;
  std::string_view text;  // from '[' to the end of the last element
  std::vector<std::size_t> ends;
  std::vector<std::size_t> members;
  std::vector<std::size_t> value_members;
  Json::array_t elements;
  std::vector<Digest> digests;
  std::optional<memory_client::BaselineResume> baseline;
  bool free_of_hash_key = false;
  Clock::time_point used;
};

// Elements taken over from a kept read, their ends and their digests.
struct Taken {
  Json::array_t elements;
  std::vector<std::size_t> ends;
  std::vector<std::size_t> members;
  std::vector<std::size_t> value_members;
  std::vector<Digest> digests;
  std::optional<memory_client::BaselineResume> baseline;
  bool free_of_hash_key = false;
};

class Store {
 public:
  // The kept read that shares the most whole elements with `array` (the
  // text from its '['), taken out of the store with the elements it shares.
  std::optional<Taken> take(std::string_view array) {
    std::optional<Entry> best;
    std::size_t best_count = 0;
    {
      std::lock_guard guard(lock_);
      drop_idle(Clock::now());
      auto chosen = entries_.end();
      // The read of the request before (an agent's next call repeats it
      // whole) is known by its last bytes: it is compared alone, not after
      // other conversations that share a long beginning with it.
      bool whole = false;
      for (auto it = entries_.begin(); it != entries_.end() && !whole; ++it) {
        const std::string_view text = it->text;
        constexpr std::size_t kTail = 64;
        const std::size_t tail = std::min(kTail, text.size());
        if (text.size() > array.size() ||
            std::memcmp(text.data() + text.size() - tail, array.data() + text.size() - tail, tail) != 0 ||
            shared_prefix(text, array) != text.size())
          continue;
        chosen = it;
        best_count = it->ends.size();
        whole = true;
      }
      for (auto it = entries_.begin(); it != entries_.end() && !whole; ++it) {
        const std::size_t shared = shared_prefix(it->text, array);
        const auto count = static_cast<std::size_t>(std::upper_bound(it->ends.begin(), it->ends.end(), shared) -
                                                    it->ends.begin());
        if (count > best_count) {
          best_count = count;
          chosen = it;
        }
      }
      if (chosen == entries_.end()) return std::nullopt;
      bytes_ -= chosen->text.size();
      best.emplace(std::move(*chosen));
      entries_.erase(chosen);
    }
    // What is not taken over goes with the entry, outside the lock.
    // The lists are cut to what is taken over and handed on whole: a
    // conversation's next call takes them all, element by element no more.
    Taken out;
    const auto count = static_cast<std::ptrdiff_t>(best_count);
    best->elements.erase(best->elements.begin() + count, best->elements.end());
    best->ends.resize(best_count);
    best->members.resize(best_count);
    best->value_members.resize(best_count);
    best->digests.resize(best_count);
    out.elements = std::move(best->elements);
    out.ends = std::move(best->ends);
    out.members = std::move(best->members);
    out.value_members = std::move(best->value_members);
    out.digests = std::move(best->digests);
    if (best->baseline && best->baseline->elements <= best_count) out.baseline = best->baseline;
    out.free_of_hash_key = best->free_of_hash_key;
    return out;
  }

  void put(Entry entry) {
    if (entry.text.size() > KEPT_MESSAGE_TEXT_BYTES) return;
    std::vector<Entry> dropped;  // freed outside the lock
    std::lock_guard guard(lock_);
    drop_idle(entry.used, &dropped);
    while (!entries_.empty() &&
           (entries_.size() >= KEPT_MESSAGES_ENTRIES || bytes_ + entry.text.size() > KEPT_MESSAGES_BYTES)) {
      const auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                           [](const Entry& a, const Entry& b) { return a.used < b.used; });
      bytes_ -= oldest->text.size();
      dropped.push_back(std::move(*oldest));
      entries_.erase(oldest);
    }
    bytes_ += entry.text.size();
    entries_.push_back(std::move(entry));
  }

  KeptMessagesFigures figures() {
    std::lock_guard guard(lock_);
    return KeptMessagesFigures{entries_.size(), bytes_};
  }

  void clear() {
    std::vector<Entry> dropped;
    std::lock_guard guard(lock_);
    dropped.swap(entries_);
    bytes_ = 0;
  }

 private:
  void drop_idle(Clock::time_point now, std::vector<Entry>* dropped = nullptr) {
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (now - it->used < KEPT_MESSAGES_IDLE) {
        ++it;
        continue;
      }
      bytes_ -= it->text.size();
      if (dropped) dropped->push_back(std::move(*it));
      it = entries_.erase(it);
    }
  }

  std::mutex lock_;
  std::vector<Entry> entries_;
  std::size_t bytes_ = 0;
};

Store& store() {
  // Never destroyed: requests may end while the process does.
  static auto* kept = new Store;
  return *kept;
}

// The text without the reused elements (up to `cut`, past the last of them,
// and the comma after it when `after_comma`), decoded, with the reused
// elements put back in front of its messages; nothing when that text does
// not decode as the whole text would.
std::optional<Json> decode_rest(const std::string& text, std::size_t begin, std::size_t cut, bool after_comma,
                                Taken& taken, const BodyDecode& decode) {
  std::string rest;
  rest.reserve(text.size() - (cut - begin - 1));
  rest.append(text, 0, begin + 1);
  rest.append(text, cut + (after_comma ? 1 : 0));
  Json value;
  try {
    value = decode(rest);
  } catch (...) {
    return std::nullopt;  // the whole text is decoded again for its own refusal
  }
  const auto messages = value.find("messages");
  if (messages == value.end() || !messages->is_array()) return std::nullopt;
  auto& elements = messages->get_ref<Json::array_t&>();
  // The elements read anew join those taken over, in a list with room for
  // a message a road places in front (the context block).
  Json::array_t& whole = taken.elements;
  whole.reserve(whole.size() + elements.size() + 1);
  whole.insert(whole.end(), std::make_move_iterator(elements.begin()), std::make_move_iterator(elements.end()));
  elements = std::move(whole);
  return value;
}

}  // namespace

Json decode_reusing(const std::string& text, const BodyDecode& decode, MessagesRead& read) {
  read = MessagesRead{};
  if (text.size() < KEPT_MESSAGES_FROM_BYTES) return decode(text);
  const std::size_t begin = messages_begin(text);
  if (begin == kNone) return decode(text);
  read.array_begin = begin;
  std::optional<Taken> taken = store().take(std::string_view(text).substr(begin));
  if (!taken) return decode(text);
  // The text goes on after the last element taken over with another
  // element after a comma, or with the array's end.
  const std::size_t last = begin + taken->ends.back();
  const std::size_t next = skip_blanks(text, last);
  const bool after_comma = next < text.size() && text[next] == ',';
  // What is taken over is used here only: a read that fails decodes the
  // whole text.
  const std::size_t reused = taken->elements.size();
  std::vector<std::size_t> ends = std::move(taken->ends);
  std::vector<std::size_t> members = std::move(taken->members);
  std::size_t close = kNone;
  if ((after_comma || (next < text.size() && text[next] == ']')) &&
      element_ends(text, begin, after_comma ? next + 1 : next, after_comma, ends, members, close) &&
      later_members_clear(text, close)) {
    if (std::optional<Json> value = decode_rest(text, begin, next, after_comma, *taken, decode)) {
      read.reused = reused;
      read.digests = std::move(taken->digests);
      read.baseline = taken->baseline;
      read.ends = std::move(ends);
      read.members = std::move(members);
      read.value_members = std::move(taken->value_members);
      read.free_of_hash_key = taken->free_of_hash_key;
      return std::move(*value);
    }
  }
  return decode(text);
}

void keep_messages(std::shared_ptr<const void> owner, std::string_view text, MessagesRead read,
                   Json&& messages) noexcept {
  try {
    if (read.array_begin == MessagesRead::NONE || !owner || !messages.is_array() || messages.empty()) return;
    // A body this large is not looked through for a conversation to keep.
    if (text.size() > 2 * KEPT_MESSAGE_TEXT_BYTES) return;
    if (read.ends.empty()) {
      std::size_t close = kNone;
      read.members.clear();
      if (read.array_begin >= text.size() || text[read.array_begin] != '[' ||
          !element_ends(text, read.array_begin, read.array_begin + 1, false, read.ends, read.members, close))
        return;
    }
    if (read.ends.size() != messages.size() || read.members.size() != read.ends.size()) return;
    Entry entry;
    entry.owner = std::move(owner);
    entry.text = text.substr(read.array_begin, read.ends.back());
    entry.ends = std::move(read.ends);
    entry.members = std::move(read.members);
    // Only the elements read anew are counted: the others keep theirs.
    entry.value_members = std::move(read.value_members);
    if (entry.value_members.size() > messages.size()) entry.value_members.clear();
    entry.value_members.reserve(messages.size());
    for (std::size_t i = entry.value_members.size(); i < messages.size(); ++i)
      entry.value_members.push_back(common::json_members_within(messages[i]));
    entry.elements = std::move(messages.get_ref<Json::array_t&>());
    entry.baseline = read.baseline;
    entry.free_of_hash_key = read.free_of_hash_key;
    // Only the elements read anew are hashed: the others keep their digests.
    entry.digests = std::move(read.digests);
    entry.digests.reserve(entry.elements.size());
    for (std::size_t i = entry.digests.size(); i < entry.elements.size(); ++i)
      entry.digests.push_back(content_digest(entry.elements[i]));
    entry.used = Clock::now();
    store().put(std::move(entry));
  } catch (...) {
    // Nothing kept: the next request reads its text whole.
  }
}

KeptMessagesFigures kept_messages_figures() { return store().figures(); }

void clear_kept_messages() { store().clear(); }

}  // namespace proxy::server
