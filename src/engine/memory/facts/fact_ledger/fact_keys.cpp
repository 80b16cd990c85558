/*
 * Turns row values into tagged, length-prefixed text so that composite keys compare as plain
 * strings, and tells level-like facts from events. Both builder methods end in add, which does the
 * framing.
 */
#include "engine/memory/facts/fact_ledger/fact_keys.hpp"

#include <array>
#include <cstdint>
#include <cstring>

namespace engine::memory::fact_ledger {

bool is_stateful(std::string_view event_type, std::string_view aspect) {
  static constexpr std::array<std::string_view, 4> kStateful = {"possession", "preference_statement", "statement",
                                                                "measurement"};
  if (aspect == "habitual") return true;
  for (auto t : kStateful)
    if (t == event_type) return true;
  return false;
}

std::string text_or_empty(const core::Value& value) {
  return value.is_null() ? std::string() : value.as_text();
}

KeyBuilder& KeyBuilder::add(std::string_view part) {
  // The byte count marks where a part ends: "ab","c" gives 2:ab1:c, but "a","bc" gives 1:a2:bc.
  key_ += std::to_string(part.size());
  key_.push_back(':');
  key_.append(part);
  return *this;
}

KeyBuilder& KeyBuilder::add_value(const core::Value& value) {
  using Type = core::Value::Type;
  auto number = [this](double d) -> KeyBuilder& {
    if (d == 0.0) d = 0.0;  // -0.0 and 0.0 are one value
    char bits[sizeof d];
    std::memcpy(bits, &d, sizeof d);
    return add(std::string("D") + std::string(bits, sizeof d));
  };
  switch (value.type()) {
    case Type::null:
      return add("N");
    case Type::real:
      return number(value.as_double());
    case Type::integer: {
      const std::int64_t i = value.as_int();
      const double d = static_cast<double>(i);
      // An integer that a double cannot hold exactly equals no double.
      if (d >= -9223372036854775808.0 && d < 9223372036854775808.0 && static_cast<std::int64_t>(d) == i)
        return number(d);
      // 2^53 + 1 fails the round trip through double and lands here. INT64_MAX rounds up to 2^63,
      // which the range test must stop before the cast back, since that cast would be undefined.
      return add("I" + std::to_string(i));
    }
    case Type::text:
      return add("T" + value.as_text());
    case Type::blob:
      return add("B" + value.as_blob().bytes);
  }
  return *this;
}

}  // namespace engine::memory::fact_ledger
