/*
 * Copies the trimmed view of the core address into a string the caller owns.
 */
#include "proxy/upstream/client.hpp"

#include "proxy/providers/base.hpp"

namespace proxy::upstream {

std::string core_base_url(std::string_view core_url) {
  return std::string(providers::trim_trailing_slashes(core_url));
}

}  // namespace proxy::upstream
