/*
 * Offers blocking calls on top of asynchronous Asio operations: each step starts one operation on
 * a private loop and runs that loop until it completes or the deadline passes, turning errors into
 * StreamError. Construction resolves, connects and checks the server's owner before any write can
 * happen. Afterwards write and read_line use the plain socket, or the TLS stream once start_tls
 * has created it, and received bytes wait in one buffer between read_line calls.
 */
#include <utility>

#include "common/net/line_stream.hpp"

#include "common/local_user/local_addresses.hpp"
#include "common/net/tls_context.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <optional>

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace common::net {

struct LineStream::Impl {
  std::string host;
  std::uint16_t port;
  Clock::time_point deadline;
  asio::io_context loop;
  tcp::socket socket{loop};
  std::shared_ptr<ssl::context> tls_context;
  // Refers to socket rather than owning it, so it is declared after it and destroyed first.
  std::unique_ptr<ssl::stream<tcp::socket&>> tls;
  std::string buffer;

  std::string where() const { return host + ":" + std::to_string(port); }

  // Runs one asynchronous operation on the private loop until it completes
  // or the session's deadline passes (the socket is then closed, which ends
  // the operation). `start` is given the completion handler.
  template <class Start>
  void run(const char* what, Start&& start) {
    // Still empty after the timed run means the handler was not called, which is how a time-out is
    // told from a failure.
    std::optional<boost::system::error_code> result;
    start([&](const boost::system::error_code& ec, auto&&...) { result = ec; });
    // A loop that ran out of work stays stopped, and run_until would return at once without this.
    loop.restart();
    loop.run_until(deadline);
    if (!result) {
      boost::system::error_code ignored;
      socket.close(ignored);
      loop.restart();
      // Runs until the handler has been called: it writes to result, and the operation may use the
      // caller's buffers, which may be gone after the throw.
      loop.run();
      throw StreamError(std::string(what) + " timed out (" + where() + ")");
    }
    if (*result) throw StreamError(std::string(what) + " failed (" + where() + "): " + result->message());
  }

  template <class Buffers>
  void write_all(const Buffers& buffers) {
    if (tls) {
      run("write", [&](auto handler) { asio::async_write(*tls, buffers, handler); });
    } else {
      run("write", [&](auto handler) { asio::async_write(socket, buffers, handler); });
    }
  }

  std::size_t read_some(char* data, std::size_t size) {
    std::size_t got = 0;
    auto handler_for = [&](auto handler) {
      return [&got, handler](const boost::system::error_code& ec, std::size_t n) mutable {
        // The count is stored first because run's handler keeps only the error code.
        got = n;
        handler(ec);
      };
    };
    if (tls) {
      run("read", [&](auto handler) { tls->async_read_some(asio::buffer(data, size), handler_for(handler)); });
    } else {
      run("read", [&](auto handler) { socket.async_read_some(asio::buffer(data, size), handler_for(handler)); });
    }
    return got;
  }
};

LineStream::LineStream(std::string host, std::uint16_t port, Clock::time_point deadline)
    : impl_(std::make_unique<Impl>()) {
  impl_->host = std::move(host);
  impl_->port = port;
  impl_->deadline = deadline;
  tcp::resolver resolver(impl_->loop);
  tcp::resolver::results_type endpoints;
  impl_->run("name resolution", [&](auto handler) {
    resolver.async_resolve(impl_->host, std::to_string(port),
                           [&endpoints, handler](const boost::system::error_code& ec,
                                                 tcp::resolver::results_type results) mutable {
                             endpoints = std::move(results);
                             handler(ec);
                           });
  });
  impl_->run("connect", [&](auto handler) { asio::async_connect(impl_->socket, endpoints, handler); });
  // A mail server on this machine may be another user's, listening where
  // the user's own is down: it would be handed the login and the mail.
  const local_user::ServerOwnerVerdict verdict = local_user::check_server_of_connected(impl_->socket.native_handle());
  if (!verdict.trusted) {
    // The destructor does not run when a constructor throws, so the connection is shut down here.
    close();
    throw StreamError("nothing sent to the server at " + impl_->where() + ": " + verdict.refusal);
  }
}

LineStream::~LineStream() { close(); }

void LineStream::write(std::string_view bytes) { impl_->write_all(asio::buffer(bytes.data(), bytes.size())); }

std::string LineStream::read_line(std::size_t limit) {
  // Bytes before this offset are known to hold no newline, so each pass searches only what the
  // last read added.
  std::size_t scanned = 0;
  while (true) {
    const std::size_t end = impl_->buffer.find('\n', scanned);
    if (end != std::string::npos) {
      std::string line = impl_->buffer.substr(0, end);
      // Bytes after the newline stay for the next call: "a\r\nb" returns "a" and leaves "b".
      impl_->buffer.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    scanned = impl_->buffer.size();
    // Tested before each read, so the buffer can pass limit by at most one 4096-byte chunk.
    if (scanned > limit) {
      throw StreamError("line longer than " + std::to_string(limit) + " bytes (" + impl_->where() + ")");
    }
    char chunk[4096];
    const std::size_t got = impl_->read_some(chunk, sizeof chunk);
    impl_->buffer.append(chunk, got);
  }
}

void LineStream::start_tls(const std::string& extra_ca_pem) {
  // Bytes received in plain text must not be read later as if they had come through TLS.
  impl_->buffer.clear();
  impl_->tls_context = shared_tls_context(extra_ca_pem);
  impl_->tls = std::make_unique<ssl::stream<tcp::socket&>>(impl_->socket, *impl_->tls_context);
  // SNI carries host names only, so an IP literal skips it.
  if (!is_ip_literal(impl_->host) && !SSL_set_tlsext_host_name(impl_->tls->native_handle(), impl_->host.c_str())) {
    throw StreamError("TLS server name could not be set (" + impl_->where() + ")");
  }
  // Must be in place before the handshake, during which the callback compares the certificate with
  // the host.
  impl_->tls->set_verify_callback(ssl::host_name_verification(impl_->host));
  impl_->run("TLS handshake",
             [&](auto handler) { impl_->tls->async_handshake(ssl::stream_base::client, handler); });
}

bool LineStream::secure() const { return impl_ && impl_->tls != nullptr; }

// Errors go into ignored, so closing again, as the destructor does after an explicit close, does
// not throw.
void LineStream::close() noexcept {
  if (!impl_) return;
  boost::system::error_code ignored;
  impl_->socket.shutdown(tcp::socket::shutdown_both, ignored);
  impl_->socket.close(ignored);
}

}  // namespace common::net
