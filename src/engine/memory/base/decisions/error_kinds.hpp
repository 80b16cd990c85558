// The word an error is reported by in fallback counters and content-free
// reasons: the unqualified name of its dynamic type, never its message.
//
// Pure functions; any thread.
#pragma once

#include <exception>
#include <string>
#include <typeinfo>

namespace engine::memory::decisions {

/// The unqualified name of `type` without template arguments
/// ("PrivateEngineUnavailable", "type_error").
std::string error_type_name(const std::type_info& type);

/// The unqualified type name of the error in `error` ("PrivateEngineUnavailable",
/// "ValueError"): a fixed word, never content; "unknown" for a thrown value
/// that is no std::exception.
std::string error_kind_name(std::exception_ptr error);

}  // namespace engine::memory::decisions
