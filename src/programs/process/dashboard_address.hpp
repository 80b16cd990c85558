// The address at which the programs open the user's own dashboard: the
// core's page at the host name of the core's current start, with the core's
// page key in its fragment (see common/net/page_key.hpp), and only when the
// core's port on this machine is the user's. Another local user may listen there while the user's
// core is down; a page of theirs must be neither opened nor handed the key.
#pragma once

#include <string>

namespace programs::process {

struct DashboardAddress {
  enum class Kind {
    keyed,       // the user's own core holds the port: `url` is at its start's
                 // host and carries its key
    no_key,      // the core's port is not another user's, but no key was found
                 // (the core is down, or was started before keys existed):
                 // `url` is the page as given, which then says where to get one
    not_local,   // a core on another host: `url` as given
    other_user,  // another user holds the port: nothing may be opened
  };
  Kind kind = Kind::no_key;
  /// What to open; empty for other_user.
  std::string url;
  /// For other_user: why nothing opens, naming the holder (for the user);
  /// for no_key while the user's own core holds the port: why it has no
  /// key (empty when the port is simply free).
  std::string problem;
};

/// The dashboard page `page_url` (such as "http://127.0.0.1:8000/dashboard"
/// or ".../dashboard#/tools", on the core's port) as it may be opened: a
/// loopback name's port is asked of the kernel (both addresses for
/// "localhost") and the key read from the core's key file of that port.
/// Never throws.
DashboardAddress dashboard_address(const std::string& page_url);

}  // namespace programs::process
