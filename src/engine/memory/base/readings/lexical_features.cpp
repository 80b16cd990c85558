/*
 * Sorts words and statements by fixed word lists and case-insensitive patterns. The word tests are
 * binary searches over sorted arrays, and each pattern is compiled on the first call of its
 * function and then shared by reference. discourse_signal weighs signs that something happened
 * again against signs that it was only told again, and telling_cue_spans reports where the five
 * patterns match.
 */
#include "engine/memory/base/readings/lexical_features.hpp"

#include <algorithm>
#include <string>

#include "common/pytext.hpp"
#include "common/regex.hpp"

namespace engine::memory::readings {

namespace {

// Possessives beyond "my" and reflexives beyond "myself" are left out on
// purpose: "his" or "ours" can head a named thing in users' phrasing.
constexpr std::array<std::string_view, 23> PRONOUN_ENTITIES = {
    "he",    "her",  "him",   "i",     "it",   "its",  "me",   "mine", "my",  "myself", "our", "she",
    "that",  "their", "them", "these", "they", "this", "those", "us",  "we",  "you",    "your"};

// binary_search needs ascending order, so a word added out of place stops the build instead of
// being missed at run time.
static_assert(std::is_sorted(PRONOUN_ENTITIES.begin(), PRONOUN_ENTITIES.end()));
static_assert(std::is_sorted(EVENT_TYPE_CUE_WORDS.begin(), EVENT_TYPE_CUE_WORDS.end()));

bool is_pronoun(std::string_view token) {
  return std::binary_search(PRONOUN_ENTITIES.begin(), PRONOUN_ENTITIES.end(), token);
}

const common::Regex& reoccurrence() {
  static const common::Regex re(R"(\b(?:again|another|one\s+more|once\s+more|second|third|next)\b)",
                                common::Regex::Options{.caseless = true});
  return re;
}

const common::Regex& remention() {
  static const common::Regex re(
      R"(\b(?:the\s+same|that\s+same|this\s+same|aforementioned|previously\s+mentioned|as\s+noted\s+earlier|)"
      R"((?:as|like)\s+(?:i\s+)?(?:mentioned|said|told\s+you|noted)|as\s+i\s+was\s+saying|i\s+mentioned\s+(?:earlier|before))\b)",
      common::Regex::Options{.caseless = true});
  return re;
}

// «Again,» opening a sentence refers back to what was said: a marker of
// telling, not a repeat of the event.
const common::Regex& opening_again() {
  static const common::Regex re(R"((?:^|[.!?;:]\s)\s*again\s*,)", common::Regex::Options{.caseless = true});
  return re;
}

}  // namespace

bool is_event_type_cue_word(std::string_view word) {
  return std::binary_search(EVENT_TYPE_CUE_WORDS.begin(), EVENT_TYPE_CUE_WORDS.end(), word);
}

bool is_pronoun_entity(std::optional<std::string_view> value) {
  // Trimming and folding come first because the list is lower case: "MY 7" gives "my" and "7" and
  // passes, while "my car" fails on "car".
  const std::string folded = common::casefold(common::strip(value.value_or("")));
  const auto tokens = common::split_whitespace(folded);
  if (tokens.empty()) return true;
  return std::all_of(tokens.begin(), tokens.end(),
                     [](const std::string& t) { return is_pronoun(t) || common::cp_len(t) == 1; });
}

std::string discourse_signal(std::optional<std::string_view> text) {
  const std::string_view t = text.value_or("");
  const bool opened = opening_again().contains(t);
  if (reoccurrence().contains(opened ? opening_again().replace_literal(t, ". ") : std::string(t)))
    return "reoccurrence";
  if (opened || remention().contains(t)) return "remention";
  return "neutral";
}

const common::Regex& strong_correction_cue() {
  static const common::Regex re(
      R"(\b(?:correction|corrected|correct\s+that|i\s+mean|i\s+meant|scratch\s+that|my\s+mistake|i\s+misspoke)\b)",
      common::Regex::Options{.caseless = true});
  return re;
}

const common::Regex& weak_correction_cue() {
  static const common::Regex re(R"(\b(?:actually|sorry|really|wait|oops|make\s+that|rather)\b)",
                                common::Regex::Options{.caseless = true});
  return re;
}

std::vector<std::pair<std::size_t, std::size_t>> telling_cue_spans(std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (const common::Regex* re :
       {&reoccurrence(), &remention(), &opening_again(), &strong_correction_cue(), &weak_correction_cue()})
    for (const auto& m : re->find_all(text)) out.emplace_back(m.start(), m.end());
  // The patterns ran one after another, so their matches are merged by start, then end: "Again,"
  // opening a text gives (0, 5) and then (0, 6).
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace engine::memory::readings
