/*
 * Gives the core URL as an owned string without its trailing slashes.
 */
#include "harness/upstream/client.hpp"

#include "harness/providers/base.hpp"

namespace harness::upstream {

std::string core_base_url(std::string_view core_url) {
  return std::string(providers::trim_trailing_slashes(core_url));
}

}  // namespace harness::upstream
