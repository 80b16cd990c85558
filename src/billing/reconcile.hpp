// Cycle savings: one user's credit-eligible savings over one billing cycle,
// summed in whole cents row by row from the telemetry timeline. Only rows
// whose measurement basis says the savings were measured count; the markers
// with which old savings were zeroed never do.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "billing/credit.hpp"
#include "common/timefmt.hpp"
#include "core/sqlite_compat.hpp"

namespace billing {

/// The measurement bases whose savings count toward a credit, in order.
inline const std::array<std::string, 3> _CREDIT_ELIGIBLE_BASES = {"input_measured", "cache_measured",
                                                                  "output_cohort_measured"};

/// A date-time as a caller gives it: the wall-clock reading and, for an
/// aware value, its offset from UTC (none for a naive one, which is taken
/// to be UTC where a moment is needed).
struct DateTime {
  common::UtcTime wall{};
  std::optional<std::chrono::seconds> offset;

  /// An aware UTC date-time.
  static DateTime utc(common::UtcTime at) { return {at, std::chrono::seconds(0)}; }
  /// The moment in UTC.
  common::UtcTime instant() const { return offset ? wall - *offset : wall; }
  /// ISO-8601: "T" between date and time, six fraction digits only when not
  /// zero, the offset as "+HH:MM" when aware ("+00:00" for UTC).
  std::string isoformat() const;
  bool operator==(const DateTime&) const = default;
};

/// One user's savings for one cycle. Built through the constructor, which
/// applies the consistency rule once: when any cent field is non-zero the
/// cents are authoritative and every dollar field becomes its cents in
/// dollars; otherwise the cents are derived from the dollar fields, which
/// stay as given. Later changes to a field are not propagated.
struct CycleSavings {
  std::string user_id;
  DateTime cycle_start;
  DateTime cycle_end;
  double input_savings_usd = 0.0;
  double cache_savings_usd = 0.0;
  double output_savings_usd = 0.0;
  Cents input_savings_cents = 0;
  Cents cache_savings_cents = 0;
  Cents output_savings_cents = 0;

  /// Throws InvalidOperation when a dollar amount is beyond 28 digits of cents.
  CycleSavings(std::string user_id, DateTime cycle_start, DateTime cycle_end, double input_savings_usd,
               double cache_savings_usd, double output_savings_usd, Cents input_savings_cents = 0,
               Cents cache_savings_cents = 0, Cents output_savings_cents = 0);

  Cents total_cents() const { return input_savings_cents + cache_savings_cents + output_savings_cents; }
  double total_usd() const { return cents_to_usd(total_cents()); }
  /// The eleven keys in order: user_id, cycle_start, cycle_end (ISO-8601),
  /// the three dollar fields and total_usd rounded to two decimals (ties to
  /// even on the binary value), the three cent fields and total_cents.
  nlohmann::ordered_json to_dict() const;

  bool operator==(const CycleSavings&) const = default;
};

/// The credit-eligible savings of `user_id` recorded from `cycle_start` to
/// `cycle_end` (both included, compared as moments in UTC) on the caller's
/// connection: one read statement, each row's value rounded to whole cents
/// before it is added (empty, unreadable and non-finite values count 0).
/// Opens no transaction and commits nothing; database errors reach the
/// caller.
CycleSavings compute_cycle_savings(const std::string& user_id, const DateTime& cycle_start,
                                   const DateTime& cycle_end, core::Connection& conn);

/// The parts added in whole cents, in dollars; 0.0 for none.
double savings_total_usd(const std::vector<Amount>& parts);

/// A stored value as a dollar amount (NULL absent, REAL a float, INTEGER an
/// integer, TEXT as text, BLOB as its bytes' repr, which is never a number).
Amount amount_of(const core::Value& value);

/// Whole cents as a JSON integer (beyond 64 bits as a big integer).
nlohmann::ordered_json cents_json(Cents cents);

}  // namespace billing
