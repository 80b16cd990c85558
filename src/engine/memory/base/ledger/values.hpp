// Vocabularies and value rules shared by every ledger writer: fact types and
// statuses, importance, the provenance rule and the JSON array text of id and
// name lists.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace engine::memory::ledger {

inline constexpr std::array<std::string_view, 6> FACT_TYPES{
    "mutable_fact", "preference", "exact_record", "relation", "decision", "entity"};
/// Statuses of facts and assertions; live reads select only "active".
inline constexpr std::array<std::string_view, 4> FACT_STATUSES{"active", "quarantined", "superseded",
                                                               "demoted"};
/// Fact types that a merge must never rewrite.
inline constexpr std::array<std::string_view, 1> MERGE_EXEMPT_TYPES{"exact_record"};

template <std::size_t N>
constexpr bool is_one_of(const std::array<std::string_view, N>& set, std::string_view value) {
  for (auto member : set)
    if (member == value) return true;
  return false;
}

/// An importance as callers hand it over: a whole number, a number (cut
/// toward zero) or a whole-number text such as "7".
class Importance {
 public:
  template <std::integral T>
  Importance(T value) : value_(static_cast<std::int64_t>(value)) {}
  Importance(double value) : value_(value) {}
  Importance(std::string value) : value_(std::move(value)) {}
  Importance(const char* value) : value_(std::string(value)) {}

  /// The checked integer: converts as int() does (ValueError "invalid
  /// literal for int() with base 10: '4.2'" for a text that is not a whole
  /// number, "cannot convert float NaN to integer", std::overflow_error for an
  /// infinite value), then throws ValueError "importance must be 1..10"
  /// unless 1 <= value <= 10.
  std::int64_t checked() const;

 private:
  std::variant<std::int64_t, double, std::string> value_;
};

/// Throws ValueError "unknown status '<status>'" unless it is in FACT_STATUSES.
void check_status(std::string_view status);

/// The provenance rule: the ids as JSON array text ("[3, 7]", in the given
/// order, duplicates kept). Throws ProvenanceRequired "<field> must be a
/// non-empty list (provenance is mandatory)" when `ids` is absent or empty.
std::string _require_provenance(const std::optional<std::vector<std::int64_t>>& ids,
                                std::string_view field);

/// JSON array text of ids: a comma and one blank between elements.
std::string id_list_json(const std::vector<std::int64_t>& ids);

/// JSON array text of names (same separators, every non-ASCII character as
/// a \u escape), or nullopt when the list is absent or empty: the stored
/// form of referenced symbols and files.
std::optional<std::string> name_list_json(const std::optional<std::vector<std::string>>& names);

}  // namespace engine::memory::ledger
