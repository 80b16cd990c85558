/*
 * Reads English number phrases and looks up currencies and duration units in fixed tables. A text
 * becomes a list of word tokens, each with code-point offsets and a kind, and parse_kinds folds a
 * run of kinds into a value. NumberWordIterator walks the tokens and tries the longest run at each
 * starting word; find_number_words and iter_number_words are built on it. canonical_currency tries
 * symbols, then currency words, then pounds beside a money word.
 */
#include "engine/memory/base/readings/numeric_normalization.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "common/pytext.hpp"
#include "common/regex.hpp"

namespace engine::memory::readings {

// The kind constants below are positions in this table, so its order is fixed: the small and tens
// words must fill 0 to 27, the special words 28 to 31 as once, twice, thrice, dozen, and the
// scales 32 to 34. Change both together.
const std::array<NumberWord, 35> NUMBER_WORD_VALUES = [] {
  std::array<NumberWord, 35> table{};
  std::size_t i = 0;
  for (const auto& w : SMALL_NUMBER_WORDS) table[i++] = w;
  for (const auto& w : TENS_NUMBER_WORDS) table[i++] = w;
  for (const auto& w : SPECIAL_NUMBER_WORDS) table[i++] = w;
  table[i++] = {"hundred", 100};
  table[i++] = {"thousand", 1000};
  table[i++] = {"million", 1000000};
  return table;
}();

namespace {

// Token kinds: an index into NUMBER_WORD_VALUES, or one of these.
constexpr int kOnce = 28, kTwice = 29, kThrice = 30, kDozen = 31, kHundred = 32, kThousand = 33, kMillion = 34;
// These kinds start past the 35 table entries, so they must not be used as an index; the negative
// kOther fails each "kind >= 0" test.
constexpr int kA = 35, kAn = 36, kAnd = 37, kOther = -1;

const std::unordered_map<std::string_view, int>& vocabulary() {
  static const std::unordered_map<std::string_view, int> table = [] {
    std::unordered_map<std::string_view, int> t;
    for (std::size_t i = 0; i < NUMBER_WORD_VALUES.size(); ++i) t.emplace(NUMBER_WORD_VALUES[i].word, static_cast<int>(i));
    t.emplace("a", kA);
    t.emplace("an", kAn);
    t.emplace("and", kAnd);
    return t;
  }();
  return table;
}

// "and" may continue a phrase but not open one, while "a" and "an" may open one, as in "a
// hundred".
bool is_starter(int kind) { return kind >= 0 && kind != kAnd; }
bool is_allowed(int kind) { return kind >= 0; }

// A word is a run of a-z in either case, as "[a-z]+" matched without regard
// to case: that also takes in the four letters whose case partners are
// ASCII (U+0130, U+0131, U+017F, U+212A). A word holding one of them is
// never a vocabulary word, but it does join its neighbours into one word.
bool is_word_letter(char32_t cp) {
  return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || cp == 0x130 || cp == 0x131 || cp == 0x17F ||
         cp == 0x212A;
}

// Walks the text in bytes but records positions in code points. Characters between words leave no
// token, so "twenty-five" and "twenty five" give the same two kinds.
std::vector<NumberWordIterator::Token> tokenize(std::string_view text) {
  std::vector<NumberWordIterator::Token> tokens;
  const auto& vocab = vocabulary();
  std::int64_t cp = 0;
  std::size_t pos = 0;
  std::string word;
  while (pos < text.size()) {
    std::size_t len = 1;
    const char32_t c = static_cast<unsigned char>(text[pos]) < 0x80 ? static_cast<unsigned char>(text[pos])
                                                                     : common::decode_at(text, pos, len);
    if (!is_word_letter(c)) {
      pos += len;
      ++cp;
      continue;
    }
    const std::int64_t start = cp;
    bool ascii = true;
    word.clear();
    while (pos < text.size()) {
      std::size_t l = 1;
      const char32_t d = static_cast<unsigned char>(text[pos]) < 0x80 ? static_cast<unsigned char>(text[pos])
                                                                       : common::decode_at(text, pos, l);
      if (!is_word_letter(d)) break;
      // Setting bit 0x20 lowers an ASCII letter ('A' 0x41 becomes 'a' 0x61); the vocabulary holds
      // lower-case words.
      if (d < 0x80) word.push_back(static_cast<char>(d | 0x20));
      else ascii = false;
      pos += l;
      ++cp;
    }
    int kind = kOther;
    if (ascii) {
      const auto it = vocab.find(word);
      if (it != vocab.end()) kind = it->second;
    }
    tokens.push_back({start, cp, kind});
  }
  return tokens;
}

// Exact while the value fits 128 bits; past that the walk goes on in
// doubles (the nearest double at each step), and a result beyond a double's
// range is no value.
class PhraseValue {
  __extension__ typedef unsigned __int128 U128;

 public:
  void add(const PhraseValue& other) {
    // The result goes to a separate variable so that exact_ still holds the old value on overflow;
    // to_double then starts from it and the step is redone in doubles.
    U128 sum;
    if (!inexact_ && !other.inexact_ && !__builtin_add_overflow(exact_, other.exact_, &sum)) {
      exact_ = sum;
      return;
    }
    to_double();
    approx_ += other.as_double();
  }
  void add(unsigned v) { add(PhraseValue(v)); }
  void times(unsigned v) {
    U128 product;
    if (!inexact_ && !__builtin_mul_overflow(exact_, static_cast<U128>(v), &product)) {
      exact_ = product;
      return;
    }
    to_double();
    approx_ *= v;
  }
  bool is_zero() const { return inexact_ ? approx_ == 0.0 : exact_ == 0; }
  double as_double() const { return inexact_ ? approx_ : static_cast<double>(exact_); }
  PhraseValue() = default;
  explicit PhraseValue(unsigned v) : exact_(v) {}

 private:
  // Converts once and for good: a second call must not overwrite approx_ with the stale exact_.
  void to_double() {
    if (!inexact_) approx_ = static_cast<double>(exact_);
    inexact_ = true;
  }
  U128 exact_ = 0;
  double approx_ = 0.0;
  bool inexact_ = false;
};

// current gathers the group below the next thousand or million, and total the groups already
// closed. "two hundred and five thousand ten" runs 2, 200, 205, closes 205000 into total, then
// adds 10 for 205010.
std::optional<double> parse_kinds(const NumberWordIterator::Token* tokens, std::size_t n) {
  if (n == 0) return std::nullopt;
  // Once, twice and thrice count only as a whole phrase; inside a longer one they reach the last
  // branch and give no value.
  if (n == 1 && tokens[0].kind >= kOnce && tokens[0].kind <= kThrice)
    return static_cast<double>(NUMBER_WORD_VALUES[tokens[0].kind].value);
  PhraseValue total, current;
  bool seen = false;
  // A scale with no count before it means one of it, so "thousand" alone is 1000 rather than 0.
  auto at_least_one = [](PhraseValue v) { return v.is_zero() ? PhraseValue(1) : v; };
  for (std::size_t i = 0; i < n; ++i) {
    const int kind = tokens[i].kind;
    if (kind == kAnd) {
      // "and" must stand between number words: "and five" and "five and" are both refused.
      if (!seen || i == n - 1) return std::nullopt;
      continue;
    }
    if (kind == kA || kind == kAn) {
      // An article counts as 1 only right before a scale or "dozen": "a dozen" is 1 times 12,
      // while "a five" is refused.
      const int next = i + 1 < n ? tokens[i + 1].kind : kOther;
      if (next != kHundred && next != kThousand && next != kMillion && next != kDozen) return std::nullopt;
      current.add(1);
    } else if (kind >= 0 && kind < kOnce) {
      current.add(static_cast<unsigned>(NUMBER_WORD_VALUES[kind].value));
    } else if (kind == kDozen) {
      current = at_least_one(current);
      current.times(12);
    } else if (kind == kHundred) {
      current = at_least_one(current);
      current.times(100);
    } else if (kind == kThousand || kind == kMillion) {
      PhraseValue group = at_least_one(current);
      group.times(static_cast<unsigned>(NUMBER_WORD_VALUES[kind].value));
      total.add(group);
      current = PhraseValue();
    } else {
      return std::nullopt;  // not a number word, or once/twice/thrice inside a phrase
    }
    seen = true;
  }
  if (!seen) return std::nullopt;
  total.add(current);
  const double value = total.as_double();
  // The walk in doubles can reach infinity on a very long phrase, which is reported as no value.
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::int64_t> number_word_value(std::string_view lower_word) {
  const auto& vocab = vocabulary();
  const auto it = vocab.find(lower_word);
  // The articles and "and" are in the vocabulary too, but with kinds past the table, so they have
  // no value here.
  if (it == vocab.end() || it->second >= static_cast<int>(NUMBER_WORD_VALUES.size())) return std::nullopt;
  return NUMBER_WORD_VALUES[it->second].value;
}

const std::string& _NUMBER_WORD_ALT() {
  static const std::string alt = [] {
    std::vector<std::string_view> words;
    for (const auto& w : NUMBER_WORD_VALUES) words.push_back(w.word);
    // Alternation takes the first branch that matches, so longer words go first; otherwise "six"
    // would win inside "sixty". Equal lengths keep table order.
    std::stable_sort(words.begin(), words.end(),
                     [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
    std::string out;
    for (const auto w : words) {
      if (!out.empty()) out += '|';
      out += common::regex_escape(w);
    }
    return out;
  }();
  return alt;
}

const std::string& NUMBER_WORD_PATTERN() {
  // One word and up to seven more, so at most eight. The hyphen stands last in the set to be read
  // literally. The pattern has no word boundaries of its own, so whoever embeds it must add them.
  static const std::string pattern = "(?:a|an|" + _NUMBER_WORD_ALT() + ")(?:[" + std::string(common::PY_SPACE_SET) +
                                     "-]+(?:and|a|an|" + _NUMBER_WORD_ALT() + ")){0,7}";
  return pattern;
}

std::optional<std::string_view> currency_symbol_code(std::string_view symbol) {
  for (const auto& e : CURRENCY_SYMBOLS)
    if (e.surface == symbol) return e.code;
  return std::nullopt;
}

bool is_currency_code(std::string_view unit) {
  return std::find(CURRENCY_CODES.begin(), CURRENCY_CODES.end(), unit) != CURRENCY_CODES.end();
}

std::optional<std::string_view> currency_word_code(std::string_view lower_word) {
  for (const auto& e : CURRENCY_WORDS)
    if (e.surface == lower_word) return e.code;
  return std::nullopt;
}

std::optional<double> days_per_duration_unit(std::string_view unit) {
  for (const auto& e : DAYS_PER_DURATION_UNIT)
    if (e.unit == unit) return e.days;
  return std::nullopt;
}

std::optional<double> parse_number_words(std::optional<std::string_view> text) {
  // The whole text must be one phrase: "five" reads as 5, but "about five" gives no value because
  // "about" is an unknown word.
  const auto tokens = tokenize(text.value_or(std::string_view{}));
  return parse_kinds(tokens.data(), tokens.size());
}

NumberWordIterator::NumberWordIterator(std::optional<std::string_view> text, std::int64_t max_words)
    : tokens_(tokenize(text.value_or(std::string_view{}))), max_words_(max_words) {}

std::optional<NumberWordSpan> NumberWordIterator::next() {
  if (max_words_ < 1) return std::nullopt;
  const std::size_t n = tokens_.size();
  while (pos_ < n) {
    const std::size_t i = pos_;
    if (!is_starter(tokens_[i].kind)) {
      ++pos_;
      continue;
    }
    // max_words is capped at the token count before it is added to i, so a huge limit cannot wrap
    // around.
    const std::size_t limit = std::min<std::size_t>(n, i + static_cast<std::size_t>(std::min<std::int64_t>(
                                                                max_words_, static_cast<std::int64_t>(n))));
    std::size_t last = i;
    while (last + 1 < limit && is_allowed(tokens_[last + 1].kind)) ++last;
    // Longest first: the first candidate that parses is the longest one.
    for (std::size_t j = last + 1; j-- > i;) {
      // Shortens the run from its end until it parses: in "five and cats" the run "five and" is
      // refused and "five" is taken.
      if (const auto value = parse_kinds(&tokens_[i], j - i + 1)) {
        // Going on after the last word used keeps the returned spans from overlapping.
        pos_ = j + 1;
        return NumberWordSpan{*value, tokens_[i].cp_start, tokens_[j].cp_end};
      }
    }
    // No run from this word parses, so only this word is skipped: in "a five" the "a" fails and
    // "five" is found next.
    ++pos_;
  }
  return std::nullopt;
}

std::optional<NumberWordSpan> find_number_words(std::optional<std::string_view> text, std::int64_t max_words) {
  return NumberWordIterator(text, max_words).next();
}

std::vector<NumberWordSpan> iter_number_words(std::optional<std::string_view> text, std::int64_t max_words) {
  std::vector<NumberWordSpan> spans;
  NumberWordIterator it(text, max_words);
  while (auto span = it.next()) spans.push_back(*span);
  return spans;
}

namespace {

struct CurrencyPatterns {
  std::vector<std::pair<common::Regex, std::string_view>> words;
  common::Regex pound{R"(\bpounds?\b)"};
  common::Regex money{R"(\b(?:paid|pay|spent|spend|cost|costs|price|priced|worth|earned|budget|money|cash)\b)"};
  CurrencyPatterns() {
    // These patterns are case-sensitive and run on lowered text, so a table surface must be lower
    // case to match.
    for (const auto& e : CURRENCY_WORDS)
      words.emplace_back(common::Regex("\\b" + common::regex_escape(e.surface) + "\\b"), e.code);
  }
};

const CurrencyPatterns& currency_patterns() {
  static const CurrencyPatterns patterns;
  return patterns;
}

}  // namespace

std::optional<std::string> canonical_currency(std::optional<std::string_view> text) {
  if (!text || text->empty()) return std::nullopt;
  std::string low = common::lower(*text);
  // A stored text may hold bytes that are no UTF-8; the word patterns read
  // the rest of it rather than fail.
  if (!common::valid_utf8(low)) low = common::drop_invalid_utf8(low);
  // Table order decides, not position in the text: with two symbols present, the one listed first
  // wins, and a symbol wins over a currency word.
  for (const auto& e : CURRENCY_SYMBOLS)
    if (low.find(e.surface) != std::string::npos) return std::string(e.code);
  const auto& p = currency_patterns();
  for (const auto& [re, code] : p.words)
    if (re.contains(low)) return std::string(code);
  // Reached only when no symbol or currency word matched. A pound may be a weight, so a money word
  // must stand somewhere in the same text: "paid five pounds" gives GBP here, "weighs five pounds"
  // does not.
  if (p.pound.contains(low) && p.money.contains(low)) return std::string("GBP");
  return std::nullopt;
}

}  // namespace engine::memory::readings
