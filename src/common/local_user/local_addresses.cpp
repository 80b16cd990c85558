/*
 * Decides whether a connected socket ends on this machine and, if so, hands it to the owner check.
 * The server address is first folded to one form, then tested against loopback and unspecified,
 * and only after that against the list read from the interfaces. Ports play no part in the
 * comparison. A server matching none of these is accepted without an owner check.
 */
#include "common/local_user/local_addresses.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "common/local_user/service_accounts.hpp"

namespace common::local_user {
namespace {

constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// The address in the form the socket tables use: an IPv4-mapped IPv6
// address as IPv4.
ConnectionTuple::End folded(const ConnectionTuple::End& end) {
  if (!end.v6 || std::memcmp(end.address, kMappedPrefix, 12) != 0) return end;
  ConnectionTuple::End out;
  std::memcpy(out.address, end.address + 12, 4);
  out.port = end.port;
  return out;
}

bool is_loopback_or_unspecified(const ConnectionTuple::End& end) {
  if (!end.v6) {
    static constexpr std::uint8_t kAny4[4] = {};
    return end.address[0] == 127 || std::memcmp(end.address, kAny4, 4) == 0;
  }
  static constexpr std::uint8_t kAny6[16] = {};
  static constexpr std::uint8_t kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(end.address, kAny6, 16) == 0 || std::memcmp(end.address, kLoopback6, 16) == 0;
}

bool same_address(const ConnectionTuple::End& a, const ConnectionTuple::End& b) {
  // The family is compared first because it sets how many bytes count.
  return a.v6 == b.v6 && std::memcmp(a.address, b.address, a.v6 ? 16 : 4) == 0;
}

}  // namespace

std::vector<ConnectionTuple::End> interface_addresses() {
  std::vector<ConnectionTuple::End> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    // getifaddrs lists an interface without an address with a null pointer here.
    if (!entry->ifa_addr) continue;
    ConnectionTuple::End end;
    if (entry->ifa_addr->sa_family == AF_INET) {
      std::memcpy(end.address, &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr, 4);
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      end.v6 = true;
      // A link-local address is compared without its scope: the machine
      // takes a connection to its own address on whichever link it is named.
      std::memcpy(end.address, &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr, 16);
    } else {
      // Other families, such as link-layer entries, hold no IP address to compare.
      continue;
    }
    out.push_back(folded(end));
  }
  ::freeifaddrs(list);
  return out;
}

bool reaches_this_machine(const ConnectionTuple::End& server, const std::vector<ConnectionTuple::End>& interfaces) {
  const ConnectionTuple::End address = folded(server);
  if (is_loopback_or_unspecified(address)) return true;
  // The caller's list may hold mapped addresses, so each entry is folded like the server's.
  return std::any_of(interfaces.begin(), interfaces.end(),
                     [&](const ConnectionTuple::End& own) { return same_address(folded(own), address); });
}

bool reaches_this_machine(const ConnectionTuple::End& server) {
  if (is_loopback_or_unspecified(folded(server))) return true;
  return reaches_this_machine(server, interface_addresses());
}

ServerOwnerVerdict check_server_of_connected(int fd, ServerOwners owners) {
  const auto tuple = connected_connection_tuple(fd);
  if (!tuple) return ServerOwnerVerdict{false, "the connection has no TCP/IP addresses"};
  if (!reaches_this_machine(tuple->server)) return ServerOwnerVerdict{true, {}};
  return check_local_server(fd, owners);
}

}  // namespace common::local_user
