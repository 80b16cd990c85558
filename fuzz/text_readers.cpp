// The readers of text a user or a model writes, before anything is stored:
// relative dates (the window of a question, the day and days a writer
// stores for a date span), number words, number anchors, stated values,
// the currency of a text and the code symbols of a question. Invariants:
// nothing but the documented errors escapes, the same text read twice
// gives the same reading, spans lie inside the text in order, and the day a
// writer stores for a span lies within the days that span may mean.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors.hpp"
#include "common/pytext.hpp"
#include "common/regex.hpp"
#include "engine/memory/base/readings/number_anchors.hpp"
#include "engine/memory/base/readings/numeric_normalization.hpp"
#include "engine/memory/base/readings/relative_dates.hpp"
#include "engine/memory/base/readings/stated_values.hpp"
#include "engine/memory/base/readings/symbols.hpp"
#include "fuzz_check.hpp"

namespace readings = engine::memory::readings;

namespace {

// Runs `read` twice; a documented error must come both times, a reading
// must come out equal.
template <class Read>
void read_twice(Read read, const char* what) {
  using Result = decltype(read());
  std::optional<Result> first, second;
  int first_error = 0, second_error = 0;
  auto attempt = [&](std::optional<Result>& out, int& error) {
    try {
      out = read();
    } catch (const common::ValueError&) {
      error = 1;
    } catch (const readings::DateRangeError&) {
      error = 2;
    } catch (const common::RegexError&) {
      error = 3;
    }
  };
  attempt(first, first_error);
  attempt(second, second_error);
  FUZZ_CHECK(first_error == second_error, what);
  if (!first_error) FUZZ_CHECK(*first == *second, what);
}

void check_dates(const std::string& text, const std::optional<std::string_view> anchor) {
  read_twice([&] { return readings::resolve_interval(text, anchor); }, "resolve_interval is repeatable");
  std::optional<std::string> day;
  std::optional<std::pair<std::string, std::string>> days;
  try {
    day = readings::resolve_write_anchor(text, anchor);
    days = readings::resolve_write_days(text, anchor);
  } catch (const common::ValueError&) {
    return;
  } catch (const readings::DateRangeError&) {
    return;
  }
  if (days) {
    FUZZ_CHECK(days->first.size() == 10 && days->second.size() == 10, "days are YYYY-MM-DD");
    FUZZ_CHECK(days->first <= days->second, "the first day comes before the last");
    FUZZ_CHECK(day.has_value(), "a span with days has a day to store");
    FUZZ_CHECK(days->first <= *day && *day <= days->second, "the stored day lies within the span's days");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;  // the readers see sentences, not files
  const std::string text(reinterpret_cast<const char*>(data), size);
  const bool utf8 = common::valid_utf8(text);

  for (const std::optional<std::string_view> anchor :
       {std::optional<std::string_view>("2024-05-06"), std::optional<std::string_view>("2024-02-29T23:30:00Z"),
        std::optional<std::string_view>("0001-01-01"), std::optional<std::string_view>()})
    if (utf8) check_dates(text, anchor);

  read_twice([&] { return readings::parse_number_words(text); }, "parse_number_words is repeatable");
  read_twice([&] { return readings::canonical_currency(text); }, "canonical_currency is repeatable");
  if (utf8) {
    const auto spans = readings::iter_number_words(text);
    std::int64_t last_end = 0;
    for (const auto& span : spans) {
      FUZZ_CHECK(last_end <= span.start && span.start < span.end, "number word spans are in order");
      last_end = span.end;
    }
    FUZZ_CHECK(last_end <= static_cast<std::int64_t>(common::cp_len(text)), "number word spans lie in the text");
    const auto first = readings::find_number_words(text);
    FUZZ_CHECK(first.has_value() == !spans.empty() && (!first || *first == spans.front()),
               "the first span is the first of all spans");
    read_twice([&] { return readings::enumerate_anchors(text); }, "enumerate_anchors is repeatable");
    read_twice([&] { return readings::normalize_value(std::string_view(text)); }, "normalize_value is repeatable");
    const auto [calls, names] = readings::extract_symbols(text);
    for (const auto* list : {&calls, &names})
      for (const auto& symbol : *list)
        FUZZ_CHECK(text.find(symbol) != std::string::npos, "a symbol is a substring of the text");
  }
  return 0;
}
