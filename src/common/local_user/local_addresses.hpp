// Which addresses reach a server on this machine. Any local user may listen
// there: on a loopback address, and just as well on an address of one of
// the machine's interfaces, or on the wildcard that takes connections to
// all of them. A URL naming the machine by its own IPv4 or IPv6 address (or
// by a name that resolves to one) lands on such a socket as surely as one
// naming 127.0.0.1, so a client checks who holds it in either case.
//
// The interfaces' addresses are asked of the kernel (getifaddrs) at each
// call: an address added or taken away since is seen at once. Nothing is
// cached. Plain Linux code; thread-safe.
#pragma once

#include <vector>

#include "common/local_user/peer_credentials.hpp"

namespace common::local_user {

/// The addresses the interfaces of this machine hold now (IPv4 ones with
/// `v6` false); empty when the kernel cannot be asked.
std::vector<ConnectionTuple::End> interface_addresses();

/// Whether a connection to `server` (its address; the port is not looked
/// at) is taken by this machine itself, given the addresses its interfaces
/// hold: a loopback address (127.0.0.0/8, ::1), the unspecified address
/// (which Linux connects to loopback), or one of `interfaces`. IPv4 and its
/// IPv4-mapped IPv6 form are the same address.
bool reaches_this_machine(const ConnectionTuple::End& server, const std::vector<ConnectionTuple::End>& interfaces);

/// The same with the addresses the interfaces hold now; a loopback or
/// unspecified address is known without asking the kernel.
bool reaches_this_machine(const ConnectionTuple::End& server);

/// The check every client makes on a connection it has made, before it
/// sends anything: when the connected socket `fd` reaches a server on this
/// machine, check_local_server's verdict (with `owners`) on whoever holds its end; a server
/// elsewhere is no local user's and is trusted (TLS and the URL decide about
/// it). A socket without TCP/IP addresses is refused.
ServerOwnerVerdict check_server_of_connected(int fd, ServerOwners owners = ServerOwners::service_accounts_too);

}  // namespace common::local_user
