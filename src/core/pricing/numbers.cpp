/*
 * Converts JSON values to a double or a long long, choosing by the JSON type and handing text to
 * the shared parsers. A value that doesn't fit comes back empty rather than wrapped.
 */
#include "core/pricing/numbers.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "common/pytext.hpp"

namespace core::pricing {

std::optional<double> number_from_json(const nlohmann::json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return common::parse_float(value.get_ref<const std::string&>());
  return std::nullopt;
}

std::optional<long long> integer_from_json(const nlohmann::json& value) {
  // Tested first because the library's is_number_integer() is also true for unsigned values, which
  // could exceed the signed range.
  if (value.is_number_unsigned()) {
    auto u = value.get<unsigned long long>();
    if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return std::nullopt;
    return static_cast<long long>(u);
  }
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float()) {
    const double d = std::trunc(value.get<double>());
    // The bound lies just under 2^63, about 9.22e18, past which the cast would be undefined.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
    return static_cast<long long>(d);
  }
  if (value.is_string()) return common::parse_int(value.get_ref<const std::string&>());
  return std::nullopt;
}

}  // namespace core::pricing
