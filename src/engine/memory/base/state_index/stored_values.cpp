/*
 * Maps a column value to text by its storage class, so the integer 1 and the text 1 give the same
 * string.
 */
#include "engine/memory/base/state_index/stored_values.hpp"

#include "common/json_text.hpp"

namespace engine::memory::state_index {

std::string stored_text(const core::Value& v) {
  using T = core::Value::Type;
  switch (v.type()) {
    case T::text:
    case T::blob:
      return v.as_text();
    case T::integer:
      return std::to_string(v.as_int());
    case T::real:
      return common::float_repr(v.as_double());
    default:
      return "None";
  }
}

}  // namespace engine::memory::state_index
