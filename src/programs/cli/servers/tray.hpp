// `tray`: the tray companion, aimed at the servers where the commands find
// them.
#pragma once

#include "programs/tray/app.hpp"

namespace programs::cli {

/// The tray's addresses as the commands find the servers: its core client
/// on settings::proxy_config::configured_core_url() (the default address when the client
/// cannot take it), the core's port that client's local_port() (none for a
/// core on another machine) and the proxy's
/// settings::proxy_config::configured_listen_port(). Never throws.
programs::tray::TrayOptions configured_tray_options();

}  // namespace programs::cli
