#include "harness/providers/base.hpp"

#include "common/pytext.hpp"

namespace harness::providers {

std::string_view trim_trailing_slashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

std::string text_of(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  // str() of a decoded value equals its repr for everything but strings.
  return common::py_repr(value);
}

}  // namespace harness::providers
