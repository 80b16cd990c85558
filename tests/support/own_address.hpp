// The machine's own addresses, other than loopback: another name for this
// machine that a URL may use, and where any local user may listen too.
#pragma once

#include <optional>
#include <string>

namespace testsupport {

/// An address that one of this machine's interfaces holds, of IPv6 (`v6`)
/// or IPv4, that is neither loopback nor link-local, as text ("192.0.2.2",
/// "fd00::2"); none when the machine has no such address.
std::optional<std::string> own_address(bool v6);

/// The address as a URL's host: IPv6 in brackets.
std::string url_host(const std::string& address);

}  // namespace testsupport
