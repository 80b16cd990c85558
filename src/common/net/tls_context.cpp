/*
 * Builds TLS client contexts on first use, hands out the same one for equal certificate text, and
 * tests host strings by parsing them as addresses.
 */
#include "common/net/tls_context.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>

#include <map>
#include <mutex>

namespace common::net {

std::shared_ptr<boost::asio::ssl::context> shared_tls_context(const std::string& extra_ca_pem) {
  namespace ssl = boost::asio::ssl;
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<ssl::context>> contexts;
  std::lock_guard lock(mutex);
  auto& slot = contexts[extra_ca_pem];
  // The slot is filled only after the whole setup succeeded: if a step throws, it stays null and
  // the next call builds again.
  if (!slot) {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    ctx->set_default_verify_paths();
    ctx->set_verify_mode(ssl::verify_peer);
    if (!extra_ca_pem.empty()) ctx->add_certificate_authority(boost::asio::buffer(extra_ca_pem));
    slot = std::move(ctx);
  }
  return slot;
}

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace common::net
