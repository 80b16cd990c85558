// `tray`: the tray companion, aimed at the servers where the commands find
// them.
#pragma once

#include "harness/tray/app.hpp"

namespace harness::cli {

/// The tray's addresses as the commands find the servers: its core client
/// on tessary_orvo::proxy_config::configured_core_url() (the default address when the client
/// cannot take it), the core's port that client's local_port() (none for a
/// core on another machine) and the proxy's
/// tessary_orvo::proxy_config::configured_listen_port(). Never throws.
harness::tray::TrayOptions configured_tray_options();

}  // namespace harness::cli
