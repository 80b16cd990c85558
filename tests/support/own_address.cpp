#include "support/own_address.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

namespace testsupport {

std::optional<std::string> own_address(bool v6) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (const ifaddrs* entry = list; entry && !found; entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != (v6 ? AF_INET6 : AF_INET)) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (v6) {
      const in6_addr& address = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr;
      if (IN6_IS_ADDR_LOOPBACK(&address) || IN6_IS_ADDR_LINKLOCAL(&address) || IN6_IS_ADDR_V4MAPPED(&address)) continue;
      ::inet_ntop(AF_INET6, &address, text, sizeof(text));
    } else {
      const in_addr& address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
      const std::uint32_t host_order = ntohl(address.s_addr);
      if ((host_order >> 24) == 127 || (host_order >> 16) == 0xA9FE) continue;  // 127/8, 169.254/16
      ::inet_ntop(AF_INET, &address, text, sizeof(text));
    }
    found = text;
  }
  ::freeifaddrs(list);
  return found;
}

std::string url_host(const std::string& address) {
  return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

}  // namespace testsupport
