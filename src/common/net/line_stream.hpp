// A blocking connection for line protocols (SMTP): plain TCP that can turn
// into TLS in the middle of the session (STARTTLS). Every operation of one
// stream is bounded by a single deadline for the whole session; a stream
// runs a private loop on the calling thread. Not thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace common::net {

/// A failed connect, read, write or TLS handshake, or the deadline passed.
/// The message names the host and port, never data that was sent.
class StreamError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class LineStream {
 public:
  using Clock = std::chrono::steady_clock;

  /// Resolves `host` and connects to `port`. Throws StreamError, also when
  /// the server is on this machine and another user holds its socket
  /// (common/local_user's check_server_of_connected): nothing is sent.
  LineStream(std::string host, std::uint16_t port, Clock::time_point deadline);
  ~LineStream();
  LineStream(const LineStream&) = delete;
  LineStream& operator=(const LineStream&) = delete;

  /// Writes all of `bytes`. Throws StreamError.
  void write(std::string_view bytes);
  /// The next line, its line end ("\n" or "\r\n") removed. Throws
  /// StreamError at the end of the stream or past `limit` bytes.
  std::string read_line(std::size_t limit = 64 * 1024);
  /// Turns the connection into TLS: the peer must prove the host name given
  /// at construction with a certificate from the system trust store (or from
  /// `extra_ca_pem`); SNI is sent for names. Bytes the server sent before
  /// the handshake are dropped. Throws StreamError.
  void start_tls(const std::string& extra_ca_pem = {});
  bool secure() const;
  /// Closes the connection (a TLS session without its close notify); safe
  /// to call twice.
  void close() noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace common::net
