// The project's HTTP layer: the only interface through which handlers, the
// proxy, the core and the tests speak HTTP. Boost.Beast operations are
// instantiated only in the translation units of src/common/net/, so code that
// includes this header compiles quickly; it sees Asio's coroutine types, never
// Beast.
//
// Threading: a server runs one loop (an io_context on a thread of its own)
// or several (ServerOptions::threads); each connection's handlers are
// coroutines on the loop that accepted it, one after another, and must not
// block. State that handlers of connections of different loops share must
// then be thread-safe. Blocking work (SQLite, the credential store, big BPE counts)
// goes through `offload`, which runs it on the shared worker pool and resumes
// the coroutine on its own executor.
//
// g++ 12 pitfall: a braced temporary inside a co_await expression, as in
// `co_await client.request({.url = u})`, is destroyed twice. Build the
// argument in a local first and move it in.
#pragma once

#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without it

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/local_user/peer_credentials.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace common::net {

template <class T = void>
using Task = boost::asio::awaitable<T>;

/// Header fields in the order the sender wrote them. Names compare without
/// regard to ASCII case; a name may repeat. Not thread-safe.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  /// Appends a field (keeps any earlier field of the same name).
  void add(std::string name, std::string value);
  /// Replaces every field of that name by one field at the first one's place
  /// (appended when there was none).
  void set(std::string_view name, std::string value);
  /// First value of the name, if any.
  std::optional<std::string> get(std::string_view name) const;
  std::vector<std::string> get_all(std::string_view name) const;
  bool contains(std::string_view name) const;
  void erase(std::string_view name);
  /// Room for `fields` fields in all, so that adding up to that many
  /// allocates no larger list.
  void reserve(std::size_t fields) { fields_.reserve(fields); }

  const std::vector<Field>& fields() const { return fields_; }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

/// A one-shot signal that something went away: the client of a request hung
/// up, or the caller of an outgoing request no longer wants its answer. It
/// fires at most once; every observer is called once. Thread-safe: `fired`
/// may be read from any thread (a blocking handler on the worker pool polls
/// it); observers run on the thread that fires (for a client hang-up, the
/// server's loop) and must not block.
class CancelSignal {
 public:
  bool fired() const noexcept { return fired_.load(std::memory_order_acquire); }
  /// Registers `fn`; when the signal has fired already, runs it at once on
  /// the calling thread. Returns a token for `forget` (0 when it ran at once).
  std::uint64_t on_fire(std::function<void()> fn);
  /// Drops a registration; unknown tokens are ignored.
  void forget(std::uint64_t token);
  /// Fires: marks the signal and runs the registered observers, outside the
  /// lock, in registration order. Later calls do nothing.
  void fire();
  /// Neither fired nor observed: a signal a server may give to the next
  /// request of a connection once nobody else holds it.
  bool unused();

 private:
  std::mutex mutex_;
  std::atomic<bool> fired_{false};
  std::uint64_t next_token_ = 1;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> observers_;
};

/// Outcome of reading a request body under a cap.
struct BodyRead {
  /// refused: the body's allowance said no more (see BodyAllowance).
  enum class Status { ok, too_large, failed, refused };
  Status status = Status::ok;
  std::string body;   // the whole body when ok
  std::string error;  // the reader's error text when failed
};

/// Asked by a body's reader before the body holds more than it was last
/// granted (first before any byte is kept): `total` is what the body will
/// hold. Returns the bytes the body may now hold (at least `total`), or 0
/// to refuse the body: the read ends with `refused`, and the connection
/// ends after the answer, the client's remaining bytes drained. The time
/// spent in it does not count against the body's pace.
using BodyAllowance = std::function<Task<std::size_t>(std::size_t total)>;

/// Source of a request body; implemented by the server. The body is read on
/// demand so that the cap applies while bytes arrive (chunked bodies and
/// bodies longer than their Content-Length included).
class BodySource {
 public:
  virtual ~BodySource() = default;
  /// Reads the rest of the body; stops with too_large as soon as more than
  /// `limit` bytes have arrived, and asks `allowance` (when set) as the body
  /// grows. May be called once; `allowance` must outlive the read.
  virtual Task<BodyRead> read(std::size_t limit, const BodyAllowance& allowance) = 0;
};

/// One incoming request. `path` and `query` are raw (not percent-decoded).
struct Request {
  std::string method;  // upper case as sent, e.g. "POST"
  std::string target;  // the raw request-target
  std::string path;    // target before '?'
  std::string query;   // target after '?', without it; empty when none
  Headers headers;
  std::string remote_address;
  std::uint16_t remote_port = 0;
  std::shared_ptr<BodySource> body_source;
  /// Whatever a handler wants kept until the server is done with this
  /// request (its answer sent); dropped then. Null by default.
  std::shared_ptr<void> held;

  /// Reads the body under `limit` (see BodySource::read). A request without
  /// a body source reads as an empty body.
  Task<BodyRead> read_body(std::size_t limit, const BodyAllowance& allowance = {});
};

/// A complete response, framed with Content-Length.
struct Response {
  int status = 200;
  Headers headers;
  std::string body;
};

/// The server side of an accepted WebSocket: text frames out, nothing read
/// but control frames. A read is kept pending on the connection, so a close
/// frame, end of stream or a reset is noticed at once: `closed()` turns true,
/// a pending `wait_closed` returns, and the descriptor is released. Loop
/// thread only; destroying the object closes the connection.
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  /// Sends one text frame; false once the peer is gone.
  virtual Task<bool> send_text(std::string text) = 0;
  /// Waits `duration`, or less when the peer goes; true when it is gone.
  virtual Task<bool> wait_closed(std::chrono::milliseconds duration) = 0;
  virtual bool closed() const = 0;
};

/// Whether the request asks to upgrade to a WebSocket.
bool is_websocket_upgrade(const Request& request);

/// The way back to the client. Implemented by the server for each request.
/// All calls happen on the request's coroutine; they return false once the
/// client has gone away (the handler should then stop its upstream work).
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  /// Sends a whole response. Only valid before anything was sent.
  virtual Task<bool> send(Response response) = 0;
  /// Starts a streamed response (chunked transfer encoding).
  virtual Task<bool> begin_stream(int status, Headers headers) = 0;
  /// Writes bytes of a started stream as they are (flushed at once).
  virtual Task<bool> write(std::string_view bytes) = 0;
  /// Ends a started stream with its terminating chunk: a complete answer.
  virtual Task<bool> end_stream() = 0;
  /// The same bytes as write(`last`) then end_stream(), in one write where
  /// the connection allows (the client is woken once, not twice). An empty
  /// `last` only ends the stream.
  virtual Task<bool> end_stream_with(std::string_view last);
  /// Ends a started stream as broken: the connection closes without the
  /// terminating chunk, so the client cannot take it for a complete answer.
  virtual void abort_stream() = 0;
  /// Whether a response (whole or streamed) has begun.
  virtual bool started() const = 0;
  virtual bool client_gone() const = 0;
  /// Fires when the client hangs up while the handler runs: a write failed,
  /// or the connection was closed or reset while the handler waited (on a
  /// silent upstream, a long core call). The server watches the connection
  /// from the moment the request body has been read in full; bytes of a
  /// pipelined next request are kept for it and never taken for a hang-up.
  /// Hand it to outgoing requests (ClientRequest::cancel) so that they close
  /// their upstream connection at once. The default never fires.
  virtual std::shared_ptr<CancelSignal> client_gone_signal() const;
  /// Accepts a WebSocket upgrade (answers 101) and hands over the
  /// connection, which then ends with the WebSocket. Null when the request
  /// is no upgrade, something was sent already, or the handshake failed. To
  /// refuse an upgrade, send an ordinary response (403) instead. The default
  /// (writers without a connection) returns null.
  virtual Task<std::unique_ptr<WebSocket>> accept_websocket();
};

using Handler = std::function<Task<void>(Request&, ResponseWriter&)>;

struct ServerOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // 0 picks a free port; see HttpServer::listen
  std::size_t header_limit = 64 * 1024;
  std::chrono::seconds idle_timeout{300};
  /// A request body must come at a pace: its first bytes within
  /// `body_grace`, then on average (counted from the start, the grace
  /// included) at least `body_min_rate` bytes a second, and the whole of it
  /// within `body_total`. A body that falls behind is given up: the read
  /// fails ("request body timed out") and the connection closes. When
  /// descriptors run out, connections whose body has stalled are closed
  /// first, then idle keep-alive connections.
  std::chrono::milliseconds body_grace{10000};
  std::size_t body_min_rate = 64 * 1024;
  std::chrono::milliseconds body_total{120000};
  /// Threads that run the server's loop; 0 means one per core. With more
  /// than one, requests of different connections run at the same time.
  std::size_t threads = 1;
  /// Serve only clients whose socket belongs to this process's effective
  /// uid: any other local user (or a client that cannot be identified)
  /// gets one 403 {"detail": "connection from another local user
  /// refused"} before its first request is read, and the connection ends.
  /// Looked up once per connection (see peer_credentials.hpp).
  bool own_user_only = true;
  /// The uid behind an accepted socket, or why there is none; empty: the
  /// kernel's answer (peer_user_of_accepted). Tests set it to make the
  /// look-up fail.
  std::function<local_user::PeerUser(int fd)> peer_lookup;
};

/// HTTP/1.1 server with keep-alive. A handler that throws gets a 500 reply
/// (when nothing was sent yet) and its error is logged.
class HttpServer {
 public:
  HttpServer(ServerOptions options, Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  /// Binds and listens; returns the bound port. Throws std::system_error when
  /// the address cannot be bound.
  std::uint16_t listen();
  /// Serves on the calling thread (and `threads` - 1 more) until stop();
  /// returns after the loop ends and every thread has finished.
  void run();
  /// Thread-safe; stops accepting and ends run().
  void stop();
  boost::asio::any_io_executor executor() const;
  /// The executor of serving loop `i` (0 to `threads` - 1; loop 0's is
  /// executor()). A connection is served wholly by the loop that accepted
  /// it, so a task posted here runs in turn with that loop's connections;
  /// one that holds the loop's thread keeps every new connection for the
  /// other loops. Throws std::out_of_range past the last loop.
  boost::asio::any_io_executor loop_executor(std::size_t i) const;
  /// Requests whose handler has started and whose response is not yet
  /// complete. Thread-safe.
  std::size_t requests_in_progress() const;
  /// Serves on the calling thread until one of `signals` arrives or stop() is
  /// called. On a signal the listener closes first, then `on_signal` (when
  /// given) runs to completion on the server's loop, then the loop ends.
  /// Returns the signal number, or 0 when stop() ended the loop.
  int run_until_signal(std::vector<int> signals, std::function<Task<void>()> on_signal = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// Transport failures of the client, named like the reference's HTTP client
/// errors so that messages that show a class name stay stable:
/// "ConnectError", "ConnectTimeout", "ReadTimeout", "WriteTimeout",
/// "PoolTimeout", "RemoteProtocolError", "ReadError", "WriteError",
/// "UnsupportedProtocol", "InvalidURL"; "Cancelled" when the request's
/// cancel signal fired; and "ServerOfAnotherUser" when every server that
/// took the connection on this machine (loopback or an interface's address)
/// is held by someone ClientOptions::server_owners does not trust: nothing
/// was sent, and the message names the owner. The message never holds the URL's userinfo or query.
class HttpClientError : public std::runtime_error {
 public:
  HttpClientError(std::string kind, const std::string& message)
      : std::runtime_error(message), kind_(std::move(kind)) {}
  const std::string& kind() const { return kind_; }

 private:
  std::string kind_;
};

struct Timeouts {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds read{60'000};  // between two reads
  std::chrono::milliseconds write{60'000};
  /// Wait for a free connection when ClientOptions::max_connections_per_host
  /// is reached ("PoolTimeout" after it); unused without that bound.
  std::chrono::milliseconds pool{10'000};
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;  // http:// or https://
  Headers headers;  // Host and Content-Length are set by the client
  std::string body;
  /// More of the body, sent right after `body` without being joined to it
  /// (a large body held in pieces elsewhere). The bytes must stay valid
  /// until the request is sent: `body_keep` may own them.
  std::vector<std::string_view> body_more;
  std::shared_ptr<const void> body_keep;
  Timeouts timeouts;
  /// When set and fired (before or during the exchange, or while a streamed
  /// body is read), the connection is closed at once and the pending call
  /// throws HttpClientError "Cancelled". The close runs on the executor of
  /// the coroutine that made the call.
  std::shared_ptr<CancelSignal> cancel;
};

struct ClientResponse {
  int status = 0;
  std::string reason;
  Headers headers;
  std::string body;
};

/// A response whose body is read as it arrives.
class ResponseStream {
 public:
  virtual ~ResponseStream() = default;
  virtual int status() const = 0;
  virtual const Headers& headers() const = 0;
  /// Next piece of the (de-chunked) body; nullopt at its clean end. Throws
  /// HttpClientError when the peer breaks off or the read timeout passes.
  virtual Task<std::optional<std::string>> read_some() = 0;
  /// Like read_some, but the piece joins every chunk of a chunked body that
  /// has already arrived, so a relay that does not keep the sender's chunk
  /// boundaries passes on in one write what came at once. Waits only while
  /// nothing has arrived.
  virtual Task<std::optional<std::string>> read_arrived() { return read_some(); }
  /// read_arrived's piece where the stream holds it: the view is good until
  /// the stream is read again or closed, so a relay that passes each piece
  /// on before it reads the next copies none. (The default keeps the piece
  /// read_arrived gives.)
  virtual Task<std::optional<std::string_view>> read_arrived_view();
  /// Reads the rest, failing with "ReadError" past `limit` bytes.
  virtual Task<std::string> read_rest(std::size_t limit) = 0;
  /// True once the body has been read to its end: the next read returns
  /// nullopt without waiting. (The default never tells.)
  virtual bool finished() const { return false; }
  /// Drops the connection (not returned to the pool). Safe to call twice.
  virtual void close() = 0;

 private:
  std::string arrived_;  // the default read_arrived_view's piece
};

struct ClientOptions {
  std::size_t max_idle_per_host = 8;
  std::chrono::seconds idle_keepalive{30};
  /// At most this many exchanges per host at once (0: no bound); a request
  /// beyond it waits up to its pool time-out for one to end.
  std::size_t max_connections_per_host = 0;
  /// Whether a request that was sent whole on a reused connection, which
  /// then broke before any answer, is sent again on a new one. When false
  /// only idempotent methods (GET, HEAD, PUT, DELETE, OPTIONS, TRACE) are;
  /// a request that could not be sent is sent again either way.
  bool resend_sent_requests = true;
  /// Extra PEM certificates to trust besides the system store (tests).
  std::string extra_ca_pem;
  /// Who may hold a server on this machine that the client sends to,
  /// besides its own user and root (see HttpClientError's
  /// "ServerOfAnotherUser"): user_and_root for the user's own servers (the
  /// core), service_accounts_too where a packaged service may run it (a
  /// model server: a system account that runs an installed service).
  local_user::ServerOwners server_owners = local_user::ServerOwners::service_accounts_too;
};

/// Keep-alive HTTP/1.1 client over plain TCP and TLS (peer and host-name
/// verification, SNI, system trust store). Never follows redirects and sends
/// no Accept-Encoding of its own (bodies arrive as the server sends them).
/// Thread-safe; one instance is meant to be shared by a process. A
/// connection's socket lives on the loop of the coroutine that opened it and
/// is kept alive for callers on that same loop only; when that loop is
/// destroyed first, the client's kept-alive connections of the loop are
/// closed with it (exchanges still in progress on it must not outlive it).
/// A stale pooled connection is
/// detected before reuse and replaced; a request that fails on a reused
/// connection before any response byte arrived is sent once more on a new
/// one. `Timeouts::connect` covers name resolution, TCP connect and the TLS
/// handshake; `read` applies to every wait for response bytes.
class HttpClient {
 public:
  explicit HttpClient(boost::asio::any_io_executor executor, ClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  /// Sends the request and reads the whole response (body capped at
  /// `body_limit`). Throws HttpClientError on transport failures.
  Task<ClientResponse> request(ClientRequest request, std::size_t body_limit = 256u << 20);
  /// What reads a whole body in its place: called once with the response
  /// (its head filled in, its body empty) and the body's bytes, valid only
  /// during the call.
  using BodyReader = std::function<void(const ClientResponse& head, std::string_view body)>;
  /// request(), the body handed to `reader` instead of returned: a body of
  /// announced length that arrived whole with the head is handed as a view
  /// of the bytes received, without being copied; any other is read whole
  /// first. What `reader` throws comes out of the call.
  Task<ClientResponse> request(ClientRequest request, std::size_t body_limit, const BodyReader& reader);
  /// Sends the request and returns once the response head has arrived.
  Task<std::unique_ptr<ResponseStream>> open(ClientRequest request);

  /// One answer of request_pipelined: the response, or why there is none.
  struct Outcome {
    std::optional<ClientResponse> response;
    std::optional<HttpClientError> error;
  };
  /// Sends requests to one host (same scheme, host and port; std::invalid_argument
  /// otherwise) one after the other on one kept-alive connection, all in one
  /// write, and reads their answers in order (bodies capped at `body_limit`):
  /// each request's outcome at its index. Time-outs and the pool's bound are
  /// those of the first request. Requests after an answer that closes the
  /// connection were not taken by the server and are sent again on a new
  /// one; those whose fate a broken connection leaves unknown are sent again
  /// only as `resend_sent_requests` allows (on a reused connection, once),
  /// else they fail. A request that cannot be put on the wire (a header
  /// value with a line break, a bad URL) fails alone. Not for HEAD or
  /// upgrades. Never throws for a failure of the exchange.
  Task<std::vector<Outcome>> request_pipelined(std::vector<ClientRequest> requests,
                                               std::size_t body_limit = 256u << 20);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

/// Blocking one-shot request for threads without an event loop (the command
/// line, worker threads). Same errors as HttpClient::request.
ClientResponse fetch_blocking(ClientRequest request, std::size_t body_limit = 256u << 20);

/// Like fetch_blocking, but the exchange is given up as soon as `deadline`
/// passes or `give_up` (optional; asked at least every 25 ms) returns true:
/// the connection is closed at once, and whatever the server would still
/// send is never read. Returns nullopt when given up; otherwise the response
/// or the same errors as fetch_blocking. Starts no thread (a host name that
/// is not an IP literal is resolved on Asio's resolver thread of the private
/// loop, which ends with the call).
/// `server_owners` as ClientOptions::server_owners.
std::optional<ClientResponse> fetch_blocking_until(
    ClientRequest request, std::size_t body_limit,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max(),
    const std::function<bool()>& give_up = {},
    local_user::ServerOwners server_owners = local_user::ServerOwners::service_accounts_too);

/// How `fetch_blocking` with options reads the answer.
struct BlockingFetchOptions {
  std::size_t body_limit = 256u << 20;
  /// Stop reading once `body_limit` bytes have arrived and return those
  /// bytes (a longer body is cut there) instead of failing with "ReadError".
  bool cut_at_limit = false;
  /// Extra PEM certificates to trust besides the system store (tests).
  std::string extra_ca_pem;
  /// When set, each piece of the body is handed to it as it arrives (after
  /// the head, whatever the status) and the returned body stays empty.
  std::function<void(std::string_view)> on_piece;
  /// As ClientOptions::server_owners.
  local_user::ServerOwners server_owners = local_user::ServerOwners::service_accounts_too;
};

/// The same one-shot request on a new connection that is closed afterwards,
/// read as `options` say.
ClientResponse fetch_blocking(ClientRequest request, const BlockingFetchOptions& options);

/// The loop of the HttpServer that runs on the calling thread (none on
/// other threads). Work that a handler leaves behind can stay on its loop.
std::optional<boost::asio::any_io_executor> this_thread_server_loop();

/// Starts `task` as a detached coroutine on `executor`. `done` (optional) runs
/// on that executor when the task ends, with its exception or null.
void spawn(boost::asio::any_io_executor executor, Task<void> task,
           std::function<void(std::exception_ptr)> done = {});

/// Suspends the calling coroutine for `duration` without blocking its loop.
Task<void> sleep_for(std::chrono::milliseconds duration);

/// Runs `fn` on the shared worker pool and resumes on the caller's executor.
/// Exceptions from `fn` propagate to the awaiting coroutine.
Task<void> offload(std::function<void()> fn);

/// Like `offload`, on a pool kept for work that may wait on a database
/// lock, so that such waits do not hold up other blocking work.
Task<void> offload_database(std::function<void()> fn);

/// Waits until no job offloaded from a loop of `context` still holds one of
/// its executors; an owner calls it before destroying the loop. True when
/// that took at most `limit`. A job still running then is waited for anyway,
/// with one warning: it works on its caller's frame and hands its result to
/// the loop, so neither may go before it ends.
bool drain_offloads(const boost::asio::execution_context& context, std::chrono::milliseconds limit);

/// Request bodies up to this size are decoded on the loop that read them;
/// larger ones on the worker pool (`offload`), where a document of many small
/// values holds up no other request.
inline constexpr std::size_t INLINE_DECODE_BYTES = 64 * 1024;

template <class T>
Task<T> offload_result(std::function<T()> fn) {
  std::optional<T> out;
  co_await offload([&] { out.emplace(fn()); });
  co_return std::move(*out);
}

/// The URL as it may appear in logs and error messages: scheme, host, port
/// and path, without userinfo, query or fragment.
std::string redact_url(std::string_view url);

/// Percent-decodes one path segment or query component ('+' stays '+');
/// bytes that do not form UTF-8 become U+FFFD, as bytes.decode("utf-8",
/// "replace") gives them.
std::string percent_decode(std::string_view text);
/// Parses a raw query string into (name, value) pairs, decoded, '+' as space.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

}  // namespace common::net
