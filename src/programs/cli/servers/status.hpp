// The `status` report, and the probe of the proxy's liveness route that
// `status` and `stop` share.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "programs/cli/servers/service.hpp"
#include "programs/process/dashboard_address.hpp"

namespace programs::cli {

/// What answers on a port.
struct HarnessAnswer {
  enum class Kind {
    nothing,        // refused, unreachable or no answer in time
    json_object,    // an HTTP answer whose body is a JSON object
    other_program,  // something else listens: not HTTP, or a body that is not a JSON object
  };
  Kind kind = Kind::nothing;
  /// Kind::json_object only: its "version" as text ("?" when missing).
  std::string version;
  /// Kind::json_object only: the object is the proxy's liveness answer
  /// ({"status": "alive", "version": ...}).
  bool is_liveness = false;
  /// Kind::nothing only: the port accepted the connection but sent no
  /// answer in time (a hung server), as opposed to nothing listening.
  bool timed_out_after_connect = false;
};

/// GET http://`host`:`port``path` with `timeout` for each phase ("/" is the
/// proxy's liveness route, "/health" the core's; both answer the same
/// object). Never throws for transport reasons: they become Kind::nothing
/// or Kind::other_program.
HarnessAnswer probe_harness(std::int64_t port, std::string_view host,
                            std::chrono::milliseconds timeout = std::chrono::milliseconds(2000),
                            std::string_view path = "/");

/// True when the user answered no to starting at login in the setup (and
/// has not registered it since). Never throws.
bool start_at_login_declined();

/// The text after "service:   " for a manager state, or for no manager.
std::string _service_line_text(const std::optional<ServiceState>& state);

/// The text after "core:      ": what answers GET `core_url`/health
/// (running with its version, stopped, or another program). Never throws
/// for transport reasons.
std::string _core_line_text(const std::string& core_url,
                            std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

/// The text after "dashboard: ": the address to open (with the key of the
/// user's own core), why none may be opened, or that there is none.
std::string _dashboard_line_text(const process::DashboardAddress& address);

/// The text after "process:   ".
std::string _process_line_text(std::int64_t port, const HarnessAnswer& answer,
                               const std::optional<ServiceState>& state);

}  // namespace programs::cli
