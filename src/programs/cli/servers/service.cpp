/*
 * Forwards the status query and the stop request to the service manager looked up for the given
 * product on each call.
 */
#include "programs/cli/servers/service.hpp"

#include <string>

#include "programs/service/manager.hpp"

namespace programs::cli {

ServiceState query_autostart(std::string_view product, std::int64_t port) {
  return service::get_service_manager(std::string(product))->query(port);
}

void stop_autostart(std::string_view product) { service::get_service_manager(std::string(product))->stop(); }

}  // namespace programs::cli
