#include "engine/memory/plans/plan_executor/plan_when.hpp"

#include <cmath>
#include <cstdio>

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "common/regex.hpp"
#include "engine/errors.hpp"
#include "engine/memory/facts/fact_ledger/row_doubt.hpp"

namespace engine::memory::plan_executor {

using fact_ledger::LedgerAnswer;
using ledger_read::LedgerRow;

namespace {

using Json = nlohmann::ordered_json;

std::string type_name(const Json& v) {
  if (v.is_null()) return "NoneType";
  if (v.is_array()) return "list";
  return "dict";
}

Position of_int(std::int64_t v) { return Position{v, std::to_string(v)}; }

Position of_real(double d) {
  if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
  if (std::isinf(d)) throw OverflowError("cannot convert float infinity to integer");
  const double t = std::trunc(d);
  if (t == 0.0) return of_int(0);  // -0.5 is 0, never "-0"
  // Every double of this size is a whole number whose digits "%.0f" writes
  // exactly; only those within 2^63 are used as positions.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.0f", t);
  if (std::fabs(t) < 9.2e18) return Position{static_cast<std::int64_t>(t), buf};
  return Position{std::nullopt, buf};
}

// Whether the spoken value text names the row's number: the words check
// may have read more than the span held («the $48 cab two ways» is $24,
// «$4.5K» is 4500), and then the text is no answer.
bool text_says_number(const std::string& text, double n) {
  static const common::Regex number(R"(\d[\d,]*(?:\.\d+)?)");
  for (const auto& m : number.find_all(text)) {
    std::string digits(m.str());
    std::erase(digits, ',');
    if (const auto v = common::parse_float(digits); v && std::fabs(*v - n) < 1e-9) return true;
  }
  return false;
}

// The row's stored text (its number with its unit where the text does not
// say it), else its date as stored; none when both are empty.
std::optional<std::string> stored_text(const LedgerRow& r) {
  if (r.value_text && !r.value_text->empty() && r.value_num && r.unit && !r.unit->empty() &&
      !text_says_number(*r.value_text, *r.value_num))
    return amount_text(*r.value_num, *r.unit);
  if (r.value_text && !r.value_text->empty()) return r.value_text;
  if (r.t_valid && !r.t_valid->empty()) return r.t_valid;
  return std::nullopt;
}

// Whether the row's words leave its amount in doubt but not its day (a
// range, a hedge): the position is then told by its day.
bool amount_in_doubt(core::Connection& conn, const LedgerRow& r) {
  const auto row = conn.query_one("SELECT precision, doubt FROM fl_fact_events WHERE event_id=?", {r.event_id});
  if (!row) return false;
  const std::string precision = (*row)[0].opt_text().value_or("exact");
  if (precision.empty() || precision == "exact") return false;
  const auto doubt = fact_ledger::RowDoubt::of_row(precision, (*row)[1].opt_text());
  return doubt.about(fact_ledger::RowDoubt::Aspect::amount) && !doubt.about(fact_ledger::RowDoubt::Aspect::day);
}

}  // namespace

Position ordinal_k(const Json& plan) {
  const auto it = plan.find("k");
  if (it == plan.end()) return of_int(1);
  const Json& v = *it;
  if (v.is_boolean()) return of_int(v.get<bool>() ? 1 : 0);
  if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    return Position{std::nullopt, common::dumps(v)};
  if (v.is_number_integer()) return of_int(v.get<std::int64_t>());
  if (v.is_number_float()) return of_real(v.get<double>());
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (const auto n = common::parse_int(s)) return of_int(*n);
    if (auto digits = common::int_text(s)) return Position{std::nullopt, std::move(*digits)};
    throw ValueError("invalid literal for int() with base 10: " + common::py_repr(s));
  }
  throw TypeError("int() argument must be a string, a bytes-like object or a real number, not '" + type_name(v) +
                  "'");
}

LedgerAnswer _execute_exists(const PlanCall& call) {
  if (call.rows.empty()) return abstain("no active facts for entity", call.ids);
  return LedgerAnswer{"yes", std::nullopt, call.ids, call.score};
}

LedgerAnswer _execute_when(const PlanCall& call) {
  // WHEN asks for a day: the latest row's effective date (its own, else its
  // session's), never its value ("$40" is no answer to "when").
  const LedgerRow& r = call.rows.back();
  const std::string day = day_of(r.t_valid);
  if (day.empty()) return abstain("no date for the latest row", {r.event_id});
  return LedgerAnswer{day, std::nullopt, {r.event_id}, call.score};
}

LedgerAnswer _execute_ordinal(const PlanCall& call) {
  const Position k = ordinal_k(call.plan.get());
  const auto n = static_cast<std::int64_t>(call.rows.size());
  // Positions from 1 count from the front (0 is the first row too),
  // negative ones from the back.
  const std::optional<std::int64_t> idx = k.value ? std::optional(*k.value >= 1 ? *k.value - 1 : *k.value) : std::nullopt;
  if (!idx || *idx < -n || *idx >= n) return abstain("k=" + k.digits + " out of range", call.ids);
  const LedgerRow& r = call.rows[static_cast<std::size_t>(*idx >= 0 ? *idx : n + *idx)];
  std::optional<std::string> ans = amount_in_doubt(call.conn, r) ? std::optional(day_of(r.t_valid)) : stored_text(r);
  if (ans && ans->empty()) ans = stored_text(r);
  if (!ans && r.value_num) ans = common::float_repr(*r.value_num);
  return LedgerAnswer{std::move(ans), std::nullopt, {r.event_id}, call.score};
}

}  // namespace engine::memory::plan_executor
