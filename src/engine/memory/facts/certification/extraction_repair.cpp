/*
 * Measures which amounts and dates of a text no stored fact holds, and corrects labels on stored
 * facts from the words of their quotes. witness_scan turns a text into witnesses, and
 * coverage_deficit marks those that a row of the session accounts for, reading the database
 * without writing. The repairs walk the fact rows, update those that need it and return how many
 * they changed. repair_precision prefers the anchor stored in a row's certificate, so certificates
 * written beforehand tie its labels to the right number. Commits go through ledger::commit_write,
 * which read_stored_words leaves to the caller when asked.
 */
#include "engine/memory/facts/certification/extraction_repair.hpp"

#include <algorithm>
#include <exception>
#include <map>

#include "common/pytext.hpp"
#include "engine/memory/facts/certification/statement_words.hpp"
#include "engine/memory/facts/fact_ledger/fact_keys.hpp"
#include "engine/memory/base/readings/numeric_normalization.hpp"
#include "engine/memory/base/ledger/batch.hpp"
#include "engine/memory/base/readings/relative_dates.hpp"

namespace engine::memory::certification {

namespace {

using common::Regex;
namespace ex = engine::memory::readings;

constexpr Regex::Options kCaseless{.caseless = true};
// Every \s is the scripting world's white space (PCRE2's \s lacks
// U+001C..U+001F).
const std::string kS(common::PY_SPACE);

// witness_scan reads the groups by number: in money, group 1 is the sign and group 2 the amount;
// in money_word and qty, group 1 is the number and group 2 the unit word. A capturing group added
// before or inside them would shift these.
struct Patterns {
  Regex money{"([\\$\u20ac\u00a3\u00a5])" + kS + R"(?(\d[\d,]*(?:\.\d+)?))"};
  Regex money_word{R"(\b()" + ex::NUMBER_WORD_PATTERN() + ")" + kS +
                       R"(+(dollars?|bucks?|usd|euros?|eur|pounds?|sterling|gbp|yen|jpy)\b)",
                   kCaseless};
  Regex qty{R"(\b(\d+(?:\.\d+)?|)" + ex::NUMBER_WORD_PATTERN() + ")" + kS +
                R"(+(days?|weeks?|months?|years?|hours?|minutes?|times?|jars?|bunches?|items?|pieces?|sessions?|classes?|visits?|miles?|pages?|comments?|followers?)\b)",
            kCaseless};
  Regex date{R"(\b(?:january|february|march|april|may|june|july|august|september|october|november|december))" + kS +
                 R"(+\d{1,2}(?:st|nd|rd|th)?\b|\b\d{1,2}/\d{1,2}(?:/\d{2,4})?\b)",
             kCaseless};
  Regex decimal{R"([+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?)"};

  // The number modifiers are the words check's too: one copy, below both.
  const Regex& range = _RANGE_RE();
  const Regex& approx = _APPROX_RE();
  const Regex& lower = _LOWER_RE();
  const Regex& upper = _UPPER_RE();
  Regex token{R"(-?\d[\d,]*(?:\.\d+)?)"};
  // What may stand between a modifier and its number: white space, light punctuation and currency
  // signs. A letter breaks the link.
  Regex gap{"[" + std::string(common::PY_SPACE_SET) + ":,(\\[\\]$\u20ac\u00a3\u00a5]*"};
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

constexpr std::int64_t kLookBack = 40;

// Brings a unit word to its singular and looks up the unit for it. The two special cases exist
// because cutting a final "s" would make "bunche" of "bunches" and "clas" of "class". "Visits"
// becomes "visit" and gives "count"; a word outside the table gives none.
std::optional<std::string> qty_unit_of(std::string_view word) {
  std::string w = common::lower(word);
  if (w == "bunches" || w == "bunch") {
    w = "bunch";
  } else if (w == "classes" || w == "class") {
    w = "class";
  } else if (!w.empty() && w.back() == 's') {
    w.pop_back();
  }
  static const std::map<std::string, std::string> table = {
      {"time", "count"},  {"jar", "count"},     {"bunch", "count"}, {"item", "count"},  {"piece", "count"},
      {"session", "count"}, {"class", "count"}, {"visit", "count"}, {"comment", "count"}, {"follower", "count"},
      {"page", "pages"},  {"mile", "miles"},    {"day", "days"},    {"week", "weeks"},  {"month", "months"},
      {"year", "years"},  {"hour", "hours"},    {"minute", "minutes"},
  };
  auto it = table.find(w);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

// The sentence or line around [start, end) (bytes): from just past the last
// "." or line feed before it to just past the first one at or after its end.
std::string context_of(std::string_view source, std::size_t start, std::size_t end) {
  const auto before = source.substr(0, start).find_last_of(".\n");
  const std::size_t left = before == std::string_view::npos ? 0 : before + 1;
  // The search starts at the match's end, so the point in a matched "4.50" doesn't cut the context
  // short.
  const auto after = source.find_first_of(".\n", end);
  const std::size_t right = after == std::string_view::npos ? source.size() : after + 1;
  return std::string(common::strip(source.substr(left, right - left)));
}

bool same_context(const std::string& context, const std::string& quote) {
  // The sentence keeps its final stop and a quote may not: «I paid $45 for
  // the table.» after «On the tenth of Feb.» is the end of the quote «On
  // the tenth of Feb. I paid $45 for the table».
  const auto bare = [](std::string text) {
    while (!text.empty() && (text.back() == '.' || text.back() == '!' || text.back() == '?')) text.pop_back();
    return text;
  };
  const std::string a = bare(_norm(context)), b = bare(_norm(quote));
  // An empty string is found in every string, so without the two emptiness checks a row with no
  // quote would match whatever witness it was held against.
  return !a.empty() && !b.empty() && (a.find(b) != std::string::npos || b.find(a) != std::string::npos);
}

// quote[from:to] as the scripting world slices: a negative end counts from
// the end; bounds clamp.
std::string_view cp_range(std::string_view text, const common::CpIndex& idx, std::int64_t from, std::int64_t to) {
  if (to < 0) to = std::max<std::int64_t>(0, idx.size() + to);
  // A start below zero is clamped to 0, not counted from the end, because witness_scan subtracts
  // kLookBack even near the start of a text: with 10 code points, -30 to 25 gives the whole text.
  from = std::clamp<std::int64_t>(from, 0, idx.size());
  to = std::clamp<std::int64_t>(to, 0, idx.size());
  if (to <= from) return {};
  return text.substr(idx.byte(from), idx.byte(to) - idx.byte(from));
}

std::optional<std::string> label_of(const std::string& quote, const std::string& value_text,
                                    std::optional<std::int64_t> anchor) {
  // Without an anchor, a modifier anywhere in the quote or value decides; with one, a modifier in
  // the quote has to be tied to that number. In both cases range is tried first, and the order
  // approximate, lower bound, upper bound settles a text with several cues.
  const auto& p = patterns();
  if (!anchor) {
    const std::string evidence = quote + " " + value_text;
    if (p.range.contains(evidence)) return "range";
    if (p.approx.contains(evidence)) return "approximate";
    if (p.lower.contains(evidence)) return "lower_bound";
    if (p.upper.contains(evidence)) return "upper_bound";
    return std::nullopt;
  }
  const common::CpIndex idx(quote);
  for (const auto& m : p.range.find_all(quote))
    if (idx.cp(m.start()) <= *anchor && *anchor < idx.cp(m.end())) return "range";
  const std::pair<const Regex*, const char*> modifiers[] = {
      {&p.approx, "approximate"}, {&p.lower, "lower_bound"}, {&p.upper, "upper_bound"}};
  for (const auto& [re, label] : modifiers)
    if (re->contains(value_text) || _modifier_before(*re, quote, *anchor)) return label;
  return std::nullopt;
}

}  // namespace

// --- witness deficit ---------------------------------------------------------

std::vector<Witness> Deficit::unconsumed() const {
  std::vector<Witness> out;
  for (const auto& w : witnesses)
    if (!w.consumed) out.push_back(w);
  return out;
}

bool Deficit::certified() const {
  // True for an empty list, so a text with no amounts or dates is certified.
  return std::none_of(witnesses.begin(), witnesses.end(), [](const Witness& w) { return !w.consumed; });
}

std::optional<double> word_number(std::optional<std::string_view> tok) {
  const std::string t = common::lower(common::strip(tok.value_or(std::string_view{})));
  // Commas go only from the copy tried as digits: "1,200" becomes 1200. Text that isn't a plain
  // decimal is read as number words with its commas kept.
  const std::string plain = common::replace_all(t, ",", "");
  if (patterns().decimal.full_match(plain)) {
    if (auto v = common::parse_float(plain)) return v;
  }
  return ex::parse_number_words(t);
}

const common::Regex& _QTY_RE() { return patterns().qty; }

std::optional<std::string> _qty_unit(std::string_view word) { return qty_unit_of(word); }

// Collects the witnesses by kind, money before quantities before dates, not in text order.
// coverage_deficit hands out rows in this order and takes a row's spoken amount from the first
// that fits, so reordering the scans changes its matches. Each witness owns its text and context
// and outlives the local source.
std::vector<Witness> witness_scan(std::optional<std::string_view> text) {
  const std::string source = common::drop_invalid_utf8(text.value_or(std::string_view{}));
  const auto& p = patterns();
  const common::CpIndex idx(source);
  std::vector<Witness> out;
  auto add = [&](const common::RegexMatch& m, std::string kind, std::optional<double> value,
                 std::optional<std::string> unit) {
    out.push_back({std::move(kind), std::string(m.str()), value, std::move(unit), context_of(source, m.start(), m.end()),
                   false});
  };
  for (const auto& m : p.money.find_all(source)) {
    const auto code = ex::currency_symbol_code(m.str(1));
    add(m, "money", word_number(m.str(2)), code ? std::optional<std::string>(std::string(*code)) : std::nullopt);
  }
  for (const auto& m : p.money_word.find_all(source)) {
    // The currency is read from the words around the match too, 40 code points before and 20
    // after. A match for which no currency comes back yields no witness.
    const auto window = cp_range(source, idx, idx.cp(m.start()) - kLookBack, idx.cp(m.end()) + 20);
    auto currency = ex::canonical_currency(window);
    if (!currency) continue;
    add(m, "money", word_number(m.str(1)), std::move(currency));
  }
  for (const auto& m : p.qty.find_all(source)) add(m, "qty", word_number(m.str(1)), _qty_unit(m.str(2)));
  for (const auto& m : p.date.find_all(source)) add(m, "date", std::nullopt, std::nullopt);
  return out;
}

namespace {
// The unit of a range's far end as the census holds it: whichever the
// witness reads.
constexpr std::string_view kAnyUnit = "*";
}  // namespace

// Matches witnesses to rows of the session that agree in value or date and share their sentence. A
// row is used up by the witness it answers, once for a value and once for a date, so two mentions
// of $20 in the same sentence need two rows. Rows are tried in event_id order, with the far ends
// of ranges last. What stays unconsumed is the deficit.
Deficit coverage_deficit(core::Connection& conn, std::string_view session_id, std::optional<std::string_view> text) {
  Deficit deficit{witness_scan(text)};
  struct Row {
    std::optional<double> value;
    std::string unit, date, quote;
    // The first amount of the value as spoken: a row whose number was
    // computed from it (a share, a price each, a magnitude) holds it too.
    std::optional<double> spoken;
  };
  std::vector<Row> rows;
  for (const auto& r : conn.query(
           // A corrected amount and a retold one were said and are held: by
           // the row that corrected it, by the row it repeats.
           "SELECT value_num, unit, t_valid, quote, value_text, precision FROM fl_fact_events WHERE session_id = ? AND "
           "row_state IN ('active','superseded') ORDER BY event_id",
           {std::string(session_id)})) {
    std::optional<double> spoken;
    // Takes the first amount in witness_scan's order, so money wins over a quantity: "3 items at
    // $12" gives 12.
    if (r[0].opt_double())
      for (const auto& w : witness_scan(r[4].opt_text()))
        if (w.value && w.kind != "date") {
          spoken = w.value;
          break;
        }
    rows.push_back({r[0].opt_double(), r[1].opt_text().value_or(""),
                    std::string(common::cp_head(r[2].opt_text().value_or(""), 10)), r[3].opt_text().value_or(""),
                    spoken});
  }
  // A range's far end («between $20 and $25») was said and is held by the
  // range's row, though its number is not the row's.
  std::vector<std::size_t> far_ends;
  {
    static const common::Regex range_pair(
        R"((\d[\d,]*(?:\.\d+)?)\s*(?:-|–|—|to|or|and)\s*[$€£¥]?(\d[\d,]*(?:\.\d+)?))",
        common::Regex::Options{.caseless = true});
    const auto ranges = conn.query(
        "SELECT value_num, unit, t_valid, quote FROM fl_fact_events WHERE session_id = ? AND row_state IN "
        "('active','superseded') AND precision = 'range' AND value_num IS NOT NULL ORDER BY event_id",
        {std::string(session_id)});
    for (const auto& r : ranges)
      for (const auto& m : range_pair.find_all(r[3].opt_text().value_or(""))) {
        const auto near = common::parse_float(common::replace_all(m.str(1), ",", ""));
        const auto far = common::parse_float(common::replace_all(m.str(2), ",", ""));
        // The range belongs to this row only if its near end is the row's number. For "between $20
        // and $25" stored as 20, the added row holds 25. The query's IS NOT NULL is what allows
        // r[0] to be dereferenced.
        if (!near || !far || common::py_round(*near, 2) != common::py_round(*r[0].opt_double(), 2)) continue;
        far_ends.push_back(rows.size());
        // The unit may follow the far end alone («20 to 30 minutes»).
        rows.push_back({far, std::string(kAnyUnit), std::string(common::cp_head(r[2].opt_text().value_or(""), 10)),
                        r[3].opt_text().value_or(""), std::nullopt});
        break;
      }
  }
  const auto occurred = conn.scalar("SELECT t_occurred FROM fl_sessions WHERE session_id = ?", {std::string(session_id)});
  const std::string anchor =
      occurred && !occurred->is_null() ? std::string(common::cp_head(occurred->opt_text().value_or(""), 10)) : "";

  std::vector<std::size_t> value_pool, date_pool;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    value_pool.push_back(i);
    // Far ends stay out of the date pool: they copy the date of their range's row and would let
    // one stored fact answer two dates.
    if (std::find(far_ends.begin(), far_ends.end(), i) == far_ends.end()) date_pool.push_back(i);
  }
  auto consume = [&](Witness& w, std::vector<std::size_t>& pool, auto&& fits) {
    for (auto it = pool.begin(); it != pool.end(); ++it) {
      const Row& row = rows[*it];
      if (!fits(row) || !same_context(w.context, row.quote)) continue;
      w.consumed = true;
      pool.erase(it);
      return;
    }
  };
  for (auto& w : deficit.witnesses) {
    if (w.kind == "date") {
      std::optional<std::string> resolved;
      try {
        resolved = readings::resolve_write_anchor(w.text, anchor);
      } catch (const std::exception&) {
        resolved.reset();
      }
      // When the date can't be resolved, any dated row from the same sentence will do; a resolved
      // one must equal the row's date.
      consume(w, date_pool, [&](const Row& row) { return resolved ? row.date == *resolved : !row.date.empty(); });
    } else if (const char* rate = w.kind == "qty" && (!w.value || *w.value == 1.0)
                                      ? (w.unit == "weeks" ? "per_week" : w.unit == "months" ? "per_month" : nullptr)
                                      : nullptr;
               rate && std::any_of(rows.begin(), rows.end(), [&](const Row& row) {
                 // This looks through all rows, used or not, and takes none from the pool: the
                 // rate row has to stay free for the count, so that one row can hold both "3
                 // times" and "a week".
                 return row.unit == rate && same_context(w.context, row.quote);
               })) {
      // "a week" of "3 times a week": the period of a routine's rate.
      w.consumed = true;
    } else if (!w.value && w.kind == "qty" && (w.unit == "hours" || w.unit == "minutes")) {
      // «an hour» of «an hour and a half»: held by the row of its length.
      consume(w, value_pool, [&](const Row& row) { return row.value && (row.unit == "minutes" || row.unit == "hours"); });
    } else if (w.value) {
      // Both sides are rounded to two decimals, so 19.999 and 20 agree and small floating-point
      // differences don't leave a witness open.
      const double wanted = common::py_round(*w.value, 2);
      const std::string unit = w.unit.value_or("");
      // "3 times" of "3 times a week" is held by the routine's rate.
      // «C$40» and «20 pounds» paid are held by a row in the currency the
      // words check read, whatever the witness's own reading of the sign.
      const auto unit_fits = [&](const std::string& row_unit) {
        // A witness with no unit fits a row of any unit. Two different currency codes also fit
        // each other, so between them only the number and the sentence decide.
        return unit.empty() || row_unit == unit || row_unit == kAnyUnit ||
               (unit == "count" && (row_unit == "per_week" || row_unit == "per_month")) ||
               (readings::is_currency_code(row_unit) && (readings::is_currency_code(unit) || unit == "lbs"));
      };
      consume(w, value_pool, [&](const Row& row) {
        return row.value &&
               (common::py_round(*row.value, 2) == wanted || (row.spoken && common::py_round(*row.spoken, 2) == wanted)) &&
               unit_fits(row.unit);
      });
    }
  }
  return deficit;
}

// --- precision repair --------------------------------------------------------

std::optional<std::int64_t> _numeric_anchor_start(std::optional<std::string_view> quote,
                                                  std::optional<double> value_num) {
  // The number must stand in the quote exactly once: for 20, "20 of 20" gives no anchor, as it
  // can't be told which is meant. Commas are dropped before comparing, so 1200 finds "1,200", and
  // the start of that token is returned.
  if (!value_num) return std::nullopt;
  const std::string q = common::drop_invalid_utf8(quote.value_or(std::string_view{}));
  const common::CpIndex idx(q);
  const double wanted = common::py_round(*value_num, 6);
  std::vector<std::int64_t> kept;
  for (const auto& m : patterns().token.find_all(q)) {
    const auto v = common::parse_float(common::replace_all(m.str(), ",", ""));
    if (v && common::py_round(*v, 6) == wanted) kept.push_back(idx.cp(m.start()));
  }
  if (kept.size() != 1) return std::nullopt;
  return kept.front();
}

bool _modifier_before(const common::Regex& pattern, std::optional<std::string_view> quote, std::int64_t anchor_start) {
  const std::string q = common::drop_invalid_utf8(quote.value_or(std::string_view{}));
  const common::CpIndex idx(q);
  // Only the last match in the 40 code points before the anchor counts, and just gap characters
  // may follow it. For a pattern that matches "about", "about $50" with the anchor at 7 leaves "
  // $" and passes; "about my $50" leaves letters and fails.
  const std::string_view window = cp_range(q, idx, std::max<std::int64_t>(0, anchor_start - kLookBack), anchor_start);
  const auto matches = pattern.find_all(window);
  if (matches.empty()) return false;
  return patterns().gap.full_match(window.substr(matches.back().end())).has_value();
}

std::int64_t repair_precision(core::Connection& conn, std::optional<std::string_view> session_id) {
  std::string sql =
      "SELECT f.event_id, f.quote, f.value_text, f.value_num, c.anchor_start FROM fl_fact_events f "
      "LEFT JOIN fl_binding_certificates c ON c.event_id = f.event_id "
      "WHERE f.precision = 'exact' AND f.row_state = 'active'";
  core::Params params;
  const bool scoped = session_id && !session_id->empty();
  if (scoped) {
    sql += " AND f.session_id = ?";
    params = core::Params{std::string(*session_id)};
  }
  std::int64_t changed = 0;
  for (const auto& r : conn.query(sql, params)) {
    const std::string quote = common::drop_invalid_utf8(r[1].opt_text().value_or(""));
    const std::string value_text = common::drop_invalid_utf8(r[2].opt_text().value_or(""));
    // The certificate's anchor comes first, then the one place where the number stands. With
    // neither, label_of judges the whole quote, and a cue anywhere in it can set the label.
    std::optional<std::int64_t> anchor = r[4].opt_int();
    if (!anchor) anchor = _numeric_anchor_start(quote, r[3].opt_double());
    const auto label = label_of(quote, value_text, anchor);
    if (!label) continue;
    // The row stops being exact here, so a later run doesn't pick it up again.
    conn.execute("UPDATE fl_fact_events SET precision = ? WHERE event_id = ?", {*label, r[0].as_int()});
    ++changed;
  }
  ledger::commit_write(conn);
  return changed;
}

// Reads the quote of each selected row again through account_for_words and compares the result
// with what is stored. Where they differ, the stored status, number, unit and days are left alone;
// the row becomes approximate and its doubt names what disagreed.
std::int64_t read_stored_words(core::Connection& conn, std::optional<std::string_view> session_id, bool commit) {
  // COALESCE on writer_kind matters: in SQL a null compared with <> is not true, so rows without a
  // writer kind would otherwise drop out.
  std::string sql =
      "SELECT f.event_id, COALESCE(f.quote,''), f.predicate, f.entity_raw, f.value_text, f.value_num, f.unit, "
      "f.t_valid, f.t_valid_end, COALESCE(f.event_status,'realized'), COALESCE(f.event_type,''), "
      "COALESCE(f.aspect,''), COALESCE(s.t_occurred,'') FROM fl_fact_events f "
      "LEFT JOIN fl_sessions s ON s.session_id = f.session_id WHERE f.precision = 'exact' "
      "AND COALESCE(f.writer_kind,'') <> 'span_copy' AND f.row_state NOT IN ('quarantined','rejected')";
  core::Params params;
  if (session_id && !session_id->empty()) {
    sql += " AND f.session_id = ?";
    params = core::Params{std::string(*session_id)};
  }
  std::int64_t changed = 0;
  for (const auto& r : conn.query(sql, params)) {
    const std::string aspect = r[11].as_text();
    Statement said;
    said.quote = common::drop_invalid_utf8(r[1].as_text());
    said.trigger = r[2].opt_text();
    said.subject = r[3].opt_text();
    said.value_span = r[4].opt_text();
    said.session_time = r[12].as_text();
    said.stateful = fact_ledger::is_stateful(r[10].as_text(), aspect);
    said.habitual = aspect == "habitual";
    RowWords stored{r[9].as_text(), r[5].opt_double(), r[6].opt_text(), r[4].opt_text(), r[7].opt_text(),
                    r[8].opt_text(), "exact"};
    RowWords read = stored;
    account_for_words(said, read);
    if (read.status == stored.status && read.value_num == stored.value_num && read.unit == stored.unit &&
        read.t_valid == stored.t_valid && read.t_valid_end == stored.t_valid_end && read.precision == "exact")
      continue;
    // The reading's doubt holds only where the row is its own: a number or
    // day it would change is in doubt too.
    fact_ledger::RowDoubt doubt = read.doubt;
    if (read.value_num != stored.value_num || read.unit != stored.unit) doubt.add(fact_ledger::RowDoubt::Aspect::amount);
    if (read.t_valid != stored.t_valid || read.t_valid_end != stored.t_valid_end)
      doubt.add(fact_ledger::RowDoubt::Aspect::day);
    // A different status replaces the gathered doubt with doubt in everything, whatever the lines
    // above added.
    if (read.status != stored.status) doubt = fact_ledger::RowDoubt::everything();
    // A row can get here with only its precision changed and no aspect in doubt; it is then stored
    // with doubt in everything rather than with none.
    conn.execute("UPDATE fl_fact_events SET precision = 'approximate', doubt = ?, payer = ? WHERE event_id = ?",
                 {doubt.none() ? fact_ledger::RowDoubt::everything().text() : doubt.text(), read.payer, r[0].as_int()});
    ++changed;
  }
  if (commit) ledger::commit_write(conn);
  return changed;
}

// --- entity-surface and aspect repairs ------------------------------------------

const std::set<std::string>& _PRONOUNISH() {
  static const std::set<std::string> words = {"it", "my", "we", "user", "i", "them", "myself", "me", "they"};
  return words;
}

const std::set<std::string>& _SHAPE_STOP() {
  static const std::set<std::string> words = {"a",  "an", "and", "at",  "been", "for", "from",     "had", "have",
                                              "i",  "in", "is",  "it",  "just", "me",  "my",       "new", "of",
                                              "on", "recently", "that", "the", "this", "to", "was", "with"};
  return words;
}

// The cue that repair_aspects looks for: "every week" and "three times a week" count as habit,
// while "a week ago" alone does not.
const common::Regex& _HAB_CUE() {
  static const common::Regex re(
      R"(\b(every (?:day|week|month|morning|evening)|usually|typically|each (?:day|week|month)|daily|weekly|a (?:day|week)\b.*\btimes\b|times a (?:day|week))\b)",
      common::Regex::Options{.caseless = true});
  return re;
}

const common::Regex& _QDATE1() {
  static const common::Regex re(
      R"(\b(january|february|march|april|may|june|july|august|september|october|november|december))" + kS +
          R"(+(\d{1,2})(?:st|nd|rd|th)?\b)",
      common::Regex::Options{.caseless = true});
  return re;
}

const common::Regex& _QDATE2() {
  static const common::Regex re(R"(\b(\d{1,2})/(\d{1,2})(?:/(\d{2,4}))?\b)");
  return re;
}

namespace {

// Matches lower-case letters only, so the text has to be lowered first. Words under three letters
// never match.
const common::Regex& surface_token() {
  static const common::Regex re("[a-z][a-z'-]{2,}");
  return re;
}

}  // namespace

// Gives rows whose entity is a bare pronoun a name from their quote: the first two tokens that are
// not in _SHAPE_STOP. "My new standing desk arrived" skips "my" as too short and "new" as a stop
// word, and gives "standing desk". A quote with no usable word leaves the entity as it was.
std::int64_t repair_entity_surfaces(core::Connection& conn) {
  std::int64_t changed = 0;
  for (const auto& r :
       conn.query("SELECT event_id, COALESCE(entity,''), COALESCE(quote,'') FROM fl_fact_events WHERE row_state='active'")) {
    if (!_PRONOUNISH().count(_norm(r[1].as_text()))) continue;
    const std::string quote = common::lower(common::drop_invalid_utf8(r[2].as_text()));
    std::string surface;
    int taken = 0;
    for (const auto& m : surface_token().find_all(quote)) {
      const std::string token(m.str());
      if (_SHAPE_STOP().count(token)) continue;
      surface += (taken ? " " : "") + token;
      if (++taken == 2) break;
    }
    if (!taken) continue;
    // Only entity is written; entity_raw, which certify_row_binding reads first, keeps its value.
    conn.execute("UPDATE fl_fact_events SET entity=? WHERE event_id=?", {surface, r[0].as_int()});
    ++changed;
  }
  ledger::commit_write(conn);
  return changed;
}

// A habit cue outweighs a date: "every week since 3/14" becomes habitual. Only a habitual row with
// a date and no cue goes to episodic, and a habitual row with neither is left alone. A second run
// over unchanged quotes changes nothing.
std::int64_t repair_aspects(core::Connection& conn) {
  std::int64_t changed = 0;
  for (const auto& r :
       conn.query("SELECT event_id, aspect, COALESCE(quote,'') FROM fl_fact_events WHERE row_state='active'")) {
    const std::string aspect = r[1].opt_text().value_or("");
    const std::string quote = common::drop_invalid_utf8(r[2].as_text());
    const bool cue = _HAB_CUE().contains(quote);
    std::optional<std::string> wanted;
    if (cue && aspect != "habitual")
      wanted = "habitual";
    else if (aspect == "habitual" && !cue && (_QDATE1().contains(quote) || _QDATE2().contains(quote)))
      wanted = "episodic";
    if (!wanted) continue;
    conn.execute("UPDATE fl_fact_events SET aspect=? WHERE event_id=?", {*wanted, r[0].as_int()});
    ++changed;
  }
  ledger::commit_write(conn);
  return changed;
}

}  // namespace engine::memory::certification
