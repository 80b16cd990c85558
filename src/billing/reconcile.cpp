/*
 * Turns telemetry rows into one cycle's savings and renders them as JSON. compute_cycle_savings
 * reads the rows, amount_of and usd_to_cents bring each value to whole cents, and the CycleSavings
 * constructor makes dollars and cents agree. Addition is done on integer cents, with dollars
 * derived from the sums, so no floating-point error builds up across rows.
 */
#include "billing/reconcile.hpp"

#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "core/storage/telemetry_timeline.hpp"

namespace billing {

std::string DateTime::isoformat() const {
  std::string text = common::iso_naive(wall);
  if (!offset) return text;
  const auto seconds = offset->count();
  const auto magnitude = std::llabs(seconds);
  // The sign is written separately and the digits come from the magnitude, because remainders of a
  // negative number would be negative. An offset of -12600 seconds gives 3 hours and 210 % 60 = 30
  // minutes, so "-03:30".
  text += fmt::format("{}{:02}:{:02}", seconds < 0 ? '-' : '+', magnitude / 3600, magnitude / 60 % 60);
  if (magnitude % 60 != 0) text += fmt::format(":{:02}", magnitude % 60);
  return text;
}

CycleSavings::CycleSavings(std::string user_id_, DateTime cycle_start_, DateTime cycle_end_,
                           double input_savings_usd_, double cache_savings_usd_, double output_savings_usd_,
                           Cents input_savings_cents_, Cents cache_savings_cents_, Cents output_savings_cents_)
    : user_id(std::move(user_id_)),
      cycle_start(cycle_start_),
      cycle_end(cycle_end_),
      input_savings_usd(input_savings_usd_),
      cache_savings_usd(cache_savings_usd_),
      output_savings_usd(output_savings_usd_),
      input_savings_cents(input_savings_cents_),
      cache_savings_cents(cache_savings_cents_),
      output_savings_cents(output_savings_cents_) {
  // Each field is tested on its own, so 5 and -5 still count as given cents although they add up
  // to 0. With cents 500, 0, 0 the dollars 1, 2, 3 are replaced by 5.0, 0.0, 0.0.
  if (input_savings_cents != 0 || cache_savings_cents != 0 || output_savings_cents != 0) {
    input_savings_usd = cents_to_usd(input_savings_cents);
    cache_savings_usd = cents_to_usd(cache_savings_cents);
    output_savings_usd = cents_to_usd(output_savings_cents);
  } else {
    input_savings_cents = usd_to_cents(input_savings_usd);
    cache_savings_cents = usd_to_cents(cache_savings_usd);
    output_savings_cents = usd_to_cents(output_savings_usd);
  }
}

nlohmann::ordered_json cents_json(Cents cents) {
  // The range is checked before the cast, which would otherwise cut a larger sum to 64 bits
  // without notice.
  if (cents >= std::numeric_limits<std::int64_t>::min() && cents <= std::numeric_limits<std::int64_t>::max()) {
    return static_cast<std::int64_t>(cents);
  }
  return common::make_big_integer(cents_text(cents));
}

nlohmann::ordered_json CycleSavings::to_dict() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["user_id"] = user_id;
  out["cycle_start"] = cycle_start.isoformat();
  out["cycle_end"] = cycle_end.isoformat();
  out["input_savings_usd"] = common::py_round(input_savings_usd, 2);
  out["cache_savings_usd"] = common::py_round(cache_savings_usd, 2);
  out["output_savings_usd"] = common::py_round(output_savings_usd, 2);
  // Rounded from the exact cent total, not added up from the three rounded fields above. The
  // ordered object keeps insertion order, so the order of these assignments is the order of the
  // keys.
  out["total_usd"] = common::py_round(total_usd(), 2);
  out["input_savings_cents"] = cents_json(input_savings_cents);
  out["cache_savings_cents"] = cents_json(cache_savings_cents);
  out["output_savings_cents"] = cents_json(output_savings_cents);
  out["total_cents"] = cents_json(total_cents());
  return out;
}

Amount amount_of(const core::Value& value) {
  using Type = core::Value::Type;
  switch (value.type()) {
    case Type::null:
      return Amount();
    case Type::integer:
      return Amount(value.as_int());
    case Type::real:
      return Amount(value.as_double());
    case Type::text:
      return Amount(value.as_text());
    case Type::blob:
      break;
  }
  return Amount("b" + common::py_repr(value.as_blob().bytes));
}

CycleSavings compute_cycle_savings(const std::string& user_id, const DateTime& cycle_start,
                                   const DateTime& cycle_end, core::Connection& conn) {
  const std::vector<std::string> bases(_CREDIT_ELIGIBLE_BASES.begin(), _CREDIT_ELIGIBLE_BASES.end());
  // An offset is removed by instant() before formatting, so cycles given in different zones are
  // compared on the same UTC scale.
  const auto rows = core::storage::timeline_user_savings(conn, user_id, common::sqlite_utc(cycle_start.instant()),
                                                             common::sqlite_utc(cycle_end.instant()), bases);
  std::array<Cents, 3> cents{0, 0, 0};
  for (const auto& row : rows) {
    // Columns 0, 1 and 2 are input, cache and output, the order in which the constructor takes
    // them below; a row with fewer columns makes at() throw. Rounding comes before adding: three
    // rows of 0.004 dollars give 0 cents, not 1.
    for (std::size_t part = 0; part < cents.size(); ++part) cents[part] += usd_to_cents(amount_of(row.at(part)));
  }
  return CycleSavings(user_id, cycle_start, cycle_end, cents_to_usd(cents[0]), cents_to_usd(cents[1]),
                      cents_to_usd(cents[2]), cents[0], cents[1], cents[2]);
}

double savings_total_usd(const std::vector<Amount>& parts) { return cents_to_usd(sum_usd_as_cents(parts)); }

}  // namespace billing
