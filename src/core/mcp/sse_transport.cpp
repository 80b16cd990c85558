/*
 * Carries MCP messages over server-sent events: one long GET stream per client, plus short POSTs
 * that feed it. `serve` picks the route; `serve_stream` registers a Session under a random id and
 * then writes whatever lands in its outbox, while `serve_post` finds the Session by that id,
 * answers 202 and spawns `answer_later` to run the handler and push the result. The streams and
 * the transport share one State, whose mutex guards the session map, and each Session has its own
 * mutex for its outbox. The two locks are not held together anywhere, so they need no order
 * between them.
 */
#include "core/mcp/sse_transport.hpp"

#include <openssl/rand.h>

#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>

#include "common/json_text.hpp"
#include "common/net/notifier.hpp"
#include "core/mcp/jsonrpc.hpp"

namespace core::mcp {
namespace net = common::net;

namespace {

// Meeting point of one stream and the tasks answering its POSTs. The mutex guards `outbox` and
// `closed`; `wake` is notified after the mutex is released, so the woken stream does not run
// straight into a held lock.
struct Session {
  std::mutex mutex;
  std::deque<std::string> outbox;  // JSON texts waiting for the stream
  bool closed = false;
  net::Notifier wake;

  void push(std::string text) {
    {
      std::lock_guard lock(mutex);
      outbox.push_back(std::move(text));
    }
    wake.notify();
  }
  // Texts already queued are not lost: the stream takes `outbox` and `closed` under one lock,
  // writes the texts, and only then leaves its loop.
  void close() {
    {
      std::lock_guard lock(mutex);
      closed = true;
    }
    wake.notify();
  }
};

// Each byte gives two digits, high half first: 0xa7 becomes "a7", so 16 bytes make 32 characters.
// The digits are lowercase, and `serve_post` relies on that when it lowercases an id before the
// lookup.
std::string random_session_id() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("random generator failed");
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// Checks the form only, so that a malformed id answers 400 and a well-formed but unknown one 404.
// Uppercase digits pass.
bool is_session_id(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

net::Task<void> send_text(net::ResponseWriter& writer, int status, std::string body) {
  net::Response r;
  r.status = status;
  r.headers.set("content-type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  co_await writer.send(std::move(r));
}

}  // namespace

// Held by shared_ptr because a running stream may outlive the SseTransport. `handler` and
// `options` are set in the constructor and only read afterwards, so they are used without the
// mutex; `sessions` and `closed` need it.
struct SseTransport::State {
  MessageHandler handler;
  SseOptions options;
  mutable std::mutex mutex;
  std::map<std::string, std::shared_ptr<Session>> sessions;
  bool closed = false;
};

SseTransport::SseTransport(MessageHandler handler, SseOptions options) : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  state_->options = std::move(options);
}

SseTransport::~SseTransport() { close_all(); }

// The flag is set and the map emptied under one lock, so no stream can register in between and be
// missed. The sessions are closed after the lock is released. A second call, such as the
// destructor's, finds an empty map and does nothing more.
void SseTransport::close_all() {
  std::map<std::string, std::shared_ptr<Session>> open;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    open.swap(state_->sessions);
  }
  for (auto& [id, session] : open) session->close();
}

std::size_t SseTransport::session_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->sessions.size();
}

namespace {

// Runs after the POST was answered 202; the answer goes to the session's
// stream when the session still exists by then.
net::Task<void> answer_later(SseTransport::MessageHandler handler, std::weak_ptr<Session> target, Json message) {
  // Read before the message is moved into the handler, since the error answer below still needs
  // it; null when the message has no id.
  const Json id = message.value("id", Json());
  std::optional<Json> answer;
  try {
    answer = co_await handler(std::move(message));
  } catch (const std::exception& e) {
    answer = jsonrpc::error(id, jsonrpc::INTERNAL_ERROR, e.what());
  }
  if (!answer) co_return;
  // Written (and freed) off the loop: a tool's answer may run to megabytes.
  std::string text;
  // The lambda works on this coroutine's locals by reference, which is sound because the coroutine
  // stays suspended here until the work is done.
  co_await net::offload([&] {
    text = jsonrpc::to_text(*answer);
    answer.reset();
  });
  // The weak pointer keeps a pending answer from prolonging the session; if the stream has ended,
  // the text is dropped.
  if (auto session = target.lock()) session->push(std::move(text));
}

net::Task<void> serve_stream(std::shared_ptr<SseTransport::State> state, net::Request& request,
                             net::ResponseWriter& writer) {
  auto session = std::make_shared<Session>();
  const std::string id = random_session_id();
  bool refused = false;
  {
    std::lock_guard lock(state->mutex);
    // The bound is tested and the session added under the same lock, so concurrent GETs cannot
    // overshoot it. With max_sessions 64, a GET that finds 63 sessions gets in and one that finds
    // 64 is refused.
    if (state->closed || state->sessions.size() >= state->options.max_sessions) refused = true;
    else state->sessions.emplace(id, session);
  }
  if (refused) {
    co_await send_text(writer, 503, "Too many SSE sessions");
    co_return;
  }
  // A missing entry is normal here, because `close_all` may already have emptied the map. The
  // pointer comparison makes sure a stream removes only its own session.
  auto forget = [&] {
    std::lock_guard lock(state->mutex);
    auto it = state->sessions.find(id);
    if (it != state->sessions.end() && it->second == session) state->sessions.erase(it);
  };
  auto gone = writer.client_gone_signal();
  // Wakes the loop below when the client hangs up, instead of leaving it to sleep out the
  // keep-alive period. The callback owns a reference to the session, and the token is needed to
  // unregister it at the end.
  const std::uint64_t token = gone->on_fire([session] { session->wake.notify(); });

  net::Headers headers;
  headers.set("content-type", "text/event-stream");
  headers.set("cache-control", "no-store");
  // Asks an nginx proxy in front not to buffer, which would hold events back.
  headers.set("x-accel-buffering", "no");
  bool ok = co_await writer.begin_stream(200, std::move(headers));
  if (ok) {
    // The session is already in the map at this point, so a client may POST as soon as it reads
    // this event. With mount_path "/mcp" the data line starts with "/mcp/messages/?session_id=".
    std::string endpoint =
        "event: endpoint\r\ndata: " + state->options.mount_path + "/messages/?session_id=" + id + "\r\n\r\n";
    ok = co_await writer.write(endpoint);
  }
  bool closed = false;
  // Each round takes the whole outbox, writes it without holding the lock, checks for an end, then
  // sleeps. A wait that runs out writes the ping comment; a failed write clears `ok` and ends the
  // loop.
  while (ok) {
    std::deque<std::string> ready;
    {
      std::lock_guard lock(session->mutex);
      ready.swap(session->outbox);
      closed = session->closed;
    }
    for (auto& text : ready) {
      // A line break ends an SSE field, so `text` has to be a single line.
      std::string event = "event: message\r\ndata: " + text + "\r\n\r\n";
      if (!(ok = co_await writer.write(event))) break;
    }
    if (!ok || closed || writer.client_gone()) break;
    if (!co_await session->wake.wait_for(state->options.keepalive)) ok = co_await writer.write(": ping\r\n\r\n");
  }
  gone->forget(token);
  forget();
  // The stream is finished properly only when the peer is still there, which is the `close_all`
  // case.
  if (ok && !writer.client_gone()) co_await writer.end_stream();
  (void)request;
}

net::Task<void> serve_post(std::shared_ptr<SseTransport::State> state, net::Request& request,
                           net::ResponseWriter& writer) {
  std::optional<std::string> session_id;
  // The first session_id counts; later duplicates are ignored.
  for (auto& [name, value] : net::parse_query(request.query))
    if (name == "session_id") {
      session_id = value;
      break;
    }
  if (!session_id) {
    co_await send_text(writer, 400, "session_id is required");
    co_return;
  }
  if (!is_session_id(*session_id)) {
    co_await send_text(writer, 400, "Invalid session ID");
    co_return;
  }
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(state->mutex);
    std::string key = *session_id;
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto it = state->sessions.find(key);
    if (it != state->sessions.end()) session = it->second;
  }
  if (!session) {
    co_await send_text(writer, 404, "Could not find session");
    co_return;
  }
  // Checked after the session, so an unknown id answers 404 whatever the content type, and before
  // the body is read.
  if (!jsonrpc::is_json_content_type(request.headers.get("content-type").value_or(""))) {
    co_await send_text(writer, 415, "Unsupported Media Type: Content-Type must be application/json");
    co_return;
  }
  auto read = co_await request.read_body(state->options.max_body_bytes);
  if (read.status != net::BodyRead::Status::ok) {
    const bool too_large = read.status == net::BodyRead::Status::too_large;
    co_await send_text(writer, too_large ? 413 : 400, too_large ? "Request body too large" : "Failed to read body");
    co_return;
  }
  std::optional<Json> message = co_await jsonrpc::parse_message(std::move(read.body));
  if (!message || jsonrpc::classify(*message) == jsonrpc::Kind::invalid) {
    co_await send_text(writer, 400, "Could not parse message");
    co_return;
  }
  // The 202 goes out before the handler starts, so a slow tool does not hold up the POST.
  // `answer_later` takes its arguments by value because it outlives this coroutine and the
  // request.
  co_await send_text(writer, 202, "Accepted");
  auto executor = co_await net::current_executor();
  net::spawn(executor, answer_later(state->handler, session, std::move(*message)));
}

}  // namespace

// Both helpers receive `state_` as a shared_ptr copy, which keeps the State alive for as long as
// they run. The 405 answers are built here because `send_text` has no way to add the Allow header.
net::Task<void> SseTransport::serve(net::Request& request, net::ResponseWriter& writer, std::string sub_path) {
  if (sub_path == "/sse") {
    if (request.method != "GET") {
      net::Response r;
      r.status = 405;
      r.headers.set("allow", "GET");
      r.headers.set("content-type", "text/plain; charset=utf-8");
      r.body = "Method Not Allowed";
      co_await writer.send(std::move(r));
      co_return;
    }
    co_await serve_stream(state_, request, writer);
    co_return;
  }
  if (sub_path == "/messages" || sub_path == "/messages/") {
    if (request.method != "POST") {
      net::Response r;
      r.status = 405;
      r.headers.set("allow", "POST");
      r.headers.set("content-type", "text/plain; charset=utf-8");
      r.body = "Method Not Allowed";
      co_await writer.send(std::move(r));
      co_return;
    }
    co_await serve_post(state_, request, writer);
    co_return;
  }
  co_await send_text(writer, 404, "Not Found");
}

}  // namespace core::mcp
