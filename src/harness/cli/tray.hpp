// `tray`: the tray companion, aimed at the servers where the commands find
// them.
#pragma once

#include "tessary_orvo/tray/app.hpp"

namespace harness::cli {

/// The tray's addresses as the commands find the servers: its core client
/// on config::configured_core_url() (the default address when the client
/// cannot take it), the core's port config::configured_core_port() and the
/// proxy's config::configured_listen_port(). Never throws.
tessary_orvo::tray::TrayOptions configured_tray_options();

}  // namespace harness::cli
