// Random texts (number and unit words, currency symbols, digits of other
// scripts, Unicode blanks, bytes that are no UTF-8, NUL, long runs) through
// the ledger's text readers: duration phrases, a row's value and unit, and
// numeric answers. None may fail. The suite reads 20,000 texts; the same
// test under AddressSanitizer and UndefinedBehaviorSanitizer, as its own
// program built only on request, reads a million:
//   cmake --build build --target ledger_parsers_sanitized && build/tests/ledger_parsers_sanitized
// (the environment's QS_RANDOM_TEXTS sets another number of texts).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "engine/memory/plans/answer_evidence/numeric_answer.hpp"
#include "engine/memory/plans/ledger_read/row_values.hpp"

#ifndef QS_RANDOM_TEXTS_DEFAULT
#define QS_RANDOM_TEXTS_DEFAULT 20000
#endif

namespace {

namespace lr = engine::memory::ledger_read;
namespace ae = engine::memory::answer_evidence;

const std::vector<std::string> PIECES = {
    "a", "one", "two", "twenty", "half", "and", "week", "weeks", "day", "hours", "minutes", "months", "years",
    "dozen", "hundred", "thousand", "million", "once", "$", "\u20ac", "\u00a3", "\u00a5", "%", "usd", "EUR",
    "gbp", "percent", "kg", "\u00b5s", "\u03bcg", "dollars", "bucks", "times", "count", "hr", "COVID-19", "A4",
    "-", ",", ".", ":", "'", "(", ")", " ", "  ", "\t", "\n", "\u00a0", "\u2003", "\x1c", "\u0130", "\u00df",
    "\u1e9e", "\u0661\u0662", "\u0966", "\uff15", "\u00bd", "\u2167", "\U0001F600", "\xff", "\xc3", "\xe2\x82",
    "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xc0\xaf", std::string(1, '\0'), "9999999999999999999999999",
    "1e308", ".5", "5.", "1,,,2", "-0", "11:30", "2am", "pm"};

std::string random_text(std::mt19937_64& rng) {
  std::string out;
  const int n = static_cast<int>(rng() % 12);
  for (int i = 0; i < n; ++i) {
    switch (rng() % 4) {
      case 0:
        out += std::to_string(rng() % 100000);
        break;
      case 1:
        out += static_cast<char>(rng() % 256);
        break;
      default:
        out += PIECES[rng() % PIECES.size()];
    }
  }
  if (rng() % 50 == 0) out.append(static_cast<std::size_t>(rng() % 5000), "9a ,"[rng() % 4]);
  return out;
}

}  // namespace

TEST(LedgerParsersRandom, NoTextBreaksAReader) {
  const char* env = std::getenv("QS_RANDOM_TEXTS");
  const long count = env ? std::atol(env) : QS_RANDOM_TEXTS_DEFAULT;
  std::mt19937_64 rng(72);
  long numbers = 0;
  for (long i = 0; i < count; ++i) {
    const std::string text = random_text(rng);
    lr::LedgerRow row;
    row.value_text = text;
    if (rng() % 2) row.value_num = static_cast<double>(rng() % 1000);
    if (rng() % 3 == 0) row.unit = PIECES[rng() % PIECES.size()];
    try {
      const auto d = lr::parse_duration_phrase(text);
      const auto a = ae::parse_numeric_answer(text);
      const auto n = lr::_row_num(row);
      lr::_row_unit(row);
      EXPECT_EQ(d.value.has_value(), d.unit.has_value());
      numbers += a.value.has_value() + n.has_value();
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what() << " on text #" << i;
      return;
    }
  }
  EXPECT_GT(numbers, count / 4);
}
