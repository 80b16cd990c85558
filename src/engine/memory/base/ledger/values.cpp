/*
 * Turns loosely typed ledger input into checked values or JSON text, and throws when a rule is
 * broken. An importance goes through to_int and then a range check, while id and name lists become
 * JSON array text. _require_provenance refuses an absent or empty list before it hands over to
 * id_list_json. Nothing here keeps state, so calls may come in any order.
 */
#include "engine/memory/base/ledger/values.hpp"

#include <cmath>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "engine/memory/base/ledger/errors.hpp"

namespace engine::memory::ledger {

namespace {
std::int64_t to_int(const std::variant<std::int64_t, double, std::string>& value) {
  if (const auto* i = std::get_if<std::int64_t>(&value)) return *i;
  if (const auto* d = std::get_if<double>(&value)) {
    // NaN has to be caught first: it compares false with everything, so it would slip past the
    // range guard to the cast.
    if (std::isnan(*d)) throw ValueError("cannot convert float NaN to integer");
    if (std::isinf(*d)) throw std::overflow_error("cannot convert float infinity to integer");
    // Beyond the 64-bit range the value is out of 1..10 all the same.
    if (std::fabs(*d) >= 9.2e18) return *d < 0 ? INT64_MIN : INT64_MAX;
    // The guard above keeps this cast defined. 10.9 becomes 10 and passes checked(), 0.9 becomes 0
    // and is refused.
    return static_cast<std::int64_t>(std::trunc(*d));
  }
  const auto& text = std::get<std::string>(value);
  if (auto parsed = common::parse_int(text)) return *parsed;
  throw ValueError("invalid literal for int() with base 10: " + common::py_repr(text));
}
}  // namespace

std::int64_t Importance::checked() const {
  const std::int64_t value = to_int(value_);
  if (value < 1 || value > 10) throw ValueError("importance must be 1..10");
  return value;
}

void check_status(std::string_view status) {
  if (!is_one_of(FACT_STATUSES, status)) throw ValueError("unknown status " + common::py_repr(status));
}

std::string id_list_json(const std::vector<std::int64_t>& ids) {
  return common::dumps(nlohmann::json(ids), common::json_style::standard);
}

std::string _require_provenance(const std::optional<std::vector<std::int64_t>>& ids,
                                std::string_view field) {
  if (!ids || ids->empty()) {
    throw ProvenanceRequired(std::string(field) + " must be a non-empty list (provenance is mandatory)");
  }
  return id_list_json(*ids);
}

std::optional<std::string> name_list_json(const std::optional<std::vector<std::string>>& names) {
  // Absent and empty lists both give nullopt, so "[]" is never returned.
  if (!names || names->empty()) return std::nullopt;
  return common::dumps(nlohmann::json(*names), common::json_style::standard);
}

}  // namespace engine::memory::ledger
