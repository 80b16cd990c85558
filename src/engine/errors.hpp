// The exception kinds of the per-user services are the shared ones of
// common/errors.hpp, named here as the engine's callers know them.
#pragma once

#include "common/errors.hpp"

namespace engine {

using common::KeyError;
using common::OverflowError;
using common::RuntimeError;
using common::TOMLDecodeError;
using common::TypeError;
using common::UnicodeDecodeError;
using common::ValueError;

}  // namespace engine
