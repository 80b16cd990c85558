// The command handlers of the command line, one per command. Each follows
// the handler contract of cli/entry.hpp, defined in the command's own module.
#pragma once

#include <string>
#include <string_view>

#include "programs/cli/parser.hpp"

namespace proxy::server {
struct AppOptions;
}

namespace programs::cli {

/// What `start` wires into the proxy it serves: the decision service as the
/// process's model router, and its counters as the health report's
/// "decisions". The proxy includes none of the memory engine itself.
void _wire_decision_service(proxy::server::AppOptions& options);

void _cmd_install(const ParsedArgs& args);
void _cmd_uninstall(const ParsedArgs& args);
void _cmd_status(const ParsedArgs& args);
void _cmd_start(const ParsedArgs& args);
void _cmd_api(const ParsedArgs& args);
void _cmd_tray(const ParsedArgs& args);
void _cmd_stop(const ParsedArgs& args);
void _cmd_logs(const ParsedArgs& args);
void _cmd_config(const ParsedArgs& args);
void _cmd_project(const ParsedArgs& args);
/// The proxy's address (configured_proxy_url()), "/projects/" and the id
/// percent-encoded (every byte
/// but ASCII letters, digits, "_", ".", "-" and "~").
std::string project_route_prefix(std::string_view project_id);
void _cmd_counterfactual(const ParsedArgs& args);
void _cmd_product(const ParsedArgs& args);
void _cmd_init(const ParsedArgs& args);
void _cmd_env(const ParsedArgs& args);
void _cmd_doctor(const ParsedArgs& args);
/// The core API port that `doctor` and `diagnose` probe: that of the
/// configured core address (settings::proxy_config::configured_core_port()).
int diagnostic_core_port();
void _cmd_diagnose(const ParsedArgs& args);
/// The local time as "%Y%m%d-%H%M%S" (default evidence and bundle names).
std::string local_time_stamp();
void _cmd_support_bundle(const ParsedArgs& args);
void _cmd_consolidate(const ParsedArgs& args);
void _cmd_ingest(const ParsedArgs& args);
void _cmd_governance_relay(const ParsedArgs& args);
void _cmd_backfill_embeddings(const ParsedArgs& args);

}  // namespace programs::cli
