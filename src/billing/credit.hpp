// Money of the savings reconciliation: dollar amounts as whole cents, and the
// one rule that turns a cycle's savings and the subscription price into the
// credit due.
//
// Amounts are read as exact decimals (their shortest text for binary
// floats), multiplied by 100 and rounded to whole cents with halves away
// from zero, in 28 significant digits. Sums are taken over the rounded
// cents. Binary floating-point dollars appear only in the values handed
// out. Every function is pure and thread-safe.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace billing {

/// A signed whole number of cents; holds every value of up to 28 digits.
using Cents = __int128;

/// Raised when an amount's whole cents would need more than 28 digits.
class InvalidOperation : public std::domain_error {
 public:
  using std::domain_error::domain_error;
};

/// A dollar amount as the conversions accept it: absent, an integer, a
/// binary float, an exact decimal (its own digits), a truth value or text.
class Amount {
 public:
  Amount() = default;
  Amount(std::nullopt_t) {}
  Amount(bool flag) : value_(Flag{flag}) {}
  template <std::integral T>
  Amount(T value) : value_(static_cast<std::int64_t>(value)) {}
  template <std::floating_point T>
  Amount(T value) : value_(static_cast<double>(value)) {}
  Amount(std::string text) : value_(Text{std::move(text)}) {}
  Amount(std::string_view text) : value_(Text{std::string(text)}) {}
  Amount(const char* text) : value_(Text{text}) {}
  /// An exact decimal number given by its digits ("12.345", "-1E+2").
  static Amount decimal(std::string digits);

  bool absent() const { return std::holds_alternative<std::monostate>(value_); }
  /// The text the amount is read from: plain digits for an integer, the
  /// shortest round-trip text for a float ("1.005", "nan"), the digits of a
  /// decimal, "True"/"False" for a truth value, text unchanged. nullopt when
  /// absent.
  std::optional<std::string> text() const;

 private:
  struct Flag {
    bool value;
  };
  struct Text {
    std::string value;
  };
  struct Decimal {
    std::string digits;
  };
  std::variant<std::monostate, Flag, std::int64_t, double, Text, Decimal> value_;
};

/// Whole cents of `amount`: absent, unreadable text, NaN and infinities give
/// 0; otherwise amount x 100 rounded half away from zero (0.125 -> 13,
/// -0.005 -> -1). Throws InvalidOperation past 28 digits (|amount| >= 1e26).
Cents usd_to_cents(const Amount& amount);
/// The binary float nearest to cents / 100 (1234 -> 12.34).
double cents_to_usd(Cents cents);
/// Each amount rounded to whole cents on its own, then added (two amounts of
/// 0.005 give 2). Throws as usd_to_cents does.
Cents sum_usd_as_cents(const std::vector<Amount>& amounts);

inline Cents _to_cents(const Amount& amount) { return usd_to_cents(amount); }
inline double _cents_to_usd(Cents cents) { return cents_to_usd(cents); }

/// Decimal digits of a cents value ("-1234").
std::string cents_text(Cents cents);

/// A number handed to the credit rule: an integer or a binary float.
class Number {
 public:
  template <std::integral T>
  Number(T value) : value_(static_cast<std::int64_t>(value)) {}
  template <std::floating_point T>
  Number(T value) : value_(static_cast<double>(value)) {}

  bool below_zero() const;
  /// As a message shows it: plain digits, or the float's repr ("-2.0",
  /// "-1e-05", "-inf").
  std::string repr() const;
  Amount amount() const;

 private:
  std::variant<std::int64_t, double> value_;
};

/// The outcome of the credit rule. All dollar fields are whole cents.
struct Credit {
  double credit_usd = 0.0;
  double shortfall_usd = 0.0;
  double subscription_usd = 0.0;
  double savings_usd = 0.0;
  std::string rationale;

  bool is_due() const { return credit_usd > 0.0; }
  bool operator==(const Credit&) const = default;
};

/// The credit due for `savings_usd` measured against `subscription_usd`: the
/// shortfall in whole cents, capped at the subscription price. Throws
/// std::invalid_argument "savings_usd must be ≥ 0, got <x>" (tested first)
/// or "subscription_usd must be ≥ 0, got <x>" for a negative argument, and
/// InvalidOperation as usd_to_cents does. NaN and +inf count as 0 cents.
Credit compute_credit(Number savings_usd, Number subscription_usd);

}  // namespace billing
