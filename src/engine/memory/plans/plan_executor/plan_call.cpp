#include "engine/memory/plans/plan_executor/plan_call.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <unordered_set>

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "common/regex.hpp"
#include "engine/errors.hpp"
#include "engine/memory/facts/fact_ledger/provenance.hpp"
#include "engine/memory/facts/fact_ledger/row_doubt.hpp"
#include "engine/memory/base/readings/lexical_features.hpp"

namespace engine::memory::plan_executor {

using fact_ledger::LedgerAnswer;
using fact_ledger::_norm_ws;

namespace {

using Json = nlohmann::ordered_json;
using ledger_read::LedgerRow;
using ledger_read::OneOrMany;

// Entity-set members bound per statement: well below SQLite's limit on
// host parameters, leaving room for the other filters.
constexpr std::size_t ENTITY_CHUNK = 10000;

bool present(const OneOrMany& v) {
  if (const auto* one = std::get_if<std::string>(&v)) return !one->empty();
  if (const auto* many = std::get_if<std::vector<std::string>>(&v)) return !many->empty();
  return false;
}

std::optional<std::string_view> view(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

// The selector's order: effective date ascending with undated rows first,
// then event id.
bool selector_order(const LedgerRow& a, const LedgerRow& b) {
  if (a.t_valid.has_value() != b.t_valid.has_value()) return !a.t_valid.has_value();
  if (a.t_valid && *a.t_valid != *b.t_valid) return *a.t_valid < *b.t_valid;
  return a.event_id < b.event_id;
}

// The rows another person paid or did («my sister bought the lamp») are
// theirs, never the user's: no answer about the user's own reads them.
// Money back («a $20 refund for the lamp») is no purchase: a total nets it
// and whether the thing was had at all reads it (`money_back`); no other
// answer does.
std::vector<LedgerRow> users_own(core::Connection& conn, std::vector<LedgerRow> rows, bool money_back) {
  if (rows.empty()) return rows;
  std::string ids = "[";
  for (const auto& r : rows) ids += (ids.size() > 1 ? "," : "") + std::to_string(r.event_id);
  ids += "]";
  std::unordered_set<std::int64_t> others;
  for (const auto& row : conn.query("SELECT event_id FROM fl_fact_events WHERE event_id IN "
                                    "(SELECT value FROM json_each(?)) AND (COALESCE(payer,'')<>'' OR "
                                    "(? = 0 AND precision<>'exact' AND (',' || doubt || ',') LIKE '%,refund,%'))",
                                    {ids, static_cast<std::int64_t>(money_back)}))
    others.insert(row[0].as_int());
  if (others.empty()) return rows;
  std::erase_if(rows, [&](const LedgerRow& r) { return others.count(r.event_id) > 0; });
  return rows;
}

std::vector<LedgerRow> select_rows(const PlanCall& call, std::string_view ent_like, const std::vector<std::string>& ent_set,
                                   const OneOrMany& et, const PullFilters& f, bool windowed) {
  ledger_read::ActiveRowsOptions options{.project = call.project(),
                                         .status = f.status,
                                         .entity_set = {},
                                         .exclude_habitual = f.exclude_habitual,
                                         .aspect = f.aspect,
                                         .with_replaced = f.with_replaced};
  const auto t0 = windowed ? view(call.t0) : std::nullopt;
  const auto t1 = windowed ? view(call.t1) : std::nullopt;
  const bool money_back = call.op == "SUM" || (call.op == "EXISTS" && !call.t0 && !call.t1);
  if (ent_set.size() <= ENTITY_CHUNK) {
    options.entity_set = ent_set;
    return users_own(call.conn, ledger_read::_active_rows(call.conn, ent_like, et, t0, t1, options), money_back);
  }
  // Members that share a normal form would bring their rows twice from two
  // chunks; one IN list ignores such repeats, so the chunks must too.
  std::vector<std::string> members;
  std::unordered_set<std::string> seen;
  for (const auto& m : ent_set)
    if (auto n = _norm_ws(m); seen.insert(n).second) members.push_back(std::move(n));
  std::vector<LedgerRow> out;
  for (std::size_t i = 0; i < members.size(); i += ENTITY_CHUNK) {
    const std::size_t end = std::min(members.size(), i + ENTITY_CHUNK);
    options.entity_set.assign(members.begin() + static_cast<std::ptrdiff_t>(i),
                              members.begin() + static_cast<std::ptrdiff_t>(end));
    auto part = ledger_read::_active_rows(call.conn, ent_like, et, t0, t1, options);
    out.insert(out.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
  }
  std::stable_sort(out.begin(), out.end(), selector_order);
  return users_own(call.conn, std::move(out), money_back);
}

bool is_numeric_op(std::string_view op) {
  return op == "COUNT" || op == "SUM" || op == "DIFF" || op == "DURATION" || op == "DELTA_AROUND";
}

}  // namespace

std::string text_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number_integer()) return common::dumps(v);
  if (v.is_number_float()) return common::float_repr(v.get<double>());
  if (v.is_null()) return "None";
  return common::py_repr(v);
}

std::optional<std::string> set_text(const Json& plan, std::string_view key) {
  const auto it = plan.find(std::string(key));
  if (it == plan.end() || !common::is_set(*it)) return std::nullopt;
  return text_of(*it);
}

std::vector<std::string> read_list(const Json& plan, std::string_view key) {
  const auto it = plan.find(std::string(key));
  if (it == plan.end() || !common::is_set(*it)) return {};
  if (!it->is_array()) throw TypeError("plan " + std::string(key) + " must be a list, not " + text_of(*it));
  std::vector<std::string> out;
  out.reserve(it->size());
  for (const auto& v : *it) out.push_back(text_of(v));
  return out;
}

void PlanRef::mark_fuzzy() const {
  if (write_) (*write_)["_fuzzy"] = true;
}

ledger_read::ProjectFilter PlanCall::project() const {
  return pid ? ledger_read::ProjectFilter::only(*pid) : ledger_read::ProjectFilter::all_projects();
}

std::vector<LedgerRow> PlanCall::_pull(const OneOrMany& et, const PullFilters& filters) const {
  return select_rows(*this, ent, eset, et, filters, true);
}

std::vector<LedgerRow> PlanCall::select(std::string_view ent_like, const std::vector<std::string>& ent_set,
                                        const OneOrMany& et, const PullFilters& filters, bool windowed) const {
  return select_rows(*this, ent_like, ent_set, et, filters, windowed);
}

std::vector<LedgerRow> PlanCall::_side(std::string_view ent_like, const std::vector<std::string>& ent_set) const {
  auto rs = select(ent_like, ent_set, etype, PullFilters{.exclude_habitual = true});
  if (std::any_of(rs.begin(), rs.end(), [](const LedgerRow& r) { return r.value_num.has_value(); })) return rs;
  mark_fuzzy();
  return select(ent_like, ent_set, etype,
                PullFilters{.status = std::vector<std::string>{"planned", "hypothetical", "recommended"},
                            .exclude_habitual = true});
}

void PlanCall::pull_support() {
  const OneOrMany untyped = std::monostate{};
  const OneOrMany widen_status = std::vector<std::string>{"realized", "planned"};
  // Plans about history read the values later ones replaced: the first
  // weigh-in, how many weigh-ins, when inside a window. Current-value plans
  // read the active value only (a count of what is held now reads the
  // current state before any of these rows).
  const bool history = op == "ORDINAL" || op == "COUNT" || (op == "WHEN" && (t0 || t1));
  const bool widen = !eset.empty() && present(etype);
  std::vector<LedgerRow> found;
  int at = 0;
  // Runs one rung while nothing is found yet.
  const auto step = [&](auto&& pull) {
    if (!found.empty()) return;
    ++at;
    found = pull();
  };
  if (is_numeric_op(op)) {
    // A habitual routine is a frequency, never an event to add or count.
    const bool planned_too = op == "COUNT" && incl_planned;
    const auto ladder = [&](const OneOrMany& et) {
      step([&] { return _pull(et, PullFilters{.aspect = "episodic", .with_replaced = history}); });
      step([&] { return _pull(et, PullFilters{.exclude_habitual = true, .with_replaced = history}); });
      if (planned_too)
        step([&] {
          return _pull(et, PullFilters{.status = widen_status, .exclude_habitual = true, .with_replaced = history});
        });
      else if (found.empty()) ++at;
    };
    ladder(etype);
    if (found.empty() && widen) {
      // Marked before the untyped reads: the question's type matched nothing.
      mark_fuzzy();
      ladder(untyped);
    }
  } else {
    // A routine («these days I swim three times a week») has no day of its
    // own: no day, position or elapsed time rests on it, nor whether
    // something happened inside a window. That it exists at all, and a value
    // as of a date, may read it.
    const bool dated = op != "ASOF" && (op != "EXISTS" || t0 || t1);
    step([&] { return _pull(etype, PullFilters{.exclude_habitual = dated, .with_replaced = history}); });
    if (found.empty() && widen) {
      mark_fuzzy();
      step([&] { return _pull(untyped, PullFilters{.exclude_habitual = dated, .with_replaced = history}); });
    }
  }
  take_rows(std::move(found));
  rung = rows.empty() ? 0 : at;
}

void PlanCall::take_rows(std::vector<LedgerRow> new_rows) {
  rows = std::move(new_rows);
  rung = 0;
  ids = row_ids(rows);
  score = support_score(rows.size());
}

double PlanCall::support_score(std::size_t k) const {
  const std::int64_t e = std::max<std::int64_t>(1, expected_min(plan.get()));
  return std::min(1.0, static_cast<double>(k) / static_cast<double>(e));
}

const Json* PlanCall::slot(std::string_view key) const {
  const auto it = plan.get().find(std::string(key));
  return it == plan.get().end() ? nullptr : &*it;
}

bool PlanCall::is_set(std::string_view key) const {
  const Json* v = slot(key);
  return v && common::is_set(*v);
}

std::optional<std::string> PlanCall::slot_text(std::string_view key) const { return set_text(plan.get(), key); }

std::vector<std::string> PlanCall::slot_list(std::string_view key) const { return read_list(plan.get(), key); }

std::int64_t expected_min(const Json& plan) {
  const auto it = plan.find("expected_min");
  if (it == plan.end()) return 1;
  const Json& v = *it;
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return INT64_MAX;
    return v.get<std::int64_t>();
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
    if (std::isinf(d)) throw OverflowError("cannot convert float infinity to integer");
    const double t = std::trunc(d);
    if (t >= 9.2e18) return INT64_MAX;
    if (t <= -9.2e18) return INT64_MIN;
    return static_cast<std::int64_t>(t);
  }
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    if (const auto n = common::parse_int(s)) return *n;
    throw ValueError("invalid literal for int() with base 10: " + common::py_repr(s));
  }
  throw TypeError("expected_min must be an integer, a real or a text of digits, not " + text_of(v));
}

std::string number_text(double value) {
  if (std::isfinite(value) && value == std::trunc(value)) {
    if (value == 0.0) return "0";  // -0.0 too: an integer has no sign of zero
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.0f", value);
    return buf;
  }
  return common::float_repr(common::py_round(value, 2));
}

std::string amount_text(double value, std::string_view unit) {
  std::string out = unit == "$" ? "$" : "";
  out += number_text(value);
  if (unit != "$" && unit != "count" && !unit.empty()) out.append(" ").append(unit);
  return out;
}

namespace {

// Column `column` (a fixed name, never input) of the fact rows `ids`, keyed
// by event id; one statement for any number of ids.
std::map<std::int64_t, std::string> fact_column(core::Connection& conn, const std::vector<std::int64_t>& ids,
                                                std::string_view column) {
  std::map<std::int64_t, std::string> out;
  if (ids.empty()) return out;
  std::string list = "[";
  for (const auto id : ids) {
    if (list.size() > 1) list.push_back(',');
    list += std::to_string(id);
  }
  list.push_back(']');
  for (const auto& row : conn.query("SELECT event_id, COALESCE(" + std::string(column) +
                                        ",'') FROM fl_fact_events WHERE event_id IN (SELECT value FROM json_each(?))",
                                    {list}))
    out[row[0].as_int()] = row[1].as_text();
  return out;
}

}  // namespace

std::map<std::int64_t, std::string> fact_quotes(core::Connection& conn, const std::vector<std::int64_t>& ids) {
  return fact_column(conn, ids, "quote");
}

std::map<std::int64_t, std::string> fact_event_types(core::Connection& conn,
                                                     const std::vector<std::int64_t>& ids) {
  return fact_column(conn, ids, "event_type");
}

std::map<std::int64_t, TimesTold> fact_times(core::Connection& conn, const std::vector<std::int64_t>& ids) {
  std::map<std::int64_t, TimesTold> out;
  if (ids.empty()) return out;
  for (const auto& row : conn.query("SELECT event_id, COALESCE(times, 1), COALESCE(t_valid_end, t_valid, '') "
                                    "FROM fl_fact_events "
                                    "WHERE event_id IN (SELECT value FROM json_each(?))",
                                    {common::dumps(nlohmann::json(ids))}))
    out[row[0].as_int()] = TimesTold{std::max<std::int64_t>(1, row[1].as_int()),
                                     std::string(common::cp_head(row[2].as_text(), 10))};
  return out;
}

std::set<std::int64_t> fact_amounts_in_doubt(core::Connection& conn, const std::vector<std::int64_t>& ids) {
  std::set<std::int64_t> out;
  if (ids.empty()) return out;
  for (const auto& row : conn.query("SELECT event_id, precision, doubt FROM fl_fact_events "
                                    "WHERE event_id IN (SELECT value FROM json_each(?)) AND precision<>'exact'",
                                    {common::dumps(nlohmann::json(ids))}))
    if (fact_ledger::RowDoubt::of_row(row[1].opt_text().value_or(""), row[2].opt_text())
            .about(fact_ledger::RowDoubt::Aspect::amount))
      out.insert(row[0].as_int());
  return out;
}

namespace {

// Whether a sentence names two days or more («on December 11 and again on
// December 17», «on Monday and on Thursday»): its rows dated apart are then
// the days it names, not one event dated twice.
bool names_days(std::string_view quote) {
  static const common::Regex day(
      R"(\b(?:(?:jan|feb|mar|apr|may|jun|jul|aug|sep|sept|oct|nov|dec)[a-z]*\.?\s+(?:the\s+)?\d{1,2}|)"
      R"(\d{1,2}(?:st|nd|rd|th)?\s+(?:of\s+)?(?:jan|feb|mar|apr|may|jun|jul|aug|sep|oct|nov|dec)[a-z]*|)"
      R"(\d{4}-\d{2}-\d{2}|\d{1,2}/\d{1,2}|yesterday|today|(?:mon|tues|wednes|thurs|fri|satur|sun)day)\b)",
      common::Regex::Options{.caseless = true});
  return day.find_all(quote).size() >= 2;
}

}  // namespace

RetoldRows::RetoldRows(core::Connection& conn, const std::vector<std::int64_t>& ids)
    : quotes_(fact_column(conn, ids, "quote")),
      sessions_(fact_column(conn, ids, "session_id")),
      days_(fact_column(conn, ids, "t_valid")) {}

bool RetoldRows::repeats(const LedgerRow& r, double n, std::string_view unit) {
  const auto text_of_id = [&r](const std::map<std::int64_t, std::string>& m) {
    const auto it = m.find(r.event_id);
    return it == m.end() ? std::string() : it->second;
  };
  const std::string quote = text_of_id(quotes_);
  const std::string said = _norm_ws(quote);
  const std::string amount = common::float_repr(common::py_round(n, 4)) + '\x1f' + std::string(unit);
  const std::string day = r.t_valid.value_or("");
  const auto key = [](std::initializer_list<std::string_view> parts) {
    std::string k;
    for (const auto part : parts) k.append(part).push_back('\x1e');
    return k;
  };
  std::vector<std::string> keys, asked;
  // «again», «another»: the user says it is one more, not the same told twice.
  if (readings::discourse_signal(quote) != "reoccurrence")
    keys.push_back(key({"thing", _norm_ws(r.entity.value_or("")), amount, day}));
  if (!said.empty()) {
    keys.push_back(key({"said on", said, amount, day}));
    if (const std::string session = text_of_id(sessions_); !session.empty()) {
      // One sentence of a session with one amount is one event, unless it
      // names a day for each of its rows («on December 11 and again on
      // December 17»): rows it dated apart are apart.
      const std::string in = key({"said in", said, amount, session});
      const std::string told_day = names_days(quote) ? text_of_id(days_) : std::string();
      asked.insert(asked.end(), keys.begin(), keys.end());
      asked.push_back(in + "undated");
      if (told_day.empty()) {
        asked.push_back(in + "dated");
        keys.push_back(in + "undated");
      } else {
        asked.push_back(in + "on " + told_day);
        keys.push_back(in + "dated");
        keys.push_back(in + "on " + told_day);
      }
    } else {
      asked.insert(asked.end(), keys.begin(), keys.end());
    }
  } else {
    asked.insert(asked.end(), keys.begin(), keys.end());
  }
  const bool seen = std::any_of(asked.begin(), asked.end(), [&](const std::string& k) { return seen_.count(k) > 0; });
  if (seen) return true;
  seen_.insert(std::make_move_iterator(keys.begin()), std::make_move_iterator(keys.end()));
  // A repeat of the same amount told as another event still names this
  // thing, amount and day: a later plain retelling of it is no third event.
  seen_.insert(key({"thing", _norm_ws(r.entity.value_or("")), amount, day}));
  return false;
}

std::vector<std::string> split_and(std::string_view text) {
  static constexpr std::string_view SEP = " and ";
  std::vector<std::string> parts;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(SEP, from)) != std::string_view::npos; from = at + SEP.size())
    parts.emplace_back(text.substr(from, at - from));
  parts.emplace_back(text.substr(from));
  return parts;
}

std::string day_of(const std::optional<std::string>& t) {
  return t ? std::string(common::cp_head(*t, 10)) : std::string();
}

std::vector<std::int64_t> row_ids(const std::vector<LedgerRow>& rows) {
  std::vector<std::int64_t> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(r.event_id);
  return out;
}

std::string unit_list(const std::set<std::string>& units) {
  std::string out = "[";
  for (const auto& u : units) out += (out.size() > 1 ? ", " : "") + common::py_repr(u);
  return out + "]";
}

LedgerAnswer abstain(std::string reason, std::vector<std::int64_t> support) {
  return LedgerAnswer{std::nullopt, std::move(reason), std::move(support), 0.0, false};
}

}  // namespace engine::memory::plan_executor
