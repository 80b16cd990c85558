// What `status` and `stop` need of the autostart service manager: its view
// of the registration (status, label, process id) and its stop.
#pragma once

#include <cstdint>
#include <string_view>

#include "programs/service/base.hpp"

namespace programs::cli {

using service::ServiceNotSupported;
using service::ServiceState;
using service::ServiceStatus;

/// The manager's state of `product`'s registration for `port`. Throws
/// ServiceNotSupported when the platform has no manager; other errors of the
/// manager propagate.
ServiceState query_autostart(std::string_view product, std::int64_t port);

/// Asks the manager to stop `product`'s running instance. Throws
/// ServiceNotSupported when the platform has no manager.
void stop_autostart(std::string_view product);

}  // namespace programs::cli
