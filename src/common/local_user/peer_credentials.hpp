// Which local user is at the other end of an accepted loopback TCP
// connection. The servers serve only the user who runs them; other local
// users reach the same loopback port, and Host or Origin checks do not stop
// a local program.
//
// The kernel is asked about the client's socket by the connection's four
// addresses: first through the socket-diagnostics netlink interface
// (sock_diag, INET_DIAG), which answers one socket in a few microseconds;
// when that interface cannot be used, /proc/net/tcp and /proc/net/tcp6 are
// read. Nothing is cached: every connection is looked up on its own.
//
// A client socket that its owner has already closed (orphaned, or in
// TIME_WAIT, which the kernel reports as owned by uid 0) cannot be
// attributed to anyone and counts as not found: otherwise a request sent
// and closed at once would pass as root's.
//
// The other way round, a client asks who holds the server end of a
// connection it has made to this machine (local_addresses.hpp says which
// addresses are its): another user may listen on a port (or on the IPv6
// twin, or the wildcard) where the user's own core or model server is down. Its holder is the holder of the listening socket
// that takes the connection (the kernel names nobody as the owner of a
// connection waiting in its queue, and whoever accepts from it got it from
// that holder), or, once the server has closed that listener, of the
// accepted socket. Again nothing is cached.
//
// Plain Linux code with no network library; thread-safe (no shared state
// except PeerRefusalLog, which locks, and the first ordinary uid, read once).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace common::local_user {

/// The four addresses of a TCP connection as the client's socket sees them:
/// `client` is its own (local) side, `server` its peer. Addresses are
/// network-order bytes; IPv4 uses the first 4 of `address`, and an
/// IPv4-mapped IPv6 address is stored as IPv4.
struct ConnectionTuple {
  struct End {
    bool v6 = false;
    std::uint8_t address[16] = {};
    std::uint16_t port = 0;  // host order
  };
  End client;
  End server;
};

/// The tuple of the connection on the accepted socket `fd` (its peer is the
/// client); none when the socket has no TCP/IP addresses.
std::optional<ConnectionTuple> accepted_connection_tuple(int fd);

/// The result of a look-up: the owning uid, or why there is none.
struct PeerUser {
  std::optional<uid_t> uid;
  std::string failure;  // set when `uid` is empty
  /// The client closed its socket before it was looked up (no user to
  /// blame, and no one left to read an answer).
  bool client_gone = false;
};

enum class PeerLookupMethod { sock_diag, proc_net };

/// The uid owning the client socket of `tuple`, asked of the kernel by
/// `method`. Does not fall back from one method to the other.
PeerUser lookup_peer_user(const ConnectionTuple& tuple, PeerLookupMethod method);

/// The uid owning the client socket of the accepted socket `fd`: sock_diag,
/// and /proc/net when the netlink interface fails, or answers "no such
/// socket" before it has ever found one in this process (a kernel without
/// the TCP diagnostics answers that way to everything).
PeerUser peer_user_of_accepted(int fd);

/// The uid of the client socket of `tuple` in the text of /proc/net/tcp
/// (`v6` false) or /proc/net/tcp6 (`v6` true); the same rules as the
/// kernel look-up (a closed client socket counts as not found).
PeerUser find_peer_in_proc_net(std::string_view text, const ConnectionTuple& tuple);

/// The tuple of the connection of the connected client socket `fd` (its own
/// end is the client); none when the socket has no TCP/IP addresses.
std::optional<ConnectionTuple> connected_connection_tuple(int fd);

/// The uid holding the server end of `tuple` (the listener that takes the
/// connection, else the accepted socket), asked of the kernel by `method`.
/// Does not fall back from one method to the other.
PeerUser lookup_server_user(const ConnectionTuple& tuple, PeerLookupMethod method);

/// The same in the text of /proc/net/tcp followed by /proc/net/tcp6 (either
/// may be left out). Among listeners one bound to the connection's own
/// address comes before a wildcard one, and an IPv4 one before an IPv6 one,
/// as the kernel chooses.
PeerUser find_server_in_proc_net(std::string_view text, const ConnectionTuple& tuple);

/// The uid holding the server end of the connection of the connected client
/// socket `fd`: sock_diag, and /proc/net when it fails.
PeerUser server_user_of_connected(int fd);

/// UID_MIN of the text of /etc/login.defs (the last valid setting), or 1000
/// when it has none.
uid_t first_ordinary_uid_in(std::string_view login_defs);
/// The machine's first ordinary uid: first_ordinary_uid_in(/etc/login.defs),
/// read once per process.
uid_t first_ordinary_uid();

/// Whom a client trusts to hold a server on this machine besides its own
/// user and root: nobody else (the user's own servers, such as the core,
/// which no packaged service runs), or also the system accounts that run
/// an installed service (a packaged model server runs as its own service
/// user; see service_accounts.hpp).
enum class ServerOwners { user_and_root, service_accounts_too };

/// Whether a client run by `self` may send to a server on this machine
/// whose end is held by `owner`: it may when the owner is `self` or root,
/// and with `service_accounts_too` also a system account (a uid below
/// `first_ordinary` that `is_account` finds in the user database) for
/// which `runs_service` (when given) is true. A uid below `first_ordinary`
/// that names no account is anyone's who could take it, and is never
/// trusted. Otherwise `refusal` says why not, naming the owner by uid and
/// name.
struct ServerOwnerVerdict {
  bool trusted = false;
  std::string refusal;
};
ServerOwnerVerdict judge_server_owner(const PeerUser& owner, uid_t self, uid_t first_ordinary,
                                      const std::function<bool(uid_t)>& is_account,
                                      ServerOwners owners = ServerOwners::service_accounts_too,
                                      const std::function<bool(uid_t)>& runs_service = {});

/// Whether the user database names `uid` (getpwuid_r finds an entry).
bool is_account(uid_t uid);

/// How often a refusal is logged: once per uid (and once for peers that
/// could not be identified) per minute. Thread-safe.
class PeerRefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kInterval{60};
  /// Whether a refusal of `uid` (none: unidentified) at `now` is to be
  /// logged; records it when so.
  bool due(std::optional<uid_t> uid, Clock::time_point now);

 private:
  std::mutex mutex_;
  std::map<std::int64_t, Clock::time_point> last_;
};

/// The login name of `uid` ("" when the user database names none).
std::string user_name(uid_t uid);

/// Readers of the kernel's socket tables (/proc/net/tcp and tcp6), shared by
/// the look-ups of this module and of listener_owner.
namespace proc_net {
/// A hex number of at most 8 digits, as the tables print them.
bool parse_hex(std::string_view hex, std::uint32_t& value);
/// A small file read whole ("" when it cannot be read).
std::string read_file(const char* path);
}  // namespace proc_net

}  // namespace common::local_user
