#include "engine/memory/plans/answer_evidence/derivability.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <cmath>
#include <set>
#include <tuple>
#include <unordered_map>

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "common/regex.hpp"
#include "common/timefmt.hpp"
#include "core/sqlite_compat.hpp"
#include "engine/memory/base/readings/numeric_normalization.hpp"
#include "engine/memory/plans/ledger_read/row_values.hpp"

namespace engine::memory::answer_evidence {

namespace {

namespace ex = engine::memory::readings;

const common::Regex::Options kCaseless{.caseless = true};

#define QS_DURATION_WORD "minutes?|mins?|hours?|hrs?|days?|weeks?|wks?|months?|mos?|years?|yrs?"

// White space is written out as PY_SPACE (PCRE2's \s lacks U+001C..U+001F).
const std::string S(common::PY_SPACE);

struct Patterns {
  common::Regex numeral{R"((?<![\w-])-?\d[\d,]*(?:\.\d+)?)"};
  common::Regex unit_term{R"((\d+(?:\.\d+)?))" + S + R"(*()" QS_DURATION_WORD R"()\b)", kCaseless};
  common::Regex per_week{R"(\b(?:times?))" + S + "+(?:a|per)" + S + R"(+week\b)", kCaseless};
  common::Regex per_month{R"(\b(?:times?))" + S + "+(?:a|per)" + S + R"(+month\b)", kCaseless};
  common::Regex duration_word{R"(\b()" QS_DURATION_WORD R"()\b)", kCaseless};
  common::Regex percent{R"(\bpercent\b)", kCaseless};
  common::Regex component_split{S + "+and" + S + "+"};
};

#undef QS_DURATION_WORD

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// Built at load so that no call pays for compiling.
[[maybe_unused]] const Patterns& loaded_patterns = patterns();

constexpr std::array<std::pair<std::string_view, std::string_view>, 10> UNIT_CANON = {{
    {"min", "minute"}, {"mins", "minute"}, {"hr", "hour"}, {"hrs", "hour"}, {"wk", "week"},
    {"wks", "week"},   {"mo", "month"},    {"mos", "month"}, {"yr", "year"}, {"yrs", "year"},
}};

// Which derivation families may support an answer of each operation.
struct OpPrefixes {
  std::string_view op;
  std::vector<std::string_view> prefixes;
};
const std::vector<OpPrefixes>& op_derivation_prefixes() {
  static const std::vector<OpPrefixes> table = {
      {"SUM", {"sum:"}},
      {"AVG", {"avg:"}},
      {"COUNT", {"count:"}},
      {"DURATION", {"sum:", "span:"}},
      {"AGO", {"ago:"}},
      {"FREQ", {"sum:per_"}},
      {"DIFF", {"diff:"}},
      {"DELTA_AROUND", {"diff:"}},
      {"ASOF", {"latest:", "earliest:"}},
      {"ORDINAL", {"latest:", "earliest:", "min:", "max:"}},
      {"BALANCE", {"balance:"}},
      {"ROLLUP", {"rollup:"}},
  };
  return table;
}

double round2(double x) { return common::py_round(x, 2); }

// Day number of an ISO-8601 date given whole: YYYY-MM-DD, YYYYMMDD, or an ISO
// week date (YYYY-Www[-D], YYYYWww[D]); ASCII digits only.
std::optional<std::int64_t> iso_day_number(std::string_view t) {
  const auto digits = [&](std::size_t at, std::size_t n) -> std::optional<std::int64_t> {
    if (at + n > t.size()) return std::nullopt;
    std::int64_t v = 0;
    for (std::size_t k = at; k < at + n; ++k) {
      if (t[k] < '0' || t[k] > '9') return std::nullopt;
      v = v * 10 + (t[k] - '0');
    }
    return v;
  };
  const auto year = digits(0, 4);
  if (!year) return std::nullopt;
  std::string_view rest = t.substr(4);
  const bool extended = !rest.empty() && rest[0] == '-';
  if (extended) rest.remove_prefix(1);
  const std::size_t base = t.size() - rest.size();
  if (!rest.empty() && rest[0] == 'W') {
    // Week date: week 1 holds the year's first Thursday.
    const std::size_t want = extended ? (rest.size() == 3 ? 3 : 5) : (rest.size() == 3 ? 3 : 4);
    if (rest.size() != want) return std::nullopt;
    if (extended && want == 5 && rest[3] != '-') return std::nullopt;
    const auto week = digits(base + 1, 2);
    std::optional<std::int64_t> day = 1;
    if (want > 3) day = digits(base + (extended ? 4 : 3), 1);
    if (!week || !day || *week < 1 || *week > 53 || *day < 1 || *day > 7) return std::nullopt;
    const auto jan1 = common::civil_day_number(*year, 1, 1);
    if (!jan1) return std::nullopt;
    const std::int64_t jan1_weekday = common::floor_mod(*jan1 + 3, 7);  // Monday 0; 1970-01-01 was a Thursday
    if (*week == 53) {
      const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
      if (!(jan1_weekday == 3 || (leap && jan1_weekday == 2))) return std::nullopt;
    }
    const std::int64_t jan4 = *jan1 + 3;
    const std::int64_t week1_monday = jan4 - common::floor_mod(jan4 + 3, 7);
    return week1_monday + (*week - 1) * 7 + (*day - 1);
  }
  if (rest.size() != (extended ? 5 : 4)) return std::nullopt;
  if (extended && rest[2] != '-') return std::nullopt;
  const auto month = digits(base, 2);
  const auto day = digits(base + (extended ? 3 : 2), 2);
  if (!month || !day) return std::nullopt;
  return common::civil_day_number(*year, *month, *day);
}

// One reading of a cited row.
struct Reading {
  std::string entity;
  std::optional<double> value;
  std::string unit;
  std::string date;
  bool held = false;  // a possession: its value is how many are held
};

struct UnitGroup {
  std::string key;
  std::vector<double> values;
};

// A candidate in map order; a placeholder (`diff_group` set) stands for the
// difference candidates of one unit group, which are only enumerated when
// asked for.
struct Entry {
  std::string name;
  double value = 0.0;
  std::optional<std::size_t> diff_group;
  // The unit of the one row a value came from, where the name holds none
  // ("latest:value").
  std::optional<std::string> unit;
};

struct Derivations {
  std::vector<Entry> entries;
  std::vector<UnitGroup> groups;
  /// Where the valued rows are of one unit and name exactly two things: the
  /// unit and the difference of the two things' totals (a DIFF between two
  /// things told several times each).
  std::optional<std::pair<std::string, double>> totals_diff;
  /// Two or more cited rows, every one dated by the same day: no time lies
  /// between them (a span of zero, which the candidates leave out).
  bool one_day = false;
};

// A name written twice keeps its first place and takes the later value.
class EntryWriter {
 public:
  explicit EntryWriter(std::vector<Entry>& entries) : entries_(entries) {}
  void put(std::string name, double value, std::optional<std::string> unit = std::nullopt) {
    const auto [it, fresh] = index_.try_emplace(name, entries_.size());
    if (!fresh) {
      entries_[it->second].value = value;
      entries_[it->second].unit = std::move(unit);
      return;
    }
    entries_.push_back(Entry{std::move(name), value, std::nullopt, std::move(unit)});
  }
  void put_diffs(std::size_t group) { entries_.push_back(Entry{"", 0.0, group}); }

 private:
  std::vector<Entry>& entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

std::string diff_name(const UnitGroup& g, std::size_t i, std::size_t j) {
  return "diff:" + g.key + ":" + std::to_string(i) + ":" + std::to_string(j);
}

// The cited rows a derivation may read: active ones, and the values they
// replaced (a history plan cites those). The date is the row's effective
// day: its own, else its session's, as the executor read it.
std::string cited_rows_sql(const std::string& marks) {
  return "SELECT f.event_id, f.value_num, f.unit, f.value_text, "
         "COALESCE(f.t_valid, substr(s.t_occurred, 1, 10), ''), f.entity, f.event_type, COALESCE(f.times, 1) "
         "FROM fl_fact_events f "
         "LEFT JOIN fl_sessions s ON s.session_id = f.session_id WHERE f.event_id IN (" +
         marks + ") AND f.row_state IN ('active', 'superseded') ORDER BY f.event_id";
}

const common::Regex& iso_day() {
  static const common::Regex re(R"(^\d{4}-\d{2}-\d{2}$)");
  return re;
}

// A date answer (WHEN, ORDINAL, ASOF) is derivable exactly when it is the
// day of a cited row.
VetoResult date_veto(core::Connection& conn, const std::string& day, const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return {false, "date answer with no citations"};
  std::string marks;
  std::vector<core::Value> params;
  for (const auto id : ids) {
    marks += marks.empty() ? "?" : ",?";
    params.emplace_back(id);
  }
  for (const auto& r : conn.query(cited_rows_sql(marks), core::Params(params)))
    if (common::cp_head(r[4].as_text(), 10) == day)
      return {true, "matches date of cited row " + std::to_string(r[0].as_int())};
  return {false, "no cited row is dated " + day};
}

std::optional<Derivations> derive(core::Connection& conn, const std::vector<std::int64_t>& cited_ids,
                                  std::optional<std::string_view> reference_date) {
  if (cited_ids.empty()) return std::nullopt;
  std::string marks;
  std::vector<core::Value> params;
  for (const auto id : cited_ids) {
    marks += marks.empty() ? "?" : ",?";
    params.emplace_back(id);
  }
  const auto rows = conn.query(cited_rows_sql(marks), core::Params(params));
  if (rows.empty()) return std::nullopt;

  std::vector<Reading> readings;
  // How many occurrences the rows stand for, where a row's words told more
  // than one («twice this week»).
  std::int64_t occurrences = 0;
  bool times_told = false;
  for (const auto& r : rows) {
    occurrences += std::max<std::int64_t>(1, r[7].as_int());
    times_told = times_told || r[7].as_int() > 1;
  }
  for (const auto& r : rows) {
    const ledger_read::LedgerRow row{r[0].as_int(), r[1].opt_double(), r[2].opt_text(), r[3].opt_text(),
                                     r[4].opt_text(), r[5].opt_text(), std::nullopt};
    // A routine's stored rate is its reading: "3 times a week" is no
    // duration of a week.
    const std::string stored_unit = r[2].opt_text().value_or("");
    if ((stored_unit == "per_week" || stored_unit == "per_month") && r[1].opt_double()) {
      readings.push_back(Reading{r[5].opt_text().value_or(""), r[1].opt_double(), stored_unit,
                                 r[4].opt_text().value_or("")});
      continue;
    }
    readings.push_back(Reading{r[5].opt_text().value_or(""), ledger_read::_row_num(row), ledger_read::_row_unit(row),
                               r[4].opt_text().value_or(""), r[6].opt_text().value_or("") == "possession"});
  }

  Derivations d;
  for (const auto& reading : readings) {
    if (!reading.value) continue;
    const std::string key = common::lower(reading.unit);
    auto it = std::find_if(d.groups.begin(), d.groups.end(), [&](const UnitGroup& g) { return g.key == key; });
    if (it == d.groups.end()) it = d.groups.insert(d.groups.end(), UnitGroup{key, {}});
    it->values.push_back(*reading.value);
  }

  EntryWriter out(d.entries);
  for (std::size_t g = 0; g < d.groups.size(); ++g) {
    const auto& [key, v] = d.groups[g];
    double sum = 0.0;
    for (const double x : v) sum += x;
    out.put("sum:" + key, round2(sum));
    out.put("max:" + key, *std::max_element(v.begin(), v.end()));
    out.put("min:" + key, *std::min_element(v.begin(), v.end()));
    // The average of one value is that value.
    out.put("avg:" + key, round2(sum / static_cast<double>(v.size())));
    if (v.size() >= 2) out.put_diffs(g);
  }

  if (d.groups.size() == 1) {
    std::map<std::string, double> totals;
    for (const auto& reading : readings)
      if (reading.value) totals[common::lower(std::string(common::strip(reading.entity)))] += *reading.value;
    if (totals.size() == 2)
      d.totals_diff.emplace(d.groups.front().key,
                            round2(std::fabs(totals.begin()->second - std::next(totals.begin())->second)));
  }

  // Durations of several units of time (2 hours and 30 minutes) add up in
  // one unit: their total in minutes.
  std::size_t duration_groups = 0;
  double minutes = 0.0;
  for (const auto& reading : readings) {
    const auto unit = reading.value ? _canon_unit(reading.unit) : std::nullopt;
    if (unit) minutes += *reading.value * *ex::days_per_duration_unit(*unit) * 1440.0;
  }
  for (const auto& g : d.groups)
    if (_canon_unit(g.key)) ++duration_groups;
  if (duration_groups > 1) out.put("sum:minute:all", round2(minutes));

  out.put("count:rows", static_cast<double>(readings.size()));
  if (times_told) out.put("count:occurrences", static_cast<double>(occurrences));
  std::set<std::string> entities;
  std::size_t components = 0;
  for (const auto& reading : readings) {
    const std::string lowered = common::lower(reading.entity);
    entities.insert(lowered);
    std::size_t parts = 0;
    for (const auto& piece : patterns().component_split.split(lowered))
      if (!common::strip(piece).empty()) ++parts;
    components += std::max<std::size_t>(parts, 1);
  }
  out.put("count:entities", static_cast<double>(entities.size()));
  out.put("count:components", static_cast<double>(components));

  struct Dated {
    std::string date;
    double value;
    std::string unit;
  };
  std::vector<Dated> dated;
  std::vector<std::string> dates;
  for (const auto& reading : readings) {
    if (reading.date.empty()) continue;
    if (reading.value) dated.push_back({reading.date, *reading.value, reading.unit});
    dates.emplace_back(common::cp_head(reading.date, 10));
  }
  std::stable_sort(dated.begin(), dated.end(), [](const Dated& a, const Dated& b) {
    return std::tie(a.date, a.value) < std::tie(b.date, b.value);
  });
  // A value as of a day is the one row's, in that row's unit: «$1100» is
  // read against a rent told in dollars, never against one told in euros.
  const auto unit_of = [](const Dated& d) { return d.unit.empty() ? std::nullopt : std::optional(d.unit); };
  if (!dated.empty()) {
    out.put("latest:value", dated.back().value, unit_of(dated.back()));
    out.put("earliest:value", dated.front().value, unit_of(dated.front()));
  }
  // How many are held is the latest count a possession tells, when every
  // cited row is one: «I have 6 lamps now» counts six.
  if (!dated.empty() && std::all_of(readings.begin(), readings.end(), [](const Reading& r) {
        return r.held && r.value && common::lower(r.unit) == "count" && !r.date.empty();
      }))
    out.put("count:held", dated.back().value);
  std::sort(dates.begin(), dates.end());
  if (dates.size() >= 2 && dates.front() != dates.back()) {
    const auto first = iso_day_number(dates.front());
    const auto last = iso_day_number(dates.back());
    if (first && last) {
      out.put("span:days", static_cast<double>(*last - *first));
      out.put("span:days_inclusive", static_cast<double>(*last - *first + 1));
    }
  } else if (dates.size() >= 2 && iso_day_number(dates.front())) {
    d.one_day = true;
  }
  if (reference_date && !reference_date->empty() && !dates.empty()) {
    const auto reference = iso_day_number(common::cp_head(*reference_date, 10));
    const auto last = iso_day_number(dates.back());
    if (reference && last) out.put("ago:days", static_cast<double>(std::llabs(*reference - *last)));
  }

  std::vector<core::Row> deltas;
  try {
    // Ordered as the state stream reads them: an undated delta by its
    // session's day.
    deltas = conn.query(
        "SELECT d.state_key,d.delta_kind,d.amount,d.unit,COALESCE(d.t_valid,substr(s.t_occurred,1,10),''),d.delta_id "
        "FROM fl_state_deltas d LEFT JOIN fl_sessions s ON s.session_id=d.session_id WHERE d.event_id IN (" +
            marks + ") ORDER BY d.state_key,COALESCE(d.t_valid,substr(s.t_occurred,1,10),''),d.delta_id",
        core::Params(params));
  } catch (const core::OperationalError&) {
    deltas.clear();
  }
  for (std::size_t start = 0; start < deltas.size();) {
    const auto key = deltas[start][0].opt_text().value_or("");
    std::size_t end = start;
    while (end < deltas.size() && deltas[end][0].opt_text().value_or("") == key) ++end;
    const std::string unit = deltas[start][3].opt_text().value_or("");
    double rollup = 0.0;
    std::optional<std::size_t> last_set;
    for (std::size_t k = start; k < end; ++k) {
      const std::string kind = deltas[k][1].opt_text().value_or("");
      if (kind == "delta") rollup += deltas[k][2].as_double();
      if (kind == "set") last_set = k;
    }
    out.put("rollup:" + unit + ":" + key, round2(rollup));
    if (last_set) {
      double balance = deltas[*last_set][2].as_double();
      for (std::size_t k = *last_set + 1; k < end; ++k)
        if (deltas[k][1].opt_text().value_or("") == "delta") balance += deltas[k][2].as_double();
      out.put("balance:" + unit + ":" + key, round2(balance));
    }
    start = end;
  }
  return d;
}

// The text between a name's first and second ":" (to its end without a
// second); none without any ":".
std::optional<std::string_view> candidate_unit(std::string_view name) {
  const auto first = name.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  const auto rest = name.substr(first + 1);
  return rest.substr(0, rest.find(':'));
}

}  // namespace

std::optional<std::string> _canon_unit(std::string_view u) {
  std::string unit = common::lower(u);
  for (const auto& [abbreviation, full] : UNIT_CANON)
    if (unit == abbreviation) unit = std::string(full);
  while (!unit.empty() && unit.back() == 's') unit.pop_back();
  if (ex::days_per_duration_unit(unit)) return unit;
  return std::nullopt;
}

std::vector<double> _nums(std::optional<std::string_view> s) {
  const std::string_view source = s.value_or("");
  std::vector<double> out;
  if (!common::valid_utf8(source)) return _nums(common::drop_invalid_utf8(source));
  for (const auto& m : patterns().numeral.find_all(source)) {
    std::string text;
    for (const char c : m.str())
      if (c != ',') text += c;
    if (const auto v = common::parse_float(text)) out.push_back(*v);
  }
  for (const auto& span : ex::iter_number_words(source)) out.push_back(span.value);
  return out;
}

std::optional<std::string> _answer_unit(std::optional<std::string_view> answer) {
  std::string text(answer.value_or(""));
  if (!common::valid_utf8(text)) text = common::drop_invalid_utf8(text);
  if (auto currency = ex::canonical_currency(text); currency && !currency->empty()) return currency;
  const Patterns& p = patterns();
  if (p.per_week.contains(text)) return "per_week";
  if (p.per_month.contains(text)) return "per_month";
  if (const auto m = p.duration_word.search(text)) return _canon_unit(m->str(1));
  if (text.find('%') != std::string::npos || p.percent.contains(text)) return "percent";
  return std::nullopt;
}

std::optional<double> _to_days(std::optional<std::string_view> s) {
  std::string text(s.value_or(""));
  if (!common::valid_utf8(text)) text = common::drop_invalid_utf8(text);
  std::optional<double> total;
  for (const auto& m : patterns().unit_term.find_all(text)) {
    const auto unit = _canon_unit(m.str(2));
    const auto number = common::parse_float(m.str(1));
    if (!unit || !number) continue;
    total = total.value_or(0.0) + *number * *ex::days_per_duration_unit(*unit);
  }
  return total;
}

CandidateMap candidate_derivations(core::Connection& conn, const std::vector<std::int64_t>& cited_ids,
                                   std::optional<std::string_view> reference_date) {
  CandidateMap out;
  const auto d = derive(conn, cited_ids, reference_date);
  if (!d) return out;
  for (const auto& entry : d->entries) {
    if (!entry.diff_group) {
      out.emplace_back(entry.name, entry.value);
      continue;
    }
    const UnitGroup& g = d->groups[*entry.diff_group];
    for (std::size_t i = 0; i < g.values.size(); ++i)
      for (std::size_t j = i + 1; j < g.values.size(); ++j)
        out.emplace_back(diff_name(g, i, j), round2(std::fabs(g.values[i] - g.values[j])));
  }
  return out;
}

VetoResult derivability_veto(core::Connection& conn, std::optional<std::string_view> answer,
                             const std::vector<std::int64_t>& cited_ids, std::optional<std::string_view> operation,
                             std::optional<std::string_view> reference_date) {
  const std::string trimmed(common::strip(answer.value_or("")));
  if (trimmed.empty()) return {true, "abstention"};
  if (iso_day().contains(trimmed)) return date_veto(conn, trimmed, cited_ids);
  const std::vector<double> nums = _nums(trimmed);
  // "I don't know exactly, but $40" still states a number, and that number
  // must be derivable like any other.
  if (nums.empty() && common::lower(trimmed).find("don't know") != std::string::npos) return {true, "abstention"};
  if (nums.empty()) return {true, "non-numeric answer (out of veto scope)"};
  if (nums.size() > 1)
    return {false, "answer contains " + std::to_string(nums.size()) + " numeric atoms; expected exactly one"};
  if (cited_ids.empty()) return {false, "numeric answer with no citations"};
  const auto d = derive(conn, cited_ids, reference_date);
  if (!d) return {false, "citations resolve to no active rows"};

  const std::string op = common::upper(operation.value_or(""));
  const std::vector<std::string_view>* allowed = nullptr;
  for (const auto& entry : op_derivation_prefixes())
    if (entry.op == op) allowed = &entry.prefixes;
  const auto admitted = [&](std::string_view name) {
    if (!allowed) return true;
    return std::any_of(allowed->begin(), allowed->end(), [&](std::string_view p) { return name.starts_with(p); });
  };

  const auto answer_unit = _answer_unit(trimmed);
  const double target = nums.front();
  const auto answer_duration = answer_unit ? ex::days_per_duration_unit(*answer_unit) : std::nullopt;
  const double answer_days = answer_duration ? target * *answer_duration : 0.0;
  const double tolerance_days = 0.02 * std::max(std::fabs(answer_days), 1e-9);
  // How candidates of one unit compare with the answer: in days, as plain
  // numbers, or not at all.
  struct Rule {
    enum class Mode { skip, plain, days } mode = Mode::plain;
    double factor = 1.0;
  };
  const auto rule_for = [&](std::optional<std::string_view> unit) {
    if (!answer_unit || answer_unit->empty() || !unit || unit->empty()) return Rule{};
    const auto duration = _canon_unit(*unit);
    if (answer_duration && duration) return Rule{Rule::Mode::days, *ex::days_per_duration_unit(*duration)};
    if (*answer_unit != *unit) return Rule{Rule::Mode::skip};
    return Rule{};
  };
  enum class Match { none, duration, plain };
  const auto compare = [&](const Rule& rule, double value) {
    switch (rule.mode) {
      case Rule::Mode::skip:
        return Match::none;
      case Rule::Mode::days:
        return std::fabs(answer_days - value * rule.factor) <= tolerance_days ? Match::duration : Match::none;
      case Rule::Mode::plain:
        break;
    }
    return std::fabs(target - value) < 1e-6 ? Match::plain : Match::none;
  };
  // Rounding to cents moves a value by at most half a cent, so a raw
  // difference that far from matching is passed over without rounding it.
  const auto may_match = [&](const Rule& rule, double raw) {
    switch (rule.mode) {
      case Rule::Mode::skip:
        return false;
      case Rule::Mode::days:
        return std::fabs(answer_days - raw * rule.factor) <= tolerance_days + 0.006 * rule.factor;
      case Rule::Mode::plain:
        break;
    }
    return std::fabs(target - raw) <= 0.006;
  };
  const auto matched = [](Match m, const std::string& name) {
    return VetoResult{true, "matches " + name + (m == Match::duration ? " (unit-normalized)" : "")};
  };
  // An elapsed time asked in weeks, months or years is stated as the whole
  // number nearest its days (halves to even): 10 days are "1 weeks". The
  // days between the cited rows (or since the latest of them) derive it
  // when they round to the answer.
  const bool whole_units = answer_duration && *answer_duration >= 7.0 && target == std::trunc(target) &&
                           (op == "AGO" || op == "DURATION");
  const auto rounds_to_answer = [&](const std::string& name, double days) {
    return whole_units && (name == "ago:days" || name == "span:days") &&
           std::nearbyint(days / *answer_duration) == target;
  };

  if (op == "DURATION" && d->one_day && answer_duration && target == 0.0)
    return VetoResult{true, "matches span:days (one day)"};
  bool any = false;
  for (const auto& entry : d->entries) {
    if (!entry.diff_group) {
      if (!admitted(entry.name)) continue;
      any = true;
      const auto unit = entry.unit ? std::optional<std::string_view>(*entry.unit) : candidate_unit(entry.name);
      if (const Match m = compare(rule_for(unit), entry.value); m != Match::none)
        return matched(m, entry.name);
      if (rounds_to_answer(entry.name, entry.value))
        return VetoResult{true, "matches " + entry.name + " (rounded to whole " + *answer_unit + "s)"};
      continue;
    }
    if (!admitted("diff:")) continue;
    const UnitGroup& g = d->groups[*entry.diff_group];
    const Rule rule = rule_for(std::string_view(g.key).substr(0, g.key.find(':')));
    any = true;
    if (rule.mode == Rule::Mode::skip) continue;
    for (std::size_t i = 0; i < g.values.size(); ++i)
      for (std::size_t j = i + 1; j < g.values.size(); ++j) {
        const double raw = std::fabs(g.values[i] - g.values[j]);
        if (!may_match(rule, raw)) continue;
        if (const Match m = compare(rule, round2(raw)); m != Match::none) return matched(m, diff_name(g, i, j));
      }
  }
  if (d->totals_diff && admitted("diff:")) {
    any = true;
    const auto& [unit, value] = *d->totals_diff;
    if (const Match m = compare(rule_for(unit), value); m != Match::none) return matched(m, "diff:" + unit + ":totals");
  }
  if (!any) return {false, "no " + op + " derivation from cited rows"};
  return {false, "no derivation of cited rows yields [" + common::float_repr(target) + "]"};
}

}  // namespace engine::memory::answer_evidence
