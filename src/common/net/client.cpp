// HTTP/1.1 client with a keep-alive pool, TLS and per-phase timeouts.
#include <utility>

#include "common/net/http.hpp"
#include "common/net/bounded_parser.hpp"
#include "common/net/deadline.hpp"
#include "common/local_user/local_addresses.hpp"
#include "common/net/tls_context.hpp"
#include "common/net/write_now.hpp"
#include "common/pytext.hpp"

#include <boost/container/small_vector.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace common::net {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::uint32_t kResponseHeaderLimit = 256 * 1024;

struct Target {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string host_header;
  std::string path;  // never empty; the request's query goes after it
  std::string safe;  // for messages
  std::string key;   // scheme, host and port: what the per-host bounds count
  const std::string& pool_key() const { return key; }
};

// Kept-alive connections are kept per host and per execution context: a
// connection's socket belongs to the loop of the caller that opened it, so
// only callers on that loop reuse it (a server with one loop per thread then
// never hands a request's I/O to another thread).
// The loop's own executor under a caller's strand: a kept-alive socket
// outlives the strand of the caller that opened it.
asio::any_io_executor socket_executor(const asio::any_io_executor& caller) {
  using Strand = asio::strand<asio::io_context::executor_type>;
  if (const auto* strand = caller.target<Strand>()) return strand->get_inner_executor();
  return caller;
}

std::string idle_key(const Target& t, const asio::any_io_executor& caller) {
  const void* context = &asio::query(caller, asio::execution::context);
  return t.pool_key() + "@" + std::to_string(reinterpret_cast<std::uintptr_t>(context));
}

// idle_key of the last few targets and loops of this thread, for taking a
// kept-alive connection: every request asks, with the same few. The
// reference stays valid until the next call on this thread. An entry holds
// its target, so no other target takes its address while it is kept.
const std::string& known_idle_key(const std::shared_ptr<const Target>& t, const asio::any_io_executor& caller) {
  struct Known {
    std::shared_ptr<const Target> target;
    const void* context;
    std::string key;
  };
  constexpr std::size_t kKept = 16;
  thread_local std::vector<Known> known;
  const void* context = &asio::query(caller, asio::execution::context);
  for (const Known& k : known)
    if (k.target == t && k.context == context) return k.key;
  if (known.size() >= kKept) known.erase(known.begin());
  known.push_back(Known{t, context, idle_key(*t, caller)});
  return known.back().key;
}


// The part of `url` a Target stands for: all before its query and fragment.
std::string_view address_of(std::string_view url) { return url.substr(0, url.find_first_of("?#")); }

// A character that would end or split the request line.
bool breaks_request_line(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n \0", 4)) != std::string_view::npos;
}

// The query of `url` with its "?" (empty when it has none), cut at a
// fragment. Throws for a character that would break the request line.
std::string_view query_of(std::string_view url) {
  const auto start = url.find_first_of("?#");
  if (start == std::string_view::npos || url[start] == '#') return {};
  std::string_view query = url.substr(start);
  query = query.substr(0, query.find('#'));
  if (breaks_request_line(query))
    throw HttpClientError("InvalidURL", "invalid character in URL path (" + redact_url(url) + ")");
  return query;
}

// The address part of a URL (address_of), parsed.
Target parse_url(std::string_view url) {
  auto fail = [&](const std::string& kind, const std::string& why) -> HttpClientError {
    return HttpClientError(kind, why + " (" + redact_url(url) + ")");
  };
  Target t;
  auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) throw fail("UnsupportedProtocol", "request URL has no scheme");
  const std::string scheme = common::ascii_lower(std::string(url.substr(0, scheme_end)));
  if (scheme == "https") t.tls = true;
  else if (scheme != "http") throw fail("UnsupportedProtocol", "request URL has an unsupported protocol '" + scheme + "://'");
  auto rest = url.substr(scheme_end + 3);
  auto path_start = rest.find_first_of("/?#");
  auto authority = rest.substr(0, path_start);
  std::string_view path = path_start == std::string_view::npos ? std::string_view{} : rest.substr(path_start);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (authority.empty()) throw fail("InvalidURL", "request URL has no host");
  std::string_view host = authority, port;
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) throw fail("InvalidURL", "invalid IPv6 host");
    host = authority.substr(1, close - 1);
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') throw fail("InvalidURL", "invalid port");
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) throw fail("InvalidURL", "request URL has no host");
  for (char c : host)
    if (static_cast<unsigned char>(c) <= 0x20 || c == '/' || c == '\\') throw fail("InvalidURL", "invalid host");
  if (!port.empty()) {
    unsigned long value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') throw fail("InvalidURL", "invalid port");
      value = value * 10 + static_cast<unsigned long>(c - '0');
      if (value > 65535) throw fail("InvalidURL", "invalid port");
    }
  }
  t.host = std::string(host);
  std::string default_port = t.tls ? "443" : "80";
  t.port = port.empty() ? default_port : std::string(port);
  bool v6 = t.host.find(':') != std::string::npos;
  t.host_header = v6 ? "[" + t.host + "]" : t.host;
  if (t.port != default_port) t.host_header += ":" + t.port;
  std::string p(path.empty() ? std::string_view("/") : path);
  if (breaks_request_line(p)) throw fail("InvalidURL", "invalid character in URL path");
  t.path = std::move(p);
  t.safe = redact_url(url);
  t.key.reserve(8 + t.host.size() + 1 + t.port.size());
  t.key.append(t.tls ? "https://" : "http://").append(t.host).append(":").append(t.port);
  return t;
}

// Parsed URLs of this thread, the last few, by their address part: a
// client calls the same few addresses (the provider's, the core's) over and
// over, the core's with a new question in its query each time, and parsing
// one costs a dozen strings. A URL that does not parse is never kept.
constexpr std::size_t kKnownTargets = 16;

std::shared_ptr<const Target> target_of(std::string_view url) {
  thread_local std::vector<std::pair<std::string, std::shared_ptr<const Target>>> known;
  const std::string_view address = address_of(url);
  for (const auto& [seen, target] : known)
    if (seen == address) return target;
  auto target = std::make_shared<const Target>(parse_url(address));
  if (known.size() >= kKnownTargets) known.erase(known.begin());
  known.emplace_back(address, target);
  return target;
}

struct ClientCore;

// Read buffers of connections parked in a pool, kept on the thread that
// parked them for the next connection it takes or opens. A parked
// connection holds no buffer (a pool may keep many), and allocating 64 KiB
// when a connection is taken and freeing it when it is parked costs a
// request the allocator's slow path twice (a free that size also makes it
// consolidate its free lists). Only buffers of the usual size are kept; a
// few per thread cover the connections one loop uses at once.
class SpareBuffers {
 public:
  // Gives `buffer` (empty) room for a read, from a kept buffer if any.
  static void fill(beast::flat_buffer& buffer) {
    auto& kept = list();
    if (buffer.capacity() < kReadChunk && !kept.empty()) {
      buffer = std::move(kept.back());
      kept.pop_back();
    }
    buffer.reserve(kReadChunk);
  }
  // Takes the storage of `buffer` (empty) for later, or frees it.
  static void keep(beast::flat_buffer& buffer) {
    auto& kept = list();
    if (buffer.capacity() == kReadChunk && kept.size() < kKept) {
      kept.push_back(std::move(buffer));
      buffer = beast::flat_buffer{kConnectionBufferLimit};
      return;
    }
    buffer.shrink_to_fit();
  }

 private:
  static constexpr std::size_t kKept = 16;
  static std::vector<beast::flat_buffer>& list() {
    thread_local std::vector<beast::flat_buffer> kept;
    return kept;
  }
};

// The end of a loop, as the clients that keep connections for it see it.
// A kept-alive connection's socket and timer belong to services of the loop
// that opened it, which go with the loop; and a loop made later may be
// given the same address, which names the pool's keys. So when a loop is
// destroyed while a client lives on (whatever the order its owner chose),
// the client's connections of that loop are dropped then, and none is
// parked for it afterwards.
struct LoopLife {
  std::mutex mutex;
  std::vector<std::weak_ptr<ClientCore>> clients;  // that opened connections on the loop
  std::atomic<bool> ended{false};
};

// A wait kept pending on a plain connection while a serving loop keeps it
// parked. A parked connection that turns readable cannot carry a new
// request (its peer closed it, or sent bytes nobody asked for): the wait
// completes then, so that taking the connection needs no system call to
// know it sound. The request sent on it then reads its answer through this
// same wait, rather than through a read queued behind it (which would
// complete in a pass of the loop of its own). Touched on the connection's
// loop only.
struct IdleWait : std::enable_shared_from_this<IdleWait> {
  // How the coroutine that awaits the answer is resumed.
  using Resume = asio::async_result<asio::use_awaitable_t<>, void()>::handler_type;
  bool pending = false;
  beast::error_code error;  // how the wait completed
  std::optional<Resume> resume;
};

struct Conn {
  std::string key;
  std::shared_ptr<LoopLife> loop;  // of the socket
  std::unique_ptr<beast::tcp_stream> plain;
  std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> tls;
  // Time-outs of reads and writes once connected (set up by `connect`);
  // destroyed before the socket.
  std::unique_ptr<Deadline> deadline;
  beast::flat_buffer buffer{kConnectionBufferLimit};
  std::chrono::steady_clock::time_point idle_since;
  // Set while parked by a serving loop (see IdleWait); the request sent
  // next consumes it.
  std::shared_ptr<IdleWait> idle_wait;

  beast::tcp_stream& lowest() { return tls ? beast::get_lowest_layer(*tls) : *plain; }

  // A pooled connection that has become readable was closed by the peer (or
  // holds bytes nobody asked for): either way it cannot carry a new request.
  // The wait kept while parked answers without a system call, unless the
  // check must be `thorough`.
  bool looks_alive(bool thorough) {
    auto& socket = lowest().socket();
    if (!socket.is_open()) return false;
    if (idle_wait && (!idle_wait->pending || !thorough)) return idle_wait->pending;
    pollfd fd{socket.native_handle(), POLLIN, 0};
    return ::poll(&fd, 1, 0) == 0;
  }

  // Waits, while parked, for the connection to turn readable (see IdleWait).
  void wait_while_parked() {
    if (!idle_wait || idle_wait->pending) idle_wait = std::make_shared<IdleWait>();
    idle_wait->pending = true;
    idle_wait->error = {};
    plain->socket().async_wait(tcp::socket::wait_read, [wait = idle_wait](const beast::error_code& ec) {
      wait->pending = false;
      wait->error = ec;
      if (!wait->resume) return;
      // Resumes the reader here, in this pass of the loop. It may park the
      // connection again and set this wait anew before it returns: nothing
      // of this call's state is touched after it.
      IdleWait::Resume resume = std::move(*wait->resume);
      wait->resume.reset();
      resume();
    });
  }

  void close() {
    beast::error_code ec;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
    lowest().close();
  }
};

// Ties a request's cancel signal to the connection that currently carries
// it: firing closes that connection on the client's executor, so whatever
// read or write is pending fails at once. Touched only on that executor.
struct CancelHook {
  asio::any_io_executor executor;
  std::shared_ptr<CancelSignal> signal;
  std::uint64_t token = 0;
  Conn* conn = nullptr;
  bool fired = false;

  static std::shared_ptr<CancelHook> attach(asio::any_io_executor executor, std::shared_ptr<CancelSignal> signal) {
    if (!signal) return nullptr;
    auto hook = std::make_shared<CancelHook>();
    hook->executor = std::move(executor);
    hook->signal = signal;
    std::weak_ptr<CancelHook> weak = hook;
    hook->token = signal->on_fire([weak] {
      auto alive = weak.lock();
      if (!alive) return;
      asio::dispatch(alive->executor, [weak] {
        auto hook = weak.lock();
        if (!hook) return;
        hook->fired = true;
        if (hook->conn) hook->conn->close();
      });
    });
    if (signal->fired()) hook->fired = true;
    return hook;
  }
  // The connection is about to go (pooled or destroyed): firing no longer
  // touches it, and the registration is dropped.
  void detach() {
    conn = nullptr;
    if (signal) signal->forget(token);
    signal.reset();
  }
};

HttpClientError cancelled_error(const std::string& safe) {
  return HttpClientError("Cancelled", "request cancelled: its caller went away (" + safe + ")");
}

bool is_http_error(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::end_of_stream).category();
}

std::string describe(const beast::error_code& ec) { return ec.message(); }

bool is_timeout(const beast::error_code& ec) {
  return ec == beast::error::timeout || ec == asio::error::timed_out;
}

// The IPv6 loopback or unspecified address, which `localhost` may name
// beside 127.0.0.1.
bool is_v6_loopback(const asio::ip::address& address) {
  if (!address.is_v6()) return false;
  const auto v6 = address.to_v6();
  return v6.is_loopback() || v6.is_unspecified();
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
  const std::string host = endpoint.address().to_string();
  return (endpoint.address().is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(endpoint.port());
}

// Whether `conn` lives on the server loop that runs on this thread.
bool on_serving_loop(Conn& conn) {
  const auto loop = this_thread_server_loop();
  if (!loop) return false;
  return &asio::query(*loop, asio::execution::context) ==
         &asio::query(conn.lowest().get_executor(), asio::execution::context);
}

struct ClientCore {
  ClientCore(asio::any_io_executor ex, ClientOptions o) : executor(std::move(ex)), options(std::move(o)) {}

  asio::any_io_executor executor;
  ClientOptions options;
  // Fields of the last answer's head: room made for as many in the next.
  std::atomic<std::size_t> fields_seen{8};
  // `mutex` guards the TLS context and the per-host counts below; the idle
  // connections have locks of their own, one per shard of keys. A key names
  // a loop, so callers on different loops seldom meet on one lock.
  std::mutex mutex;
  struct IdleShard {
    std::mutex mutex;
    std::map<std::string, std::deque<std::unique_ptr<Conn>>> idle;
  };
  std::array<IdleShard, 16> idle_shards;
  IdleShard& idle_shard(const std::string& key) { return idle_shards[std::hash<std::string>{}(key) % idle_shards.size()]; }
  std::shared_ptr<ssl::context> tls_context;

  ssl::context& tls() {
    std::lock_guard lock(mutex);
    if (!tls_context) tls_context = shared_tls_context(options.extra_ca_pem);
    return *tls_context;
  }

  // A parked connection for `key`, checked sound (see Conn::looks_alive);
  // null when none is. `thorough`: for a request that is not sent twice,
  // the check asks the socket itself even where the wait kept while parked
  // would do (that wait only sees what an earlier pass of the loop saw).
  std::unique_ptr<Conn> take(const std::string& key, bool thorough) {
    const auto now = std::chrono::steady_clock::now();
    for (;;) {
      std::unique_ptr<Conn> conn;
      {
        auto& shard = idle_shard(key);
        std::lock_guard lock(shard.mutex);
        auto it = shard.idle.find(key);
        if (it == shard.idle.end()) return nullptr;
        if (it->second.empty()) return nullptr;
        conn = std::move(it->second.back());
        // An emptied list stays for the connection given back next: a list
        // made again per request costs allocations every time.
        it->second.pop_back();
      }
      // Checked outside the lock, which other loops may share.
      if (now - conn->idle_since < options.idle_keepalive && conn->looks_alive(thorough)) {
        SpareBuffers::fill(conn->buffer);
        return conn;
      }
      conn->close();
    }
  }

  // Exchanges in progress per host, and the callers waiting for one to end
  // (see max_connections_per_host). A waiter is woken by `release` or by its
  // own time-out, whichever claims it first.
  struct Waiter {
    std::function<void(bool)> wake;  // posts the caller's resumption
    bool claimed = false;
  };
  std::map<std::string, std::size_t> active;
  std::map<std::string, std::deque<std::shared_ptr<Waiter>>> waiting;

  // A slot is handed straight to the first waiter that has not timed out.
  void release(const std::string& key) {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard lock(mutex);
      if (auto it = waiting.find(key); it != waiting.end()) {
        auto& queue = it->second;
        while (!queue.empty() && !next) {
          auto candidate = std::move(queue.front());
          queue.pop_front();
          if (!candidate->claimed) {
            candidate->claimed = true;
            next = std::move(candidate);
          }
        }
        if (queue.empty()) waiting.erase(it);
      }
      if (!next) {
        auto count = active.find(key);
        if (count != active.end() && --count->second == 0) active.erase(count);
      }
    }
    if (next) next->wake(true);
  }

  // Drops the kept-alive connections of a loop that is being destroyed.
  void drop_loop(const LoopLife& loop) {
    std::vector<std::unique_ptr<Conn>> dropped;  // closed once the locks are let go
    for (auto& shard : idle_shards) {
      std::lock_guard lock(shard.mutex);
      for (auto it = shard.idle.begin(); it != shard.idle.end();) {
        auto& list = it->second;
        for (auto c = list.begin(); c != list.end();) {
          if ((*c)->loop.get() != &loop) {
            ++c;
            continue;
          }
          dropped.push_back(std::move(*c));
          c = list.erase(c);
        }
        it = list.empty() ? shard.idle.erase(it) : std::next(it);
      }
    }
  }

  // Parks a connection whose exchange ended, for the next request to the
  // same host from the same loop. One that holds bytes past its answer was
  // sent something nobody asked for: it is closed, as `take` closes one
  // whose bytes arrive while it waits.
  void give_back(std::unique_ptr<Conn> conn) {
    if (options.max_idle_per_host == 0) return;
    if (conn->buffer.size() != 0) {
      conn->close();
      return;
    }
    conn->idle_since = std::chrono::steady_clock::now();
    // A waiting connection holds no read buffer (`take` gives it one again).
    SpareBuffers::keep(conn->buffer);
    // A server's loop runs until the server stops: there the timer may stay
    // set while the connection waits (it fires once, finds nothing pending
    // and is not set again), which spares two timer calls per request. Any
    // other loop must be left with nothing to wait for.
    const bool serving = on_serving_loop(*conn);
    if (!serving) conn->deadline->stop();
    // Only a serving loop may keep a wait pending (as with the timer); a TLS
    // stream's records cannot be read around its own reads.
    if (serving && conn->plain) conn->wait_while_parked();
    else conn->idle_wait.reset();
    auto& shard = idle_shard(conn->key);
    std::lock_guard lock(shard.mutex);
    // Read under the shard's lock, which the loop's end takes after it has
    // set the flag: a connection is either parked before that sweep or not
    // at all.
    if (conn->loop->ended) return;
    auto& list = shard.idle[conn->key];
    list.push_back(std::move(conn));
    while (list.size() > options.max_idle_per_host) list.pop_front();
  }
};

// Registered on a loop the first time a client connects there. Its shutdown
// runs when the loop is destroyed, before any of the loop's services is, so
// the connections it drops can still close their sockets and timers.
class LoopEnd final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit LoopEnd(asio::execution_context& context)
      : asio::execution_context::service(context), life_(std::make_shared<LoopLife>()) {}

  // The loop's life, with `client` among those whose connections its end drops.
  std::shared_ptr<LoopLife> enroll(const std::shared_ptr<ClientCore>& client) {
    std::lock_guard lock(life_->mutex);
    auto& clients = life_->clients;
    std::erase_if(clients, [](const std::weak_ptr<ClientCore>& c) { return c.expired(); });
    const bool known = std::any_of(clients.begin(), clients.end(), [&](const std::weak_ptr<ClientCore>& c) {
      return !c.owner_before(client) && !client.owner_before(c);
    });
    if (!known) clients.push_back(client);
    return life_;
  }

 private:
  void shutdown() override {
    std::vector<std::shared_ptr<ClientCore>> clients;
    {
      std::lock_guard lock(life_->mutex);
      life_->ended = true;
      for (const auto& c : life_->clients)
        if (auto alive = c.lock()) clients.push_back(std::move(alive));
      life_->clients.clear();
    }
    for (const auto& client : clients) client->drop_loop(*life_);
  }

  std::shared_ptr<LoopLife> life_;
};

// One exchange's share of a bounded host: released when the exchange ends
// (its stream finished, closed or dropped).
class Slot {
 public:
  Slot(std::shared_ptr<ClientCore> core, std::string key) : core_(std::move(core)), key_(std::move(key)) {}
  ~Slot() { core_->release(key_); }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

 private:
  std::shared_ptr<ClientCore> core_;
  std::string key_;
};

// Takes a slot of `key`, waiting up to `limit` when the host is at its
// bound; null when there is no bound; throws "PoolTimeout".
Task<std::shared_ptr<Slot>> acquire_slot(std::shared_ptr<ClientCore> core, asio::any_io_executor caller,
                                         const std::string& key, std::chrono::milliseconds limit,
                                         const std::string& safe) {
  const std::size_t bound = core->options.max_connections_per_host;
  if (bound == 0) co_return nullptr;
  {
    std::lock_guard lock(core->mutex);
    auto& count = core->active[key];
    if (count < bound) {
      ++count;
      co_return std::make_shared<Slot>(core, key);
    }
  }
  auto timer = std::make_shared<asio::steady_timer>(caller, limit);
  bool granted = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
      [&](auto handler) {
        auto waiter = std::make_shared<ClientCore::Waiter>();
        auto resume = std::make_shared<decltype(handler)>(std::move(handler));
        // Both ways in resume on the caller's executor, where the timer lives.
        waiter->wake = [caller, timer, resume](bool ok) {
          asio::post(caller, [timer, resume, ok] {
            timer->cancel();
            (*resume)(ok);
          });
        };
        {
          std::lock_guard lock(core->mutex);
          core->waiting[key].push_back(waiter);
        }
        timer->async_wait([core, waiter](const beast::error_code& ec) {
          if (ec) return;  // cancelled: the slot came first
          {
            std::lock_guard lock(core->mutex);
            if (waiter->claimed) return;
            waiter->claimed = true;
          }
          waiter->wake(false);
        });
      },
      asio::use_awaitable);
  if (!granted) throw HttpClientError("PoolTimeout", "timed out waiting for a free connection (" + safe + ")");
  co_return std::make_shared<Slot>(core, key);
}

bool idempotent(std::string_view method) {
  for (std::string_view safe : {"GET", "HEAD", "PUT", "DELETE", "OPTIONS", "TRACE"})
    if (beast::iequals(method, safe)) return true;
  return false;
}

// Fails with the error kind of the phase; only codes, no exceptions, cross
// co_await points.
struct Failure {
  std::string kind;
  std::string message;
};

// `caller` is the awaiting coroutine's executor: the resolve time-out runs
// there, so it never races the coroutine (which may be on a strand of a
// loop run by several threads).
Task<std::unique_ptr<Conn>> connect(std::shared_ptr<ClientCore> impl, asio::any_io_executor caller, const Target& t,
                                    const Timeouts& timeouts, Failure& failure) {
  auto conn = std::make_unique<Conn>();
  conn->key = idle_key(t, caller);
  conn->loop = asio::use_service<LoopEnd>(asio::query(caller, asio::execution::context)).enroll(impl);
  // Beast reads at most the buffer's free capacity per call: without room, a
  // large body arrives in pieces of a few hundred bytes, one system call (and
  // one timer reset) each.
  SpareBuffers::fill(conn->buffer);
  beast::error_code ec;
  tcp::resolver::results_type endpoints;
  if (is_ip_literal(t.host)) {
    auto address = asio::ip::make_address(t.host);
    endpoints = tcp::resolver::results_type::create(tcp::endpoint(address, static_cast<unsigned short>(std::stoi(t.port))),
                                                    t.host, t.port);
  } else {
    // Name resolution runs on Asio's resolver thread; the connect timeout
    // covers it by cancelling the wait (the lookup itself may linger).
    auto resolver = std::make_shared<tcp::resolver>(caller);
    auto timed_out = std::make_shared<bool>(false);
    asio::steady_timer timer(caller, timeouts.connect);
    timer.async_wait([resolver, timed_out](const beast::error_code& wait_ec) {
      if (wait_ec) return;
      *timed_out = true;
      resolver->cancel();
    });
    endpoints = co_await resolver->async_resolve(t.host, t.port, asio::redirect_error(asio::use_awaitable, ec));
    timer.cancel();
    if (*timed_out) {
      failure = {"ConnectTimeout", "timed out resolving the host (" + t.safe + ")"};
      co_return nullptr;
    }
    if (ec) {
      failure = {"ConnectError", "cannot resolve host: " + describe(ec) + " (" + t.safe + ")"};
      co_return nullptr;
    }
  }
  if (t.tls) {
    conn->tls = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(socket_executor(caller), impl->tls());
  } else {
    conn->plain = std::make_unique<beast::tcp_stream>(socket_executor(caller));
  }
  // Every address in turn, within one connect time-out. On this machine
  // another user can listen where the user's own server is down, or on the
  // IPv6 twin of its address, or on the wildcard that takes connections to
  // every address of the machine: `localhost` tries 127.0.0.1 before ::1,
  // and a server on this machine whose socket another ordinary user holds
  // is passed over before anything is sent to it.
  std::vector<tcp::endpoint> order;
  for (const auto& entry : endpoints) order.push_back(entry.endpoint());
  std::stable_partition(order.begin(), order.end(),
                        [](const tcp::endpoint& e) { return !is_v6_loopback(e.address()); });
  auto& lowest = conn->lowest();
  lowest.expires_after(timeouts.connect);
  ec = asio::error::host_not_found;
  std::string refused;  // why a server that took the connection was not used
  bool connected = false;
  beast::error_code ignored;
  for (const auto& endpoint : order) {
    lowest.socket().close(ignored);
    co_await lowest.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (is_timeout(ec)) break;
      continue;
    }
    const local_user::ServerOwnerVerdict verdict =
        local_user::check_server_of_connected(lowest.socket().native_handle(), impl->options.server_owners);
    if (!verdict.trusted) {
      refused = "nothing sent to the server at " + endpoint_text(endpoint) + ": " + verdict.refusal;
      lowest.socket().close(ignored);
      continue;
    }
    connected = true;
    break;
  }
  if (!connected) {
    lowest.socket().close(ignored);
    if (!refused.empty())
      failure = {"ServerOfAnotherUser", refused + " (" + t.safe + ")"};
    else
      failure = {is_timeout(ec) ? "ConnectTimeout" : "ConnectError",
                 "cannot connect: " + describe(ec) + " (" + t.safe + ")"};
    co_return nullptr;
  }
  lowest.socket().set_option(tcp::no_delay(true), ec);
  // Writes try to go out at once (see write_now.hpp); TLS writes do not.
  if (!t.tls) lowest.socket().non_blocking(true, ec);
  conn->deadline = std::make_unique<Deadline>(lowest.get_executor(), lowest.socket());
  if (t.tls) {
    if (!is_ip_literal(t.host) && !SSL_set_tlsext_host_name(conn->tls->native_handle(), t.host.c_str())) {
      failure = {"ConnectError", "cannot set TLS server name (" + t.safe + ")"};
      co_return nullptr;
    }
    conn->tls->set_verify_callback(ssl::host_name_verification(t.host));
    lowest.expires_after(timeouts.connect);
    co_await conn->tls->async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      failure = {is_timeout(ec) ? "ConnectTimeout" : "ConnectError",
                 "TLS handshake failed: " + describe(ec) + " (" + t.safe + ")"};
      co_return nullptr;
    }
  }
  // From here on `deadline` keeps the time-outs of reads and writes.
  lowest.expires_never();
  co_return conn;
}

using ResponseParser = BoundedParser<false, http::buffer_body>;

}  // namespace

Task<std::optional<std::string_view>> ResponseStream::read_arrived_view() {
  std::optional<std::string> piece = co_await read_arrived();
  if (!piece) co_return std::nullopt;
  arrived_ = std::move(*piece);
  co_return std::string_view(arrived_);
}

namespace {

class ClientStream final : public ResponseStream {
 public:
  /// `headers`: the head's fields, which the parser stored there
  /// (BoundedParser::store_head_fields_in) rather than in its message.
  ClientStream(std::shared_ptr<ClientCore> impl, std::unique_ptr<Conn> conn,
               std::unique_ptr<ResponseParser> parser, Headers headers, std::chrono::milliseconds read_timeout,
               std::string safe, std::shared_ptr<CancelHook> cancel, std::shared_ptr<Slot> slot)
      : impl_(std::move(impl)), conn_(std::move(conn)), parser_(std::move(parser)), read_timeout_(read_timeout),
        safe_(std::move(safe)), cancel_(std::move(cancel)), slot_(std::move(slot)), headers_(std::move(headers)) {
    const auto& msg = parser_->get();
    status_ = static_cast<int>(msg.result_int());
    reason_ = std::string(msg.reason());
    finish_if_done();
  }
  ~ClientStream() override { close(); }

  int status() const override { return status_; }
  const Headers& headers() const override { return headers_; }
  const std::string& reason() const { return reason_; }
  /// Hands the head over to a caller that reads the whole answer.
  Headers take_headers() { return std::move(headers_); }
  std::string take_reason() { return std::move(reason_); }

  bool finished() const override { return done_; }

  Task<std::optional<std::string>> read_some() override { return read_piece(false); }
  Task<std::optional<std::string>> read_arrived() override { return read_piece(true); }

  Task<std::optional<std::string_view>> read_arrived_view() override {
    if (done_) co_return std::nullopt;
    const std::size_t got = co_await read_into(chunk(), kReadChunk, true);
    if (got == 0) co_return std::nullopt;
    co_return std::string_view(chunk_.get(), got);
  }

  Task<std::optional<std::string>> read_piece(bool all_arrived) {
    if (done_) co_return std::nullopt;
    const std::size_t got = co_await read_into(chunk(), kReadChunk, all_arrived);
    if (got == 0) co_return std::nullopt;
    co_return std::string(chunk_.get(), got);
  }

  // Parses the next piece of the body into [data, data + size), reading
  // when nothing has arrived; returns the bytes placed, 0 once the body has
  // ended.
  Task<std::size_t> read_into(char* data, std::size_t size, bool all_arrived) {
    if (done_) co_return 0;
    if (cancel_ && cancel_->fired) {
      close();
      throw cancelled_error(safe_);
    }
    if (!conn_) throw HttpClientError("ReadError", "response stream is closed (" + safe_ + ")");
    for (;;) {
      parser_->get().body().data = data;
      parser_->get().body().size = size;
      beast::error_code ec;
      // Bytes left over from an earlier read may make this piece without
      // any read from the socket, which may hold more that has arrived.
      const bool from_buffer = conn_->buffer.size() > 0;
      if (!parse_buffered(*parser_, conn_->buffer, ec)) {
        auto op = conn_->deadline->start(read_timeout_);
        if (conn_->tls)
          co_await http::async_read_some(*conn_->tls, conn_->buffer, *parser_,
                                         asio::redirect_error(asio::use_awaitable, ec));
        else
          co_await http::async_read_some(*conn_->plain, conn_->buffer, *parser_,
                                         asio::redirect_error(asio::use_awaitable, ec));
        if (ec && op.expired()) ec = beast::error::timeout;
      }
      if (ec == http::error::need_buffer) ec = {};
      if (!ec && all_arrived) take_buffered(from_buffer, ec);
      const std::size_t got = size - parser_->get().body().size;
      if (ec) {
        close();
        if (cancel_ && cancel_->fired) throw cancelled_error(safe_);
        if (is_timeout(ec)) throw HttpClientError("ReadTimeout", "timed out reading the response (" + safe_ + ")");
        if (ec == http::error::partial_message || ec == http::error::end_of_stream || ec == asio::error::eof)
          throw HttpClientError("RemoteProtocolError",
                                "peer closed connection without sending complete message body (" + safe_ + ")");
        if (is_http_error(ec))
          throw HttpClientError("RemoteProtocolError", "malformed response: " + describe(ec) + " (" + safe_ + ")");
        throw HttpClientError("ReadError", "reading the response failed: " + describe(ec) + " (" + safe_ + ")");
      }
      finish_if_done();
      if (got > 0) co_return got;
      if (done_) co_return 0;
    }
  }

  /// The whole body, handed to `reader` with `head`: in its place in the
  /// read buffer when it arrived whole with the head, else read first.
  Task<void> read_whole(std::size_t limit, const ClientResponse& head, const HttpClient::BodyReader& reader) {
    if (!done_ && conn_ && !parser_->is_done()) {
      const auto announced = parser_->content_length();
      if (announced && *announced <= limit && conn_->buffer.size() >= *announced) {
        const auto size = static_cast<std::size_t>(*announced);
        const auto bytes = conn_->buffer.data();
        try {
          reader(head, std::string_view(static_cast<const char*>(bytes.data()), size));
        } catch (...) {
          close();
          throw;
        }
        // The parser never saw these bytes: the answer ends with them.
        conn_->buffer.consume(size);
        done_ = true;
        release_connection();
        co_return;
      }
    }
    const std::string body = co_await read_rest(limit);
    reader(head, body);
  }

  Task<std::string> read_rest(std::size_t limit) override {
    std::string out;
    if (auto announced = parser_->content_length(); announced && *announced <= limit) {
      // A body of announced length is parsed straight into its place,
      // reserved once; the string grows only as bytes arrive.
      const auto size = static_cast<std::size_t>(*announced);
      out.reserve(size);
      std::size_t filled = 0;
      while (filled < size) {
        const std::size_t arrived = conn_ ? conn_->buffer.size() : 0;
        const std::size_t room = std::min(size - filled, std::max(kReadChunk, arrived));
        out.resize(filled + room);
        const std::size_t got = co_await read_into(out.data() + filled, room, false);
        filled += got;
        out.resize(filled);
        if (got == 0) break;  // ended (a HEAD answer announces a length it never sends)
      }
      co_return out;
    }
    for (;;) {
      auto piece = co_await read_some();
      if (!piece) break;
      if (out.size() + piece->size() > limit) {
        close();
        throw HttpClientError("ReadError", "response body exceeds " + std::to_string(limit) + " bytes (" + safe_ + ")");
      }
      out += *piece;
    }
    co_return out;
  }

  void close() override {
    if (cancel_) cancel_->detach();
    if (conn_) {
      conn_->close();
      conn_.reset();
    }
    slot_.reset();
  }

 private:
  // Parses body bytes that have already arrived into the same piece, without
  // waiting for more: several chunks of a chunked body read at once make
  // one piece.
  void take_buffered(bool look_at_socket, beast::error_code& ec) {
    auto& body = parser_->get().body();
    while (!parser_->is_done() && body.size > 0) {
      if (conn_->buffer.size() == 0) {
        // Once, without waiting, and only on a plain connection (a TLS
        // record cannot be read in part).
        if (!look_at_socket || conn_->tls) return;
        look_at_socket = false;
        auto space = conn_->buffer.prepare(kReadChunk);
        const ssize_t n = ::recv(conn_->plain->socket().native_handle(), space.data(), space.size(), MSG_DONTWAIT);
        if (n <= 0) return;  // nothing more yet; an end or error shows on the next read
        conn_->buffer.commit(static_cast<std::size_t>(n));
      }
      const std::size_t used = parser_->put(conn_->buffer.data(), ec);
      conn_->buffer.consume(used);
      if (ec == http::error::need_more || ec == http::error::need_buffer) {
        ec = {};
        return;
      }
      if (ec || used == 0) return;
    }
  }

  // The buffer a piece is read into, made on the first read.
  char* chunk() {
    if (!chunk_) chunk_.reset(new char[kReadChunk]);
    return chunk_.get();
  }

  void finish_if_done() {
    if (done_ || !parser_->is_done()) return;
    done_ = true;
    release_connection();
  }

  // Once the answer has ended: the connection goes back to the pool when it
  // may carry another.
  void release_connection() {
    if (cancel_) cancel_->detach();
    if (conn_ && parser_->keep_alive()) impl_->give_back(std::move(conn_));
    else close();
    slot_.reset();
  }

  std::shared_ptr<ClientCore> impl_;
  std::unique_ptr<Conn> conn_;
  std::unique_ptr<ResponseParser> parser_;
  std::chrono::milliseconds read_timeout_;
  std::string safe_;
  std::shared_ptr<CancelHook> cancel_;
  std::shared_ptr<Slot> slot_;
  std::unique_ptr<char[]> chunk_;
  int status_ = 0;
  std::string reason_;
  Headers headers_;
  bool done_ = false;
};

bool skip_request_header(std::string_view name) {
  return beast::iequals(name, "host") || beast::iequals(name, "content-length") ||
         beast::iequals(name, "transfer-encoding") || beast::iequals(name, "connection");
}

// The bytes of a request's body, its pieces included.
std::size_t body_size(const ClientRequest& request) {
  std::size_t n = request.body.size();
  for (std::string_view piece : request.body_more) n += piece.size();
  return n;
}

// The head of a request as it goes on the wire, written in one string (a
// message object would allocate once per field): request line, Host, the
// caller's headers in their order, and Content-Length when the body has
// bytes or the method is one that always states it (an empty POST, PUT or
// OPTIONS says 0). Throws for a header that would break its line.
std::string request_head(const ClientRequest& request, const Target& t) {
  const std::string_view method = request.method;
  const std::size_t body_bytes = body_size(request);
  if (method == "TRACE" && body_bytes != 0)
    throw HttpClientError("InvalidURL", "a TRACE request has no body (" + t.safe + ")");
  const std::string_view query = query_of(request.url);
  std::size_t size = method.size() + t.path.size() + query.size() + t.host_header.size() + 64;
  for (const auto& [name, value] : request.headers) size += name.size() + value.size() + 4;
  std::string out;
  out.reserve(size);
  out.append(method).append(" ").append(t.path).append(query).append(" HTTP/1.1\r\nHost: ").append(t.host_header);
  out += "\r\n";
  for (const auto& [name, value] : request.headers) {
    if (skip_request_header(name)) continue;
    if (name.empty() || name.find_first_of("\r\n:") != std::string::npos)
      throw HttpClientError("InvalidURL", "invalid header name (" + t.safe + ")");
    if (value.find_first_of("\r\n") != std::string::npos)
      throw HttpClientError("InvalidURL", "header value holds a line break (" + t.safe + ")");
    out.append(name).append(": ").append(value).append("\r\n");
  }
  if (body_bytes != 0 || method == "POST" || method == "PUT" || method == "OPTIONS") {
    char digits[24];
    const char* end = std::to_chars(digits, digits + sizeof digits, body_bytes).ptr;
    out.append("Content-Length: ").append(digits, static_cast<std::size_t>(end - digits)).append("\r\n");
  }
  out += "\r\n";
  return out;
}

// Awaits the answer to a request sent on a connection taken from the pool
// through the wait kept while it was parked, when that is still pending,
// and moves what has arrived into the connection's buffer. `ec` is then
// what a read would have failed with (end_of_stream when the peer closed
// before a byte came). Without such a wait it does nothing: the caller's
// read waits.
Task<void> await_parked_wait(Conn& conn, beast::error_code& ec) {
  if (!conn.idle_wait || !conn.idle_wait->pending || !conn.plain) co_return;
  IdleWait* wait = conn.idle_wait.get();
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&conn](IdleWait::Resume resume) {
        // While suspended, the wait is held by its pending operation only:
        // the coroutine that `resume` continues must not own what owns it.
        const std::shared_ptr<IdleWait> handed = std::move(conn.idle_wait);
        handed->resume.emplace(std::move(resume));
      },
      asio::use_awaitable);
  // Resumed from within the wait's completion, which holds the wait.
  conn.idle_wait = wait->shared_from_this();
  ec = wait->error;
  while (!ec) {
    auto space = conn.buffer.prepare(std::max<std::size_t>(conn.buffer.capacity() - conn.buffer.size(), 512));
    const ssize_t n = ::recv(conn.plain->socket().native_handle(), space.data(), space.size(), MSG_DONTWAIT);
    if (n > 0) {
      conn.buffer.commit(static_cast<std::size_t>(n));
      break;
    }
    if (n == 0) ec = conn.buffer.size() == 0 ? http::error::end_of_stream : http::error::partial_message;
    else if (errno == EAGAIN || errno == EWOULDBLOCK) break;  // the caller's read waits for it
    else if (errno != EINTR) ec = beast::error_code(errno, beast::system_category());
  }
}

// connect, throwing the request's cancellation, else its failure: the
// frame of the caller, which runs for every request, then holds no Failure.
Task<std::unique_ptr<Conn>> connect_or_throw(std::shared_ptr<ClientCore> impl, asio::any_io_executor caller,
                                             const Target& t, const Timeouts& timeouts, const CancelHook* cancel) {
  Failure failure;
  auto conn = co_await connect(std::move(impl), std::move(caller), t, timeouts, failure);
  if (cancel && cancel->fired) throw cancelled_error(t.safe);
  if (!conn) throw HttpClientError(failure.kind, failure.message);
  co_return conn;
}

Task<std::unique_ptr<ClientStream>> open_stream(std::shared_ptr<ClientCore> impl, ClientRequest request) {
  const std::shared_ptr<const Target> target = target_of(request.url);
  const Target& t = *target;
  const std::string wire_head = request_head(request, t);
  const bool head = beast::iequals(request.method, "HEAD");

  // The hook closes the connection on the caller's executor, in turn with
  // the caller's own reads and writes.
  asio::any_io_executor caller = co_await asio::this_coro::executor;
  auto cancel = CancelHook::attach(caller, request.cancel);
  struct Detach {
    std::shared_ptr<CancelHook>& hook;
    ~Detach() {
      if (hook) hook->detach();
    }
  } detach_on_failure{cancel};
  auto cancelled = [&] { return cancel && cancel->fired; };
  if (cancelled()) throw cancelled_error(t.safe);
  // A host without a bound has no slots: no frame of acquire_slot then.
  std::shared_ptr<Slot> slot;
  if (impl->options.max_connections_per_host > 0)
    slot = co_await acquire_slot(impl, caller, t.pool_key(), request.timeouts.pool, t.safe);
  if (cancelled()) throw cancelled_error(t.safe);
  const bool may_resend = impl->options.resend_sent_requests || idempotent(request.method);

  for (int attempt = 0; attempt < 2; ++attempt) {
    std::unique_ptr<Conn> conn = impl->take(known_idle_key(target, caller), !may_resend);
    const bool reused = conn != nullptr;
    if (!conn) {
      conn = co_await connect_or_throw(impl, caller, t, request.timeouts, cancel.get());
      if (cancelled()) throw cancelled_error(t.safe);
    }
    if (cancel) cancel->conn = conn.get();
    beast::error_code ec;
    // Head and body in one write.
    using Parts = boost::container::small_vector<asio::const_buffer, 4>;
    Parts parts{asio::buffer(wire_head), asio::buffer(request.body)};
    for (std::string_view piece : request.body_more) parts.push_back(asio::buffer(piece.data(), piece.size()));
    beast::buffers_suffix<Parts> rest(std::move(parts));
    if (conn->tls || !write_buffers_now(conn->plain->socket(), rest, ec)) {
      auto op = conn->deadline->start(request.timeouts.write);
      if (conn->tls)
        co_await asio::async_write(*conn->tls, rest, asio::redirect_error(asio::use_awaitable, ec));
      else
        co_await asio::async_write(*conn->plain, rest, asio::redirect_error(asio::use_awaitable, ec));
      if (ec && op.expired()) ec = beast::error::timeout;
    }
    if (ec) {
      conn->close();
      if (cancel) cancel->conn = nullptr;
      if (cancelled()) throw cancelled_error(t.safe);
      if (reused && attempt == 0 && !is_timeout(ec)) continue;  // stale keep-alive connection
      throw HttpClientError(is_timeout(ec) ? "WriteTimeout" : "WriteError",
                            "sending the request failed: " + describe(ec) + " (" + t.safe + ")");
    }
    auto parser = std::make_unique<ResponseParser>();
    parser->header_limit(kResponseHeaderLimit);
    parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    if (head) parser->skip(true);
    Headers fields;
    fields.reserve(impl->fields_seen.load(std::memory_order_relaxed));
    parser->store_head_fields_in(&fields);
    {
      auto op = conn->deadline->start(request.timeouts.read);
      co_await await_parked_wait(*conn, ec);
      // A head that has arrived whole is parsed here, without a read.
      const bool parsed = !ec && parse_buffered(*parser, conn->buffer, ec) && (ec || parser->is_header_done());
      if (ec || parsed) {
      } else if (conn->tls) {
        co_await http::async_read_header(*conn->tls, conn->buffer, *parser, asio::redirect_error(asio::use_awaitable, ec));
      } else {
        co_await http::async_read_header(*conn->plain, conn->buffer, *parser, asio::redirect_error(asio::use_awaitable, ec));
      }
      if (ec && op.expired()) ec = beast::error::timeout;
    }
    if (ec) {
      conn->close();
      if (cancel) cancel->conn = nullptr;
      if (cancelled()) throw cancelled_error(t.safe);
      bool nothing = !parser->got_some();
      bool dropped = ec == http::error::end_of_stream || ec == asio::error::eof ||
                     ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
      if (reused && attempt == 0 && nothing && dropped && may_resend) continue;
      if (is_timeout(ec)) throw HttpClientError("ReadTimeout", "timed out waiting for the response (" + t.safe + ")");
      if (dropped && nothing)
        throw HttpClientError("RemoteProtocolError", "Server disconnected without sending a response (" + t.safe + ")");
      if (is_http_error(ec) || dropped)
        throw HttpClientError("RemoteProtocolError", "malformed response head: " + describe(ec) + " (" + t.safe + ")");
      throw HttpClientError("ReadError", "reading the response failed: " + describe(ec) + " (" + t.safe + ")");
    }
    impl->fields_seen.store(std::max<std::size_t>(fields.size(), 1), std::memory_order_relaxed);
    auto stream = std::make_unique<ClientStream>(impl, std::move(conn), std::move(parser), std::move(fields),
                                                 request.timeouts.read, t.safe, cancel, std::move(slot));
    cancel.reset();  // the stream owns the hook now
    co_return stream;
  }
  throw HttpClientError("RemoteProtocolError", "Server disconnected without sending a response (" + t.safe + ")");
}

Task<std::vector<HttpClient::Outcome>> pipelined(std::shared_ptr<ClientCore> impl, std::vector<ClientRequest> requests,
                                                 std::size_t body_limit) {
  std::vector<HttpClient::Outcome> out(requests.size());
  if (requests.empty()) co_return out;
  asio::any_io_executor caller = co_await asio::this_coro::executor;
  // What goes on the wire, by request; a request that cannot be sent fails
  // alone and the others go on.
  std::vector<std::size_t> pending;  // indices still to be answered, in order
  // Each request goes on the wire as open_stream would send it: its head,
  // then its body (written from the request, not copied beside its head).
  std::vector<std::string> heads(requests.size());
  std::shared_ptr<const Target> host;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    try {
      std::shared_ptr<const Target> t = target_of(requests[i].url);
      if (host && t->pool_key() != host->pool_key())
        throw std::invalid_argument("pipelined requests go to one host");
      heads[i] = request_head(requests[i], *t);
      if (!host) host = std::move(t);
      pending.push_back(i);
    } catch (const HttpClientError& e) {
      out[i].error = e;
    }
  }
  if (pending.empty()) co_return out;
  const Target& t = *host;
  const Timeouts timeouts = requests[pending.front()].timeouts;
  const bool may_resend = impl->options.resend_sent_requests;
  auto fail_rest = [&](std::size_t from, const HttpClientError& error) {
    for (std::size_t k = from; k < pending.size(); ++k) out[pending[k]].error = error;
  };

  std::size_t next = 0;        // first of `pending` not yet answered
  bool resent_unknown = false;  // requests of unknown fate were sent again once
  while (next < pending.size()) {
    std::shared_ptr<Slot> slot;
    try {
      slot = co_await acquire_slot(impl, caller, t.pool_key(), timeouts.pool, t.safe);
    } catch (const HttpClientError& e) {
      fail_rest(next, e);
      break;
    }
    std::unique_ptr<Conn> conn = impl->take(known_idle_key(host, caller), !may_resend);
    const bool reused = conn != nullptr;
    if (!conn) {
      Failure failure;
      conn = co_await connect(impl, caller, t, timeouts, failure);
      if (!conn) {
        fail_rest(next, HttpClientError(failure.kind, failure.message));
        break;
      }
    }
    // The batch goes out in one write, gathered from where its parts lie.
    std::vector<asio::const_buffer> batch;
    for (std::size_t k = next; k < pending.size(); ++k) {
      const ClientRequest& request = requests[pending[k]];
      batch.push_back(asio::buffer(heads[pending[k]]));
      if (!request.body.empty()) batch.push_back(asio::buffer(request.body));
      for (std::string_view piece : request.body_more)
        if (!piece.empty()) batch.push_back(asio::buffer(piece.data(), piece.size()));
    }
    beast::error_code ec;
    {
      beast::buffers_suffix<std::vector<asio::const_buffer>> rest(batch);
      if (conn->tls || !write_buffers_now(conn->plain->socket(), rest, ec)) {
        auto op = conn->deadline->start(timeouts.write);
        if (conn->tls)
          co_await asio::async_write(*conn->tls, rest, asio::redirect_error(asio::use_awaitable, ec));
        else
          co_await asio::async_write(*conn->plain, rest, asio::redirect_error(asio::use_awaitable, ec));
        if (ec && op.expired()) ec = beast::error::timeout;
      }
    }
    if (ec) {
      conn->close();
      // Nothing of the batch may have reached the server: sent again once,
      // as a single request that could not be sent would be.
      if (reused && !resent_unknown && !is_timeout(ec)) {
        resent_unknown = true;
        continue;
      }
      fail_rest(next, HttpClientError(is_timeout(ec) ? "WriteTimeout" : "WriteError",
                                      "sending the request failed: " + describe(ec) + " (" + t.safe + ")"));
      break;
    }
    bool keep = true;   // the connection may carry the rest
    bool again = false;  // the rest goes on a new connection
    const std::size_t first_of_round = next;
    while (next < pending.size()) {
      const std::size_t index = pending[next];
      http::response_parser<http::string_body> parser;
      parser.header_limit(kResponseHeaderLimit);
      parser.body_limit(body_limit);
      {
        auto op = conn->deadline->start(timeouts.read);
        co_await await_parked_wait(*conn, ec);
        // An answer that has arrived whole is parsed here, without a read.
        parser.eager(true);
        while (!ec && !parser.is_done() && parse_buffered(parser, conn->buffer, ec)) {
        }
        if (ec || parser.is_done()) {
        } else if (conn->tls) {
          co_await http::async_read(*conn->tls, conn->buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        } else {
          co_await http::async_read(*conn->plain, conn->buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        }
        if (ec && op.expired()) ec = beast::error::timeout;
      }
      if (ec) {
        keep = false;
        const bool nothing = !parser.got_some();
        const bool dropped = ec == http::error::end_of_stream || ec == asio::error::eof ||
                             ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
        if (nothing && dropped && may_resend && (reused || next > first_of_round) && !resent_unknown) {
          resent_unknown = true;
          again = true;
          break;
        }
        std::string kind = "ReadError", message = "reading the response failed: " + describe(ec);
        if (is_timeout(ec)) {
          kind = "ReadTimeout";
          message = "timed out waiting for the response";
        } else if (ec == http::error::body_limit) {
          message = "response body exceeds " + std::to_string(body_limit) + " bytes";
        } else if (dropped && nothing) {
          kind = "RemoteProtocolError";
          message = "Server disconnected without sending a response";
        } else if (is_http_error(ec) || dropped) {
          kind = "RemoteProtocolError";
          message = "malformed response: " + describe(ec);
        }
        fail_rest(next, HttpClientError(kind, message + " (" + t.safe + ")"));
        next = pending.size();
        break;
      }
      auto message = parser.release();
      ClientResponse response;
      response.status = static_cast<int>(message.result_int());
      response.reason = std::string(message.reason());
      for (const auto& field : message) response.headers.add(std::string(field.name_string()), std::string(field.value()));
      response.body = std::move(message.body());
      out[index].response = std::move(response);
      ++next;
      if (!message.keep_alive()) {
        // The server takes nothing after this answer: the rest was never
        // taken and goes on a new connection.
        keep = false;
        again = next < pending.size();
        break;
      }
    }
    if (keep) {
      impl->give_back(std::move(conn));
    } else {
      conn->close();
    }
    if (!again) break;
  }
  // Every request ends with an outcome, whatever way the loop ended.
  for (std::size_t index : pending)
    if (!out[index].response && !out[index].error)
      out[index].error = HttpClientError("RemoteProtocolError", "no answer to the request (" + t.safe + ")");
  co_return out;
}

}  // namespace

struct HttpClient::Impl : ClientCore {
  using ClientCore::ClientCore;
};

HttpClient::HttpClient(asio::any_io_executor executor, ClientOptions options)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(options))) {}

HttpClient::~HttpClient() {
  for (auto& shard : impl_->idle_shards) {
    std::lock_guard lock(shard.mutex);
    shard.idle.clear();
  }
}

Task<ClientResponse> HttpClient::request(ClientRequest request, std::size_t body_limit) {
  auto stream = co_await open_stream(impl_, std::move(request));
  ClientResponse out;
  out.status = stream->status();
  out.reason = stream->take_reason();
  out.headers = stream->take_headers();
  out.body = co_await stream->read_rest(body_limit);
  co_return out;
}

Task<ClientResponse> HttpClient::request(ClientRequest request, std::size_t body_limit, const BodyReader& reader) {
  auto stream = co_await open_stream(impl_, std::move(request));
  ClientResponse out;
  out.status = stream->status();
  out.reason = stream->take_reason();
  out.headers = stream->take_headers();
  co_await stream->read_whole(body_limit, out, reader);
  co_return out;
}

Task<std::unique_ptr<ResponseStream>> HttpClient::open(ClientRequest request) {
  auto stream = co_await open_stream(impl_, std::move(request));
  co_return std::unique_ptr<ResponseStream>(std::move(stream));
}

Task<std::vector<HttpClient::Outcome>> HttpClient::request_pipelined(std::vector<ClientRequest> requests,
                                                                  std::size_t body_limit) {
  return pipelined(impl_, std::move(requests), body_limit);
}

ClientResponse fetch_blocking(ClientRequest request, std::size_t body_limit) {
  return fetch_blocking(std::move(request), BlockingFetchOptions{.body_limit = body_limit});
}

ClientResponse fetch_blocking(ClientRequest request, const BlockingFetchOptions& options) {
  asio::io_context ioc{1};
  HttpClient client(ioc.get_executor(), ClientOptions{.max_idle_per_host = 0,
                                                      .extra_ca_pem = options.extra_ca_pem,
                                                      .server_owners = options.server_owners});
  std::optional<ClientResponse> out;
  std::exception_ptr error;
  asio::co_spawn(
      ioc,
      [&]() -> Task<void> {
        if (!options.cut_at_limit && !options.on_piece) {
          auto response = co_await client.request(std::move(request), options.body_limit);
          out.emplace(std::move(response));
          co_return;
        }
        auto stream = co_await client.open(std::move(request));
        ClientResponse response;
        response.status = stream->status();
        if (auto* own = dynamic_cast<ClientStream*>(stream.get())) response.reason = own->reason();
        response.headers = stream->headers();
        while (response.body.size() < options.body_limit) {
          auto piece = co_await stream->read_some();
          if (!piece) break;
          if (options.on_piece) {
            options.on_piece(*piece);
            continue;
          }
          response.body += *piece;
        }
        if (response.body.size() > options.body_limit) response.body.resize(options.body_limit);
        stream->close();
        out.emplace(std::move(response));
      },
      [&](std::exception_ptr e) { error = e; });
  ioc.run();
  drain_offloads(ioc, std::chrono::seconds(5));
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

std::optional<ClientResponse> fetch_blocking_until(ClientRequest request, std::size_t body_limit,
                                                   std::chrono::steady_clock::time_point deadline,
                                                   const std::function<bool()>& give_up,
                                                   local_user::ServerOwners server_owners) {
  // A private loop on the calling thread: giving up stops it and destroys
  // it, which closes the socket, so no thread or pool is left holding the
  // exchange and a late answer has nowhere to go.
  std::optional<ClientResponse> out;
  std::exception_ptr error;
  bool finished = false;
  // Declared after what the abandoned coroutine refers to, so that it is
  // destroyed (with the coroutine) first.
  asio::io_context ioc{1};
  {
    HttpClient client(ioc.get_executor(), ClientOptions{.max_idle_per_host = 0, .server_owners = server_owners});
    asio::co_spawn(
        ioc,
        [&]() -> Task<void> {
          auto response = co_await client.request(std::move(request), body_limit);
          out.emplace(std::move(response));
        },
        [&](std::exception_ptr e) {
          error = e;
          finished = true;
        });
    constexpr auto kPoll = std::chrono::milliseconds(25);
    while (!finished) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline || (give_up && give_up())) {
        ioc.stop();
        break;
      }
      auto until = deadline;
      if (give_up && deadline - now > kPoll) until = now + kPoll;
      ioc.run_one_until(until);
    }
  }
  if (!finished) return std::nullopt;
  if (error) std::rethrow_exception(error);
  return out;
}

std::string redact_url(std::string_view url) {
  auto cut = url.find_first_of("?#");
  url = url.substr(0, cut);
  auto scheme_end = url.find("://");
  std::size_t authority_start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  auto path_start = url.find('/', authority_start);
  auto authority = url.substr(authority_start, path_start == std::string_view::npos ? std::string_view::npos
                                                                                   : path_start - authority_start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, authority_start));
  out += authority.substr(at + 1);
  if (path_start != std::string_view::npos) out += url.substr(path_start);
  return out;
}

}  // namespace common::net
