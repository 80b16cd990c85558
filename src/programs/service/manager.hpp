// The service manager of this platform: a systemd user service on Linux.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "programs/service/base.hpp"

namespace programs::service {

/// The running platform's manager for `product`. Throws ServiceNotSupported
/// where there is none.
std::unique_ptr<ServiceManager> get_service_manager(const std::optional<std::string>& product = std::nullopt);

}  // namespace programs::service
