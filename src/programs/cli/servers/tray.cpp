// `tray`: the tray companion in this process, in the foreground, until the
// user quits it.
#include "programs/cli/servers/tray.hpp"

#include <memory>
#include <stdexcept>

#include "programs/cli/entry.hpp"
#include "programs/cli/handlers.hpp"
#include "programs/tray/entry.hpp"
#include "settings/proxy_config/config.hpp"

namespace programs::cli {

programs::tray::TrayOptions configured_tray_options() {
  programs::tray::TrayOptions app;
  try {
    app.client = std::make_shared<programs::tray::DaemonClient>(settings::proxy_config::configured_core_url());
    // The core is watched and started where the client talks to it; one on
    // another machine is neither.
    app.servers.core_port = app.client->local_port();
  } catch (const std::invalid_argument&) {
    // An address the client cannot speak to: the default one (and its
    // port), as the commands fall back on for a configuration they cannot
    // read.
  }
  app.servers.proxy_port = settings::proxy_config::configured_listen_port();
  return app;
}

void _cmd_tray(const ParsedArgs&) {
  programs::tray::EntryOptions options;
  options.app = configured_tray_options();
  if (programs::tray::main(std::move(options)) != 0) exit_with(1);
}

}  // namespace programs::cli
