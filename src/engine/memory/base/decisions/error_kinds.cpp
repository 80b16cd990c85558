/*
 * Turns a caught error into a short type word by demangling its dynamic type name and trimming it;
 * error_kind_name hands the type it rethrows to error_type_name.
 */
#include "engine/memory/base/decisions/error_kinds.hpp"

#include <cxxabi.h>

#include <cstdlib>

namespace engine::memory::decisions {

std::string error_type_name(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : type.name();
  std::free(demangled);
  // Template arguments go first, so a "::" inside them is not taken for the last qualifier:
  // "a::B<c::D>" becomes "a::B", then "B".
  if (const auto template_start = name.find('<'); template_start != std::string::npos) name.resize(template_start);
  if (const auto last = name.rfind("::"); last != std::string::npos) name.erase(0, last + 2);
  return name;
}

std::string error_kind_name(std::exception_ptr error) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const std::exception& e) {
    return error_type_name(typeid(e));
  } catch (...) {
    return "unknown";
  }
}

}  // namespace engine::memory::decisions
