// HTTP/1.1 server: one io_context per serving thread, each accepting from the
// same listening socket; one coroutine per connection, which stays on the
// loop that accepted it, requests served one after another on a connection
// (keep-alive; pipelined requests wait their turn).
// While a handler runs, the connection is watched for a hang-up (see
// HangupWatch).
#include <utility>

#include "common/net/http.hpp"
#include "common/net/bounded_parser.hpp"
#include "common/net/deadline.hpp"
#include "common/net/write_now.hpp"
#include "common/net/framing.hpp"
#include "common/local_user/peer_credentials.hpp"
#include "common/local_user/listener_owner.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <tuple>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace common::net {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

// Growing a body's string copies all that was read into a new block and
// touches every page of it: for a body of some megabytes that is
// milliseconds in which the loop serves nobody, so past this size the move
// happens on the worker pool.
constexpr std::size_t kGrowOffLoop = 1u << 20;

// Room for `needed` bytes in `body`, up to `ceiling`: fourfold on the loop
// (each growth copies what was read and touches fresh pages, so fewer of
// them for a body that keeps coming), doubling on the worker pool. An
// `announced` ceiling (the body's declared length) within twice the step
// is taken at once: a body a little past a step (1 MiB and some bytes) is
// then not copied again for its last bytes, and no growth reserves more
// than twice what its step would. Grows `body` here and returns 0, or
// returns the capacity the caller must reserve on the worker pool.
std::size_t make_room_for(std::string& body, std::size_t needed, std::size_t ceiling, bool announced = false) {
  if (needed <= body.capacity()) return 0;
  auto step_of = [&](std::size_t factor) {
    const std::size_t step = std::max(needed, std::min(ceiling, body.capacity() * factor));
    return announced && ceiling - std::min(ceiling, step) <= step ? std::max(step, ceiling) : step;
  };
  if (body.capacity() < kGrowOffLoop) {
    body.reserve(step_of(4));
    return 0;
  }
  return step_of(2);
}
// Sets the length of `text` to `size` without writing the bytes it gains,
// whose values are then unspecified until written: a body read in place
// overwrites them at once, and filling them first would cost a pass over
// the body's memory. Grows the capacity to `size` first where it is less.
#if defined(__cpp_lib_string_resize_and_overwrite)
void resize_unfilled(std::string& text, std::size_t size) {
  text.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
}
#elif defined(__GLIBCXX__) && _GLIBCXX_USE_CXX11_ABI
using SetLength = void (std::string::*)(std::string::size_type);
template <SetLength Member>
struct LengthSetter {
  friend void set_length(std::string& text, std::size_t size) { (text.*Member)(size); }
};
void set_length(std::string& text, std::size_t size);
// An explicit instantiation may name a private member: libstdc++'s own
// length setter, which writes the terminating zero and nothing else.
template struct LengthSetter<&std::string::_M_set_length>;
void resize_unfilled(std::string& text, std::size_t size) {
  if (size > text.capacity()) text.reserve(size);
  set_length(text, size);
}
#else
void resize_unfilled(std::string& text, std::size_t size) { text.resize(size); }
#endif

// Free room in a connection's buffer before a request head is read.
constexpr std::size_t kHeadRoom = 16 * 1024;
// After refusing a body we keep reading (and discarding) for a moment, so the
// client's still-arriving bytes do not turn our close into a reset that would
// swallow the refusal before the client reads it.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 64u << 20;

// Idle connections closed each time an accept finds no descriptor left.
constexpr std::size_t kIdleClosedUnderPressure = 64;
// A body reader that went this long without a byte counts as stalled, and is
// closed (before any idle connection) when an accept finds no descriptor
// left. A client on this machine sends a body as fast as it is read.
constexpr auto kStalledReader = std::chrono::milliseconds(100);

// Pipelined bytes the watch keeps for the next request; past this the client
// is plainly not gone and the watch stops reading.
constexpr std::size_t kPipelineKeep = 1u << 20;

using RequestParser = BoundedParser<true, InPlaceBufferBody>;

// Watches a connection while its handler runs, so that a client that hangs
// up is noticed even when nothing is being written (the handler waits on a
// silent upstream or a long core call). It starts only once the request body
// has been read in full: until then the body reader owns the socket's reads.
// Readiness is awaited without consuming anything; what is then readable is
// moved into the connection's buffer, where the next request's parser finds
// it, so a pipelined request is kept and not taken for a hang-up. End of
// stream or a reset fires the signal.
//
// Lifetime: owned by shared pointers (the pending wait holds one). `stop()`
// is called, on the loop, before the request's exchange ends. A wait still
// pending then is handed to the connection's next read (`hand_over`): the
// readiness it waits for is that of the next request, and a second read
// queued behind it would complete in a second pass of the loop. Otherwise it
// completes later (with the connection's close) and does nothing. Runs on
// the connection's loop only.
class HangupWatch : public std::enable_shared_from_this<HangupWatch> {
 public:
  // How the connection's coroutine is resumed when a handed wait completes.
  using Resume = asio::async_result<asio::use_awaitable_t<>, void()>::handler_type;

  HangupWatch(tcp::socket& socket, beast::flat_buffer& buffer, std::shared_ptr<CancelSignal> signal)
      : socket_(socket), buffer_(buffer), signal_(std::move(signal)) {}

  void start() {
    if (stopped_ || waiting_ || !signal_ || signal_->fired()) return;
    waiting_ = true;
    socket_.async_wait(tcp::socket::wait_read,
                       [self = shared_from_this()](const beast::error_code& ec) { self->on_ready(ec); });
  }
  // Lets go of the request's signal too: the next request may be given it.
  void stop() {
    stopped_ = true;
    signal_.reset();
  }
  // Watches for the next request of the connection, with its signal. Only
  // for a watch with no wait pending (held by nobody but the connection).
  void rearm(std::shared_ptr<CancelSignal> signal) {
    stopped_ = false;
    signal_ = std::move(signal);
  }

  // Whether a wait is pending.
  bool waiting() const { return waiting_; }
  // Gives the pending wait of a stopped watch to the connection's next read:
  // `resume` runs once it completes, and `ready_error()` then tells how.
  // The pending wait then holds the only reference to the watch that the
  // caller must leave (the coroutine that `resume` continues must not own
  // the watch that owns `resume`). A watch destroyed unresumed (its loop
  // went) destroys that coroutine with it.
  void hand_over(Resume resume) { resume_.emplace(std::move(resume)); }
  const beast::error_code& ready_error() const { return ready_error_; }

 private:
  void on_ready(const beast::error_code& ec) {
    waiting_ = false;
    if (resume_) {
      // Resumes the next read here, in this pass of the loop. It may start
      // this watch again for its own request before it returns: nothing of
      // this call's state is touched after it.
      ready_error_ = ec;
      Resume resume = std::move(*resume_);
      resume_.reset();
      resume();
      return;
    }
    if (stopped_) return;  // the socket and buffer may be gone by now
    if (ec) {
      signal_->fire();  // closed under us (a broken stream) or failed
      return;
    }
    for (;;) {
      if (buffer_.size() >= kPipelineKeep) return;
      auto space = buffer_.prepare(kReadChunk);
      ssize_t n = ::recv(socket_.native_handle(), space.data(), space.size(), MSG_DONTWAIT);
      if (n > 0) {
        buffer_.commit(static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) {
        signal_->fire();
        return;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      signal_->fire();
      return;
    }
    start();
  }

  tcp::socket& socket_;
  beast::flat_buffer& buffer_;
  std::shared_ptr<CancelSignal> signal_;
  std::optional<Resume> resume_;
  beast::error_code ready_error_;
  bool stopped_ = false;
  bool waiting_ = false;
};

class ServerBodySource;

struct Connection {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {
    beast::error_code ec;
    auto endpoint = stream.socket().remote_endpoint(ec);
    if (!ec) {
      remote_address = endpoint.address().to_string();
      remote_port = endpoint.port();
    }
  }
  // Reads and writes have no time-out of their own: `deadline` keeps them.
  beast::tcp_stream stream;
  Deadline deadline{stream.get_executor(), stream.socket()};
  beast::flat_buffer buffer{kConnectionBufferLimit};
  bool closed = false;  // unusable for another request
  // The peer, looked up once per connection.
  std::string remote_address;
  std::uint16_t remote_port = 0;
  // The parser of the request being served, made anew for each; kept here
  // rather than in the frame of the coroutine that serves one request, which
  // is then small enough for the loop's spare frame.
  std::optional<RequestParser> parser;
  // Fields of the last request: room made for as many in the next one.
  std::size_t fields_seen = 8;
  // The request being served. One object serves every request of the
  // connection, so that its strings keep their room for the next one;
  // `finish_request` empties it once a request is done.
  Request request;
  // The client-gone signal, hang-up watch and body source of the last
  // request, given to the next one when nothing else holds them any more
  // (a handler's task may keep a signal or a body source past its
  // request; a watch is given again once no wait of its own is pending):
  // each would otherwise be allocated anew for every request.
  std::shared_ptr<CancelSignal> signal;
  std::shared_ptr<HangupWatch> watch;
  std::shared_ptr<ServerBodySource> body_source;

  std::shared_ptr<CancelSignal> next_signal() {
    if (!signal || signal.use_count() != 1 || !signal->unused()) signal = std::make_shared<CancelSignal>();
    return signal;
  }
  std::shared_ptr<HangupWatch> next_watch(const std::shared_ptr<CancelSignal>& gone) {
    if (watch && !watch->waiting()) {
      watch->rearm(gone);
    } else {
      watch = std::make_shared<HangupWatch>(stream.socket(), buffer, gone);
    }
    return watch;
  }

  // Forgets all of the request just served (its fields, target, body source
  // and whatever its handler held). Its strings keep the room of an ordinary
  // one; what a rare long target took is given back rather than held by an
  // idle connection.
  void finish_request() {
    constexpr std::size_t kKeptText = 4 * 1024;
    for (std::string* text : {&request.method, &request.target, &request.path, &request.query, &request.remote_address}) {
      if (text->capacity() > kKeptText) std::string().swap(*text);
      else text->clear();
    }
    request.headers = Headers{};
    request.remote_port = 0;
    request.body_source.reset();
    request.held.reset();
  }

  // Beast reads at most the buffer's free capacity per call (512 bytes
  // when it has none): with room for a whole ordinary head and a small body,
  // most requests take one read.
  void make_room(std::size_t bytes) {
    if (buffer.capacity() - buffer.size() < bytes) buffer.reserve(buffer.size() + bytes);
  }
};

// Connections of one serving loop that wait for something, so that those
// that waited longest can be closed when descriptors run out: a client that
// announces a body and stalls, or keeps an idle connection, holds a
// descriptor as long as it likes otherwise. Each loop has its own (the
// loop's thread is the only one that adds and removes entries, so its lock
// is never contended), and the server picks across loops. An entry is
// removed on the connection's own loop before the wait ends, so a close
// posted to that loop finds the connection alive whenever it finds the
// entry.
class WaitingConnections {
 public:
  using Clock = std::chrono::steady_clock;

  std::uint64_t add(Connection& conn) {
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    // Every request adds an entry and removes it: the node of the last one
    // removed is used again rather than allocated anew.
    if (spare_.empty()) {
      waiting_.emplace(++next_, Entry{&conn, conn.stream.get_executor(), now});
    } else {
      spare_.key() = ++next_;
      spare_.mapped() = Entry{&conn, conn.stream.get_executor(), now};
      waiting_.insert(std::move(spare_));
    }
    return next_;
  }
  // The connection made progress: its wait starts again.
  void progress(std::uint64_t id) {
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    if (auto it = waiting_.find(id); it != waiting_.end()) it->second.since = now;
  }
  void remove(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto node = waiting_.extract(id);
    if (node.empty() || !spare_.empty()) return;
    node.mapped().executor = {};  // holds no executor while it waits
    spare_ = std::move(node);
  }

  // One entry that waited since `since`, to be closed by `close`.
  struct Waiter {
    Clock::time_point since;
    WaitingConnections* owner;
    std::uint64_t id;
    asio::any_io_executor executor;
  };
  // Adds the entries that have waited since `before` or earlier.
  void waiting_since(Clock::time_point before, std::vector<Waiter>& out) {
    std::lock_guard lock(mutex_);
    for (const auto& [id, entry] : waiting_)
      if (entry.since <= before) out.push_back(Waiter{entry.since, this, id, entry.executor});
  }
  // Closes a connection picked by waiting_since, on its loop, unless its
  // wait ended meanwhile.
  static void close(const Waiter& w) {
    asio::post(w.executor, [owner = w.owner, id = w.id] {
      std::lock_guard lock(owner->mutex_);
      auto it = owner->waiting_.find(id);
      if (it == owner->waiting_.end()) return;  // it went on meanwhile
      beast::error_code ignored;
      it->second.conn->stream.socket().close(ignored);
      owner->waiting_.erase(it);
    });
  }

 private:
  struct Entry {
    Connection* conn;
    asio::any_io_executor executor;
    Clock::time_point since;
  };
  std::mutex mutex_;
  std::map<std::uint64_t, Entry> waiting_;
  std::map<std::uint64_t, Entry>::node_type spare_;
  std::uint64_t next_ = 0;
};

// Closes up to `count` of the connections in `tables` that have waited for
// `at_least` or longer, longest first. Returns how many it picked.
std::size_t close_longest_waiting(const std::vector<WaitingConnections*>& tables, std::size_t count,
                                  WaitingConnections::Clock::duration at_least) {
  std::vector<WaitingConnections::Waiter> picked;
  const auto before = WaitingConnections::Clock::now() - at_least;
  for (WaitingConnections* table : tables) table->waiting_since(before, picked);
  std::sort(picked.begin(), picked.end(), [](const auto& a, const auto& b) { return a.since < b.since; });
  if (picked.size() > count) picked.resize(count);
  for (const auto& w : picked) WaitingConnections::close(w);
  return picked.size();
}

// One request/response exchange on a connection.
struct Exchange {
  Connection& conn;
  RequestParser& parser;
  const Request& request;
  std::chrono::seconds timeout;
  bool keep_alive = true;
  bool expect_continue = false;
  bool body_refused = false;  // stopped reading at the cap
  std::shared_ptr<CancelSignal> gone = conn.next_signal();
  std::shared_ptr<HangupWatch> watch;
  const ServerOptions* options = nullptr;
  // The body readers of the connection's loop.
  WaitingConnections* readers = nullptr;

  // Starts the hang-up watch once the body is complete (see HangupWatch).
  void watch_when_body_read() {
    if (!parser.is_done() || conn.closed) return;
    if (!watch) watch = conn.next_watch(gone);
    watch->start();
  }
  void stop_watch() {
    if (watch) watch->stop();
  }
};

class ServerBodySource final : public BodySource {
 public:
  explicit ServerBodySource(Exchange* exchange) : exchange_(exchange) {}
  void detach() { exchange_ = nullptr; }
  // Serves the body of the connection's next request (see
  // Connection::body_source).
  void attach(Exchange* exchange) {
    exchange_ = exchange;
    used_ = false;
  }

  Task<BodyRead> read(std::size_t limit, const BodyAllowance& allowance) override {
    BodyRead out;
    if (!exchange_ || used_) {
      out.status = BodyRead::Status::failed;
      out.error = "request body is no longer available";
      co_return out;
    }
    used_ = true;
    Exchange& ex = *exchange_;
    auto& parser = ex.parser;
    beast::error_code ec;
    if (ex.expect_continue && !parser.is_done()) {
      ex.expect_continue = false;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto op = ex.conn.deadline.start(ex.timeout);
      co_await asio::async_write(ex.conn.stream, asio::buffer(kContinue.data(), kContinue.size()),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return fail(ex, ec);
    }
    // The pace the body must keep (ServerOptions::body_grace and the rest).
    auto started = std::chrono::steady_clock::now();
    std::uint64_t received = 0;
    auto due = [&] {
      const ServerOptions& o = *ex.options;
      const auto rate = std::max<std::uint64_t>(o.body_min_rate, 1);
      const auto earned = std::chrono::milliseconds(static_cast<std::int64_t>(
          std::min<std::uint64_t>(received / rate * 1000 + received % rate * 1000 / rate, o.body_total.count())));
      return started + std::min(o.body_total, o.body_grace + earned);
    };
    struct Reading {
      WaitingConnections* readers;
      std::uint64_t id;
      ~Reading() {
        if (readers) readers->remove(id);
      }
    } reading{ex.readers, ex.readers ? ex.readers->add(ex.conn) : 0};
    // Reads what the parser needs next, by the time the pace asks for.
    auto read_more = [&](beast::error_code& ec) -> Task<bool> {
      auto op = ex.conn.deadline.start_until(due());
      co_await http::async_read_some(ex.conn.stream, ex.conn.buffer, parser,
                                     asio::redirect_error(asio::use_awaitable, ec));
      co_return op.expired();
    };
    // Reads up to `room` bytes from the socket straight into `place` and
    // hands them to the parser there (InPlaceBufferBody: not copied again).
    // Never reads past the body, so a pipelined request stays unread.
    auto read_in_place = [&](char* place, std::size_t room, beast::error_code& ec) -> Task<bool> {
      auto op = ex.conn.deadline.start_until(due());
      const std::size_t got = co_await ex.conn.stream.async_read_some(asio::buffer(place, room),
                                                                     asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::eof) parser.put_eof(ec);  // a body cut short: partial message
      else if (!ec) parser.put(asio::const_buffer(place, got), ec);
      co_return op.expired();
    };
    // What the body may hold before `allowance` is asked again; the time
    // an answer takes is the server's, not the client's, and moves the pace.
    std::size_t granted = allowance ? 0 : std::numeric_limits<std::size_t>::max();
    auto ask = [&](std::size_t total) -> Task<bool> {
      const auto asked = std::chrono::steady_clock::now();
      granted = co_await allowance(total);
      started += std::chrono::steady_clock::now() - asked;
      co_return granted >= total;
    };
    bool late = false;
    if (auto declared = parser.content_length(); declared && *declared <= limit) {
      // A body of announced length within the cap is read straight into its
      // place (what came with the head is parsed out of the connection's
      // buffer first), which grows only as bytes arrive: a length announced
      // is no promise, and reserving it at once would let idle clients claim
      // memory they never send.
      const auto size = static_cast<std::size_t>(*declared);
      std::size_t filled = 0;
      while (!parser.is_done()) {
        const bool buffered = ex.conn.buffer.size() > 0;
        // A read takes what the grown body has room for: as much as the
        // socket holds, in few calls.
        const std::size_t free = out.body.capacity() - filled;
        std::size_t room = std::min(size - filled, std::max(kReadChunk, buffered ? ex.conn.buffer.size() : free));
        if (filled + room > granted) {
          // The allowance is asked for what arrives next, and the read
          // takes no more than it granted.
          const bool allowed = co_await ask(filled + std::min(room, kReadChunk));
          if (!allowed) co_return refuse(ex);
        }
        room = std::min(room, granted - filled);
        std::size_t needed = filled + room;
        if (needed > out.body.capacity()) {
          // What has arrived already is room the body takes for certain:
          // made at once, it is not copied again as the body grows. The
          // socket is asked only when what came with the head falls short.
          std::size_t arrived = ex.conn.buffer.size();
          if (arrived < size - filled) {
            beast::error_code ignored;
            arrived += ex.conn.stream.socket().available(ignored);
          }
          needed = std::max(needed, filled + std::min(size - filled, arrived));
        }
        if (const std::size_t want = make_room_for(out.body, needed, size, true))
          co_await offload([&out, want] { out.body.reserve(want); });
        resize_unfilled(out.body, filled + room);
        parser.get().body().data = out.body.data() + filled;
        parser.get().body().size = room;
        if (!buffered || !parse_buffered(parser, ex.conn.buffer, ec))
          late = co_await read_in_place(out.body.data() + filled, room, ec);
        if (ec == http::error::need_buffer) ec = {};
        if (ec) co_return fail(ex, ec, late);
        filled += room - parser.get().body().size;
        received = filled;
        if (reading.readers) reading.readers->progress(reading.id);
      }
      resize_unfilled(out.body, filled);
      ex.watch_when_body_read();
      co_return out;
    }
    if (!parser.is_done()) {
      auto left = parser.content_length_remaining();
      ex.conn.make_room(static_cast<std::size_t>(std::min<std::uint64_t>(left.value_or(kReadChunk), kReadChunk)));
    }
    std::unique_ptr<char[]> chunk(new char[kReadChunk]);
    while (!parser.is_done()) {
      parser.get().body().data = chunk.get();
      parser.get().body().size = kReadChunk;
      if (!parse_buffered(parser, ex.conn.buffer, ec)) late = co_await read_more(ec);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return fail(ex, ec, late);
      std::size_t got = kReadChunk - parser.get().body().size;
      if (out.body.size() + got <= limit && out.body.size() + got > granted) {
        const bool allowed = co_await ask(out.body.size() + got);
        if (!allowed) co_return refuse(ex);
      }
      if (out.body.size() + got > limit) {
        ex.body_refused = true;
        ex.keep_alive = false;
        out.body.clear();
        out.body.shrink_to_fit();
        out.status = BodyRead::Status::too_large;
        co_return out;
      }
      if (const std::size_t want = make_room_for(out.body, out.body.size() + got, limit))
        co_await offload([&out, want] { out.body.reserve(want); });
      out.body.append(chunk.get(), got);
      received = out.body.size();
      if (reading.readers) reading.readers->progress(reading.id);
    }
    ex.watch_when_body_read();
    co_return out;
  }

 private:
  // Stops reading a body its allowance refused: as at the cap, the
  // connection ends after the answer, and what the client still sends is
  // drained so that it reads the answer.
  static BodyRead refuse(Exchange& ex) {
    ex.body_refused = true;
    ex.keep_alive = false;
    BodyRead out;
    out.status = BodyRead::Status::refused;
    return out;
  }

  static BodyRead fail(Exchange& ex, const beast::error_code& ec, bool late = false) {
    ex.keep_alive = false;
    ex.conn.closed = true;
    BodyRead out;
    out.status = BodyRead::Status::failed;
    out.error = late ? "request body timed out" : ec.message();
    return out;
  }

  Exchange* exchange_;
  bool used_ = false;
};

bool framing_header(std::string_view name) {
  return beast::iequals(name, "content-length") || beast::iequals(name, "transfer-encoding") ||
         beast::iequals(name, "connection");
}

template <class Message>
void copy_headers(const Headers& from, Message& to) {
  for (const auto& [name, value] : from)
    if (!framing_header(name)) to.insert(name, value);
}

// The head of a whole answer, written in one string as a message object
// would write it (which allocates once per field): the status line with
// the reason of its code ("<unknown-status>" for a code without one), the
// handler's fields but the framing ones, each after the last earlier field
// of its name (case aside) or else at the end, "Connection: close" when
// the connection ends with it, then Content-Length. Throws
// std::invalid_argument for a code past 999, or for a body with a status
// that carries none (1xx, 204, 304).
std::string response_head(int status, const Headers& headers, std::size_t body_size, bool keep_alive) {
  if (status < 0 || status > 999) throw std::invalid_argument("invalid status-code");
  const auto code = static_cast<unsigned>(status);
  if (body_size > 0 && (code / 100 == 1 || code == 204 || code == 304))
    throw std::invalid_argument("invalid response body");
  // The order of the fields, on the stack for an ordinary answer's few.
  constexpr std::size_t kOnStack = 24;
  std::array<const Headers::Field*, kOnStack> near{};
  std::vector<const Headers::Field*> far;
  if (headers.size() > kOnStack) far.resize(headers.size());
  const Headers::Field** const order = far.empty() ? near.data() : far.data();
  std::size_t count = 0;
  std::size_t size = 64;
  for (const Headers::Field& field : headers) {
    if (framing_header(field.first)) continue;
    size += field.first.size() + field.second.size() + 4;
    std::size_t at = count;
    while (at > 0 && !beast::iequals(order[at - 1]->first, field.first)) --at;
    if (at == 0) at = count;  // no earlier field of its name: at the end
    std::move_backward(order + at, order + count, order + count + 1);
    order[at] = &field;
    ++count;
  }
  const std::string_view reason = http::obsolete_reason(http::int_to_status(code));
  std::string out;
  out.reserve(size + reason.size());
  const char digits[] = {static_cast<char>('0' + code / 100), static_cast<char>('0' + code / 10 % 10),
                         static_cast<char>('0' + code % 10)};
  out.append("HTTP/1.1 ").append(digits, 3).append(" ").append(reason).append("\r\n");
  for (std::size_t i = 0; i < count; ++i) out.append(order[i]->first).append(": ").append(order[i]->second).append("\r\n");
  if (!keep_alive) out.append("Connection: close\r\n");
  char length[24];
  const char* end = std::to_chars(length, length + sizeof length, body_size).ptr;
  out.append("Content-Length: ").append(length, static_cast<std::size_t>(end - length)).append("\r\n\r\n");
  return out;
}

// An accepted WebSocket. The state is shared with the read kept pending on
// the connection (which only notices the peer leaving: frames from the peer
// are dropped) and with a write in flight, so it outlives the object.
class ServerWebSocket final : public WebSocket {
 public:
  struct State : std::enable_shared_from_this<State> {
    State(tcp::socket socket, std::shared_ptr<CancelSignal> signal)
        : ws(std::move(socket)), wake(ws.get_executor()), gone(std::move(signal)) {}
    websocket::stream<tcp::socket> ws;
    asio::steady_timer wake;
    beast::flat_buffer inbox;
    // The request's client-gone signal: fired when the peer leaves.
    std::shared_ptr<CancelSignal> gone;
    bool closed = false;

    void read_next() {
      ws.async_read(inbox, [self = shared_from_this()](const beast::error_code& ec, std::size_t) {
        if (ec) {
          self->close();
          return;
        }
        self->inbox.consume(self->inbox.size());
        self->read_next();
      });
    }
    void close() {
      if (closed) return;
      closed = true;
      wake.cancel();
      beast::error_code ignored;
      ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
      ws.next_layer().close(ignored);
      gone->fire();
    }
  };

  explicit ServerWebSocket(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~ServerWebSocket() override { state_->close(); }

  Task<bool> send_text(std::string text) override {
    auto state = state_;
    if (state->closed) co_return false;
    beast::error_code ec;
    state->ws.text(true);
    co_await state->ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) state->close();
    co_return !ec;
  }

  Task<bool> wait_closed(std::chrono::milliseconds duration) override {
    auto state = state_;
    if (state->closed) co_return true;
    beast::error_code ec;
    state->wake.expires_after(duration);
    co_await state->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return state->closed;
  }

  bool closed() const override { return state_->closed; }

 private:
  std::shared_ptr<State> state_;
};

// Largest message read from a peer (the server side reads nothing of use).
constexpr std::size_t kWebSocketReadLimit = 64 * 1024;

class ServerWriter final : public ResponseWriter {
 public:
  explicit ServerWriter(Exchange& ex) : ex_(ex) {}

  Task<bool> send(Response response) override {
    if (started_ || gone_) co_return false;
    started_ = true;
    const std::string head = response_head(response.status, response.headers, response.body.size(), keep_alive());
    beast::error_code ec;
    // Head and body in one write.
    using Parts = std::array<asio::const_buffer, 2>;
    beast::buffers_suffix<Parts> rest(Parts{asio::buffer(head), asio::buffer(response.body)});
    if (!write_buffers_now(ex_.conn.stream.socket(), rest, ec)) {
      auto op = ex_.conn.deadline.start(ex_.timeout);
      co_await asio::async_write(ex_.conn.stream, rest, asio::redirect_error(asio::use_awaitable, ec));
    }
    finished_ = true;
    co_return ok(ec);
  }

  Task<bool> begin_stream(int status, Headers headers) override {
    if (started_ || gone_) co_return false;
    started_ = streaming_ = true;
    http::response<http::empty_body> res{static_cast<http::status>(status), 11};
    copy_headers(headers, res);
    res.keep_alive(keep_alive());
    res.chunked(true);
    http::response_serializer<http::empty_body> serializer{res};
    beast::error_code ec;
    if (!write_message_now(ex_.conn.stream.socket(), serializer, ec, /*header_only=*/true)) {
      auto op = ex_.conn.deadline.start(ex_.timeout);
      co_await http::async_write_header(ex_.conn.stream, serializer,
                                        asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return ok(ec);
  }

  Task<bool> write(std::string_view bytes) override {
    if (!streaming_ || finished_ || gone_) co_return false;
    if (bytes.empty()) co_return true;  // an empty chunk would end the stream
    co_return co_await write_buffers(http::make_chunk(asio::buffer(bytes.data(), bytes.size())));
  }

  Task<bool> end_stream() override {
    if (!streaming_ || finished_ || gone_) co_return false;
    finished_ = true;
    co_return co_await write_buffers(http::make_chunk_last());
  }

  Task<bool> end_stream_with(std::string_view last) override {
    if (!streaming_ || finished_ || gone_) co_return false;
    finished_ = true;
    if (last.empty()) co_return co_await write_buffers(http::make_chunk_last());
    co_return co_await write_buffers(
        beast::buffers_cat(http::make_chunk(asio::buffer(last.data(), last.size())), http::make_chunk_last()));
  }

  void abort_stream() override {
    finished_ = true;
    ex_.keep_alive = false;
    ex_.conn.closed = true;
    beast::error_code ec;
    ex_.conn.stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    ex_.conn.stream.close();
  }

  bool started() const override { return started_; }
  bool client_gone() const override { return gone_ || ex_.gone->fired(); }
  std::shared_ptr<CancelSignal> client_gone_signal() const override { return ex_.gone; }
  Task<std::unique_ptr<WebSocket>> accept_websocket() override {
    if (started_ || gone_ || conn_upgraded_) co_return nullptr;
    // The head's fields are the request's Headers (see make_request).
    http::request<http::empty_body> head{ex_.parser.get().base()};
    for (const auto& [name, value] : ex_.request.headers) head.insert(name, value);
    if (!websocket::is_upgrade(head)) co_return nullptr;
    // From here on the connection belongs to the WebSocket: the hang-up
    // watch stops and no further request is read from it.
    started_ = finished_ = conn_upgraded_ = true;
    ex_.stop_watch();
    ex_.keep_alive = false;
    ex_.conn.closed = true;
    auto state = std::make_shared<ServerWebSocket::State>(std::move(ex_.conn.stream.socket()), ex_.gone);
    state->ws.read_message_max(kWebSocketReadLimit);
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(30);
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    state->ws.set_option(timeouts);
    beast::error_code ec;
    co_await state->ws.async_accept(head, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      state->close();
      co_return nullptr;
    }
    state->read_next();
    co_return std::make_unique<ServerWebSocket>(std::move(state));
  }
  bool streaming_open() const { return streaming_ && !finished_; }

 private:
  template <class Buffers>
  Task<bool> write_buffers(Buffers buffers) {
    beast::error_code ec;
    beast::buffers_suffix<Buffers> rest(buffers);
    if (!write_buffers_now(ex_.conn.stream.socket(), rest, ec)) {
      auto op = ex_.conn.deadline.start(ex_.timeout);
      co_await asio::async_write(ex_.conn.stream, rest, asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return ok(ec);
  }

  bool keep_alive() {
    // A body the handler left unread (or refused) cannot be skipped cheaply:
    // the connection ends with this response instead.
    if (!ex_.parser.is_done()) ex_.keep_alive = false;
    return ex_.keep_alive;
  }
  bool ok(const beast::error_code& ec) {
    if (!ec) return true;
    gone_ = true;
    ex_.keep_alive = false;
    ex_.conn.closed = true;
    ex_.gone->fire();
    return false;
  }

  Exchange& ex_;
  bool started_ = false;
  bool streaming_ = false;
  bool finished_ = false;
  bool gone_ = false;
  bool conn_upgraded_ = false;
};

// Completes `req`, whose headers the parser stored as they came
// (BoundedParser::store_head_fields_in), from the parsed head.
void make_request(Request& req, const RequestParser& parser, const Connection& conn) {
  const auto& msg = parser.get();
  req.method.assign(msg.method_string().data(), msg.method_string().size());
  req.target.assign(msg.target().data(), msg.target().size());
  // A target in absolute form ("http://127.0.0.1:8080/health", as a client
  // talking to a proxy sends it) names the same resource as its origin form,
  // and its authority replaces whatever Host says: the Host check then
  // judges the authority.
  const std::string_view target = req.target;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() < scheme.size() || !beast::iequals(target.substr(0, scheme.size()), scheme)) continue;
    const std::string_view rest = target.substr(scheme.size());
    const std::size_t end = std::min(rest.find_first_of("/?"), rest.size());
    req.headers.set("host", std::string(rest.substr(0, end)));
    std::string origin_form(rest.substr(end));
    if (origin_form.empty() || origin_form.front() != '/') origin_form.insert(0, "/");
    req.target = std::move(origin_form);
    break;
  }
  auto q = req.target.find('?');
  req.path.assign(req.target, 0, q);
  if (q != std::string::npos) req.query.assign(req.target, q + 1);
  req.remote_address = conn.remote_address;
  req.remote_port = conn.remote_port;
}

Response plain_error(int status, std::string text) {
  Response r;
  r.status = status;
  r.headers.set("content-type", "text/plain; charset=utf-8");
  r.body = std::move(text);
  return r;
}

}  // namespace

std::size_t thread_count(std::size_t wanted) {
  if (wanted > 0) return wanted;
  return std::max(1u, std::thread::hardware_concurrency());
}

// One serving thread's loop and its own handle on the listening socket. A
// connection's I/O and handlers all run on the loop that accepted it, so a
// request never waits for a hand-over between threads.
struct Loop {
  Loop() : ioc(1), accept_strand(asio::make_strand(ioc)), acceptor(accept_strand), twin(accept_strand) {}
  // This loop's connections waiting for their next request (or their
  // first), and those whose request body is being read. Declared before the
  // loop: destroying it destroys the connections' coroutines, which still
  // take their entries out.
  WaitingConnections idle;
  WaitingConnections readers;
  asio::io_context ioc;
  // The listeners and whatever closes them run here, never two at once.
  asio::strand<asio::io_context::executor_type> accept_strand;
  tcp::acceptor acceptor;
  // [::1] at the same port, when the server holds it (see listen()).
  tcp::acceptor twin;

  // Closes this loop's listeners on its strand (from any thread).
  void close_listener() {
    asio::dispatch(accept_strand, [this] {
      beast::error_code ignored;
      acceptor.close(ignored);
      twin.close(ignored);
    });
  }
};

struct HttpServer::Impl {
  Impl(ServerOptions o, Handler h)
      : options(std::move(o)), handler(std::move(h)), threads(thread_count(options.threads)) {
    for (std::size_t i = 0; i < threads; ++i) loops.push_back(std::make_unique<Loop>());
  }

  ServerOptions options;
  Handler handler;
  std::atomic<std::size_t> in_progress{0};
  const uid_t own_uid = ::geteuid();
  local_user::PeerRefusalLog refusal_log;
  // When the server last warned about running out of descriptors (under
  // warning_mutex): one warning a minute for all its loops, not one per attempt.
  std::mutex warning_mutex;
  std::optional<std::chrono::steady_clock::time_point> descriptor_warning;

  bool time_to_warn_about_descriptors() {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(warning_mutex);
    if (descriptor_warning && now - *descriptor_warning <= std::chrono::minutes(1)) return false;
    descriptor_warning = now;
    return true;
  }
  std::size_t threads;
  // loops[0] runs on the thread that calls run(); its executor is the
  // server's executor.
  std::vector<std::unique_ptr<Loop>> loops;

  void close_listeners() {
    for (auto& loop : loops) loop->close_listener();
  }
  void stop_loops() {
    for (auto& loop : loops) loop->ioc.stop();
  }

  // The waiting connections of every loop, of one kind.
  std::vector<WaitingConnections*> all_of(WaitingConnections Loop::*table) {
    std::vector<WaitingConnections*> tables;
    tables.reserve(loops.size());
    for (auto& loop : loops) tables.push_back(&((*loop).*table));
    return tables;
  }

  Task<void> accept_loop(Loop& loop, tcp::acceptor& acceptor) {
    for (;;) {
      beast::error_code ec;
      // A connection lives on the loop's own executor: the loop runs on one
      // thread, so its reads, writes, timers and handler never run at once,
      // and no strand is needed (one puts a lock, a queue and an executor
      // held on the heap on every step of a request).
      tcp::socket socket = co_await acceptor.async_accept(loop.ioc.get_executor(),
                                                          asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (!acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
        // Another loop took the connection first.
        if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
        auto pause_for = std::chrono::milliseconds(50);
        if (ec == asio::error::no_descriptors || ec.value() == ENFILE) {
          // Out of descriptors: stalled body readers, then idle keep-alive
          // connections make room for new clients, the longest waiting
          // first; new ones wait a moment meanwhile.
          if (time_to_warn_about_descriptors())
            spdlog::warn("accept failed: {}; closing stalled and idle connections", ec.message());
          close_longest_waiting(all_of(&Loop::readers), kIdleClosedUnderPressure, kStalledReader);
          close_longest_waiting(all_of(&Loop::idle), kIdleClosedUnderPressure, WaitingConnections::Clock::duration::zero());
          pause_for = std::chrono::milliseconds(2);
        } else {
          spdlog::warn("accept failed: {}", ec.message());
        }
        asio::steady_timer pause(loop.accept_strand, pause_for);
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      socket.set_option(tcp::no_delay(true), ec);
      // Writes try to go out at once (see write_now.hpp).
      socket.non_blocking(true, ec);
      auto executor = socket.get_executor();
      asio::co_spawn(executor, serve_connection(this, loop, std::move(socket)), asio::detached);
    }
  }

  static Task<void> serve_connection(Impl* self, Loop& loop, tcp::socket socket) {
    Connection conn(std::move(socket));
    if (self->options.own_user_only && !self->peer_is_own_user(conn))
      co_await self->refuse_other_user(conn);
    while (!conn.closed) {
      bool more = co_await self->serve_one(conn, loop);
      if (!more) break;
    }
    beast::error_code ec;
    conn.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    conn.stream.close();
  }

  // Serves one request; false when the connection must end.
  Task<bool> serve_one(Connection& conn, Loop& loop) {
    RequestParser& parser = conn.parser.emplace();
    Request& request = conn.request;
    struct Finish {
      Connection& conn;
      ~Finish() { conn.finish_request(); }
    } finish{conn};
    request.headers.reserve(conn.fields_seen);
    parser.store_head_fields_in(&request.headers);
    parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
    // The body cap belongs to the handler (BodySource::read): Beast must not
    // refuse large legitimate bodies on its own.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    beast::error_code ec;
    conn.make_room(kHeadRoom);
    {
      struct IdleMark {
        WaitingConnections& idle;
        std::uint64_t id;
        ~IdleMark() { idle.remove(id); }
      } waiting{loop.idle, loop.idle.add(conn)};
      auto op = conn.deadline.start(options.idle_timeout);
      co_await read_head(conn, parser, ec);
    }
    if (ec) {
      bool malformed = ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
                       ec != http::error::end_of_stream && ec != http::error::partial_message;
      const int status = ec == http::error::header_limit ? 431 : malformed ? 400 : 0;
      if (status != 0) co_await send_plain(conn, status);
      co_return false;
    }

    conn.fields_seen = std::max<std::size_t>(request.headers.size(), 1);
    make_request(request, parser, conn);
    if (auto refusal = framing_refusal(request.headers)) {
      // Where this body ends is unclear, so nothing after the head is read
      // as a request: refuse, then close.
      co_await send_plain(conn, *refusal);
      co_await linger(conn);
      co_return false;
    }

    Exchange ex{conn, parser, request, options.idle_timeout};
    ex.options = &options;
    ex.readers = &loop.readers;
    ex.keep_alive = parser.keep_alive();
    if (auto expect = request.headers.get("expect"); expect && beast::iequals(*expect, "100-continue"))
      ex.expect_continue = true;

    if (conn.body_source && conn.body_source.use_count() == 1)
      conn.body_source->attach(&ex);
    else
      conn.body_source = std::make_shared<ServerBodySource>(&ex);
    const std::shared_ptr<ServerBodySource>& body = conn.body_source;
    request.body_source = body;
    ServerWriter writer(ex);

    ++in_progress;
    struct Done {
      std::atomic<std::size_t>& count;
      Exchange& ex;
      ~Done() {
        ex.stop_watch();
        --count;
      }
    } done{in_progress, ex};
    ex.watch_when_body_read();
    std::exception_ptr failure;
    try {
      co_await handler(request, writer);
    } catch (...) {
      failure = std::current_exception();
    }
    ex.stop_watch();
    body->detach();

    bool answer_500 = false;
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        spdlog::error("handler failed for {} {}: {}", request.method, request.path, e.what());
      } catch (...) {
        spdlog::error("handler failed for {} {}", request.method, request.path);
      }
      if (writer.streaming_open()) {
        writer.abort_stream();
      } else if (!writer.started()) {
        ex.keep_alive = false;
        answer_500 = true;
      }
    } else if (writer.streaming_open()) {
      co_await writer.end_stream();
    } else if (!writer.started() && (writer.client_gone() || conn.closed)) {
      // The client went away before the answer was ready (a cancelled
      // request): nothing failed here, and there is nobody to answer.
      spdlog::info("client disconnected before the answer to {} {}", request.method, request.path);
    } else if (!writer.started()) {
      spdlog::error("handler sent no response for {} {}", request.method, request.path);
      answer_500 = true;
    }
    if (answer_500) {
      Response error = plain_error(500, "Internal Server Error");
      co_await writer.send(std::move(error));
    }

    if (ex.body_refused && !conn.closed) co_await linger(conn);
    co_return ex.keep_alive && !conn.closed && !writer.client_gone();
  }

  // Reads the next request's head into `parser`. A wait that the last
  // request's hang-up watch left pending is awaited rather than a read
  // queued behind it (which would complete in a pass of the loop of its
  // own), and what it found is read at once.
  static Task<void> read_head(Connection& conn, RequestParser& parser, beast::error_code& ec) {
    if (head_parsed(conn, parser, ec)) co_return;
    if (conn.watch && conn.watch->waiting()) {
      HangupWatch* watch = conn.watch.get();
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
          [&conn](HangupWatch::Resume resume) {
            const std::shared_ptr<HangupWatch> handed = std::move(conn.watch);
            handed->hand_over(std::move(resume));
          },
          asio::use_awaitable);
      // Resumed from within the wait's completion, which holds the watch.
      conn.watch = watch->shared_from_this();
      ec = watch->ready_error();
      if (ec || !receive_now(conn, ec) || head_parsed(conn, parser, ec)) co_return;
    }
    co_await http::async_read_header(conn.stream, conn.buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  }

  // Parses a head that has arrived whole in the connection's buffer: true
  // when it is complete or refused (`ec`).
  static bool head_parsed(Connection& conn, RequestParser& parser, beast::error_code& ec) {
    return parse_buffered(parser, conn.buffer, ec) && (ec || parser.is_header_done());
  }

  // Moves what the socket holds now into the connection's buffer, without
  // waiting: false when the connection has ended (`ec` says how, as a head
  // read would). Takes at most a head's room: a body behind the head is
  // read into its own place, and a buffer that once held a large body would
  // otherwise take in the whole of the next one and copy it from there.
  static bool receive_now(Connection& conn, beast::error_code& ec) {
    for (;;) {
      auto space = conn.buffer.prepare(kHeadRoom);
      const ssize_t n = ::recv(conn.stream.socket().native_handle(), space.data(), space.size(), MSG_DONTWAIT);
      if (n > 0) {
        conn.buffer.commit(static_cast<std::size_t>(n));
        return true;
      }
      if (n == 0) {
        ec = conn.buffer.size() == 0 ? http::error::end_of_stream : http::error::partial_message;
        return false;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;  // the head read waits for it
      ec = beast::error_code(errno, beast::system_category());
      return false;
    }
  }

  // Whether the client's socket belongs to the user this process runs as;
  // a refusal is logged once per uid a minute, with nothing of the request.
  bool peer_is_own_user(Connection& conn) {
    const int fd = conn.stream.socket().native_handle();
    const local_user::PeerUser peer = options.peer_lookup ? options.peer_lookup(fd) : local_user::peer_user_of_accepted(fd);
    if (peer.uid && *peer.uid == own_uid) return true;
    if (refusal_log.due(peer.uid, local_user::PeerRefusalLog::Clock::now())) {
      if (peer.uid)
        spdlog::warn("refused a connection from another local user (uid {})", *peer.uid);
      else if (peer.client_gone)  // a port probe, or a request sent and dropped
        spdlog::debug("refused a connection closed before its local user could be identified");
      else
        spdlog::warn("refused a connection whose local user could not be identified: {}", peer.failure);
    }
    return false;
  }

  // One 403, then the connection ends; its request is never read.
  Task<void> refuse_other_user(Connection& conn) {
    co_await send_plain(conn, 403, "application/json", R"({"detail":"connection from another local user refused"})");
    co_await linger(conn);
  }

  Task<void> send_plain(Connection& conn, int status, std::string_view content_type = "text/plain; charset=utf-8",
                        std::string_view body = {}) {
    http::response<http::string_body> res{static_cast<http::status>(status), 11};
    res.set(http::field::content_type, content_type);
    res.body() = body.empty() ? std::string(http::obsolete_reason(static_cast<http::status>(status))) : std::string(body);
    res.keep_alive(false);
    res.prepare_payload();
    beast::error_code ec;
    auto op = conn.deadline.start(std::chrono::seconds(5));
    co_await http::async_write(conn.stream, res, asio::redirect_error(asio::use_awaitable, ec));
  }

  // Half-closes and discards what the client still sends, bounded in time and
  // bytes, so that it reads our refusal instead of a connection reset.
  Task<void> linger(Connection& conn) {
    beast::error_code ec;
    conn.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    std::unique_ptr<char[]> sink(new char[kReadChunk]);
    std::size_t total = 0;
    auto op = conn.deadline.start(kLingerTime);
    while (!ec && total < kLingerBytes) {
      std::size_t n = co_await conn.stream.async_read_some(asio::buffer(sink.get(), kReadChunk),
                                                           asio::redirect_error(asio::use_awaitable, ec));
      total += n;
    }
    conn.closed = true;
  }
};

HttpServer::HttpServer(ServerOptions options, Handler handler)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler))) {}

HttpServer::~HttpServer() {
  // Jobs still away on the worker pools hold executors of this loop.
  if (!impl_) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (auto& loop : impl_->loops) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    drain_offloads(loop->ioc, std::max(left, std::chrono::milliseconds(0)));
  }
}

namespace {

// A server holds a descriptor per client: the soft limit (often 1,024) is
// raised to the hard one, which the process may do on its own.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) spdlog::warn("cannot raise the open-file limit");
}

}  // namespace

namespace {

// A server's sockets are never handed to a program a process of it starts:
// a child that outlives the server (a test program, a browser, a probe)
// would otherwise keep its port taken, and the server could not start on it
// again.
void close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// What became of binding [::1] beside 127.0.0.1.
enum class TwinBind { bound, no_ipv6_loopback, in_use };

TwinBind bind_twin(tcp::acceptor& twin, std::uint16_t port, beast::error_code& ec) {
  const tcp::endpoint endpoint(asio::ip::address_v6::loopback(), port);
  twin.open(endpoint.protocol(), ec);
  if (!ec) close_on_exec(twin.native_handle());
  if (!ec) twin.set_option(asio::ip::v6_only(true), ec);
  if (!ec) twin.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) twin.bind(endpoint, ec);
  if (!ec) twin.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) return TwinBind::bound;
  beast::error_code ignored;
  twin.close(ignored);
  // No IPv6 at all, or no ::1 on the loopback interface: no name reaches
  // [::1], so nobody can hold it either.
  if (ec == asio::error::address_family_not_supported || ec.value() == EADDRNOTAVAIL ||
      ec.value() == EAFNOSUPPORT || ec.value() == EPROTONOSUPPORT)
    return TwinBind::no_ipv6_loopback;
  return TwinBind::in_use;
}

// Why [::1]:port cannot be ours: who holds it and what to do.
std::string twin_refusal(std::uint16_t port, const beast::error_code& ec) {
  const std::string p = std::to_string(port);
  std::string text = "cannot listen on [::1]:" + p + " beside 127.0.0.1:" + p;
  if (ec.value() != EADDRINUSE) return text;
  std::string holder = "another program";
  if (auto owners = local_user::loopback_listener_owners(local_user::LoopbackAddress::v6, port); owners && !owners->empty())
    holder = owners->front() == ::geteuid() ? "another program of this user"
                                            : "a program of " + local_user::describe_user(owners->front());
  return text + ": " + holder + " holds it, and a browser that opens http://localhost:" + p +
         " may reach that program instead of this server. Stop that program, or start this server with another "
         "--port";
}

}  // namespace

std::uint16_t HttpServer::listen() {
  raise_descriptor_limit();
  const auto& options = impl_->options;
  auto address = asio::ip::make_address(options.address);
  // 127.0.0.1 comes with its IPv6 twin: "localhost" may reach [::1] first,
  // and another user must not hold it.
  const bool with_twin = address == asio::ip::address_v4::loopback();
  auto& acceptor = impl_->loops[0]->acceptor;
  auto& twin = impl_->loops[0]->twin;
  // With port 0 the system picks the port for 127.0.0.1; when another
  // program happens to hold [::1] there, another port is tried.
  const int attempts = options.port == 0 && with_twin ? 20 : 1;
  std::uint16_t port = 0;
  for (int attempt = 1;; ++attempt) {
    tcp::endpoint endpoint(address, options.port);
    acceptor.open(endpoint.protocol());
    close_on_exec(acceptor.native_handle());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    beast::error_code ec;
    acceptor.bind(endpoint, ec);
    if (ec) {
      acceptor.close();
      throw std::system_error(ec, "cannot listen on " + options.address + ":" + std::to_string(options.port));
    }
    acceptor.listen(asio::socket_base::max_listen_connections);
    port = acceptor.local_endpoint().port();
    if (!with_twin) break;
    const TwinBind outcome = bind_twin(twin, port, ec);
    if (outcome == TwinBind::bound) break;
    if (outcome == TwinBind::no_ipv6_loopback) {
      spdlog::info("no IPv6 loopback on this machine: listening on 127.0.0.1 alone");
      break;
    }
    acceptor.close();
    if (attempt >= attempts) throw std::system_error(ec, twin_refusal(port, ec));
  }
  // Every other loop waits on its own descriptors of the same sockets; the
  // kernel hands each new connection to one of them.
  acceptor.non_blocking(true);
  if (twin.is_open()) twin.non_blocking(true);
  auto share = [](tcp::acceptor& from, tcp::acceptor& to) {
    int fd = ::fcntl(from.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot share the listening socket");
    to.assign(from.local_endpoint().protocol(), fd);
    to.non_blocking(true);
  };
  for (std::size_t i = 1; i < impl_->loops.size(); ++i) {
    share(acceptor, impl_->loops[i]->acceptor);
    if (twin.is_open()) share(twin, impl_->loops[i]->twin);
  }
  return port;
}

namespace {

// Runs the loop until it is stopped. A handler that throws (something one
// exchange did that no coroutine caught) is logged and the loop goes on
// serving everyone else: an error of one connection must never end the
// process.
thread_local std::optional<asio::any_io_executor> t_serving_loop;

void run_loop(asio::io_context& ioc) {
  t_serving_loop = ioc.get_executor();
  // Once the loop ends, this thread serves nothing any more.
  struct Forget {
    ~Forget() { t_serving_loop.reset(); }
  } forget;
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      spdlog::error("event loop handler failed: {}", e.what());
    } catch (...) {
      spdlog::error("event loop handler failed");
    }
  }
}

}  // namespace

void HttpServer::run() {
  auto& loops = impl_->loops;
  for (auto& loop : loops) {
    asio::co_spawn(loop->accept_strand, impl_->accept_loop(*loop, loop->acceptor), asio::detached);
    if (loop->twin.is_open())
      asio::co_spawn(loop->accept_strand, impl_->accept_loop(*loop, loop->twin), asio::detached);
  }
  std::vector<std::thread> helpers;
  helpers.reserve(loops.size() - 1);
  for (std::size_t i = 1; i < loops.size(); ++i) {
    Loop* loop = loops[i].get();
    // A helper loop stays up while the main one runs, even with nothing to do.
    helpers.emplace_back([loop] {
      auto busy = asio::make_work_guard(loop->ioc);
      run_loop(loop->ioc);
    });
  }
  run_loop(loops[0]->ioc);
  // The main loop ended (stop() or the shutdown step): so do the helpers.
  for (std::size_t i = 1; i < loops.size(); ++i) loops[i]->ioc.stop();
  for (auto& helper : helpers) helper.join();
  for (auto& loop : loops) {
    beast::error_code ec;
    loop->acceptor.close(ec);
    loop->twin.close(ec);
  }
}

int HttpServer::run_until_signal(std::vector<int> signals, std::function<Task<void>()> on_signal) {
  Loop& main = *impl_->loops[0];
  asio::signal_set set(main.ioc);
  for (int s : signals) set.add(s);
  int received = 0;
  Impl* impl = impl_.get();
  set.async_wait(asio::bind_executor(main.accept_strand, [&, impl](const beast::error_code& ec, int signal) {
    if (ec) return;
    received = signal;
    impl->close_listeners();
    if (!on_signal) {
      impl->stop_loops();
      return;
    }
    asio::co_spawn(impl->loops[0]->ioc, on_signal, [impl](std::exception_ptr error) {
      if (error) spdlog::error("shutdown step failed");
      impl->stop_loops();
    });
  }));
  run();
  beast::error_code ignored;
  set.cancel(ignored);
  return received;
}

void HttpServer::stop() { impl_->stop_loops(); }

std::size_t HttpServer::requests_in_progress() const { return impl_->in_progress.load(); }

std::optional<asio::any_io_executor> this_thread_server_loop() { return t_serving_loop; }

asio::any_io_executor HttpServer::executor() const { return impl_->loops[0]->ioc.get_executor(); }

asio::any_io_executor HttpServer::loop_executor(std::size_t i) const { return impl_->loops.at(i)->ioc.get_executor(); }

Task<std::unique_ptr<WebSocket>> ResponseWriter::accept_websocket() { co_return nullptr; }

Task<bool> ResponseWriter::end_stream_with(std::string_view last) {
  // No co_await inside a condition: g++ 12 miscompiles some of those.
  if (!last.empty()) {
    const bool written = co_await write(last);
    if (!written) co_return false;
  }
  const bool ended = co_await end_stream();
  co_return ended;
}

bool is_websocket_upgrade(const Request& request) {
  auto has_token = [](std::string_view value, std::string_view token) {
    while (!value.empty()) {
      auto comma = value.find(',');
      std::string_view part = value.substr(0, comma);
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
      while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
      if (beast::iequals(part, token)) return true;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
    return false;
  };
  if (!beast::iequals(request.method, "GET")) return false;
  bool connection_upgrade = false;
  for (const auto& value : request.headers.get_all("connection"))
    connection_upgrade = connection_upgrade || has_token(value, "upgrade");
  const auto upgrade = request.headers.get("upgrade");
  return connection_upgrade && upgrade && has_token(*upgrade, "websocket");
}

}  // namespace common::net
