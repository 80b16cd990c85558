// Writes that first try to go out at once. A socket in non-blocking mode
// takes a small answer, a request or a chunk whole in one system call; done
// that way it costs no pass of the event loop (an asynchronous write that
// completes at once still goes through the loop's queue and one more
// readiness poll). What the socket does not take is then written
// asynchronously as before, under the connection's deadline.
// Included only by the translation units of src/common/net.
#pragma once

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http/write.hpp>

namespace common::net {

inline bool would_block(const boost::beast::error_code& ec) {
  return ec == boost::asio::error::would_block || ec == boost::asio::error::try_again;
}

/// Writes as much of `sr` as the socket (non-blocking) takes now: the whole
/// message, or only its head when `header_only` (the serializer is then
/// split). True when that part is written or the write failed (`ec`); false
/// when the rest must be awaited.
template <class Serializer>
bool write_message_now(boost::asio::ip::tcp::socket& socket, Serializer& sr, boost::beast::error_code& ec,
                       bool header_only = false) {
  if (header_only) sr.split(true);
  while (!(header_only ? sr.is_header_done() : sr.is_done())) {
    boost::beast::http::write_some(socket, sr, ec);
    if (would_block(ec)) {
      ec = {};
      return false;
    }
    if (ec) return true;
  }
  return true;
}

/// Writes as much of `rest` as the socket (non-blocking) takes now and
/// consumes it. True when all went or the write failed (`ec`).
template <class Buffers>
bool write_buffers_now(boost::asio::ip::tcp::socket& socket, boost::beast::buffers_suffix<Buffers>& rest,
                       boost::beast::error_code& ec) {
  while (boost::beast::buffer_bytes(rest) > 0) {
    const std::size_t n = socket.write_some(rest, ec);
    rest.consume(n);
    if (would_block(ec)) {
      ec = {};
      return false;
    }
    if (ec) return true;
  }
  return true;
}

}  // namespace common::net
