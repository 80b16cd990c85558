// The live telemetry socket, WebSocket route `/telemetry/live`: pushes the
// dashboard snapshot (type "telemetry_update" followed by the 30 snapshot
// keys) whenever it changes, checked once a second per connection, so that
// an editor's status bar or an open dashboard need not poll.
//
// An optional shared key (`TY_API_KEY`, read at every handshake) guards the
// route: the first non-empty of the `api_key` query parameter, the
// `x-api-key` header and the `authorization` header less one leading
// "Bearer " must equal it (compared in constant time), else the upgrade is
// refused with 403. The Host and Origin checks of the core come first. The
// route's query (it may carry the key) is never logged.
//
// The snapshot work (open, three queries, close) runs on the database
// worker pool, never on the event loop, and is shared: all connections
// read one snapshot computed at most once a second, each keeping its own
// fingerprint and sending only on change. A client that leaves is noticed at
// once (a read is kept pending), which ends its loop and frees its
// descriptor.
#pragma once

#include <chrono>
#include <functional>

#include "core/api/app.hpp"

namespace core::api {

struct TelemetryLiveOptions {
  /// Time between two checks of one connection.
  std::chrono::milliseconds interval{1000};
  /// Opens the connection of one pass. Default: the core database file
  /// named by get_db_path(), busy timeout 5 s, no pragma, no extension.
  std::function<Connection()> open_db;
};

/// Registers the WebSocket route (an async route with the `api_key` query).
void register_telemetry_live(CoreApp& app, TelemetryLiveOptions options = {});

/// The key the handshake presents (query, then `x-api-key`, then the
/// authorization header less one exact leading "Bearer ", blanks stripped);
/// empty when none.
std::string presented_api_key(const common::net::Request& request, const std::string& query_key);

}  // namespace core::api
