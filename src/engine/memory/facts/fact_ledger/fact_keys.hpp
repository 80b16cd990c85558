// Keys over fact rows shared by duplicate marking, supersession and the
// state projections: composite keys built from row values, and the stateful
// classes of facts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/sqlite_compat.hpp"

namespace engine::memory::fact_ledger {

/// True for the fact classes that hold a level rather than mark an event:
/// event types "possession", "preference_statement", "statement" and
/// "measurement", and every habitual row.
bool is_stateful(std::string_view event_type, std::string_view aspect);

/// The text of a column, or the empty text when it has no value.
std::string text_or_empty(const core::Value& value);

/// A composite key as one string; parts never run into one another.
class KeyBuilder {
 public:
  KeyBuilder& add(std::string_view part);
  /// A stored value compared as the ledger compares `value_num`: numbers by
  /// value (5 equals 5.0, -0.0 equals 0.0), no value equal only to no value,
  /// any other stored text only to the same text.
  KeyBuilder& add_value(const core::Value& value);
  const std::string& str() const { return key_; }

 private:
  std::string key_;
};

}  // namespace engine::memory::fact_ledger
