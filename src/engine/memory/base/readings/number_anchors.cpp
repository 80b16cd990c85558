/*
 * Finds the numbers in a text sentence by sentence and gives each its value, surface and
 * code-point offsets. enumerate_anchor_mentions collects the digit numerals of a sentence, adds
 * the number phrases that NumberWordIterator finds clear of them, sorts both by position and
 * shifts the offsets from the sentence to the whole text. Pattern matches come in bytes and
 * phrases in code points, so CpCursor converts the former before the two are compared.
 */
#include "engine/memory/base/readings/number_anchors.hpp"

#include <algorithm>
#include <utility>

#include <unicode/uchar.h>

#include "common/pytext.hpp"
#include "common/regex.hpp"
#include "engine/memory/base/readings/numeric_normalization.hpp"

namespace engine::memory::readings {

namespace {

const std::string kS(common::PY_SPACE);

struct AnchorPatterns {
  common::Regex sentence{_SENTENCE(), common::Regex::Options{.multiline = true}};
  common::Regex numeral{_NUM_ANCHOR()};
  common::Regex first_number{R"(-?\d[\d,]*(?:\.\d+)?)"};
};

const AnchorPatterns& patterns() {
  static const AnchorPatterns p;
  return p;
}

// Counts code points forward through one text; positions asked for must not
// go backwards.
class CpCursor {
 public:
  explicit CpCursor(std::string_view text) : text_(text) {}
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), going on from the last
  // call, so many lookups cost one walk of the text. In "€5" the sign takes three bytes: at(3) is
  // 1 and at(4) is 2.
  std::int64_t at(std::size_t byte) {
    for (; byte_ < byte && byte_ < text_.size(); ++byte_)
      if ((static_cast<unsigned char>(text_[byte_]) & 0xC0) != 0x80) ++cp_;
    return cp_;
  }

 private:
  std::string_view text_;
  std::size_t byte_ = 0;
  std::int64_t cp_ = 0;
};

// The digits of a numeral as float() reads them: every decimal digit of any
// script becomes its ASCII twin.
std::string ascii_digits(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t len = 1;
    const char32_t cp = common::decode_at(text, pos, len);
    if (cp >= 0x80 && common::is_decimal_cp(cp)) {
      out.push_back(static_cast<char>('0' + u_charDigitValue(static_cast<UChar32>(cp))));
    } else {
      out.append(text.substr(pos, len));
    }
    pos += len;
  }
  return out;
}

struct Item {
  std::int64_t start;
  std::int64_t end;
  double value;
  std::string text;
};

}  // namespace

const std::string& _SENTENCE() {
  // The full stop needs white space or a line end after it so that decimals stay whole: "It cost
  // 3.5. Yes" splits into "It cost 3.5." and " Yes", whose leading blank is stripped later.
  static const std::string p = R"([^\n]+?(?:[!?]+|\.(?=)" + kS + R"(|$)|$))";
  return p;
}

const std::string& _NUM_ANCHOR() {
  // The guards on both sides keep plain numbers out of names and codes: "covid-19" and "5kg" give
  // nothing. A currency sign lifts them, so "$5k" gives "$5". The alternatives are not grouped, so
  // wrap the text in a group before joining it to more pattern.
  static const std::string p = "[$\u20ac\u00a3\u00a5]" + kS + R"(?-?\d[\d,]*(?:\.\d+)?|(?<![\w-])-?\d[\d,]*(?:\.\d+)?)" +
                               kS + R"(?%|(?<![\w-])-?\d[\d,]*(?:\.\d+)?(?![\w-]))";
  return p;
}

std::string AnchorMention::highlighted_sentence() const {
  const auto ls = static_cast<std::size_t>(std::max<std::int64_t>(0, local_start()));
  const auto le = static_cast<std::size_t>(std::max<std::int64_t>(local_start(), local_end()));
  return std::string(common::cp_slice(sentence, 0, ls)) + "<<TARGET>>" +
         std::string(common::cp_slice(sentence, ls, le - ls)) + "<</TARGET>>" + std::string(common::cp_slice(sentence, le));
}

std::optional<double> _num(std::optional<std::string_view> s) {
  if (!s) return std::nullopt;
  std::string text = common::replace_all(*s, ",", "");
  if (!common::valid_utf8(text)) text = common::drop_invalid_utf8(text);
  if (const auto m = patterns().first_number.search(text)) {
    // The match has at least one digit and no comma left, so it reads.
    if (const auto value = common::parse_float(ascii_digits(m->str()))) return *value;
  }
  // Reads the original text, not the copy without commas: there "two,hundred" would have become
  // one unknown word, while here it gives 200.
  return parse_number_words(s);
}

std::vector<AnchorMention> enumerate_anchor_mentions(std::optional<std::string_view> user_text) {
  std::vector<AnchorMention> out;
  if (!user_text || user_text->empty()) return out;
  std::string owned;
  std::string_view text = *user_text;
  if (!common::valid_utf8(text)) {
    owned = common::drop_invalid_utf8(text);
    // The views taken below point into this copy, so it must live as long as the loop; offsets
    // then count the cleaned text.
    text = owned;
  }
  const auto& p = patterns();
  CpCursor text_cp(text);
  std::vector<Item> items;
  // One pass over the whole text: each search call would check the text's
  // UTF-8 again.
  for (const auto& match : p.sentence.find_all(text)) {
    const std::string_view body = match.str();
    const std::string_view sentence = common::strip(body);
    if (sentence.empty()) continue;
    // The stripped sentence is a view into body, so the pointer difference is the number of bytes
    // trimmed from the front.
    const std::size_t sentence_byte = match.start() + static_cast<std::size_t>(sentence.data() - body.data());
    const std::int64_t sentence_start = text_cp.at(sentence_byte);

    items.clear();
    CpCursor local(sentence);
    std::vector<std::pair<std::int64_t, std::int64_t>> numerals;
    for (const auto& m : p.numeral.find_all(sentence)) {
      const std::int64_t s = local.at(m.start());
      const std::int64_t e = local.at(m.end());
      numerals.emplace_back(s, e);
      items.push_back({s, e, _num(m.str()).value_or(0.0), std::string(common::strip(m.str()))});
    }
    NumberWordIterator words(sentence);
    while (const auto w = words.next()) {
      // The tokenizer skips digits, so a phrase can span a numeral: "two 5 hundred" reads as one
      // phrase from 0 to 13 around the "5" at 4 to 5, and is dropped. The ranges are half open, so
      // touching ones do not overlap.
      const bool overlaps = std::any_of(numerals.begin(), numerals.end(),
                                        [&](const auto& n) { return w->start < n.second && w->end > n.first; });
      if (overlaps) continue;
      items.push_back({w->start, w->end, w->value,
                       std::string(common::cp_slice(sentence, static_cast<std::size_t>(w->start),
                                                    static_cast<std::size_t>(w->end - w->start)))});
    }
    // Numerals were all added before phrases: "two cats and 3 dogs" holds 3 ahead of two until
    // this sort.
    std::stable_sort(items.begin(), items.end(),
                     [](const Item& a, const Item& b) { return a.start != b.start ? a.start < b.start : a.end < b.end; });
    for (auto& item : items) {
      out.push_back(AnchorMention{common::py_round(item.value, 2), std::string(common::strip(item.text)),
                                  std::string(sentence), sentence_start, sentence_start + item.start,
                                  sentence_start + item.end});
    }
  }
  return out;
}

std::vector<AnchorTriple> enumerate_anchors(std::optional<std::string_view> user_text) {
  std::vector<AnchorTriple> out;
  for (auto& m : enumerate_anchor_mentions(user_text)) out.push_back({m.value, std::move(m.raw), std::move(m.sentence)});
  return out;
}

}  // namespace engine::memory::readings
