// Which local users hold the listening sockets a connection to a loopback
// address would reach. A browser that opens http://localhost:P may land on
// [::1]:P or 127.0.0.1:P, and any local user may listen on either one the
// user's own server does not hold: before a page of such an address is
// trusted, or when our own bind finds the address taken, the holder is
// asked of the kernel.
//
// The socket-diagnostics netlink interface lists the listening sockets
// (only those: a machine's thousands of connections are not read); when it
// cannot be used, /proc/net/tcp and /proc/net/tcp6 are read. Nothing is
// cached. Plain Linux code; thread-safe.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::local_user {

enum class LoopbackAddress { v4, v6 };

/// The owners of the sockets listening where a connection to 127.0.0.1:P
/// (`v4`) or [::1]:P (`v6`) would be accepted: a listener on that address
/// or on the wildcard of its family (and, for 127.0.0.1, a dual-stack
/// IPv6 wildcard). Empty when nothing listens there; none when the kernel
/// could not be asked.
std::optional<std::vector<uid_t>> loopback_listener_owners(LoopbackAddress address, std::uint16_t port);

/// The same as read from the text of /proc/net/tcp (`v6_table` false) or
/// /proc/net/tcp6 (`v6_table` true).
std::vector<uid_t> listener_owners_in_proc_net(std::string_view text, bool v6_table, LoopbackAddress address,
                                               std::uint16_t port);

/// Whether every socket listening at 127.0.0.1:P or [::1]:P belongs to
/// `uid` and at least one listens there; false when the kernel could not
/// be asked.
bool loopback_listener_is(LoopbackAddress address, std::uint16_t port, uid_t uid);

/// "user NAME (uid N)", or "uid N" when the account has no name.
std::string describe_user(uid_t uid);

}  // namespace common::local_user
