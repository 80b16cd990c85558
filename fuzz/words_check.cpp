// The write-time check of a statement's words against its row
// (account_for_words), with the row made as the writer makes it: the value
// read by the stated-value reader (a routine's by the routine reader), the
// days by the date reader. Invariants: nothing escapes (the check never
// throws on any text), the same statement read twice gives the same row and
// the same word classes, and a word no reading knows, put next to the value
// or the verb of a statement read exact, leaves it exact no longer (or, where
// a day phrase takes the word in, its day untold). The days of occurrences
// the words name are phrases of the quote, two or more.
//
// Input: lines quote, trigger, subject, value span, date span, then a line
// of flags ('s' a state, 'h' a routine, 'r' one more row of the statement, a
// digit the session's time), then the letters of the unknown word.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/pytext.hpp"
#include "engine/memory/facts/certification/statement_words.hpp"
#include "engine/memory/facts/fact_ingest/ingest_helpers.hpp"
#include "engine/memory/base/readings/relative_dates.hpp"
#include "engine/memory/base/readings/stated_values.hpp"
#include "fuzz_check.hpp"

namespace cert = engine::memory::certification;
namespace readings = engine::memory::readings;
namespace fact_ingest = engine::memory::fact_ingest;

namespace {

// Sessions' times, a malformed one and an empty one among them.
constexpr std::string_view kSessions[] = {"2024-06-12T10:00:00Z", "2024-05-14T00:35:00Z", "2024-02-29T23:59:00Z",
                                          "2024-05-14T05:00:00Z", "0001-01-01T00:00:00Z", "9999-12-31T23:59:59Z",
                                          "",                     "yesterday",            "2024-06-12"};

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (out.size() < 7) {
    const std::size_t end = text.find('\n', at);
    out.emplace_back(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  out.resize(7);
  return out;
}

std::optional<std::string> opt(const std::string& text) {
  return text.empty() ? std::nullopt : std::optional(text);
}

struct Checked {
  cert::RowWords row;
  std::vector<std::string> classes;
};

// The row as the writer makes it from the spans, then checked.
Checked write_and_check(const cert::Statement& s) {
  cert::RowWords row;
  if (s.habitual) {
    const std::string cue = s.quote + " " + s.value_span.value_or("");
    if (const auto f = fact_ingest::habitual_frequency(cue)) {
      row.value_num = f->times;
      row.unit = f->period;
    }
  } else if (s.value_span) {
    const auto v = readings::normalize_value(std::string_view(*s.value_span));
    row.value_num = v.number;
    row.unit = v.unit;
  }
  row.value_text = s.value_span;
  try {
    if (const auto days = readings::resolve_write_days(s.date_span, s.session_time)) {
      row.t_valid = days->first;
      if (days->second != days->first && !s.stateful) row.t_valid_end = days->second;
    }
  } catch (const std::exception&) {
    // The writer stores no day for a span the date reader refuses.
  }
  Checked out{row, {}};
  try {
    out.classes = cert::account_for_words(s, out.row);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "account_for_words threw: %s\n", e.what());
    FUZZ_CHECK(false, "account_for_words never throws");
  }
  return out;
}

bool same(const Checked& a, const Checked& b) {
  const auto& x = a.row;
  const auto& y = b.row;
  return a.classes == b.classes && x.status == y.status && x.value_num == y.value_num && x.unit == y.unit &&
         x.value_text == y.value_text && x.t_valid == y.t_valid && x.t_valid_end == y.t_valid_end &&
         x.precision == y.precision;
}

bool read_exact(const Checked& c) { return c.row.status == "realized" && c.row.precision == "exact"; }

bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Where the check finds `span` in the lower-cased quote.
// Its first place standing as whole words, else its first place.
std::optional<std::size_t> located(const std::string& lowered, const std::optional<std::string>& span) {
  if (!span) return std::nullopt;
  const std::string needle = common::lower(common::strip(*span));
  if (needle.empty()) return std::nullopt;
  const std::size_t first = lowered.find(needle);
  if (first == std::string::npos) return std::nullopt;
  for (std::size_t at = first; at != std::string::npos; at = lowered.find(needle, at + 1)) {
    const std::size_t end = at + needle.size();
    const bool open = at == 0 || !word_char(needle.front()) || !word_char(lowered[at - 1]);
    const bool close = end >= lowered.size() || !word_char(needle.back()) || !word_char(lowered[end]);
    if (open && close) return at;
  }
  return first;
}

// A span that is a word or words of one clause: it has a letter or digit
// and no stop («12.99» has none). A span that is itself a stop puts the
// word beside it into another clause, which the check rightly leaves be.
bool words_of_one_clause(std::string_view span) {
  bool any = false;
  for (std::size_t i = 0; i < span.size(); ++i) {
    const char c = span[i];
    if (c == '?' || c == '!' || c == ';') return false;
    const auto digit = [&](std::size_t k) { return k < span.size() && span[k] >= '0' && span[k] <= '9'; };
    if (c == '.' && !(i > 0 && digit(i - 1) && digit(i + 1))) return false;
    any = any || word_char(c);
  }
  return any;
}

// Puts `word` into the quote at byte `at` (a word's edge) and checks that
// the statement, read exact before, is no longer.
void check_unknown_word_at(const cert::Statement& s, std::size_t at, const std::string& word) {
  const std::string& q = s.quote;
  if (at > q.size()) return;
  // Only at the edge of a word: inside one it would make another word.
  if (at > 0 && at < q.size() && word_char(q[at - 1]) && word_char(q[at])) return;
  const bool space_before = at == 0 || q[at - 1] == ' ';
  std::string inserted = (space_before ? "" : " ") + word + (at < q.size() && q[at] == ' ' ? "" : " ");
  cert::Statement t = s;
  t.quote = q.substr(0, at) + inserted + q.substr(at);
  // Each span must still be found where it was: the unknown word holds none.
  const std::string before = common::lower(q), after = common::lower(t.quote);
  for (const auto* span : {&s.trigger, &s.subject, &s.value_span, &s.date_span}) {
    const auto was = located(before, *span), now = located(after, *span);
    if (was.has_value() != now.has_value()) return;
    if (was && *now != (*was < at ? *was : *was + inserted.size())) return;
    if (was && *was < at && at < *was + common::lower(common::strip(**span)).size()) return;
  }
  const Checked c = write_and_check(t);
  // A word read into a day phrase («earlier this qx») leaves the day untold
  // instead: the row's days are the untold past, whatever they were.
  const bool day_untold = c.row.t_valid == cert::kUntoldPast;
  if (read_exact(c) && !day_untold) {
    std::fprintf(stderr, "read exact with an unknown word: \"%s\"\n", t.quote.c_str());
    FUZZ_CHECK(false, "a value or verb next to a word no reading knows is never exact");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 2048) return 0;  // statements are sentences
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto lines = lines_of(text);
  cert::Statement s;
  s.quote = lines[0];
  s.trigger = opt(lines[1]);
  s.subject = opt(lines[2]);
  s.value_span = opt(lines[3]);
  s.date_span = opt(lines[4]);
  s.session_time = std::string(kSessions[0]);
  s.rows_for_statement = 1;
  for (const char flag : lines[5]) {
    if (flag == 's') s.stateful = true;
    if (flag == 'h') s.habitual = true;
    if (flag == 'r' && s.rows_for_statement < 4) ++s.rows_for_statement;
    if (flag >= '0' && flag <= '8') s.session_time = std::string(kSessions[flag - '0']);
  }

  const Checked first = write_and_check(s);
  const Checked second = write_and_check(s);
  FUZZ_CHECK(same(first, second), "the same statement read twice gives the same row");
  FUZZ_CHECK(first.row.times == second.row.times, "the same statement read twice stands for as many times");
  FUZZ_CHECK(!first.row.times || *first.row.times > 1, "a row told for occurrences stands for two or more");

  // The days of occurrences are phrases of the quote, copied word for word.
  std::vector<std::string> days;
  try {
    days = cert::occurrence_days(s);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "occurrence_days threw: %s\n", e.what());
    FUZZ_CHECK(false, "occurrence_days never throws");
  }
  FUZZ_CHECK(days.empty() || days.size() >= 2, "occurrences are told on two days or more");
  for (const auto& d : days) FUZZ_CHECK(s.quote.find(d) != std::string::npos, "a day of occurrences is in the quote");

  // The unknown word: letters after a head no English word has, so that no
  // reading, lexicon or pattern takes it.
  std::string word = "qx";
  for (const char c : lines[6])
    if (c >= 'a' && c <= 'z' && word.size() < 12) word += c;
  const bool plain = common::valid_utf8(s.quote) && common::lower(s.quote).size() == s.quote.size();
  if (!plain || !read_exact(first)) return 0;
  const std::string lowered = common::lower(s.quote);
  for (const auto* span : {&s.value_span, &s.trigger}) {
    const auto at = located(lowered, *span);
    if (!at || !words_of_one_clause(**span)) continue;
    check_unknown_word_at(s, *at, word);
    check_unknown_word_at(s, *at + common::lower(common::strip(**span)).size(), word);
  }
  return 0;
}
