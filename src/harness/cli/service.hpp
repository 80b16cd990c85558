// What `status` and `stop` need of the autostart service manager: its view
// of the registration (status, label, process id) and its stop.
//
// This build has no autostart manager for this platform yet, so both calls
// raise ServiceNotSupported, which the commands treat as "no service
// manager". The platform managers replace the two definitions in
// cli/service.cpp when they arrive.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace harness::cli {

enum class ServiceStatus { running, stopped, not_installed, unknown };

/// The manager's view of the autostart registration for one port.
struct ServiceState {
  ServiceStatus status = ServiceStatus::unknown;
  std::optional<std::int64_t> pid;
  std::optional<std::int64_t> port;
  std::string detail;
  std::string platform_label;  // e.g. "systemd user service"
};

/// The platform has no autostart service manager.
class ServiceNotSupported : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The manager's state of `product`'s registration for `port`. Throws
/// ServiceNotSupported when the platform has no manager; other errors of the
/// manager propagate.
ServiceState query_autostart(std::string_view product, std::int64_t port);

/// Asks the manager to stop `product`'s running instance. Throws
/// ServiceNotSupported when the platform has no manager.
void stop_autostart(std::string_view product);

}  // namespace harness::cli
