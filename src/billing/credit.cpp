/*
 * Converts dollar amounts to whole cents by arithmetic on decimal digit strings, and derives the
 * credit due from two such values. An Amount is reduced to its text, parse_decimal splits that
 * into sign, digits and exponent, and to_cents scales, rounds and builds the integer. Unreadable
 * input becomes 0 on this path, while a result too long for 28 digits throws. compute_credit
 * refuses negatives first, then compares and subtracts in integer cents, going back to doubles
 * just for the returned fields and message.
 */
#include "billing/credit.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "common/json_text.hpp"
#include "common/pytext.hpp"

namespace billing {

namespace {

constexpr std::size_t kPrecision = 28;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An exact decimal read from text: sign, coefficient digits (no leading
// zeros, "0" for zero) and exponent, or one of the special values.
struct Decimal {
  enum class Kind { finite, infinite, nan };
  Kind kind = Kind::finite;
  bool negative = false;
  // The value is coefficient x 10^exponent, so "12.345" is held as "12345" with exponent -3. The
  // sign stands apart, which lets rounding work on the magnitude alone.
  std::string coefficient = "0";
  std::int64_t exponent = 0;
};

// Exponents are clamped far beyond anything that can still give whole cents
// of 28 digits (or anything but 0), so the arithmetic below never overflows.
constexpr std::int64_t kExponentClamp = 1'000'000'000;

// Digits with single underscores between them; appends them to `out`.
bool read_digits(std::string_view text, std::size_t& pos, std::string& out) {
  // An underscore counts only between two digits: "1_000" gives "1000", while "1__0" stops after
  // the 1. The rest is left at `pos`, and the caller rejects it there.
  const std::size_t start = pos;
  while (pos < text.size()) {
    if (is_digit(text[pos])) {
      out.push_back(text[pos++]);
    } else if (text[pos] == '_' && pos > start && is_digit(text[pos - 1]) && pos + 1 < text.size() &&
               is_digit(text[pos + 1])) {
      ++pos;
    } else {
      break;
    }
  }
  return pos > start;
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && common::ascii_lower(a) == common::ascii_lower(b);
}

std::optional<Decimal> parse_decimal(std::string_view raw) {
  const std::string_view text = common::strip(raw);
  Decimal d;
  std::size_t pos = 0;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) d.negative = text[pos++] == '-';
  const std::string_view rest = text.substr(pos);
  if (equals_ascii_nocase(rest, "infinity") || equals_ascii_nocase(rest, "inf")) {
    d.kind = Decimal::Kind::infinite;
    return d;
  }
  for (std::string_view word : {std::string_view("nan"), std::string_view("snan")}) {
    if (rest.size() >= word.size() && equals_ascii_nocase(rest.substr(0, word.size()), word)) {
      // An optional payload of digits may follow.
      std::size_t p = word.size();
      std::string payload;
      if (p == rest.size() || (read_digits(rest, p, payload) && p == rest.size())) {
        d.kind = Decimal::Kind::nan;
        return d;
      }
      // Text that starts with "nan" can't be a number either, so a bad payload such as "nan12x"
      // ends the parse here.
      return std::nullopt;
    }
  }
  std::string digits;
  const bool has_int = read_digits(text, pos, digits);
  std::int64_t exponent = 0;
  bool has_frac = false;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::string frac;
    has_frac = read_digits(text, pos, frac);
    // Both digit runs are joined and the exponent records the point: "0.050" gives "0050" and -3.
    // Dropping the leading zeros later leaves the exponent valid.
    exponent -= static_cast<std::int64_t>(frac.size());
    digits += frac;
  }
  // One side of the point is enough ("5." and ".5" are read), but a lone "." or empty text is not
  // a number.
  if (!has_int && !has_frac) return std::nullopt;
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    ++pos;
    bool exp_negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) exp_negative = text[pos++] == '-';
    std::string exp_digits;
    if (!read_digits(text, pos, exp_digits)) return std::nullopt;
    std::int64_t value = 0;
    for (char c : exp_digits) {
      // Clamping at each digit keeps value * 10 within 64 bits however long the exponent text is.
      value = std::min<std::int64_t>(value * 10 + (c - '0'), kExponentClamp);
    }
    exponent += exp_negative ? -value : value;
  }
  // Leftover characters reject the whole text, so "12abc" is unreadable rather than 12.
  if (pos != text.size()) return std::nullopt;
  const auto first = digits.find_first_not_of('0');
  d.coefficient = first == std::string::npos ? "0" : digits.substr(first);
  d.exponent = std::clamp<std::int64_t>(exponent, -kExponentClamp, kExponentClamp);
  return d;
}

// Adds one unit at the last digit of a digit string; may grow it by one digit.
void increment(std::string& digits) {
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    if (*it != '9') {
      ++*it;
      return;
    }
    *it = '0';
  }
  // Reached only when each digit was 9 and is now 0: "99" becomes "100".
  digits.insert(digits.begin(), '1');
}

// Keeps the first `keep` digits of `digits`, rounding half away from zero on
// the first dropped one. Returns how many digits were dropped.
std::size_t round_to(std::string& digits, std::size_t keep) {
  if (digits.size() <= keep) return 0;
  // The deciding digit has to be read before resize cuts it off.
  const bool up = digits[keep] >= '5';
  const std::size_t dropped = digits.size() - keep;
  digits.resize(keep);
  // With `keep` 0 no digit is left; the "0" gives increment something to raise, so half a cent
  // becomes 1.
  if (digits.empty()) digits = "0";
  if (up) increment(digits);
  return dropped;
}

Cents to_cents(const Decimal& amount) {
  // Returning early for zero also keeps "0e999" from reaching the digit limit below and throwing.
  if (amount.kind != Decimal::Kind::finite || amount.coefficient == "0") return 0;
  std::string coefficient = amount.coefficient;
  // For "12.345" the exponent goes from -3 to -1: one digit is dropped from "12345", and its 5
  // rounds the rest up to 1235 cents.
  std::int64_t exponent = amount.exponent + 2;  // times 100
  // The product keeps 28 significant digits.
  exponent += static_cast<std::int64_t>(round_to(coefficient, kPrecision));
  if (coefficient.size() > kPrecision) {  // 99..9 rounded up to 10..0
    // The last digit is a 0 here, so moving it into the exponent leaves the value unchanged.
    coefficient.pop_back();
    ++exponent;
  }
  // Then to a whole number, halves away from zero.
  if (exponent < 0) {
    const auto drop = static_cast<std::uint64_t>(-exponent);
    // More places to drop than digits means less than a tenth of a cent, hence 0. The test also
    // keeps the unsigned subtraction below from wrapping.
    if (drop > coefficient.size()) {
      coefficient = "0";
    } else {
      const std::size_t keep = coefficient.size() - static_cast<std::size_t>(drop);
      round_to(coefficient, keep);
    }
  } else {
    // Tested before the zeros are appended, so a huge exponent never allocates a huge string. 1e25
    // needs 1 + 27 = 28 digits and passes; 1e26 needs 29 and throws.
    if (coefficient.size() + static_cast<std::uint64_t>(exponent) > kPrecision) {
      throw InvalidOperation("[<class 'decimal.InvalidOperation'>]");
    }
    coefficient.append(static_cast<std::size_t>(exponent), '0');
  }
  const auto first = coefficient.find_first_not_of('0');
  coefficient = first == std::string::npos ? "0" : coefficient.substr(first);
  if (coefficient.size() > kPrecision) throw InvalidOperation("[<class 'decimal.InvalidOperation'>]");
  Cents value = 0;
  for (char c : coefficient) value = value * 10 + (c - '0');
  return amount.negative ? -value : value;
}

}  // namespace

Amount Amount::decimal(std::string digits) {
  Amount a;
  // Inside the class, Decimal means Amount's nested struct, not the parsed type above. The digits
  // aren't checked here; unreadable ones count as 0 in usd_to_cents.
  a.value_ = Decimal{std::move(digits)};
  return a;
}

std::optional<std::string> Amount::text() const {
  struct Visitor {
    std::optional<std::string> operator()(std::monostate) const { return std::nullopt; }
    // Neither word parses as a number, so a truth value comes to 0 cents, not 100.
    std::optional<std::string> operator()(const Flag& f) const { return f.value ? "True" : "False"; }
    std::optional<std::string> operator()(std::int64_t v) const { return std::to_string(v); }
    // Going through the shortest text makes 1.005 round to 101 cents; its binary value lies just
    // below and would give 100.
    std::optional<std::string> operator()(double v) const { return common::float_repr(v); }
    std::optional<std::string> operator()(const Text& t) const { return t.value; }
    std::optional<std::string> operator()(const Decimal& d) const { return d.digits; }
  };
  return std::visit(Visitor{}, value_);
}

Cents usd_to_cents(const Amount& amount) {
  const auto text = amount.text();
  if (!text) return 0;
  const auto decimal = parse_decimal(*text);
  if (!decimal) return 0;
  return to_cents(*decimal);
}

std::string cents_text(Cents cents) {
  if (cents == 0) return "0";
  const bool negative = cents < 0;
  std::string digits;
  while (cents != 0) {
    const int digit = static_cast<int>(cents % 10);
    // The remainder of a negative value is negative or 0, so the sign is flipped digit by digit.
    // Negating `cents` as a whole would overflow for the lowest value.
    digits.push_back(static_cast<char>('0' + (negative ? -digit : digit)));
    cents /= 10;
  }
  if (negative) digits.push_back('-');
  std::reverse(digits.begin(), digits.end());
  return digits;
}

double cents_to_usd(Cents cents) {
  // strtod rounds the exact decimal quotient correctly.
  const std::string text = cents_text(cents) + "e-2";
  // The text has an exponent but no decimal point, so the locale's point character plays no part.
  return std::strtod(text.c_str(), nullptr);
}

Cents sum_usd_as_cents(const std::vector<Amount>& amounts) {
  Cents total = 0;
  for (const Amount& amount : amounts) total += usd_to_cents(amount);
  return total;
}

bool Number::below_zero() const {
  // NaN and -0.0 compare false and pass as not negative; -inf is caught.
  return std::visit([](auto v) { return v < 0; }, value_);
}

std::string Number::repr() const {
  if (const auto* i = std::get_if<std::int64_t>(&value_)) return std::to_string(*i);
  return common::float_repr(std::get<double>(value_));
}

Amount Number::amount() const {
  return std::visit([](auto v) { return Amount(v); }, value_);
}

Credit compute_credit(Number savings_usd, Number subscription_usd) {
  // The sign is tested before rounding, so -0.001 is refused although it would round to 0 cents.
  if (savings_usd.below_zero()) throw std::invalid_argument("savings_usd must be ≥ 0, got " + savings_usd.repr());
  if (subscription_usd.below_zero()) {
    throw std::invalid_argument("subscription_usd must be ≥ 0, got " + subscription_usd.repr());
  }
  const Cents savings = usd_to_cents(savings_usd.amount());
  const Cents subscription = usd_to_cents(subscription_usd.amount());
  // With savings of 12.50 against 20.00 this is 2000 - 1250 = 750; with 25.00 the difference is
  // -500 and becomes 0.
  const Cents shortfall = std::max<Cents>(0, subscription - savings);
  const Cents credit = std::min(shortfall, subscription);

  Credit result;
  result.credit_usd = cents_to_usd(credit);
  result.shortfall_usd = cents_to_usd(shortfall);
  result.subscription_usd = cents_to_usd(subscription);
  result.savings_usd = cents_to_usd(savings);
  const std::string savings_text = fmt::format("{:.2f}", result.savings_usd);
  const std::string subscription_text = fmt::format("{:.2f}", result.subscription_usd);
  // Decided on rounded cents: savings of 19.996 count as 2000 and meet a 20.00 subscription, so no
  // credit is due.
  if (credit == 0) {
    result.rationale = "Savings $" + savings_text + " ≥ subscription $" + subscription_text + "; no credit due.";
  } else {
    result.rationale = "Savings $" + savings_text + " < subscription $" + subscription_text + "; crediting $" +
                       fmt::format("{:.2f}", result.credit_usd) + " (shortfall capped at subscription ceiling $" +
                       subscription_text + ").";
  }
  return result;
}

}  // namespace billing
