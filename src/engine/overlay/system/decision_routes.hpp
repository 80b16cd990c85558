// GET /system/decisions: what the engine's policy bridges obtained from the
// decision service since the process started, so that a missing key or a
// dead service shows as such instead of as "no memory". Counts, error type
// names and fixed messages only: no item, query or id.
#pragma once

#include "core/api/app.hpp"

namespace engine::overlay {

/// Registers GET /system/decisions, answered with the bridges' counters
/// ({"transport", "operations"}); no database connection. The engine's
/// mount installs it first of all its routes, and the `quillmere` program's
/// core, which mounts nothing else of the engine, installs it too.
void register_decision_routes(core::api::CoreApp& app);

}  // namespace engine::overlay
