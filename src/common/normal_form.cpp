/*
 * Rebuilds text from its words with single blanks, as the last step of normalising.
 */
#include "common/normal_form.hpp"

#include "common/pytext.hpp"

namespace common {

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const auto& word : split_whitespace(text)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

// NFKC turns blanks such as U+00A0 into plain spaces before the words are split.
std::string normal_form(std::string_view text) { return collapse_whitespace(casefold(nfkc(text))); }

}  // namespace common
