/*
 * Reads the capture product and the backlog ceiling from environment variables and validates them.
 * The overloads without arguments copy the one variable they need into a map and pass it to the
 * overload that parses it, so parsing can be exercised without touching the process environment.
 */
#include "engine/governance_outbox/settings.hpp"

#include <cstdlib>

#include "common/pytext.hpp"
#include "engine/errors.hpp"

namespace engine::governance_outbox {

namespace {

constexpr const char* kProductVar = "QUILLMERE_GOVERNANCE_PRODUCT";
constexpr const char* kCeilingVar = "QUILLMERE_GOVERNANCE_MAX_UNDELIVERED";

std::optional<std::string> lookup(const Environ& environ, const char* name) {
  const auto it = environ.find(name);
  if (it == environ.end()) return std::nullopt;
  return it->second;
}

// An unset variable gets no entry, while one set to empty is kept. The ceiling depends on this:
// unset means 100000, empty is an error.
Environ process_environ(std::initializer_list<const char*> names) {
  Environ out;
  for (const char* name : names)
    if (const char* v = std::getenv(name)) out[name] = v;
  return out;
}

}  // namespace

std::string validate_governance_product(std::optional<std::string_view> value) {
  if (value) {
    std::string product = common::lower(common::strip(*value));
    if (product == "coding" || product == "conversational") return product;
  }
  throw ValueError("governance product must be one of: coding, conversational");
}

// Blank counts as unset here and must be caught before validation, which throws for it.
std::optional<std::string> governance_product_from_env(const Environ& environ) {
  const std::string raw = lookup(environ, kProductVar).value_or("");
  const std::string_view trimmed = common::strip(raw);
  if (trimmed.empty()) return std::nullopt;
  return validate_governance_product(trimmed);
}

std::optional<std::string> governance_product_from_env() {
  return governance_product_from_env(process_environ({kProductVar}));
}

std::int64_t validate_governance_max_undelivered(std::int64_t value) {
  if (value < 1 || value > MAX_MAX_UNDELIVERED)
    throw ValueError("QUILLMERE_GOVERNANCE_MAX_UNDELIVERED must be between 1 and 10000000");
  return value;
}

// Parsed by hand so that trailing text is refused: "12x" and "+-5" both fail as non-integers,
// while " +500 " gives 500.
std::int64_t governance_max_undelivered_from_env(const Environ& environ) {
  const std::string raw = lookup(environ, kCeilingVar).value_or("100000");
  std::string_view text = common::strip(raw);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) throw ValueError("QUILLMERE_GOVERNANCE_MAX_UNDELIVERED must be an integer");
  std::int64_t value = 0;
  // Once set, accumulation stops, so a long digit string cannot overflow, but the loop still
  // checks the remaining characters. The value never exceeds 100000009.
  bool huge = false;
  for (char c : text) {
    if (c < '0' || c > '9') throw ValueError("QUILLMERE_GOVERNANCE_MAX_UNDELIVERED must be an integer");
    if (!huge) value = value * 10 + (c - '0');
    // Anything this large is out of range whatever follows.
    if (value > MAX_MAX_UNDELIVERED) huge = true;
  }
  // One past the maximum fails the range check with either sign, so an oversized number gets the
  // range error, not the integer one.
  if (huge) value = MAX_MAX_UNDELIVERED + 1;
  return validate_governance_max_undelivered(negative ? -value : value);
}

std::int64_t governance_max_undelivered_from_env() {
  return governance_max_undelivered_from_env(process_environ({kCeilingVar}));
}

}  // namespace engine::governance_outbox
