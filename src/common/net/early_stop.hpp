// Stop signals that arrive while a server is still starting.
//
// Between binding its port (or running its start steps) and entering the
// loop that watches for SIGINT and SIGTERM, a server would be killed by the
// default action of those signals. Holding them instead and raising them
// again once the loop runs gives an early Ctrl+C or `stop` the same clean
// shutdown as a late one.
#pragma once

#include "common/net/http.hpp"

namespace common::net {

/// Installs the holding handler for SIGINT and SIGTERM and forgets any
/// signal held before. A second signal while one is held ends the process
/// at once with the signal's default action. Call on the main thread before
/// the start steps.
void hold_early_stop_signals();

/// Raises the held signal, if any, again; spawn it on the server's loop
/// before running it, so that the loop's own signal handling sees it.
Task<void> replay_early_stop_signal();

}  // namespace common::net
