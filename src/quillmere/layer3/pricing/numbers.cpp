/*
 * Turns price and count values, given as JSON numbers or as text, into doubles or 64-bit integers,
 * with nullopt for whatever does not qualify. The JSON readers dispatch on the stored type and
 * hand strings to the text parsers, which trim blanks, take one sign and then demand that the
 * whole remainder is a number.
 */
#include "quillmere/layer3/pricing/numbers.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

namespace quillmere::layer3::pricing {
namespace {

// Both price sources write ASCII numbers; blanks are the ASCII ones.
std::string_view trim_ascii(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<double> parse_decimal(std::string_view text) {
  text = trim_ascii(text);
  bool negative = false;
  // std::from_chars rejects a leading "+" but accepts "-", so the sign is taken off here and a
  // second one is refused below; otherwise "+-5" would read as -5.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  double value = 0.0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Trailing characters make the text invalid, as in "1.5x". This also works for out-of-range
  // numbers, since from_chars still reports where the number ended.
  if (end != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Overflow reads as infinity and underflow as zero, as strtod does.
    value = std::strtod(std::string(text).c_str(), nullptr);
  } else if (ec != std::errc{}) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::optional<long long> parse_whole(std::string_view text) {
  text = trim_ascii(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  unsigned long long magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // Parsing stops at "." or "e", so "1.5" and "1e3" fail the end check instead of yielding 1.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  // The magnitude is capped at 9223372036854775807 for both signs, so the negation below cannot
  // overflow; the lowest long long value is therefore refused as text.
  if (magnitude > static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
    return std::nullopt;
  auto v = static_cast<long long>(magnitude);
  return negative ? -v : v;
}

std::optional<double> number_from_json(const nlohmann::json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return parse_decimal(value.get_ref<const std::string&>());
  return std::nullopt;
}

std::optional<long long> integer_from_json(const nlohmann::json& value) {
  if (value.is_number_integer()) {
    // is_number_integer() is true for unsigned values too, which can exceed long long and so are
    // checked before the cast.
    if (value.is_number_unsigned()) {
      auto u = value.get<unsigned long long>();
      if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return std::nullopt;
      return static_cast<long long>(u);
    }
    return value.get<long long>();
  }
  if (value.is_number_float()) {
    double d = std::trunc(value.get<double>());
    // The bound lies just under 2^63 (about 9.223e18), which keeps the cast defined; NaN and
    // infinities drop out first. A value of -2.7 has become -2 by now.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
    return static_cast<long long>(d);
  }
  if (value.is_string()) return parse_whole(value.get_ref<const std::string&>());
  return std::nullopt;
}

double round_to_digits(double value, int digits) {
  if (!std::isfinite(value)) return value;
  char buf[512];
  // With two digits 0.125 is an exact tie and prints as "0.12". The largest double has 309 integer
  // digits, so with sign, point and NUL the buffer holds up to 200 decimals for any value.
  std::snprintf(buf, sizeof buf, "%.*f", digits, value);
  return std::strtod(buf, nullptr);
}

}  // namespace quillmere::layer3::pricing
