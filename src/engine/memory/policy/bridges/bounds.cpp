/*
 * Converts loosely typed JSON values to integers, floats and text, and limits numbers to a range,
 * keeping no state between calls. Integer conversion ends at the nearest 64-bit limit whenever an
 * unsigned number, a float or a big integer is too large for the result. Each number conversion
 * tests the value's type in a fixed order and throws at the end when no test has returned a
 * result. The token estimate is limited by the same integer bounding function that callers use.
 */
#include "engine/memory/policy/bridges/bounds.hpp"

#include <cmath>
#include <limits>

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "engine/errors.hpp"

namespace engine::memory::bridges {

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// NaN and infinity are rejected first: NaN would fail both range tests below and reach the cast,
// which is undefined for it. Otherwise the fraction is dropped, so 2.9 gives 2 and -2.9 gives -2.
std::int64_t truncate(double value) {
  if (std::isnan(value)) throw ValueError("cannot convert float NaN to integer");
  if (std::isinf(value)) throw OverflowError("cannot convert float infinity to integer");
  const double t = std::trunc(value);
  // 2^63 is exact as a double; anything at or beyond it saturates.
  if (t >= 9223372036854775808.0) return kMax;
  // Strictly less, unlike the test above: -2^63 is itself a valid 64-bit value and may go to the
  // cast, while +2^63 is one past the largest.
  if (t < -9223372036854775808.0) return kMin;
  return static_cast<std::int64_t>(t);
}

}  // namespace

double at_most_then_at_least(double value, double upper, double lower) {
  // Written so that NaN fails the first test and becomes the upper bound.
  const double at_most = value <= upper ? value : upper;
  // The lower bound is applied last and so wins when the bounds cross: value 5, upper 2, lower 3
  // gives 2 and then 3.
  return at_most < lower ? lower : at_most;
}

std::int64_t at_most_then_at_least(std::int64_t value, std::int64_t upper, std::int64_t lower) {
  const std::int64_t at_most = value <= upper ? value : upper;
  return at_most < lower ? lower : at_most;
}

std::int64_t token_cost(std::string_view text) {
  // Plain ASCII, the common case, has one code point per byte.
  std::size_t high_bytes = 0;
  // The shift yields 1 for a byte of 0x80 or above, else 0. Without the unsigned cast, a signed
  // char would add negative values to the sum.
  for (const char c : text) high_bytes += static_cast<unsigned char>(c) >> 7;
  const std::size_t length = high_bytes == 0 ? text.size() : common::cp_len(text);
  const auto quarter = static_cast<std::int64_t>(length / 4);
  // Ten code points cost 2; fewer than four give 0, raised to 1; from 262144 on the cost stays
  // 65536.
  return at_most_then_at_least(quarter, std::int64_t{65536}, std::int64_t{1});
}

std::int64_t integer_of(const nlohmann::ordered_json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  // Must precede the signed test, which also accepts unsigned values: a number above 2^63-1 read
  // as signed would turn negative instead of saturating.
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) return truncate(value.get<double>());
  // Only the sign of the digits matters, since the result is one of the two limits.
  if (common::is_big_integer(value)) return common::big_integer_text(value).starts_with('-') ? kMin : kMax;
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (auto parsed = common::parse_int(text)) return *parsed;
    throw ValueError("invalid literal for int() with base 10: " + common::py_repr(text));
  }
  throw TypeError("int() argument must be a string or a real number, not " + std::string(value.type_name()));
}

double float_of(const nlohmann::ordered_json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  // Digits that do not parse raise nothing here; control goes on to the tests below.
  if (common::is_big_integer(value)) {
    if (auto parsed = common::parse_float(common::big_integer_text(value))) return *parsed;
  }
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (auto parsed = common::parse_float(text)) return *parsed;
    throw ValueError("could not convert string to float: " + common::py_repr(text));
  }
  throw TypeError("float() argument must be a string or a real number, not " + std::string(value.type_name()));
}

std::string text_of(const nlohmann::ordered_json& value) {
  if (value.is_string()) return value.get<std::string>();
  return common::py_repr(value);
}

}  // namespace engine::memory::bridges
