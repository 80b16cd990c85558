/*
 * Finds which users own the TCP sockets listening on a loopback address and port, so a caller can
 * check that a local service belongs to an expected uid. The kernel is asked first through a
 * sock_diag netlink dump; if a dump fails, the tables under /proc/net are parsed instead. Both
 * routes pass each socket's bound address through the same reachability test and collect one uid
 * per matching socket, so a uid can appear more than once.
 */
#include "common/local_user/listener_owner.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "common/local_user/peer_credentials.hpp"

namespace common::local_user {
namespace {

using proc_net::parse_hex;
using proc_net::read_file;

constexpr std::uint8_t kLoopback4[4] = {127, 0, 0, 1};
constexpr std::uint8_t kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr std::uint8_t kMapped4[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
constexpr std::uint8_t kAny[16] = {};

// Whether a listener bound to `bound` (4 bytes for an IPv4 socket, 16 for an
// IPv6 one) accepts connections to `address`.
bool reaches(LoopbackAddress address, const std::uint8_t* bound, bool v6_socket) {
  // An IPv4 socket never receives connections to ::1, so only the v4 address can match here, and
  // only the first 4 bytes of `bound` are read.
  if (!v6_socket) return address == LoopbackAddress::v4 && (std::memcmp(bound, kLoopback4, 4) == 0 ||
                                                             std::memcmp(bound, kAny, 4) == 0);
  if (std::memcmp(bound, kAny, 16) == 0) return true;  // a dual-stack wildcard may take both
  if (address == LoopbackAddress::v6) return std::memcmp(bound, kLoopback6, 16) == 0;
  return std::memcmp(bound, kMapped4, 16) == 0;
}

// One dump of the listening sockets of `family` through sock_diag; false
// when the interface cannot be used.
bool dump_listeners(int family, LoopbackAddress address, std::uint16_t port, std::vector<uid_t>& owners) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return false;
  // Closes the netlink socket on every return path below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof(message);
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.header.nlmsg_seq = 1;
  message.request.sdiag_family = static_cast<std::uint8_t>(family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  // A bit mask indexed by TCP state: TCP_LISTEN is 10, so the mask is 0x400 and the dump carries
  // listening sockets only.
  message.request.idiag_states = 1u << TCP_LISTEN;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0)
    return false;
  // One deadline covers the whole dump, not each read, so a slow or silent kernel reply ends in
  // false after about a second. A v4 query runs two dumps and can take twice that.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  alignas(nlmsghdr) char reply[16384];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) != 1) return false;
    const ssize_t n = ::recv(fd, reply, sizeof(reply), MSG_DONTWAIT);
    if (n < 0) {
      // Goes back to poll with whatever time is left.
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    auto remaining = static_cast<unsigned>(n);
    for (auto* header = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(header, remaining);
         header = NLMSG_NEXT(header, remaining)) {
      // Only the end marker counts as success. A dump may span several datagrams, so running out
      // of messages in one buffer just leads to the next read.
      if (header->nlmsg_type == NLMSG_DONE) return true;
      if (header->nlmsg_type == NLMSG_ERROR) return false;
      if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
      // The request does not narrow by port, so it is matched here. The kernel reports it in
      // network byte order.
      if (socket->idiag_state != TCP_LISTEN || ntohs(socket->id.idiag_sport) != port) continue;
      const bool v6_socket = socket->idiag_family == AF_INET6;
      if (reaches(address, reinterpret_cast<const std::uint8_t*>(socket->id.idiag_src), v6_socket))
        owners.push_back(static_cast<uid_t>(socket->idiag_uid));
    }
  }
}

}  // namespace

std::vector<uid_t> listener_owners_in_proc_net(std::string_view text, bool v6_table, LoopbackAddress address,
                                               std::uint16_t port) {
  std::vector<uid_t> owners;
  std::istringstream lines{std::string(text)};
  std::string line;
  std::getline(lines, line);  // the column titles
  while (std::getline(lines, line)) {
    // sl local rem st tx:rx tr:when retrnsmt uid ...
    std::istringstream fields(line);
    std::string sl, local, remote, state, queues, timer, retransmits, uid;
    if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
    if (state != "0A") continue;  // TCP_LISTEN
    const auto colon = local.find(':');
    if (colon == std::string::npos) continue;
    const std::string_view hex = std::string_view(local).substr(0, colon);
    std::uint32_t bound_port = 0;
    // An IPv6 address is 32 hex digits, an IPv4 one 8. The port is printed as a plain number, so
    // 1F90 is 8080 and needs no byte swap.
    if (hex.size() != (v6_table ? 32u : 8u) || !parse_hex(std::string_view(local).substr(colon + 1), bound_port) ||
        bound_port != port)
      continue;
    // The kernel prints each 32-bit word as the host reads it: copying the
    // parsed word back in host order restores the network-order bytes.
    std::uint8_t bytes[16] = {};
    bool ok = true;
    for (std::size_t word = 0; ok && word * 8 < hex.size(); ++word) {
      std::uint32_t value = 0;
      ok = parse_hex(hex.substr(word * 8, 8), value);
      std::memcpy(bytes + word * 4, &value, 4);
    }
    if (!ok || !reaches(address, bytes, v6_table)) continue;
    try {
      owners.push_back(static_cast<uid_t>(std::stoul(uid)));
    } catch (const std::exception&) {
    }
  }
  return owners;
}

// An empty list means the sources were read and nobody listens there; nullopt means neither source
// could be read.
std::optional<std::vector<uid_t>> loopback_listener_owners(LoopbackAddress address, std::uint16_t port) {
  std::vector<uid_t> owners;
  bool asked = dump_listeners(AF_INET6, address, port, owners);
  // A v4 connection may land on an IPv6 socket as well as an IPv4 one, so both families must be
  // dumped.
  if (asked && address == LoopbackAddress::v4) asked = dump_listeners(AF_INET, address, port, owners);
  if (asked) return owners;
  // A failed dump may already have added owners; they are dropped so the tables start from an
  // empty list.
  owners.clear();
  bool read_any = false;
  for (const bool v6_table : {false, true}) {
    if (!v6_table && address == LoopbackAddress::v6) continue;
    const std::string text = read_file(v6_table ? "/proc/net/tcp6" : "/proc/net/tcp");
    if (text.empty()) continue;
    read_any = true;
    auto found = listener_owners_in_proc_net(text, v6_table, address, port);
    owners.insert(owners.end(), found.begin(), found.end());
  }
  if (!read_any) return std::nullopt;
  return owners;
}

// True only if at least one listener was found and all of them belong to `uid`. An unknown answer,
// no listener, or a single socket of another user gives false.
bool loopback_listener_is(LoopbackAddress address, std::uint16_t port, uid_t uid) {
  const auto owners = loopback_listener_owners(address, port);
  return owners && !owners->empty() &&
         std::all_of(owners->begin(), owners->end(), [uid](uid_t owner) { return owner == uid; });
}

std::string describe_user(uid_t uid) {
  const std::string name = user_name(uid);
  if (!name.empty()) return "user " + name + " (uid " + std::to_string(uid) + ")";
  return "uid " + std::to_string(uid);
}

}  // namespace common::local_user
