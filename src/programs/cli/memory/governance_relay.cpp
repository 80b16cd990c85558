// `governance-relay [--endpoint URL] [--worker-id W] [--max-rows N]
// [--lease-seconds S] [--max-attempts A] [--allow-insecure-http]`: one
// bounded pass that delivers the due rows of the local evidence outbox to
// the evidence service, one leased row at a time, and exits. Rows waiting
// for a retry are left for a later run. The bearer token comes from
// VEP_BEARER_TOKEN at every send and is never stored, printed or logged
// here. An endpoint the transport refuses is an uncaught error, raised
// before any row is leased.
#include <cstdlib>
#include <iostream>

#include "programs/cli/entry.hpp"
#include "programs/cli/handlers.hpp"
#include "core/storage/db.hpp"
#include "engine/governance_outbox/relay.hpp"

namespace programs::cli {

namespace {

namespace gov = engine::governance_outbox;

std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

[[noreturn]] void fail(const std::string& message, int status) {
  std::cout.flush();
  std::cerr << "governance-relay: " << message << std::endl;
  exit_with(status);
}

}  // namespace

void _cmd_governance_relay(const ParsedArgs& args) {
  std::string endpoint = args.text("endpoint").value_or("");
  if (endpoint.empty()) endpoint = env_text("VEP_ENDPOINT");
  if (endpoint.empty()) fail("--endpoint or VEP_ENDPOINT is required", 1);
  const std::int64_t max_rows = args.integer("max_rows").value_or(100);
  const std::int64_t lease_seconds = args.integer("lease_seconds").value_or(30);
  const std::int64_t max_attempts = args.integer("max_attempts").value_or(8);
  if (max_rows < 1 || lease_seconds < 1 || max_attempts < 1) fail("numeric limits must be positive", 1);
  const auto token_provider = [] { return env_text("VEP_BEARER_TOKEN"); };

  auto conn = core::storage::open_core_file(core::storage::get_db_path());
  if (!conn.scalar("SELECT 1 FROM sqlite_master WHERE type='table' AND name='governance_outbox'")) {
    std::cout << "governance-relay: idle (local capture is not enabled)" << std::endl;
    conn.close();
    return;
  }
  gov::VEPHttpTransport transport(endpoint, token_provider,
                                  gov::VEPTransportOptions{.allow_insecure_http = args.flag("allow_insecure_http")});
  gov::GovernanceRelay relay(conn, transport, args.text("worker_id").value_or("quillmere-product-relay"),
                             lease_seconds, max_attempts);
  std::int64_t delivered = 0;
  for (std::int64_t i = 0; i < max_rows; ++i) {
    const std::string state = relay.run_once();
    if (state == "idle") break;
    if (state != "delivered") {
      conn.close();
      fail("stopped state=" + state + " delivered=" + std::to_string(delivered), 2);
    }
    ++delivered;
  }
  conn.close();
  std::cout << "governance-relay: delivered=" << delivered << std::endl;
}

}  // namespace programs::cli
