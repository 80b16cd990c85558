// The proxy's session records: `POST /sessions` registers a session (the
// first registration of an id wins) and answers a fresh watcher session id;
// `POST /sessions/{session_id}/close` stamps its closing time, whether or not
// the id was ever registered.
#pragma once

#include "common/timefmt.hpp"
#include "core/api/app.hpp"

namespace core::api {

/// Registers both routes on `app`. `clock` (default the system clock) gives
/// the closing time; it must outlive the application.
void register_session_routes(CoreApp& app, const common::Clock* clock = nullptr);

}  // namespace core::api
