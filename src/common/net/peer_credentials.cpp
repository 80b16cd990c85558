#include "common/net/peer_credentials.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace common::net {
namespace {

PeerUser failed(std::string why) {
  PeerUser out;
  out.failure = std::move(why);
  return out;
}

PeerUser found(uid_t uid) {
  PeerUser out;
  out.uid = uid;
  return out;
}

std::optional<ConnectionTuple::End> end_of(const sockaddr_storage& address) {
  ConnectionTuple::End end;
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    std::memcpy(end.address, &in.sin_addr, 4);
    end.port = ntohs(in.sin_port);
    return end;
  }
  if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    end.port = ntohs(in6.sin6_port);
    // A dual-stack socket reports an IPv4 peer in mapped form; the kernel
    // keeps that connection among the IPv4 ones.
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      std::memcpy(end.address, in6.sin6_addr.s6_addr + 12, 4);
    } else {
      end.v6 = true;
      std::memcpy(end.address, in6.sin6_addr.s6_addr, 16);
    }
    return end;
  }
  return std::nullopt;
}

// The verdict on the client socket the kernel reported: a socket nobody
// holds any more (orphaned or TIME_WAIT, inode 0) or a listener found in
// place of the connection identifies no user.
PeerUser judge(unsigned state, std::uint32_t uid, std::uint64_t inode) {
  if (state == TCP_LISTEN || inode == 0) {
    PeerUser gone = failed(state == TCP_LISTEN ? "no such socket (a listener answered)" : "the client socket is already closed");
    gone.client_gone = true;
    return gone;
  }
  return found(static_cast<uid_t>(uid));
}

constexpr std::string_view kNoSuchSocket = "no such socket";

// One netlink socket per thread, kept open: a look-up then needs no new
// descriptor, so a server at its open-file limit can still identify the
// client it has just accepted. Only the socket is kept, never an answer.
struct DiagSocket {
  int fd = -1;
  std::uint32_t seq = 0;
  ~DiagSocket() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

PeerUser ask_sock_diag(const ConnectionTuple& tuple) {
  thread_local DiagSocket diag;
  if (diag.fd < 0) {
    diag.fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (diag.fd < 0) return failed(std::string("sock_diag unavailable: ") + std::strerror(errno));
  }
  const int fd = diag.fd;
  const std::uint32_t seq = ++diag.seq;

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof(message);
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = seq;
  auto& request = message.request;
  request.sdiag_family = tuple.client.v6 ? AF_INET6 : AF_INET;
  request.sdiag_protocol = IPPROTO_TCP;
  request.idiag_states = ~0u;
  // Asked as the client's socket: its source is the client's end.
  request.id.idiag_sport = htons(tuple.client.port);
  request.id.idiag_dport = htons(tuple.server.port);
  const std::size_t length = tuple.client.v6 ? 16 : 4;
  std::memcpy(request.id.idiag_src, tuple.client.address, length);
  std::memcpy(request.id.idiag_dst, tuple.server.address, length);
  request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0) {
    const std::string why = std::strerror(errno);
    diag.reset();
    return failed("sock_diag request failed: " + why);
  }

  // The kernel answers while the request is sent; the wait is a guard. A
  // late answer to an earlier request (its sequence number) is passed over.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  alignas(nlmsghdr) char reply[8192];
  for (;;) {
    ssize_t n = ::recv(fd, reply, sizeof(reply), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd ready{fd, POLLIN, 0};
      if (left.count() > 0 && ::poll(&ready, 1, static_cast<int>(left.count())) == 1) continue;
      diag.reset();  // an answer may still come: start the next look-up afresh
      return failed("sock_diag gave no answer");
    }
    if (n < 0) {
      const std::string why = std::strerror(errno);
      diag.reset();
      return failed("sock_diag reply failed: " + why);
    }
    auto remaining = static_cast<unsigned>(n);
    for (auto* header = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(header, remaining);
         header = NLMSG_NEXT(header, remaining)) {
      if (header->nlmsg_seq != seq) continue;
      if (header->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
        if (error->error == -ENOENT) return failed(std::string(kNoSuchSocket));
        return failed(std::string("sock_diag refused: ") + std::strerror(-error->error));
      }
      if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        continue;
      const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
      if (socket->id.idiag_sport != htons(tuple.client.port) || socket->id.idiag_dport != htons(tuple.server.port))
        return failed("sock_diag answered another socket");
      return judge(socket->idiag_state, socket->idiag_uid, socket->idiag_inode);
    }
  }
}

// A hex number of at most 8 digits.
bool parse_hex(std::string_view hex, std::uint32_t& value) {
  value = 0;
  if (hex.empty() || hex.size() > 8) return false;
  for (char c : hex) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (digit < 0) return false;
    value = (value << 4) | static_cast<std::uint32_t>(digit);
  }
  return true;
}

// "ADDRESS:PORT" of a /proc/net/tcp{,6} line, mapped IPv4 folded to IPv4.
// The kernel prints an address's 32-bit words as the host reads them, so
// copying each parsed word back in host order restores the network-order
// bytes.
std::optional<ConnectionTuple::End> parse_end(std::string_view field) {
  const auto colon = field.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto hex = field.substr(0, colon);
  if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
  std::uint8_t bytes[16] = {};
  for (std::size_t word = 0; word * 8 < hex.size(); ++word) {
    std::uint32_t value = 0;
    if (!parse_hex(hex.substr(word * 8, 8), value)) return std::nullopt;
    std::memcpy(bytes + word * 4, &value, 4);
  }
  ConnectionTuple::End end;
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (hex.size() == 8) {
    std::memcpy(end.address, bytes, 4);
  } else if (std::memcmp(bytes, kMapped, 12) == 0) {
    std::memcpy(end.address, bytes + 12, 4);
  } else {
    end.v6 = true;
    std::memcpy(end.address, bytes, 16);
  }
  std::uint32_t port = 0;
  const auto port_hex = field.substr(colon + 1);
  if (port_hex.size() != 4 || !parse_hex(port_hex, port)) return std::nullopt;
  end.port = static_cast<std::uint16_t>(port);
  return end;
}

bool same_end(const ConnectionTuple::End& a, const ConnectionTuple::End& b) {
  return a.v6 == b.v6 && a.port == b.port && std::memcmp(a.address, b.address, a.v6 ? 16 : 4) == 0;
}

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

PeerUser ask_proc_net(const ConnectionTuple& tuple) {
  // An IPv4 connection of a dual-stack client socket is listed in tcp6.
  static constexpr const char* kV4 = "/proc/net/tcp";
  static constexpr const char* kV6 = "/proc/net/tcp6";
  PeerUser answer = failed(std::string(kNoSuchSocket));
  bool read_any = false;
  for (const char* file : {kV4, kV6}) {
    if (tuple.client.v6 && file == kV4) continue;
    const std::string text = read_file(file);
    if (text.empty()) continue;
    read_any = true;
    answer = find_peer_in_proc_net(text, tuple);
    if (answer.uid || answer.failure != kNoSuchSocket) break;
  }
  if (!read_any) return failed("/proc/net/tcp unreadable");
  return answer;
}

}  // namespace

std::optional<ConnectionTuple> accepted_connection_tuple(int fd) {
  sockaddr_storage local{}, peer{};
  socklen_t local_length = sizeof(local), peer_length = sizeof(peer);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0)
    return std::nullopt;
  auto server = end_of(local);
  auto client = end_of(peer);
  if (!server || !client || server->v6 != client->v6) return std::nullopt;
  return ConnectionTuple{*client, *server};
}

PeerUser find_peer_in_proc_net(std::string_view text, const ConnectionTuple& tuple) {
  std::istringstream lines{std::string(text)};
  std::string line;
  std::getline(lines, line);  // the column titles
  while (std::getline(lines, line)) {
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
    std::istringstream fields(line);
    std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    const auto client = parse_end(local);
    const auto server = parse_end(remote);
    if (!client || !server || !same_end(*client, tuple.client) || !same_end(*server, tuple.server)) continue;
    try {
      return judge(static_cast<unsigned>(std::stoul(state, nullptr, 16)),
                   static_cast<std::uint32_t>(std::stoul(uid)), std::stoull(inode));
    } catch (const std::exception&) {
      return failed("unreadable /proc/net line");
    }
  }
  return failed(std::string(kNoSuchSocket));
}

PeerUser lookup_peer_user(const ConnectionTuple& tuple, PeerLookupMethod method) {
  return method == PeerLookupMethod::sock_diag ? ask_sock_diag(tuple) : ask_proc_net(tuple);
}

PeerUser peer_user_of_accepted(int fd) {
  const auto tuple = accepted_connection_tuple(fd);
  if (!tuple) return failed("the connection has no TCP/IP addresses");
  // Whether sock_diag has found a socket in this process: from then on its
  // "no such socket" is believed (a client reset before the look-up), and
  // the much slower /proc/net scan is kept for an interface that fails.
  static std::atomic<bool> sock_diag_answers{false};
  auto answer = ask_sock_diag(*tuple);
  if (answer.uid || answer.client_gone) {
    sock_diag_answers.store(true, std::memory_order_relaxed);
    return answer;
  }
  if (answer.failure == kNoSuchSocket && sock_diag_answers.load(std::memory_order_relaxed)) return answer;
  auto fallback = ask_proc_net(*tuple);
  if (!fallback.uid) fallback.failure = "sock_diag: " + answer.failure + "; /proc/net: " + fallback.failure;
  return fallback;
}

bool PeerRefusalLog::due(std::optional<uid_t> uid, Clock::time_point now) {
  const std::int64_t key = uid ? static_cast<std::int64_t>(*uid) : -1;
  std::lock_guard lock(mutex_);
  auto [it, fresh] = last_.try_emplace(key, now);
  if (fresh) return true;
  if (now - it->second < kInterval) return false;
  it->second = now;
  return true;
}

}  // namespace common::net
