// The TLS client context that every outgoing connection of the process
// shares (peer verification against the system trust store plus optional
// extra certificates), and the test for an IP-literal host (no SNI for
// those). Included only by the translation units of src/common/net.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>

namespace common::net {

/// One verifying client context per set of extra PEM certificates. Reading
/// the system trust store costs tens of milliseconds, so contexts are kept
/// for the life of the process; a context is only read once built, which
/// OpenSSL allows from any number of connections at once. Thread-safe.
std::shared_ptr<boost::asio::ssl::context> shared_tls_context(const std::string& extra_ca_pem);

/// Whether `host` is an IPv4 or IPv6 address rather than a name.
bool is_ip_literal(const std::string& host);

}  // namespace common::net
