#include "harness/upstream.hpp"

#include "harness/providers/base.hpp"

namespace harness {

std::string core_base_url(std::string_view core_url) {
  return std::string(providers::trim_trailing_slashes(core_url));
}

}  // namespace harness
