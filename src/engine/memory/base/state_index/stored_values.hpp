// Stored column values as the state index compares and hashes them: the
// text form of any value (as the scripting world's str() writes it) and the
// JSON value of a column exactly as stored.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "core/sqlite_compat.hpp"

namespace engine::memory::state_index {

/// TEXT as is; INTEGER in decimal; REAL in its shortest round-trip form;
/// NULL as "None"; BLOB as its bytes.
std::string stored_text(const core::Value& value);

/// INTEGER, REAL, TEXT and NULL as the JSON integer, float, string and null.
/// A BLOB, which none of the state index's columns holds unless written
/// behind its back, becomes a JSON string of its bytes.
template <class J = nlohmann::ordered_json>
J stored_json(const core::Value& value) {
  using T = core::Value::Type;
  switch (value.type()) {
    case T::integer:
      return value.as_int();
    case T::real:
      return value.as_double();
    case T::text:
    case T::blob:
      return value.as_text();
    default:
      return nullptr;
  }
}

}  // namespace engine::memory::state_index
