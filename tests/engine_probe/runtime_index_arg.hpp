// The runtime test index as probe functions take it: the JSON object of its
// eight fields under "index" (fns_runtime_tests.cpp reads it).
#pragma once

#include "engine_probe/probe.hpp"
#include "engine/memory/code/runtime_test_index/records.hpp"

namespace engine_probe {

/// Throws BadArgument for a missing or ill-typed "index".
engine::memory::runtime_test_index::RuntimeTestIndex runtime_index_arg(const Json& args);

}  // namespace engine_probe
