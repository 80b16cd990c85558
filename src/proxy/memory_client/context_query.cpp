#include "proxy/memory_client/context_query.hpp"

#include <vector>

#include "common/pytext.hpp"
#include "proxy/memory_client/tessary_client.hpp"
#include "proxy/providers/gemini.hpp"

namespace proxy::memory_client {

using Json = nlohmann::ordered_json;

std::string strip_system_reminders(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t open = text.find(SYSTEM_REMINDER_OPEN, at);
    if (open == std::string_view::npos) break;
    out.append(text.substr(at, open - at));
    const std::size_t close = text.find(SYSTEM_REMINDER_CLOSE, open + SYSTEM_REMINDER_OPEN.size());
    if (close == std::string_view::npos) return out;
    at = close + SYSTEM_REMINDER_CLOSE.size();
  }
  if (at < text.size()) out.append(text.substr(at));
  return out;
}

namespace {

// The user's words of a content as pieces of the content's own texts, so
// that a long message is not copied whole before the query's cut.
using Pieces = std::vector<std::string_view>;

// What strip_system_reminders keeps of `text`, as pieces.
void add_kept(std::string_view text, Pieces& out) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t open = text.find(SYSTEM_REMINDER_OPEN, at);
    if (open == std::string_view::npos) break;
    if (open > at) out.push_back(text.substr(at, open - at));
    const std::size_t close = text.find(SYSTEM_REMINDER_CLOSE, open + SYSTEM_REMINDER_OPEN.size());
    if (close == std::string_view::npos) return;
    at = close + SYSTEM_REMINDER_CLOSE.size();
  }
  if (at < text.size()) out.push_back(text.substr(at));
}

// Trims the pieces from `from` on as one text (Unicode white space at both
// ends); false when nothing is left. The pieces meet at the reminders' ASCII
// tags, so no character is split between two of them.
bool trim_pieces(Pieces& pieces, std::size_t from) {
  std::size_t first = from;
  while (first < pieces.size()) {
    pieces[first] = common::lstrip(pieces[first]);
    if (!pieces[first].empty()) break;
    ++first;
  }
  pieces.erase(pieces.begin() + static_cast<std::ptrdiff_t>(from), pieces.begin() + static_cast<std::ptrdiff_t>(first));
  while (pieces.size() > from) {
    pieces.back() = common::rstrip(pieces.back());
    if (!pieces.back().empty()) break;
    pieces.pop_back();
  }
  return pieces.size() > from;
}

// Adds the kept pieces of a part's "text" (a string), trimmed, after a space
// when pieces came before; nothing for a part without text or with only
// reminders and white space.
void add_text_part(const Json& part, Pieces& out) {
  const auto text = part.find("text");
  if (text == part.end() || !text->is_string()) return;
  const std::size_t mark = out.size();
  add_kept(text->get_ref<const std::string&>(), out);
  if (!trim_pieces(out, mark)) return;
  if (mark > 0) out.insert(out.begin() + static_cast<std::ptrdiff_t>(mark), std::string_view(" "));
}

// The pieces of user_words(content); false (and nothing added) for none.
bool user_pieces(const Json& content, Pieces& out) {
  if (content.is_string()) {
    add_kept(content.get_ref<const std::string&>(), out);
    return trim_pieces(out, 0);
  }
  if (!content.is_array()) return false;
  for (const auto& part : content) {
    if (!part.is_object()) continue;
    const auto type = part.find("type");
    if (type == part.end() || !type->is_string() || type->get_ref<const std::string&>() != "text") continue;
    add_text_part(part, out);
  }
  return !out.empty();
}

// The pieces of a Gemini turn's own parts (kept beside its neutral content,
// which names a function's call or response by a placeholder text): the
// text parts only, so that a turn of function responses has no words.
bool gemini_part_pieces(const Json& parts, Pieces& out) {
  for (const auto& part : parts) {
    if (!part.is_object()) continue;
    add_text_part(part, out);
  }
  return !out.empty();
}

// The last `limit` bytes of the pieces joined (all of them when shorter).
std::string joined_tail(const Pieces& pieces, std::size_t limit) {
  std::size_t total = 0;
  for (const auto piece : pieces) total += piece.size();
  std::size_t skip = total > limit ? total - limit : 0;
  std::string out;
  out.reserve(total - skip);
  for (auto piece : pieces) {
    if (skip >= piece.size()) {
      skip -= piece.size();
      continue;
    }
    out.append(piece.substr(skip));
    skip = 0;
  }
  return out;
}

// The pieces of the latest user message that has words; false for none.
bool query_pieces(const Json& messages, Pieces& pieces) {
  if (!messages.is_array()) return false;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (!it->is_object()) continue;
    const auto role = it->find("role");
    if (role == it->end() || !role->is_string() || role->get_ref<const std::string&>() != "user") continue;
    if (const auto parts = it->find(providers::GEMINI_PARTS_KEY); parts != it->end() && parts->is_array()) {
      if (gemini_part_pieces(*parts, pieces)) return true;
      continue;
    }
    const auto content = it->find("content");
    if (content == it->end()) continue;
    if (user_pieces(*content, pieces)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> user_words(const Json& content) {
  Pieces pieces;
  if (!user_pieces(content, pieces)) return std::nullopt;
  return joined_tail(pieces, std::string::npos);
}

std::optional<std::string> context_query(const Json& messages) {
  Pieces pieces;
  if (!query_pieces(messages, pieces)) return std::nullopt;
  return joined_tail(pieces, std::string::npos);
}

namespace {

// `text` cut to what TessaryClient::cap_query keeps of it (its end), without
// copying what stays.
std::string capped_in_place(std::string text) {
  text.erase(0, text.size() - TessaryClient::cap_query(text).size());
  return text;
}

}  // namespace

std::optional<std::string> capped_context_query(const Json& messages) {
  Pieces pieces;
  if (!query_pieces(messages, pieces)) return std::nullopt;
  // One byte more than the cap keeps its cut where it falls in the whole
  // text: it looks only at the bytes from the cut on.
  return capped_in_place(joined_tail(pieces, MAX_CORE_QUERY_BYTES + 1));
}

std::optional<std::string> session_query(std::optional<std::string> words, SessionState& session,
                                         std::mutex& sessions_lock) {
  std::lock_guard lock(sessions_lock);
  if (!words) return session.last_query;
  words = capped_in_place(std::move(*words));
  session.last_query = words;
  return words;
}

}  // namespace proxy::memory_client
