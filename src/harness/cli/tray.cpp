// `tray`: the tray companion in this process, in the foreground, until the
// user quits it.
#include "harness/cli/tray.hpp"

#include <memory>
#include <stdexcept>

#include "harness/cli/entry.hpp"
#include "harness/cli/handlers.hpp"
#include "harness/config/config.hpp"
#include "tessary_orvo/tray/entry.hpp"

namespace harness::cli {

tessary_orvo::tray::TrayOptions configured_tray_options() {
  tessary_orvo::tray::TrayOptions app;
  try {
    app.client = std::make_shared<tessary_orvo::tray::DaemonClient>(config::configured_core_url());
  } catch (const std::invalid_argument&) {
    // An address the client cannot speak to: the default one, as the
    // commands fall back on for a configuration they cannot read.
  }
  app.servers.core_port = config::configured_core_port();
  app.servers.proxy_port = config::configured_listen_port();
  return app;
}

void _cmd_tray(const ParsedArgs&) {
  tessary_orvo::tray::EntryOptions options;
  options.app = configured_tray_options();
  if (tessary_orvo::tray::main(std::move(options)) != 0) exit_with(1);
}

}  // namespace harness::cli
