#include "engine/memory/facts/certification/ledger_repairs.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

#include "common/pytext.hpp"
#include "engine/memory/facts/certification/extraction_repair.hpp"
#include "engine/memory/base/ledger/batch.hpp"
#include "engine/memory/base/readings/relative_dates.hpp"

namespace engine::memory::certification {

namespace {

using common::Regex;
using core::Value;

// Every \s is the scripting world's white space.
const std::string kS(common::PY_SPACE);

// Texts as stored; bytes that are no UTF-8 are left out of the reading.
std::string text_of(const Value& v) { return common::drop_invalid_utf8(v.opt_text().value_or("")); }

// A run of decimal digits (any script) as a number.
double digits_value(std::string_view digits) { return common::parse_float(digits).value_or(0.0); }

// The values the session's active rows hold in one unit: the derived-value
// repairs' duplicate check, built from the active rows they read and kept up
// to date with the rows they add, so that no candidate needs a query of its
// own. Equal as SQLite compares "session_id = ? AND value_num = ? AND unit =
// ?" there: the session's bytes and storage class (the column's affinity
// keeps it text, else a blob), a numeric value (0.0 and -0.0 alike; a NaN is
// stored as NULL and matches nothing) and a text unit.
class SessionValues {
 public:
  explicit SessionValues(std::string unit) : unit_(std::move(unit)) {}

  void note_row(const Value& session_id, const Value& value_num, const Value& unit) {
    if (unit.type() != Value::Type::text || unit.as_text() != unit_) return;
    if (value_num.type() != Value::Type::real && value_num.type() != Value::Type::integer) return;
    add(session_id, value_num.as_double());
  }
  void add(const Value& session_id, double value) {
    if (!std::isnan(value)) held_.emplace(key_of(session_id), value);
  }
  bool has(const Value& session_id, double value) const {
    return !std::isnan(value) && held_.count({key_of(session_id), value}) > 0;
  }

 private:
  static std::string key_of(const Value& v) {
    if (v.type() == Value::Type::text) return "t" + v.as_text();
    if (v.type() == Value::Type::blob) return "b" + v.as_blob().bytes;
    return "x";  // NOT NULL and text affinity: no other class is stored
  }
  std::string unit_;
  std::set<std::pair<std::string, double>> held_;
};

// True when `needle` (lower-case ASCII letters) occurs in `text` in any
// ASCII letter case: a quick test before a pattern that needs that word.
// Exact for words whose letters have no case twins outside ASCII.
bool has_word_ci(std::string_view text, std::string_view needle) {
  const auto it = std::search(text.begin(), text.end(), needle.begin(), needle.end(), [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
  });
  return it != text.end();
}

// A repair over the whole ledger rewrites pages of the table and of its
// entity indexes all over the file, far more than SQLite's default 2 MiB
// page cache holds: pages written once were spilled (a journal sync and a
// write each time the cache filled) and read back for the next row that
// touched them. For the repair's length the connection's cache is raised to
// kRepairCacheKib (a cache already larger is left alone), then set back, so
// a long-lived connection does not keep the memory.
constexpr std::int64_t kRepairCacheKib = 64 * 1024;

class RepairPageCache {
 public:
  explicit RepairPageCache(core::Connection& conn) : conn_(conn) {
    const auto size = conn.scalar("PRAGMA cache_size");
    const auto page = conn.scalar("PRAGMA page_size");
    if (!size || !page || size->is_null() || page->is_null()) return;
    const std::int64_t pages = size->as_int();  // KiB when negative
    const std::int64_t kib = pages < 0 ? -pages : pages * page->as_int() / 1024;
    if (kib >= kRepairCacheKib) return;
    previous_ = pages;
    conn.execute("PRAGMA cache_size = -" + std::to_string(kRepairCacheKib));
  }
  ~RepairPageCache() {
    if (!previous_ || conn_.closed()) return;
    try {
      conn_.execute("PRAGMA cache_size = " + std::to_string(*previous_));
    } catch (const core::Error&) {
      // The cache keeps its larger size until the connection closes.
    }
  }
  RepairPageCache(const RepairPageCache&) = delete;
  RepairPageCache& operator=(const RepairPageCache&) = delete;

 private:
  core::Connection& conn_;
  std::optional<std::int64_t> previous_;
};

std::string two_digits(std::int64_t n) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%02lld", static_cast<long long>(n));
  return buf;
}

}  // namespace

const common::Regex& _COMPOUND_RE() {
  static const Regex re("^(.{3,40}?)" + kS + "+and" + kS + "+(?:a" + kS + "+|an" + kS + "+|the" + kS +
                        "+)?(.{3,40})$");
  return re;
}

const common::Regex& _UNIT_PRICE_RE() {
  static const Regex re(R"(\b(\d+))" + kS + R"(+[^.]{0,80}?(?:at|for))" + kS + R"(+\$(\d+(?:\.\d+)?))" + kS +
                            R"(+each\b)",
                        Regex::Options{.caseless = true});
  return re;
}

const common::Regex& _YRMO_RE() {
  static const Regex re(R"(\b(\d+))" + kS + "*years?(?:" + kS + "*(?:and|,)?" + kS + R"(*(\d+))" + kS +
                            R"(*months?)?\b)",
                        Regex::Options{.caseless = true});
  return re;
}

const std::vector<std::string>& _ACQ_TYPES() {
  static const std::vector<std::string> types = {"purchase", "possession"};
  return types;
}

std::int64_t repair_word_numbers(core::Connection& conn) {
  const RepairPageCache cache(conn);
  std::int64_t changed = 0;
  for (const auto& r : conn.query("SELECT event_id, value_text, quote FROM fl_fact_events WHERE row_state = 'active' "
                                  "AND value_num IS NULL ORDER BY event_id")) {
    const std::string value_text = text_of(r[1]);
    const std::string quote = text_of(r[2]);
    auto m = _QTY_RE().search(value_text);
    if (!m) m = _QTY_RE().search(quote);
    if (!m) continue;
    const auto value = word_number(m->str(1));
    const auto unit = _qty_unit(m->str(2));
    if (!value || !unit) continue;
    conn.execute("UPDATE fl_fact_events SET value_num = ?, unit = ? WHERE event_id = ?", {*value, *unit, r[0]});
    ++changed;
  }
  ledger::commit_write(conn);
  return changed;
}

std::int64_t repair_compound_splits(core::Connection& conn) {
  const RepairPageCache cache(conn);
  const auto rows = conn.query(
      "SELECT event_id, session_id, entity, event_type, event_status, aspect, unit, value_text, t_valid, quote, "
      "t_ingested, provenance_hash, precision, project_id FROM fl_fact_events WHERE row_state = 'active' AND "
      "event_type IN (?, ?) ORDER BY event_id",
      {_ACQ_TYPES()[0], _ACQ_TYPES()[1]});
  std::int64_t splits = 0;
  for (const auto& r : rows) {
    const std::string entity(common::strip(text_of(r[2])));
    const auto m = _COMPOUND_RE().search(entity);
    if (!m) continue;
    const std::string first(common::strip(m->str(1)));
    const std::string second(common::strip(m->str(2)));
    if (first.empty() || second.empty() || first == second || second.find(" and ") != std::string::npos) continue;
    conn.execute("UPDATE fl_fact_events SET entity = ? WHERE event_id = ?", {first, r[0]});
    conn.execute(
        "INSERT INTO fl_fact_events(session_id, project_id, entity, event_type, event_status, aspect, row_state, "
        "value_num, unit, value_text, t_valid, quote, t_ingested, provenance_hash, precision) VALUES "
        "(?, COALESCE(?, 'default'), ?, ?, ?, ?, 'active', NULL, ?, ?, ?, ?, ?, ?, ?)",
        {r[1], r[13], second, r[3], r[4], r[5], r[6], r[7], r[8], r[9], r[10], r[11], r[12]});
    ++splits;
  }
  ledger::commit_write(conn);
  return splits;
}

std::int64_t repair_unit_price_closure(core::Connection& conn) {
  const RepairPageCache cache(conn);
  std::int64_t added = 0;
  const auto rows = conn.query(
      "SELECT f.event_id, f.session_id, f.entity, f.quote, f.t_valid, s.t_occurred, f.precision, f.project_id, "
      "f.value_num, f.unit FROM fl_fact_events f LEFT JOIN fl_sessions s ON s.session_id = f.session_id "
      "WHERE f.row_state = 'active' ORDER BY f.event_id");
  SessionValues totals("$");
  for (const auto& r : rows) totals.note_row(r[1], r[8], r[9]);
  for (const auto& r : rows) {
    const std::string quote = text_of(r[3]);
    if (quote.find('$') == std::string::npos) continue;  // the pattern needs a dollar price
    const auto m = _UNIT_PRICE_RE().search(quote);
    if (!m) continue;
    const double total = common::py_round(digits_value(m->str(1)) * digits_value(m->str(2)), 2);
    if (totals.has(r[1], total)) continue;
    Value date = r[4];
    if (text_of(date).empty()) {
      const std::string day(common::cp_head(text_of(r[5]), 10));
      date = day.empty() ? Value(nullptr) : Value(day);
    }
    conn.execute(
        "INSERT INTO fl_fact_events(session_id, project_id, entity, event_type, event_status, aspect, row_state, "
        "value_num, unit, value_text, t_valid, quote, t_ingested, provenance_hash, precision) VALUES "
        "(?, COALESCE(?, 'default'), ?, 'payment', 'realized', 'episodic', 'active', ?, '$', ?, ?, ?, "
        "datetime('now'), 'dfc_closure', ?)",
        {r[1], r[7], r[2], total, "derived: " + std::string(m->str(1)) + "x" + std::string(m->str(2)), date,
         std::string(common::cp_head(quote, 200)), r[6]});
    totals.add(r[1], total);
    ++added;
  }
  ledger::commit_write(conn);
  return added;
}

std::int64_t repair_years_to_months(core::Connection& conn) {
  const RepairPageCache cache(conn);
  std::int64_t added = 0;
  const auto rows = conn.query("SELECT event_id, session_id, entity, unit, quote, precision, project_id, value_num "
                               "FROM fl_fact_events WHERE row_state = 'active' ORDER BY event_id");
  SessionValues spans("months");
  for (const auto& r : rows) spans.note_row(r[1], r[7], r[3]);
  for (const auto& r : rows) {
    if (common::lower(text_of(r[3])) == "months") continue;
    const std::string quote = text_of(r[4]);
    if (!has_word_ci(quote, "year")) continue;  // the pattern needs "year" ('y', 'e', 'a', 'r' fold only in ASCII)
    const auto m = _YRMO_RE().search(quote);
    if (!m) continue;
    const double months = 12.0 * digits_value(m->str(1)) + (m->has(2) ? digits_value(m->str(2)) : 0.0);
    if (months <= 0) continue;
    if (spans.has(r[1], months)) continue;
    conn.execute(
        "INSERT INTO fl_fact_events(session_id, project_id, entity, event_type, event_status, aspect, row_state, "
        "value_num, unit, value_text, t_valid, quote, t_ingested, provenance_hash, precision) VALUES "
        "(?, COALESCE(?, 'default'), ?, 'activity', 'realized', 'static', 'active', ?, 'months', 'derived: yr->mo', "
        "NULL, ?, datetime('now'), 'dfc_yrmo', ?)",
        {r[1], r[6], r[2], months, std::string(common::cp_head(quote, 200)), r[5]});
    spans.add(r[1], months);
    ++added;
  }
  ledger::commit_write(conn);
  return added;
}

std::int64_t repair_date_anchors(core::Connection& conn) {
  const RepairPageCache cache(conn);
  std::int64_t changed = 0;
  for (const auto& r : conn.query(
           "SELECT f.event_id, f.quote, s.t_occurred FROM fl_fact_events f LEFT JOIN fl_sessions s ON s.session_id = "
           "f.session_id WHERE f.row_state = 'active' AND f.t_valid IS NULL ORDER BY f.event_id")) {
    std::string year(common::cp_head(text_of(r[2]), 4));
    if (!common::isdigit(year)) continue;
    const std::string quote = text_of(r[1]);
    std::int64_t month = 0, day = 0;
    if (const auto m = _QDATE1().search(quote)) {
      month = readings::month_number(common::lower(m->str(1))).value_or(0);
      day = common::parse_int(m->str(2)).value_or(0);
    } else if (const auto d = _QDATE2().search(quote)) {
      month = common::parse_int(d->str(1)).value_or(0);
      day = common::parse_int(d->str(2)).value_or(0);
      if (d->has(3)) {
        const std::string written(d->str(3));
        year = common::cp_len(written) == 2 ? "20" + written : written;
      }
    } else {
      continue;
    }
    if (month < 1 || month > 12 || day < 1 || day > 31) continue;
    conn.execute("UPDATE fl_fact_events SET t_valid = ? WHERE event_id = ?",
                 {year + "-" + two_digits(month) + "-" + two_digits(day), r[0]});
    ++changed;
  }
  ledger::commit_write(conn);
  return changed;
}

std::vector<std::pair<std::string, std::int64_t>> deterministic_repairs(core::Connection& conn) {
  const RepairPageCache cache(conn);
  std::vector<std::pair<std::string, std::int64_t>> counts;
  counts.emplace_back("word_numbers", repair_word_numbers(conn));
  counts.emplace_back("compound_splits", repair_compound_splits(conn));
  counts.emplace_back("unit_price_closure", repair_unit_price_closure(conn));
  counts.emplace_back("years_to_months", repair_years_to_months(conn));
  counts.emplace_back("precision", repair_precision(conn));
  return counts;
}

}  // namespace engine::memory::certification
