#include "common/local_user/peer_credentials.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace common::local_user {
namespace {

using proc_net::parse_hex;
using proc_net::read_file;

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
constexpr std::string_view kNoListener = "no listening socket holds the connection";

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

// What the kernel reports of one socket.
struct KernelSocket {
  unsigned state = 0;
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;
};

struct DiagAnswer {
  std::optional<KernelSocket> socket;
  std::string failure;  // set when `socket` is empty
};

DiagAnswer diag_failed(std::string why) {
  DiagAnswer out;
  out.failure = std::move(why);
  return out;
}

// The socket whose own end is `own` and whose peer is `peer`, as the kernel
// finds a socket for a packet from `peer` to `own`: a connected socket, or
// else the listener that would take such a packet (with a peer of address
// and port zero only a listener matches).
DiagAnswer ask_sock_diag_for(bool v6, const ConnectionTuple::End& own, const ConnectionTuple::End& peer) {
  thread_local DiagSocket diag;
  if (diag.fd < 0) {
    diag.fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (diag.fd < 0) return diag_failed(std::string("sock_diag unavailable: ") + std::strerror(errno));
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
  request.sdiag_family = v6 ? AF_INET6 : AF_INET;
  request.sdiag_protocol = IPPROTO_TCP;
  request.idiag_states = ~0u;
  request.id.idiag_sport = htons(own.port);
  request.id.idiag_dport = htons(peer.port);
  const std::size_t length = v6 ? 16 : 4;
  std::memcpy(request.id.idiag_src, own.address, length);
  std::memcpy(request.id.idiag_dst, peer.address, length);
  request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0) {
    const std::string why = std::strerror(errno);
    diag.reset();
    return diag_failed("sock_diag request failed: " + why);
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
      return diag_failed("sock_diag gave no answer");
    }
    if (n < 0) {
      const std::string why = std::strerror(errno);
      diag.reset();
      return diag_failed("sock_diag reply failed: " + why);
    }
    auto remaining = static_cast<unsigned>(n);
    for (auto* header = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(header, remaining);
         header = NLMSG_NEXT(header, remaining)) {
      if (header->nlmsg_seq != seq) continue;
      if (header->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
        if (error->error == -ENOENT) return diag_failed(std::string(kNoSuchSocket));
        return diag_failed(std::string("sock_diag refused: ") + std::strerror(-error->error));
      }
      if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        continue;
      const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
      if (socket->id.idiag_sport != htons(own.port) || socket->id.idiag_dport != htons(peer.port))
        return diag_failed("sock_diag answered another socket");
      DiagAnswer out;
      out.socket = KernelSocket{socket->idiag_state, socket->idiag_uid, socket->idiag_inode};
      return out;
    }
  }
}

PeerUser ask_sock_diag(const ConnectionTuple& tuple) {
  // Asked as the client's socket: its own end is the client's.
  const DiagAnswer answer = ask_sock_diag_for(tuple.client.v6, tuple.client, tuple.server);
  if (!answer.socket) return failed(answer.failure);
  return judge(answer.socket->state, answer.socket->uid, answer.socket->inode);
}

// The server end: the listening socket that takes the connection (whose
// holder decides who may accept from it), else, when the server has closed
// its listener since, the accepted socket. A connection still waiting in a
// listener's queue is reported with inode 0 and uid 0, which must not pass
// for root's.
PeerUser ask_sock_diag_server(const ConnectionTuple& tuple) {
  const bool v6 = tuple.server.v6;
  ConnectionTuple::End anyone;
  anyone.v6 = v6;
  const DiagAnswer listener = ask_sock_diag_for(v6, tuple.server, anyone);
  if (listener.socket && listener.socket->state == TCP_LISTEN && listener.socket->inode != 0)
    return found(static_cast<uid_t>(listener.socket->uid));
  if (!listener.socket && listener.failure != kNoSuchSocket) return failed(listener.failure);
  const DiagAnswer accepted = ask_sock_diag_for(v6, tuple.server, tuple.client);
  if (accepted.socket && accepted.socket->state != TCP_LISTEN && accepted.socket->inode != 0)
    return found(static_cast<uid_t>(accepted.socket->uid));
  if (!accepted.socket && accepted.failure != kNoSuchSocket) return failed(accepted.failure);
  return failed(std::string(kNoListener));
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

PeerUser ask_proc_net_server(const ConnectionTuple& tuple) {
  // An IPv4 connection may be held by a dual-stack listener, listed in tcp6.
  std::string text = tuple.server.v6 ? std::string() : read_file("/proc/net/tcp");
  text += read_file("/proc/net/tcp6");
  if (text.empty()) return failed("/proc/net/tcp unreadable");
  return find_server_in_proc_net(text, tuple);
}

bool all_zero(const ConnectionTuple::End& end) {
  for (std::size_t i = 0; i < (end.v6 ? 16u : 4u); ++i)
    if (end.address[i] != 0) return false;
  return true;
}

// How well a listener bound to `bound` matches a connection to `server`
// (same port): its own address before the family's wildcard, before a
// dual-stack wildcard taking an IPv4 connection; 0 when it cannot take it.
int listener_rank(const ConnectionTuple::End& bound, const ConnectionTuple::End& server) {
  if (bound.port != server.port) return 0;
  if (bound.v6 == server.v6) {
    if (std::memcmp(bound.address, server.address, bound.v6 ? 16 : 4) == 0) return 3;
    return all_zero(bound) ? 2 : 0;
  }
  return !server.v6 && all_zero(bound) ? 1 : 0;
}

// One line of /proc/net/tcp{,6}: the socket's own end, its peer, and the
// state, uid and inode fields as text.
struct ProcLine {
  ConnectionTuple::End own, peer;
  std::string state, uid, inode;
};

std::optional<ProcLine> parse_proc_line(const std::string& line) {
  // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
  std::istringstream fields(line);
  std::string sl, local, remote, queues, timer, retransmits, timeout;
  ProcLine out;
  if (!(fields >> sl >> local >> remote >> out.state >> queues >> timer >> retransmits >> out.uid >> timeout >> out.inode))
    return std::nullopt;
  const auto own = parse_end(local);
  const auto peer = parse_end(remote);
  if (!own || !peer) return std::nullopt;  // the column titles, or a line we cannot read
  out.own = *own;
  out.peer = *peer;
  return out;
}

// Whether sock_diag has found a socket in this process: from then on its
// "no such socket" is believed (a client reset before the look-up), and the
// much slower /proc/net scan is kept for an interface that fails.
std::atomic<bool> sock_diag_answers{false};

std::optional<ConnectionTuple> tuple_of(int fd, bool accepted) {
  sockaddr_storage local{}, peer{};
  socklen_t local_length = sizeof(local), peer_length = sizeof(peer);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0)
    return std::nullopt;
  auto own = end_of(local);
  auto other = end_of(peer);
  if (!own || !other || own->v6 != other->v6) return std::nullopt;
  if (accepted) return ConnectionTuple{*other, *own};
  return ConnectionTuple{*own, *other};
}

}  // namespace

std::optional<ConnectionTuple> connected_connection_tuple(int fd) { return tuple_of(fd, false); }

PeerUser lookup_server_user(const ConnectionTuple& tuple, PeerLookupMethod method) {
  return method == PeerLookupMethod::sock_diag ? ask_sock_diag_server(tuple) : ask_proc_net_server(tuple);
}

PeerUser server_user_of_connected(int fd) {
  const auto tuple = connected_connection_tuple(fd);
  if (!tuple) return failed("the connection has no TCP/IP addresses");
  auto answer = ask_sock_diag_server(*tuple);
  if (answer.uid) {
    sock_diag_answers.store(true, std::memory_order_relaxed);
    return answer;
  }
  if (answer.failure == kNoListener && sock_diag_answers.load(std::memory_order_relaxed)) return answer;
  auto fallback = ask_proc_net_server(*tuple);
  if (!fallback.uid) fallback.failure = "sock_diag: " + answer.failure + "; /proc/net: " + fallback.failure;
  return fallback;
}

uid_t first_ordinary_uid_in(std::string_view login_defs) {
  uid_t out = 1000;
  std::istringstream lines{std::string(login_defs)};
  std::string line;
  while (std::getline(lines, line)) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream fields(line);
    std::string name, value, extra;
    if (!(fields >> name >> value) || name != "UID_MIN" || (fields >> extra)) continue;
    if (value.empty() || value.size() > 9 || value.find_first_not_of("0123456789") != std::string::npos) continue;
    out = static_cast<uid_t>(std::stoul(value));
  }
  return out;
}

uid_t first_ordinary_uid() {
  static const uid_t value = first_ordinary_uid_in(read_file("/etc/login.defs"));
  return value;
}

ServerOwnerVerdict judge_server_owner(const PeerUser& owner, uid_t self, uid_t first_ordinary,
                                      const std::function<bool(uid_t)>& is_account, ServerOwners owners,
                                      const std::function<bool(uid_t)>& runs_service) {
  ServerOwnerVerdict out;
  if (!owner.uid) {
    out.refusal = "no user can be named as the holder of its socket (" + owner.failure + ")";
    return out;
  }
  const uid_t uid = *owner.uid;
  if (uid == self || uid == 0) {
    out.trusted = true;
    return out;
  }
  if (uid < first_ordinary) {
    if (is_account(uid)) {
      const bool service = owners == ServerOwners::service_accounts_too && (!runs_service || runs_service(uid));
      if (service) {
        out.trusted = true;
        return out;
      }
      // A web server's or a daemon's account may listen on the port while
      // the user's own server (or the model server) is down.
      const std::string name = user_name(uid);
      out.refusal = "its socket belongs to the system account uid " + std::to_string(uid) +
                    (name.empty() ? "" : " (" + name + ")") +
                    (owners == ServerOwners::user_and_root ? ", not to the user who runs this server"
                                                           : ", which runs no installed service");
      return out;
    }
    // No account: whoever can switch to a bare uid (any container or
    // sandbox runner) holds it, and no package installed it.
    out.refusal = "its socket belongs to uid " + std::to_string(uid) + ", which is no account of this machine";
    return out;
  }
  const std::string name = user_name(uid);
  out.refusal = "its socket belongs to another user (uid " + std::to_string(uid) + (name.empty() ? "" : ", " + name) + ")";
  return out;
}

bool is_account(uid_t uid) {
  passwd entry{};
  passwd* result = nullptr;
  char buffer[4096];
  return ::getpwuid_r(uid, &entry, buffer, sizeof(buffer), &result) == 0 && result != nullptr;
}


std::optional<ConnectionTuple> accepted_connection_tuple(int fd) { return tuple_of(fd, true); }

PeerUser find_peer_in_proc_net(std::string_view text, const ConnectionTuple& tuple) {
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    const auto socket = parse_proc_line(line);
    if (!socket || !same_end(socket->own, tuple.client) || !same_end(socket->peer, tuple.server)) continue;
    try {
      return judge(static_cast<unsigned>(std::stoul(socket->state, nullptr, 16)),
                   static_cast<std::uint32_t>(std::stoul(socket->uid)), std::stoull(socket->inode));
    } catch (const std::exception&) {
      return failed("unreadable /proc/net line");
    }
  }
  return failed(std::string(kNoSuchSocket));
}

PeerUser find_server_in_proc_net(std::string_view text, const ConnectionTuple& tuple) {
  std::istringstream lines{std::string(text)};
  std::string line;
  std::optional<uid_t> listener, accepted;
  int best_rank = 0;
  while (std::getline(lines, line)) {
    const auto socket = parse_proc_line(line);
    if (!socket) continue;
    const bool is_accepted = same_end(socket->own, tuple.server) && same_end(socket->peer, tuple.client);
    const int rank = is_accepted ? 0 : listener_rank(socket->own, tuple.server);
    if (!is_accepted && rank <= best_rank) continue;
    unsigned state = 0;
    std::uint32_t uid = 0;
    std::uint64_t inode = 0;
    try {
      state = static_cast<unsigned>(std::stoul(socket->state, nullptr, 16));
      uid = static_cast<std::uint32_t>(std::stoul(socket->uid));
      inode = std::stoull(socket->inode);
    } catch (const std::exception&) {
      continue;
    }
    if (inode == 0) continue;  // not yet accepted, or closed: nobody's
    if (is_accepted && state != TCP_LISTEN) accepted = static_cast<uid_t>(uid);
    if (!is_accepted && state == TCP_LISTEN) {
      listener = static_cast<uid_t>(uid);
      best_rank = rank;
    }
  }
  if (listener) return found(*listener);
  if (accepted) return found(*accepted);
  return failed(std::string(kNoListener));
}

PeerUser lookup_peer_user(const ConnectionTuple& tuple, PeerLookupMethod method) {
  return method == PeerLookupMethod::sock_diag ? ask_sock_diag(tuple) : ask_proc_net(tuple);
}

PeerUser peer_user_of_accepted(int fd) {
  const auto tuple = accepted_connection_tuple(fd);
  if (!tuple) return failed("the connection has no TCP/IP addresses");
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

std::string user_name(uid_t uid) {
  passwd entry{};
  passwd* result = nullptr;
  char buffer[4096];
  if (::getpwuid_r(uid, &entry, buffer, sizeof(buffer), &result) == 0 && result && result->pw_name)
    return result->pw_name;
  return {};
}

namespace proc_net {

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

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace proc_net

}  // namespace common::local_user
