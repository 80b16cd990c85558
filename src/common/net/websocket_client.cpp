/*
 * Drives Beast's asynchronous WebSocket operations from blocking calls. The constructor connects
 * and shakes hands; after that, reads and writes are started as asynchronous operations, and the
 * private loop runs only while a call waits for them. Reads and writes share that loop, so either
 * call can complete the other's pending work, with the outcome kept in the flags of Impl. Dropping
 * closes the socket and then runs the loop once more, so that handlers finish while Impl still
 * exists.
 */
#include <utility>

#include "common/net/websocket_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace common::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// The loop is declared before the stream that uses it, so it is destroyed after it.
struct WebSocketClient::Impl {
  asio::io_context ioc{1};
  websocket::stream<tcp::socket> ws{ioc};
  int status = 0;
  bool open = false;
  bool ended = false;
  // `reading` means an async_read is pending; `got` means a whole message lies in `inbox` and has
  // not been handed out. A new read starts only when both are false, so a message is never
  // overwritten.
  bool reading = false;
  bool got = false;
  beast::flat_buffer inbox;
};

WebSocketClient::WebSocketClient(std::uint16_t port, std::string target, Headers headers)
    : impl_(std::make_unique<Impl>()) {
  beast::error_code ec;
  impl_->ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return;
  std::string host = headers.get("host").value_or("127.0.0.1:" + std::to_string(port));
  // The handshake takes the host as an argument of its own, so it must not be set again by the
  // decorator.
  headers.erase("host");
  impl_->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  // The asynchronous handshake keeps the server's answer also when the
  // upgrade is declined (the blocking one drops it).
  websocket::response_type res;
  impl_->ws.async_handshake(res, host, target, [&ec](const beast::error_code& e) { ec = e; });
  impl_->ioc.run_for(std::chrono::seconds(10));
  impl_->status = static_cast<int>(res.result_int());
  if (ec) {
    beast::error_code ignored;
    impl_->ws.next_layer().close(ignored);
    return;
  }
  impl_->open = true;
}

WebSocketClient::~WebSocketClient() { drop(); }

int WebSocketClient::status() const { return impl_->status; }
bool WebSocketClient::is_open() const { return impl_->open && !impl_->ended; }
bool WebSocketClient::ended() const { return impl_->ended; }

std::optional<std::string> WebSocketClient::read_text(std::chrono::milliseconds timeout) {
  if (!impl_->open || impl_->ended) return std::nullopt;
  Impl& s = *impl_;
  if (!s.reading && !s.got) {
    s.reading = true;
    s.got = false;
    s.ws.async_read(s.inbox, [&s](const beast::error_code& ec, std::size_t) {
      s.reading = false;
      // A close by the server arrives here as a read error too.
      if (ec) s.ended = true;
      else s.got = true;
    });
  }
  if (!s.got) {
    // A loop that ran out of work stays stopped, and without the restart run_for would return at
    // once.
    s.ioc.restart();
    s.ioc.run_for(timeout);
  }
  if (!s.got) return std::nullopt;
  s.got = false;
  std::string text = beast::buffers_to_string(s.inbox.data());
  s.inbox.consume(s.inbox.size());
  return text;
}

bool WebSocketClient::send_text(std::string_view text, std::chrono::milliseconds timeout) {
  if (!impl_->open || impl_->ended) return false;
  Impl& s = *impl_;
  // The message and the outcome outlive a write that misses the deadline.
  struct Write {
    std::string message;
    bool done = false;
    beast::error_code ec;
  };
  // Shared with the handler, because the buffer must stay valid until the write completes, even
  // after this call has returned.
  auto w = std::make_shared<Write>();
  w->message.assign(text);
  s.ws.text(true);
  // A pending read may finish meanwhile; its message stays for read_text.
  s.ws.async_write(asio::buffer(w->message), [w](const beast::error_code& ec, std::size_t) {
    w->done = true;
    w->ec = ec;
  });
  s.ioc.restart();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // One handler per turn: the one that ran may belong to the pending read, so `done` is tested
  // again each time.
  while (!w->done && std::chrono::steady_clock::now() < deadline)
    s.ioc.run_one_for(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
  return w->done && !w->ec;
}

void WebSocketClient::drop() {
  if (!impl_) return;
  beast::error_code ignored;
  impl_->ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
  impl_->ws.next_layer().close(ignored);
  impl_->open = false;
  // Let a pending read finish (aborted) before the loop goes away.
  impl_->ioc.restart();
  impl_->ioc.run_for(std::chrono::milliseconds(50));
}

}  // namespace common::net
