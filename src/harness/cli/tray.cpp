// `tray`: the tray companion in this process, in the foreground, until the
// user quits it.
#include "harness/cli/tray.hpp"

#include <memory>
#include <stdexcept>

#include "harness/cli/entry.hpp"
#include "harness/cli/handlers.hpp"
#include "harness/tray/entry.hpp"
#include "tessary_orvo/proxy_config/config.hpp"

namespace harness::cli {

harness::tray::TrayOptions configured_tray_options() {
  harness::tray::TrayOptions app;
  try {
    app.client = std::make_shared<harness::tray::DaemonClient>(tessary_orvo::proxy_config::configured_core_url());
    // The core is watched and started where the client talks to it; one on
    // another machine is neither.
    app.servers.core_port = app.client->local_port();
  } catch (const std::invalid_argument&) {
    // An address the client cannot speak to: the default one (and its
    // port), as the commands fall back on for a configuration they cannot
    // read.
  }
  app.servers.proxy_port = tessary_orvo::proxy_config::configured_listen_port();
  return app;
}

void _cmd_tray(const ParsedArgs&) {
  harness::tray::EntryOptions options;
  options.app = configured_tray_options();
  if (harness::tray::main(std::move(options)) != 0) exit_with(1);
}

}  // namespace harness::cli
