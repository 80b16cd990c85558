// The `api` command: the consent gate, the optional `.env` beside the
// executable, then the core API in the foreground on 127.0.0.1 until Ctrl+C,
// SIGTERM or the core's own shutdown route.
#include <csignal>
#include <iostream>

#include "programs/cli/entry.hpp"
#include "programs/cli/handlers.hpp"
#include "settings/page_key_file.hpp"
#include "settings/server_output.hpp"
#include "settings/proxy_config/config.hpp"
#include "common/heap_release.hpp"
#include "core/api_server/core_server.hpp"
#include "core/api/dotenv.hpp"
#include "core/api/system_routes.hpp"
#include "engine/consent.hpp"
#include "engine/overlay/mount.hpp"

namespace programs::cli {
namespace {

// Browser origins the user allowed for the proxy apply to the core as well.
// The core reads nothing else of the proxy's configuration, and a file that
// cannot be read leaves only the built-in origins.
std::vector<std::string> configured_origins() {
  try {
    return settings::proxy_config::load_config().harness.allowed_origins;
  } catch (const std::exception& e) {
    std::cerr << "warning: allowed_origins not read from harness.toml (" << e.what() << ")" << std::endl;
    return {};
  }
}

}  // namespace

void _cmd_api(const ParsedArgs& args) {
  if (!engine::has_required_consent()) {
    std::cerr << "api refused: run `quillmere-scrivan init` and accept the current terms/privacy first."
              << std::endl;
    exit_with(2);
  }
  core::api::_load_dotenv();

  const std::int64_t port = args.integer("port").value_or(settings::proxy_config::configured_core_port());
  if (port < 0 || port > 65535) throw settings::proxy_config::ValueError("port must be between 0 and 65535, not " + std::to_string(port));

  // A first index parses every file of a project on every core: its heap
  // is kept while the core works and given back once it has gone quiet.
  common::tune_heap_for_server();
  core::api_server::CoreServerOptions options;
  options.port = static_cast<std::uint16_t>(port);
  options.app.allowed_origins = configured_origins();
  options.heap_release = common::release_free_heap;
  core::api_server::CoreServer server(std::move(options));

  // The memory engine attaches before the server accepts requests; when
  // that fails the core serves whatever the mount had installed.
  try {
    engine::overlay::mount(server.app());
  } catch (const std::exception& e) {
    std::cout << "warning: Orvo overlay not mounted (" << e.what() << "); running Open-only" << std::endl;
  }
  // Said once it listens: a start that fails prints only why.
  const std::uint16_t bound = server.start();
  // Only once the port is ours: a start that finds it taken must not replace
  // the key of the core that holds it. Nothing is answered before this.
  // Without the file the servers still serve every client but a browser.
  try {
    settings::write_page_key(settings::KeyedServer::core, bound, server.app().page_key());
  } catch (const std::exception& e) {
    std::cerr << "warning: the page key was not written (" << e.what() << "); browsers get no answer" << std::endl;
  }
  // Where this run's output goes, for `logs`.
  try {
    settings::record_server_output(settings::KeyedServer::core, bound);
  } catch (const std::exception& e) {
    std::cerr << "warning: where this server's output goes was not recorded (" << e.what() << ")" << std::endl;
  }
  std::cout << "Starting the core API on http://127.0.0.1:" << bound << "\n"
            << "Press Ctrl+C to stop." << std::endl;
  const int signal = server.serve_until_signal();
  if (signal == SIGINT && !core::api::shutdown_requested_via_api()) {
    // Ctrl+C ends the command line with status 1, after the clean stop.
    std::cerr << "\nquillmere-scrivan: interrupted" << std::endl;
    exit_with(1);
  }
}

}  // namespace programs::cli
