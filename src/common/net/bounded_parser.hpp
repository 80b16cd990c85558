// Beast parsers that never throw on what a peer sends. Beast keeps the size
// of each header or trailer field's name and value in 16 bits and throws
// std::length_error for a longer one; the throw happens inside the read
// operation, outside the coroutine that awaits it, and would leave the event
// loop instead of failing the one read. These parsers refuse such a field
// with http::error::header_limit, which the read then reports as its error.
//
// Beast measures its header limit against the bytes of one parse call, and a
// read that ends between fields hands the fields already parsed over for
// good: many modest fields arriving over several reads add up past the limit
// unnoticed. These parsers also count every field of a section (the head,
// then the trailer) as it is stored and refuse the one that passes the limit.
// Included only by the translation units of src/common/net.
#pragma once

#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "common/net/http.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <limits>
#include <string>

namespace common::net {

/// Longest field name or value Beast can store (two bytes of its 16-bit size
/// go to the separator).
inline constexpr std::size_t kMaxFieldPart = std::numeric_limits<std::uint16_t>::max() - 2;

template <bool isRequest, class Body>
class BoundedParser final : public boost::beast::http::parser<isRequest, Body> {
 public:
  /// Beast's limit, and the bound of the fields of each section together.
  void header_limit(std::uint32_t bytes) {
    boost::beast::http::parser<isRequest, Body>::header_limit(bytes);
    section_limit_ = bytes;
  }
  /// Stores the fields of the head in `fields`, in the order they came and
  /// as they were sent, instead of in the message (a trailer's fields still
  /// go to the message): a server that hands a request's fields on as
  /// Headers then stores each field once, not twice. Null: the message.
  /// `fields` must outlive the parse of the head.
  void store_head_fields_in(Headers* fields) { head_fields_ = fields; }

 private:
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::beast::error_code& ec) override {
    // A field costs its name, its value, ": " and the line end.
    section_bytes_ += name_string.size() + value.size() + 4;
    if (name_string.size() > kMaxFieldPart || value.size() > kMaxFieldPart || section_bytes_ > section_limit_) {
      ec = boost::beast::http::error::header_limit;
      return;
    }
    if (head_fields_) head_fields_->add(std::string(name_string), std::string(value));
    else this->get().insert(name, name_string, value);
  }
  void on_header_impl(boost::beast::error_code& ec) override {
    section_bytes_ = 0;  // the trailer is a section of its own
    head_fields_ = nullptr;
    ec = {};
  }

  std::size_t section_limit_ = std::numeric_limits<std::uint32_t>::max();
  std::size_t section_bytes_ = 0;
  Headers* head_fields_ = nullptr;
};

/// A body read into the caller's memory, as http::buffer_body is, which also
/// takes bytes that are already where they belong: bytes the caller read
/// straight into the body's memory and then hands to the parser from there
/// are counted, not copied onto themselves. Bytes from anywhere else are
/// copied as buffer_body copies them.
struct InPlaceBufferBody {
  using value_type = boost::beast::http::buffer_body::value_type;

  class reader {
   public:
    template <bool isRequest, class Fields>
    explicit reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      namespace http = boost::beast::http;
      if (!body_.data) {
        ec = http::error::need_buffer;
        return 0;
      }
      const std::size_t offered = boost::beast::buffer_bytes(buffers);
      std::size_t taken = 0;
      const auto first = boost::asio::buffer_sequence_begin(buffers);
      const auto last = boost::asio::buffer_sequence_end(buffers);
      if (first != last && std::next(first) == last && boost::asio::const_buffer(*first).data() == body_.data) {
        taken = std::min(offered, body_.size);
      } else {
        taken = boost::asio::buffer_copy(boost::asio::buffer(body_.data, body_.size), buffers);
      }
      body_.data = static_cast<char*>(body_.data) + taken;
      body_.size -= taken;
      ec = taken == offered ? boost::beast::error_code{} : boost::beast::error_code{http::error::need_buffer};
      return taken;
    }

    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

/// Parses what `buffer` already holds into `parser` (its next element: a
/// piece of body, a chunk header), without reading: a read whose bytes came
/// with an earlier one then costs no pass of the event loop. True when it
/// made progress or failed (`ec`); false when the parser needs bytes that
/// have not been read yet. A full body buffer is progress, not an error.
template <class Parser, class DynamicBuffer>
bool parse_buffered(Parser& parser, DynamicBuffer& buffer, boost::beast::error_code& ec) {
  namespace http = boost::beast::http;
  if (buffer.size() == 0 || parser.is_done()) return false;
  const std::size_t used = parser.put(buffer.data(), ec);
  buffer.consume(used);
  if (ec == http::error::need_more) {
    ec = {};
    return used > 0;
  }
  if (ec == http::error::need_buffer) ec = {};
  return true;
}

/// Largest connection read buffer. What accumulates there unparsed is a head
/// or a trailer section (each far smaller) and pipelined bytes kept for the
/// next request; a peer that sends an endless trailer hits this limit and
/// its read fails with http::error::buffer_overflow.
inline constexpr std::size_t kConnectionBufferLimit = 4u << 20;

}  // namespace common::net
