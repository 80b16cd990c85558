/*
 * Brings free text into comparable forms. text_hash and normalize_entity both build on
 * normalize_text, so texts that differ only in case, dropped characters or spacing give equal
 * results. assertion_text only joins trimmed parts and keeps their case and punctuation.
 */
#include "tessary_orvo/memory/ledger/text.hpp"

#include <algorithm>

#include "common/hashing.hpp"
#include "common/pytext.hpp"

namespace tessary_orvo::memory::ledger {

std::string normalize_text(std::string_view text) {
  const std::string lowered = common::lower(text);
  std::string out;
  out.reserve(lowered.size());
  bool blank_pending = false;
  for (std::size_t i = 0, len = 0; i < lowered.size(); i += len) {
    const char32_t cp = common::decode_at(lowered, i, len);
    if (common::is_space_cp(cp)) {
      // Whitespace only separates words; a run becomes one blank, and none
      // is kept at either end.
      blank_pending = !out.empty();
      continue;
    }
    // Dropped without leaving a blank: if '-' is no word character, "a-b" becomes "ab".
    if (!common::is_word_cp(cp)) continue;
    if (blank_pending) {
      out += ' ';
      blank_pending = false;
    }
    out.append(lowered, i, len);
  }
  return out;
}

std::string text_hash(std::string_view text) { return common::sha256_hex(normalize_text(text)); }

std::string normalize_entity(std::string_view text) {
  std::string normal = normalize_text(text);
  std::string kept;
  std::size_t pos = 0;
  while (pos < normal.size()) {
    std::size_t end = normal.find(' ', pos);
    if (end == std::string::npos) end = normal.size();
    const std::string_view word(normal.data() + pos, end - pos);
    if (std::find(ARTICLES.begin(), ARTICLES.end(), word) == ARTICLES.end()) {
      if (!kept.empty()) kept += ' ';
      kept += word;
    }
    pos = end + 1;
  }
  // A text made up only of articles keeps its normalised form, so it does not collapse to an empty
  // name.
  return kept.empty() ? normal : kept;
}

std::string assertion_text(std::string_view subject, std::string_view relation,
                           std::optional<std::string_view> object) {
  std::string out(common::strip(subject));
  out += ' ';
  out += common::strip(relation);
  if (object && !object->empty()) {
    out += ' ';
    out += common::rstrip(*object);
  }
  // Removes the joining blank left at an end when the subject or the relation is empty.
  return std::string(common::strip(out));
}

}  // namespace tessary_orvo::memory::ledger
