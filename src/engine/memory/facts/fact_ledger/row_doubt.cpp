/*
 * Turns a row's doubt into a set of bits and back into comma-joined names, with one table serving
 * both directions. Reading fails towards more doubt: text it can't fully match yields every
 * aspect.
 */
#include "engine/memory/facts/fact_ledger/row_doubt.hpp"

#include <array>
#include <utility>

namespace engine::memory::fact_ledger {

namespace {

using Aspect = RowDoubt::Aspect;

// Table order, not the order of add() calls, fixes the order of names in text().
constexpr std::array<std::pair<Aspect, std::string_view>, 6> kNames = {{
    {Aspect::amount, "amount"},
    {Aspect::count, "count"},
    {Aspect::day, "day"},
    {Aspect::payer, "payer"},
    {Aspect::event, "event"},
    {Aspect::refund, "refund"},
}};

}  // namespace

std::string_view aspect_name(Aspect aspect) {
  for (const auto& [a, name] : kNames)
    if (a == aspect) return name;
  return {};
}

RowDoubt RowDoubt::everything() {
  RowDoubt d;
  for (const auto& [a, name] : kNames) d.add(a);
  return d;
}

RowDoubt RowDoubt::of_row(std::string_view precision, const std::optional<std::string>& doubt) {
  if (precision == "exact") return {};
  if (!doubt || doubt->empty()) return everything();
  RowDoubt d;
  std::string_view rest(*doubt);
  while (true) {
    const auto comma = rest.find(',');
    // With no comma left, the npos length takes the whole remainder. "amount," leaves an empty
    // last name, which matches nothing and so gives everything().
    const std::string_view name = rest.substr(0, comma);
    bool known = false;
    for (const auto& [a, n] : kNames)
      if (n == name) {
        d.add(a);
        known = true;
      }
    // A name this reader does not know may be about anything.
    if (!known) return everything();
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return d;
}

RowDoubt& RowDoubt::add(Aspect aspect) {
  bits_ |= static_cast<std::uint8_t>(aspect);
  return *this;
}

bool RowDoubt::only(std::initializer_list<Aspect> allowed) const {
  std::uint8_t mask = 0;
  for (const Aspect a : allowed) mask |= static_cast<std::uint8_t>(a);
  // Amount and day make 1 | 4 = 5; allowing amount alone leaves 4, so false.
  return (bits_ & ~mask) == 0;
}

std::optional<std::string> RowDoubt::text() const {
  // This reads back as no doubt only beside precision "exact"; of_row turns a null under another
  // label into everything().
  if (none()) return std::nullopt;
  std::string out;
  for (const auto& [a, name] : kNames)
    if (about(a)) (out += out.empty() ? "" : ",") += name;
  return out;
}

}  // namespace engine::memory::fact_ledger
