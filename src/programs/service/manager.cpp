#include "programs/service/manager.hpp"

#include "programs/service/systemd.hpp"

namespace programs::service {

std::unique_ptr<ServiceManager> get_service_manager(const std::optional<std::string>& product) {
#ifdef __linux__
  return std::make_unique<SystemdServiceManager>(product);
#else
  (void)product;
  throw ServiceNotSupported("autostart service management is not available on this platform");
#endif
}

}  // namespace programs::service
