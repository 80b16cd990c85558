// Server and client against each other on loopback: whole and streamed
// replies, request bodies under a cap, timeouts, keep-alive, clients that go
// away, TLS verification.
#include <utility>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "common/net/http.hpp"
#include "support/loopback.hpp"
#include "support/python_fake.hpp"
#include "support/test_env.hpp"

using namespace common::net;
using namespace std::chrono_literals;
using testsupport::raw_body;
using testsupport::raw_exchange;
using testsupport::raw_status;
using testsupport::ServerThread;

namespace {

// A listening socket on a free loopback port, for a server written by hand
// in a test.
std::pair<int, std::uint16_t> raw_listener() {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("cannot listen on loopback");
  return {listener, ntohs(addr.sin_port)};
}

// Takes the next connection and reads its request head.
int accept_request_head(int listener) {
  const int fd = ::accept(listener, nullptr, nullptr);
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    request.append(buf, static_cast<std::size_t>(n));
  }
  return fd;
}

// Runs one coroutine to its end on a private loop and returns its value.
template <class T>
T run_async(std::function<Task<T>(HttpClient&)> body, ClientOptions options = {}) {
  boost::asio::io_context ioc;
  HttpClient client(ioc.get_executor(), options);
  std::optional<T> out;
  std::exception_ptr error;
  boost::asio::co_spawn(
      ioc,
      [&]() -> Task<void> {
        auto value = co_await body(client);
        out.emplace(std::move(value));
      },
      [&](std::exception_ptr e) { error = e; });
  ioc.run();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

Task<void> reply(ResponseWriter& w, int status, std::string body, Headers headers = {}) {
  Response r;
  r.status = status;
  r.headers = std::move(headers);
  r.body = std::move(body);
  co_await w.send(std::move(r));
}

std::string error_kind(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const HttpClientError& e) {
    return e.kind();
  }
  return "no error";
}

// Echoes method, decoded query, one header and the body (read under a cap
// given by the x-limit header).
Task<void> echo_handler(Request& req, ResponseWriter& w) {
  std::size_t limit = 1 << 20;
  if (auto l = req.headers.get("x-limit")) limit = std::stoul(*l);
  auto body = co_await req.read_body(limit);
  if (body.status == BodyRead::Status::too_large) {
    co_await reply(w, 413, "too large");
    co_return;
  }
  if (body.status == BodyRead::Status::failed) {
    co_await reply(w, 400, "failed: " + body.error);
    co_return;
  }
  Headers h;
  h.add("X-Second", "2");
  h.add("x-first", "1");
  h.add("X-Method", req.method);
  h.add("X-Path", req.path);
  h.add("X-Query", req.query);
  h.add("X-Peer-Port", std::to_string(req.remote_port));
  co_await reply(w, 200, body.body, h);
}

}  // namespace

TEST(NetRoundTrip, WholeRequestAndResponse) {
  ServerThread server(echo_handler);
  ClientRequest req;
  req.method = "POST";
  req.url = server.url("/a/b?x=1&y=%20");
  req.headers.add("Content-Type", "application/json");
  req.body = R"({"k": "vé"})";
  auto res = fetch_blocking(req);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"k": "vé"})");
  EXPECT_EQ(res.headers.get("x-method"), "POST");
  EXPECT_EQ(res.headers.get("x-path"), "/a/b");
  EXPECT_EQ(res.headers.get("x-query"), "x=1&y=%20");
  // Handler header order is kept on the wire.
  std::vector<std::string> names;
  for (const auto& [n, v] : res.headers) names.push_back(n);
  auto second = std::find(names.begin(), names.end(), "X-Second");
  auto first = std::find(names.begin(), names.end(), "x-first");
  ASSERT_NE(second, names.end());
  EXPECT_LT(second, first);
}

namespace {

// A listener that answers each request on its connections with an empty 200
// and keeps the bytes of every request head it read, in order.
class HeadRecorder {
 public:
  HeadRecorder() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~HeadRecorder() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::vector<std::string> heads() {
    std::lock_guard lock(mutex_);
    return heads_;
  }

 private:
  void serve() {
    for (;;) {
      const int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) return;
      std::string in;
      char buf[4096];
      for (;;) {
        const auto end = in.find("\r\n\r\n");
        std::size_t length = 0;
        if (end != std::string::npos)
          if (auto at = in.find("Content-Length: "); at < end) length = std::stoul(in.substr(at + 16));
        if (end != std::string::npos && in.size() >= end + 4 + length) {
          {
            std::lock_guard lock(mutex_);
            heads_.push_back(in.substr(0, end + 4));
          }
          in.erase(0, end + 4 + length);
          static const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
          if (::send(conn, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) break;
          continue;
        }
        const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
      }
      ::close(conn);
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> heads_;
};

}  // namespace

// What goes on the wire for a request: the request line, Host, the caller's
// headers in their order and spelling (framing headers of its own left out),
// and Content-Length where the body has bytes or the method always states
// it. A header that would break its line is refused before anything is
// sent.
TEST(NetRoundTrip, ARequestGoesOutAsItsLineHostHeadersAndLength) {
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string head;  // after the request line and Host
  };
  const std::vector<Case> cases = {
      {"post with a body", "POST", "/v1/chat?x=1",
       {{"Content-Type", "application/json"}, {"authorization", "Bearer k"}, {"X-Twice", "a"}, {"X-Twice", "b"}},
       "{\"a\":1}",
       "Content-Type: application/json\r\nauthorization: Bearer k\r\nX-Twice: a\r\nX-Twice: b\r\n"
       "Content-Length: 7\r\n\r\n"},
      {"empty post states its length", "POST", "/p", {}, "", "Content-Length: 0\r\n\r\n"},
      {"get without a body states none", "GET", "/g", {{"Accept", "*/*"}}, "", "Accept: */*\r\n\r\n"},
      {"the caller's framing headers give way", "PUT", "/u",
       {{"Host", "elsewhere"}, {"Content-Length", "99"}, {"Connection", "close"}, {"Transfer-Encoding", "chunked"},
        {"X-Kept", "1"}},
       "xyz", "X-Kept: 1\r\nContent-Length: 3\r\n\r\n"},
  };
  HeadRecorder recorder;
  const std::string host = "127.0.0.1:" + recorder.url("").substr(std::string("http://127.0.0.1:").size());
  for (const Case& c : cases) {
    ClientRequest req;
    req.method = c.method;
    req.url = recorder.url(c.path);
    for (const auto& [name, value] : c.headers) req.headers.add(name, value);
    req.body = c.body;
    EXPECT_EQ(fetch_blocking(req).status, 200) << c.name;
    const auto heads = recorder.heads();
    ASSERT_FALSE(heads.empty()) << c.name;
    EXPECT_EQ(heads.back(), std::string(c.method) + " " + c.path + " HTTP/1.1\r\nHost: " + host + "\r\n" + c.head)
        << c.name;
  }
  const std::size_t sent = recorder.heads().size();
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"X-Bad", "a\r\nX-Injected: 1"}, {"X-Bad\r\nX-Injected", "1"}, {"X-Bad: 1\r\nX", "1"}, {"", "1"}}) {
    ClientRequest req;
    req.method = "POST";
    req.url = recorder.url("/refused");
    req.headers.add(name, value);
    try {
      fetch_blocking(req);
      ADD_FAILURE() << "sent a header that breaks its line: " << name;
    } catch (const HttpClientError& e) {
      EXPECT_EQ(e.kind(), "InvalidURL") << name;
    }
  }
  EXPECT_EQ(recorder.heads().size(), sent) << "nothing of a refused request reaches the server";
}

// One client on one loop asks two addresses in turn, one of them with a new
// query each time (as the proxy asks the core a new question each call):
// each request line carries its own URL's path and query, never another's
// kept with the address, and a fragment never goes out. A query that would
// break its line is refused before anything is sent.
TEST(NetRoundTrip, EachRequestLineCarriesItsOwnQuery) {
  HeadRecorder core, provider;
  const std::vector<std::pair<HeadRecorder*, std::string>> calls = {
      {&core, "/context?q=one"}, {&provider, "/v1/chat"},        {&core, "/context?q=two&p=x"},
      {&core, "/context"},       {&provider, "/v1/chat?beta=1"}, {&core, "/context?q=three#part"},
      {&core, "?only=query"},    {&core, "#frag?not=query"},     {&provider, "/v1/chat"},
  };
  auto expected_line = [](const std::string& path) {
    std::string line = path.substr(0, path.find('#'));
    if (line.empty() || line.front() == '?') line.insert(line.begin(), '/');
    return line;
  };
  const std::string refused = run_async<std::string>([&](HttpClient& client) -> Task<std::string> {
    for (const auto& [server, path] : calls) {
      ClientRequest request{.url = server->url(path)};
      co_await client.request(std::move(request));
    }
    ClientRequest bad{.url = core.url("/context?q=a b")};
    try {
      co_await client.request(std::move(bad));
    } catch (const HttpClientError& e) {
      co_return e.kind();
    }
    co_return "sent";
  });
  EXPECT_EQ(refused, "InvalidURL");
  std::vector<std::string> core_lines, provider_lines, core_heads, provider_heads;
  for (const auto& [server, path] : calls)
    (server == &core ? core_lines : provider_lines).push_back("GET " + expected_line(path) + " HTTP/1.1\r\n");
  for (auto [recorder, heads] : {std::pair{&core, &core_heads}, std::pair{&provider, &provider_heads}})
    for (const std::string& head : recorder->heads()) heads->push_back(head.substr(0, head.find("\r\n") + 2));
  EXPECT_EQ(core_heads, core_lines);
  EXPECT_EQ(provider_heads, provider_lines);
}

// A whole answer on the wire: the status line with its reason (a code
// without one is named so), the handler's headers in their order and
// spelling (a repeated name joins its first) with its framing headers left
// out, "Connection: close" when the connection ends with it, and
// Content-Length.
TEST(NetRoundTrip, AWholeAnswerGoesOutAsItsStatusHeadersAndLength) {
  ServerThread server([](Request& req, ResponseWriter& w) -> Task<void> {
    Headers h;
    if (req.path == "/ok") {
      h.add("X-B", "2");
      h.add("x-a", "1");
      h.add("Content-Length", "999");
      h.add("Connection", "keep-alive");
      h.add("Transfer-Encoding", "chunked");
      h.add("X-B", "3");
      co_await reply(w, 200, "hello", h);
    } else if (req.path == "/none") {
      co_await reply(w, 204, "", h);
    } else if (req.path == "/odd") {
      co_await reply(w, 299, "x", h);
    } else {
      h.add("Content-Type", "text/plain");
      co_await reply(w, 404, "nf", h);
    }
  });
  const std::string got = raw_exchange(server.port(),
                                       "GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                                       "GET /none HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                                       "GET /odd HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                                       "GET /gone HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(got,
            "HTTP/1.1 200 OK\r\nX-B: 2\r\nX-B: 3\r\nx-a: 1\r\nContent-Length: 5\r\n\r\nhello"
            "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n"
            "HTTP/1.1 299 <unknown-status>\r\nContent-Length: 1\r\n\r\nx"
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: 2\r\n\r\nnf");
}

// A request's fields reach the handler as sent (order, spelling,
// repeats; a chunked body's trailer is no field of the head), and its
// Connection field and version decide whether the connection serves the
// next request. Where it should, a second request (asking to close) is
// sent with the first; where not, the first answer must close.
TEST(NetRoundTrip, ARequestsFieldsArriveAsSentAndItsConnectionFieldDecidesKeepAlive) {
  ServerThread server([](Request& req, ResponseWriter& w) -> Task<void> {
    co_await req.read_body(1 << 20);
    std::string fields;
    for (const auto& [name, value] : req.headers) fields += name + "=" + value + ";";
    co_await reply(w, 200, fields);
  });
  struct Case {
    const char* name;
    std::string first;
    std::string first_fields;  // what the handler saw of the first request
    bool second_served;
  };
  const std::string next = "GET /2 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  const std::vector<Case> cases = {
      {"1.1 without a Connection field", "GET /1 HTTP/1.1\r\nHost: a\r\nX-B: 2\r\nx-b: 3\r\nX-Long-Name-Of-A-Field: a longer value, with commas\r\n\r\n",
       "Host=a;X-B=2;x-b=3;X-Long-Name-Of-A-Field=a longer value, with commas;", true},
      {"1.1 asking to close", "GET /1 HTTP/1.1\r\nHost: a\r\nConnection: Close\r\n\r\n", "Host=a;Connection=Close;", false},
      {"1.1 closing among other tokens", "GET /1 HTTP/1.1\r\nHost: a\r\nConnection: te, close\r\n\r\n",
       "Host=a;Connection=te, close;", false},
      {"1.0 without a Connection field", "GET /1 HTTP/1.0\r\nHost: a\r\n\r\n", "Host=a;", false},
      {"1.0 asking to stay", "GET /1 HTTP/1.0\r\nHost: a\r\nConnection: keep-alive\r\n\r\n", "Host=a;Connection=keep-alive;",
       true},
      {"chunked body with a trailer",
       "POST /1 HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-Trailer: t\r\n\r\n",
       "Host=a;Transfer-Encoding=chunked;", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = raw_exchange(server.port(), c.first + (c.second_served ? next : ""));
    EXPECT_EQ(raw_status(got), 200);
    EXPECT_EQ(raw_body(got), c.first_fields);
    EXPECT_EQ(got.find("Host=a;Connection=close;") != std::string::npos, c.second_served);
    // The first answer says whether the connection ends with it.
    EXPECT_EQ(got.find("Connection: close\r\n") < got.find("Host=a;"), !c.second_served);
  }
}

// The bodies of the final answers in `raw`, in order (each framed by its
// length).
std::vector<std::string> raw_bodies(const std::string& raw) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < raw.size()) {
    const std::size_t head_end = raw.find("\r\n\r\n", at);
    if (head_end != std::string::npos && raw.compare(at, 10, "HTTP/1.1 1") == 0) {  // an interim answer
      at = head_end + 4;
      continue;
    }
    const std::size_t length_at = raw.find("Content-Length: ", at);
    if (head_end == std::string::npos || length_at == std::string::npos || length_at > head_end) break;
    const std::size_t length = std::stoul(raw.substr(length_at + 16, raw.find("\r\n", length_at) - length_at - 16));
    out.push_back(raw.substr(head_end + 4, length));
    at = head_end + 4 + length;
  }
  return out;
}

// The requests of a kept-alive connection, each with the same handler:
// whatever the one before brought (fields, target, query, body) or left
// with its request (an object its handler kept there) never shows in the
// next, and what it left is let go once its answer is out.
TEST(NetRoundTrip, ARequestOfAKeptAliveConnectionSeesNothingOfTheOneBefore) {
  std::atomic<int> let_go{0};
  struct Kept {
    std::atomic<int>& let_go;
    ~Kept() { ++let_go; }
  };
  ServerThread server([&](Request& req, ResponseWriter& w) -> Task<void> {
    std::string seen = req.method + " " + req.target + " path=" + req.path + " query=" + req.query +
                       " held=" + (req.held ? "yes" : "no") + " let-go=" + std::to_string(let_go.load()) + " fields=";
    for (const auto& [name, value] : req.headers) seen += name + "=" + value + ";";
    auto body = co_await req.read_body(1 << 20);
    seen += " body=" + body.body;
    req.held = std::make_shared<Kept>(let_go);
    co_await reply(w, 200, seen);
  });
  std::string many_fields;
  for (int i = 0; i < 100; ++i) many_fields += "X-F" + std::to_string(i) + ": " + std::string(40, 'v') + "\r\n";
  const std::string long_target = "/" + std::string(6000, 't') + "?" + std::string(3000, 'q');
  const std::string second = "GET /c HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  const std::string second_seen = "GET /c path=/c query= held=no let-go=1 fields=Host=a;Connection=close; body=";
  struct Case {
    const char* name;
    std::string first;
  };
  const std::vector<Case> cases = {
      {"a body, a query and a field of its own",
       "POST /a/b?x=1&y=2 HTTP/1.1\r\nHost: a\r\nX-First: 1\r\nContent-Length: 3\r\n\r\none"},
      {"a chunked body with a trailer",
       "POST /a HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-Trailer: t\r\n\r\n"},
      {"a target in absolute form, which sets Host", "GET http://127.0.0.1:9/x?q HTTP/1.1\r\nHost: other\r\n\r\n"},
      {"many fields", "GET /m HTTP/1.1\r\nHost: a\r\n" + many_fields + "\r\n"},
      {"a long target and query", "GET " + long_target + " HTTP/1.1\r\nHost: a\r\n\r\n"},
      {"a body it was asked to continue",
       "POST /a HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\nfirst"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    let_go = 0;
    const std::vector<std::string> bodies = raw_bodies(raw_exchange(server.port(), c.first + second));
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_NE(bodies[0].find(" held=no let-go=0 "), std::string::npos) << bodies[0];
    EXPECT_EQ(bodies[1], second_seen);
  }
}

TEST(NetRoundTrip, ClientNeverFollowsRedirects) {
  ServerThread server([](Request&, ResponseWriter& w) -> Task<void> {
    Headers h;
    h.add("Location", "/elsewhere");
    co_await reply(w, 302, "", h);
  });
  auto res = fetch_blocking(ClientRequest{.url = server.url("/")});
  EXPECT_EQ(res.status, 302);
  EXPECT_EQ(res.headers.get("location"), "/elsewhere");
}

TEST(NetRoundTrip, RequestBodyCapAppliesWhileReading) {
  ServerThread server(echo_handler);
  const std::string limit_header = "x-limit: 10\r\n";
  struct Case {
    std::string name, request;
    int status;
    std::string body;
  };
  std::vector<Case> cases = {
      {"length at cap", "POST / HTTP/1.1\r\nHost: a\r\n" + limit_header + "Content-Length: 10\r\nConnection: close\r\n\r\n0123456789", 200, "0123456789"},
      {"length over cap", "POST / HTTP/1.1\r\nHost: a\r\n" + limit_header + "Content-Length: 11\r\n\r\n0123456789A", 413, "too large"},
      {"chunked at cap", "POST / HTTP/1.1\r\nHost: a\r\n" + limit_header + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n5\r\n01234\r\n5\r\n56789\r\n0\r\n\r\n", 200, "0123456789"},
      {"chunked over cap", "POST / HTTP/1.1\r\nHost: a\r\n" + limit_header + "Transfer-Encoding: chunked\r\n\r\n5\r\n01234\r\n6\r\n56789A\r\n0\r\n\r\n", 413, "too large"},
      // Declares less than it sends: the excess is the next "request", which
      // is garbage; the first answer must still be the 10 declared bytes.
      {"false short length", "POST / HTTP/1.1\r\nHost: a\r\n" + limit_header + "Content-Length: 4\r\nConnection: close\r\n\r\n0123456789ABCDEF", 200, "0123"},
  };
  for (const auto& c : cases) {
    auto raw = raw_exchange(server.port(), c.request);
    EXPECT_EQ(raw_status(raw), c.status) << c.name << "\n" << raw;
    EXPECT_EQ(raw_body(raw), c.body) << c.name;
  }
}

TEST(NetRoundTrip, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
  ServerThread server(echo_handler);
  auto raw = raw_exchange(server.port(),
                          "POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 3\r\n"
                          "Connection: close\r\n\r\nabc");
  EXPECT_EQ(raw.rfind("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n", 0), 0u) << raw;
  EXPECT_EQ(raw_body(raw.substr(raw.find("HTTP/1.1 200"))), "abc");
}

// A body the caller holds in pieces goes out as one body: its length is
// theirs together, its bytes theirs in order, however the socket takes them.
TEST(NetRoundTrip, ABodyInPiecesGoesOutAsOneBody) {
  ServerThread server(echo_handler);
  const std::string large(3u << 20, 'q');
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string_view> more;
  };
  const Case cases[] = {
      {"a head of its own and two pieces", "{\"a\":", {"[1,", "2]}"}},
      {"pieces alone", "", {"{\"b\":", "true}"}},
      {"a piece larger than the socket takes at once", "<", {large, ">"}},
      {"empty pieces among them", "x", {"", "y", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientRequest req{.method = "POST", .url = server.url("/")};
    req.headers.add("x-limit", std::to_string(8u << 20));
    req.body = c.body;
    req.body_more = c.more;
    std::string whole = c.body;
    for (std::string_view piece : c.more) whole += piece;
    const auto res = fetch_blocking(req);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body.size(), whole.size());
    EXPECT_TRUE(res.body == whole);
  }
}

TEST(NetRoundTrip, BodyLongerThanBeastDefaultsPasses) {
  ServerThread server(echo_handler);
  ClientRequest req{.method = "POST", .url = server.url("/")};
  req.headers.add("x-limit", std::to_string(40u << 20));
  req.body.assign(40u << 20, 'z');
  auto res = fetch_blocking(req);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body.size(), 40u << 20);
}

// A body of announced length reaches the handler byte for byte however the
// client cuts it: with the head, in pieces of odd sizes, past the sizes at
// which its memory grows, and with the next request right behind it on the
// connection (which is read as a request of its own, not as body).
TEST(NetRoundTrip, ABodyOfAnnouncedLengthArrivesAsSentHoweverItIsCut) {
  ServerThread server(echo_handler);
  struct Case {
    const char* name;
    std::size_t size;
    std::vector<std::size_t> cuts;  // sizes of the body's first pieces; the rest follows whole
    bool with_head;                 // the first piece goes out with the head
    bool pipelined;                 // the next request follows in the same piece as the body's end
  };
  const Case cases[] = {
      {"whole with its head", 1000, {}, true, false},
      {"head alone, then odd pieces", 200000, {1, 7, 65535, 65537, 3}, false, false},
      {"past the sizes where its memory grows", (3u << 20) + 5, {70000, 1u << 20}, true, false},
      {"the next request right behind it", 70001, {65536}, true, true},
      {"empty", 0, {}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body(c.size, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131 + i / 251) % 256);
    const std::string head = "POST /first HTTP/1.1\r\nHost: a\r\nx-limit: 8388608\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n";
    const std::string next = "POST /second HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nConnection: close\r\n\r\nnext";
    const std::string last = c.pipelined ? next : "";
    std::vector<std::string> pieces;
    std::size_t at = 0;
    for (std::size_t cut : c.cuts) {
      pieces.push_back(body.substr(at, cut));
      at += cut;
    }
    pieces.push_back(body.substr(at) + last);
    if (c.with_head) pieces.front() = head + pieces.front();
    else pieces.insert(pieces.begin(), head);
    if (!c.pipelined) pieces.push_back(next);

    const int fd = testsupport::connect_loopback(server.port());
    ASSERT_GE(fd, 0);
    std::thread sender([&] {
      for (const std::string& piece : pieces)
        for (std::size_t sent = 0; sent < piece.size();) {
          const ssize_t n = ::send(fd, piece.data() + sent, piece.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) return;
          sent += static_cast<std::size_t>(n);
        }
    });
    std::string raw;
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<std::size_t>(n));
    sender.join();
    ::close(fd);

    ASSERT_EQ(raw_status(raw), 200) << raw.substr(0, 200);
    const std::string first = raw_body(raw);
    EXPECT_EQ(first.size(), body.size());
    EXPECT_TRUE(first == body);
    const std::size_t second = raw.find("HTTP/1.1 ", raw.find("\r\n\r\n") + 4 + first.size());
    ASSERT_NE(second, std::string::npos);
    const std::string answer = raw.substr(second);
    EXPECT_EQ(raw_status(answer), 200);
    EXPECT_EQ(raw_body(answer), "next");
    EXPECT_NE(answer.find("X-Path: /second"), std::string::npos);
  }
}

// A body read with an allowance asks it before it holds more than it was
// granted, with what it will hold: as bytes arrive, with a length or
// chunked. A refusal ends the read there; the client still reads the
// answer, and the connection ends with it.
TEST(NetRoundTrip, ABodyAsksItsAllowanceAsItGrows) {
  constexpr std::size_t kStep = 64 * 1024, kRefuseAbove = 4 * kStep;
  std::mutex mutex;
  std::vector<std::size_t> asked;
  std::optional<BodyRead::Status> status;
  ServerThread server([&](Request& req, ResponseWriter& w) -> Task<void> {
    const bool refuse = req.path == "/refuse";
    const BodyAllowance allowance = [&, refuse](std::size_t total) -> Task<std::size_t> {
      {
        std::lock_guard lock(mutex);
        asked.push_back(total);
      }
      co_return refuse && total > kRefuseAbove ? 0 : (total + kStep - 1) / kStep * kStep;
    };
    auto body = co_await req.read_body(1u << 24, allowance);
    {
      std::lock_guard lock(mutex);
      status = body.status;
    }
    co_await reply(w, body.status == BodyRead::Status::ok ? 200 : 503, std::to_string(body.body.size()));
  });
  const std::string body(20 * kStep + 5, 'b');
  std::string chunked;
  for (std::size_t at = 0; at < body.size(); at += 10000) {
    const std::size_t n = std::min<std::size_t>(10000, body.size() - at);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    chunked += size + body.substr(at, n) + "\r\n";
  }
  chunked += "0\r\n\r\n";
  struct Case {
    const char* name;
    const char* path;
    bool with_length;
    int status;
  };
  for (const Case& c : {Case{"announced", "/take", true, 200}, Case{"chunked", "/take", false, 200},
                        Case{"announced, refused", "/refuse", true, 503}, Case{"chunked, refused", "/refuse", false, 503}}) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mutex);
      asked.clear();
      status.reset();
    }
    const std::string head = std::string("POST ") + c.path + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n" +
                             (c.with_length ? "Content-Length: " + std::to_string(body.size())
                                            : std::string("Transfer-Encoding: chunked")) +
                             "\r\n\r\n";
    const std::string raw = raw_exchange(server.port(), head + (c.with_length ? body : chunked), 5s);
    EXPECT_EQ(raw_status(raw), c.status) << raw.substr(0, 200);
    std::lock_guard lock(mutex);
    ASSERT_FALSE(asked.empty());
    EXPECT_TRUE(std::is_sorted(asked.begin(), asked.end()));
    if (c.status == 200) {
      EXPECT_EQ(raw_body(raw), std::to_string(body.size()));
      EXPECT_EQ(status, BodyRead::Status::ok);
      EXPECT_GE(asked.back(), body.size());
      EXPECT_GE(asked.size(), body.size() / kStep) << "asked as the body grew, not once";
    } else {
      EXPECT_EQ(status, BodyRead::Status::refused);
      EXPECT_GT(asked.back(), kRefuseAbove);
      EXPECT_LT(asked.back(), 8 * kStep) << "refused as it grew, not once read";
      EXPECT_EQ(raw.find("HTTP/1.1 ", 1), std::string::npos) << "the connection ends with the answer";
    }
  }
}

TEST(NetRoundTrip, TruncatedBodyReadsAsFailure) {
  // The client closes after 5 of 10 declared bytes: the reader reports a
  // failure rather than a short body.
  std::atomic<bool> saw_failure{false};
  ServerThread probe([&](Request& req, ResponseWriter& w) -> Task<void> {
    auto body = co_await req.read_body(100);
    saw_failure = body.status == BodyRead::Status::failed;
    co_await reply(w, 200, "");
  });
  raw_exchange(probe.port(), "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n01234", 300ms);
  for (int i = 0; i < 100 && !saw_failure; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(saw_failure);
}

// A body must keep a pace: its start within the grace, then a minimum
// average rate, all of it within the total time. One that falls behind is
// given up: the handler's read fails, naming why, and the connection closes.
TEST(NetRoundTrip, RequestBodiesMustKeepAPace) {
  ServerOptions options;
  options.body_grace = 300ms;
  options.body_min_rate = 100;  // bytes a second
  options.body_total = 1500ms;
  std::mutex mutex;
  std::string failure;
  ServerThread server(
      [&](Request& req, ResponseWriter& w) -> Task<void> {
        auto body = co_await req.read_body(1u << 20);
        if (body.status != BodyRead::Status::ok) {
          std::lock_guard lock(mutex);
          failure = body.error;
        }
        co_await reply(w, body.status == BodyRead::Status::ok ? 200 : 400, body.body);
      },
      options);
  struct Case {
    const char* name;
    std::size_t declared;
    std::size_t piece;             // bytes sent each time
    std::chrono::milliseconds gap;  // between pieces
    std::size_t pieces;
    bool timed_out;
  };
  const std::vector<Case> cases = {
      {"whole body at once", 100, 100, 0ms, 1, false},
      {"quick pieces", 100, 25, 100ms, 4, false},
      {"one byte, then nothing", 100, 1, 0ms, 1, true},
      {"a trickle below the rate", 100, 1, 100ms, 100, true},
      {"the rate kept past the total time", 400, 40, 200ms, 10, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = testsupport::connect_loopback(server.port());
    ASSERT_GE(fd, 0);
    const std::string head = "POST / HTTP/1.1\r\nHost: a\r\nConnection: close\r\nContent-Length: " +
                             std::to_string(c.declared) + "\r\n\r\n";
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    const auto start = std::chrono::steady_clock::now();
    std::atomic<bool> answered{false};
    std::thread sender([&] {
      for (std::size_t i = 0; i < c.pieces && !answered; ++i) {
        if (i > 0) std::this_thread::sleep_for(c.gap);
        const std::string piece(c.piece, 'x');
        ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
      }
    });
    std::string raw;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<std::size_t>(n));
    answered = true;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    sender.join();
    ::close(fd);
    // The connection is closed as the read is given up; the handler learns
    // why a moment later, on the server thread.
    for (auto until = std::chrono::steady_clock::now() + 2s; c.timed_out && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(5ms)) {
      std::lock_guard lock(mutex);
      if (!failure.empty()) break;
    }
    std::lock_guard lock(mutex);
    if (c.timed_out) {
      EXPECT_EQ(raw_status(raw), 0) << raw;
      EXPECT_EQ(failure, "request body timed out");
      EXPECT_LT(seconds, 1.9);
    } else {
      EXPECT_EQ(raw_status(raw), 200) << raw;
      EXPECT_EQ(raw_body(raw).size(), c.declared);
    }
    failure.clear();
  }
}

TEST(NetRoundTrip, HandlerErrorsBecome500AndServerGoesOn) {
  ServerThread server([](Request& req, ResponseWriter& w) -> Task<void> {
    if (req.path == "/boom") throw std::runtime_error("boom");
    if (req.path == "/silent") co_return;
    co_await reply(w, 200, "fine");
  });
  EXPECT_EQ(fetch_blocking({.url = server.url("/boom")}).status, 500);
  EXPECT_EQ(fetch_blocking({.url = server.url("/silent")}).status, 500);
  EXPECT_EQ(fetch_blocking({.url = server.url("/ok")}).body, "fine");
}

TEST(NetRoundTrip, StreamedResponseArrivesPieceByPiece) {
  ServerThread server([](Request&, ResponseWriter& w) -> Task<void> {
    Headers h;
    h.add("Content-Type", "text/event-stream");
    co_await w.begin_stream(200, h);
    for (int i = 0; i < 3; ++i) {
      co_await w.write("data: " + std::to_string(i) + "\n\n");
      co_await sleep_for(30ms);
    }
    co_await w.end_stream();
  });
  auto pieces = run_async<std::vector<std::string>>([&](HttpClient& c) -> Task<std::vector<std::string>> {
    ClientRequest req{.url = server.url("/sse")};
    auto stream = co_await c.open(std::move(req));
    std::vector<std::string> out;
    out.push_back(std::to_string(stream->status()) + " " + stream->headers().get("content-type").value_or(""));
    for (;;) {
      auto piece = co_await stream->read_some();
      if (!piece) break;
      out.push_back(*piece);
    }
    co_return out;
  });
  ASSERT_EQ(pieces.size(), 4u);
  EXPECT_EQ(pieces[0], "200 text/event-stream");
  EXPECT_EQ(pieces[1], "data: 0\n\n");
  EXPECT_EQ(pieces[3], "data: 2\n\n");
}

// Passes everything on but ending with a last piece, which then takes the
// interface's own way (a write, then the end).
class PlainEndWriter final : public ResponseWriter {
 public:
  explicit PlainEndWriter(ResponseWriter& inner) : inner_(inner) {}
  Task<bool> send(Response response) override { return inner_.send(std::move(response)); }
  Task<bool> begin_stream(int status, Headers headers) override { return inner_.begin_stream(status, std::move(headers)); }
  Task<bool> write(std::string_view bytes) override { return inner_.write(bytes); }
  Task<bool> end_stream() override { return inner_.end_stream(); }
  void abort_stream() override { inner_.abort_stream(); }
  bool started() const override { return inner_.started(); }
  bool client_gone() const override { return inner_.client_gone(); }

 private:
  ResponseWriter& inner_;
};

// A stream ended together with its last piece carries the same bytes as a
// write followed by the end, whether the server's writer puts both in one
// write or a writer without that does them one after the other; the
// client's stream tells that the body has ended once it has read it all.
TEST(NetRoundTrip, AStreamEndedWithItsLastPieceIsFramedAsAWriteThenTheEnd) {
  for (const bool server_writer : {true, false}) {
    for (const std::string last : {"", "data: [DONE]\n\n"}) {
      const std::string name = std::string(server_writer ? "server" : "plain") + " writer, last " + last;
      ServerThread server([&](Request&, ResponseWriter& raw) -> Task<void> {
        PlainEndWriter plain(raw);
        ResponseWriter& w = server_writer ? raw : plain;
        Headers none;
        co_await w.begin_stream(200, std::move(none));
        co_await w.write("data: 1\n\n");
        co_await w.end_stream_with(last);
        const bool late = co_await w.write("late");
        EXPECT_FALSE(late) << name;
      });
      const std::string response =
          raw_exchange(server.port(), "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", 2s);
      std::string framed = "9\r\ndata: 1\n\n\r\n";
      if (!last.empty()) framed += "e\r\n" + last + "\r\n";
      framed += "0\r\n\r\n";
      const auto body_at = response.find("\r\n\r\n");
      ASSERT_NE(body_at, std::string::npos) << name;
      EXPECT_EQ(response.substr(body_at + 4), framed) << name;

      auto seen = run_async<std::vector<std::string>>([&](HttpClient& c) -> Task<std::vector<std::string>> {
        ClientRequest req{.url = server.url("/")};
        auto stream = co_await c.open(std::move(req));
        std::vector<std::string> out;
        while (auto piece = co_await stream->read_some())
          out.push_back(*piece + (stream->finished() ? " (end)" : ""));
        out.push_back(stream->finished() ? "finished" : "not finished");
        co_return out;
      });
      std::vector<std::string> expected{"data: 1\n\n"};
      if (!last.empty()) expected.push_back(last);
      expected.emplace_back("finished");
      // The piece read last may or may not have arrived with the end.
      for (auto& piece : seen)
        if (piece.ends_with(" (end)")) piece.resize(piece.size() - 6);
      EXPECT_EQ(seen, expected) << name;
    }
  }
}

// Chunks that are already in the client's hands when it reads: read_some
// keeps the sender's chunks apart, read_arrived joins them into one piece,
// and so does read_arrived_view, where the stream holds it; all wait for
// what has not arrived yet. The server sends the head and three chunks in
// one write, the last chunk only after the first reads.
TEST(NetRoundTrip, ReadArrivedJoinsTheChunksThatHaveArrived) {
  enum class Read { some, arrived, arrived_view };
  struct Case {
    Read read;
    std::vector<std::string> pieces;
  };
  for (const Case& c : {Case{Read::some, {"a", "bb", "ccc", "dddd"}}, Case{Read::arrived, {"abbccc", "dddd"}},
                        Case{Read::arrived_view, {"abbccc", "dddd"}}}) {
    const auto [listener, port] = raw_listener();
    std::atomic<bool> first_read{false};
    std::thread server([&] {
      const int fd = accept_request_head(listener);
      char buf[4096];
      const std::string first = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n2\r\nbb\r\n3\r\nccc\r\n";
      ::send(fd, first.data(), first.size(), MSG_NOSIGNAL);
      while (!first_read) std::this_thread::sleep_for(1ms);
      const std::string rest = "4\r\ndddd\r\n0\r\n\r\n";
      ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      ::recv(fd, buf, sizeof buf, 0);  // until the client closes
      ::close(fd);
    });
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/sse";
    auto pieces = run_async<std::vector<std::string>>([&](HttpClient& client) -> Task<std::vector<std::string>> {
      ClientRequest req{.url = url};
      auto stream = co_await client.open(std::move(req));
      std::vector<std::string> out;
      for (;;) {
        std::optional<std::string> piece;
        if (c.read == Read::arrived) {
          piece = co_await stream->read_arrived();
        } else if (c.read == Read::some) {
          piece = co_await stream->read_some();
        } else if (const auto view = co_await stream->read_arrived_view()) {
          piece = std::string(*view);
        }
        if (!piece) break;
        out.push_back(*piece);
        if (out.size() == 3 || c.read != Read::some) first_read = true;
      }
      stream->close();
      co_return out;
    }, ClientOptions{.max_idle_per_host = 0});
    first_read = true;
    server.join();
    ::close(listener);
    EXPECT_EQ(pieces, c.pieces) << static_cast<int>(c.read);
  }
}

// A whole answer of announced length is read into its place: in one piece,
// arriving over several reads (longer than one read's room), announced but
// never sent (an answer to HEAD), or cut short by the peer.
TEST(NetRoundTrip, AWholeAnswerOfAnnouncedLengthIsReadAsItArrives) {
  std::string large(150 * 1024, 'x');
  for (std::size_t i = 0; i < large.size(); i += 997) large[i] = static_cast<char>('a' + i % 26);
  struct Case {
    const char* name;
    std::string method;
    std::vector<std::string> pieces;  // written one by one, 20 ms apart; then the peer closes
    std::string body;                 // expected, or the error kind
    bool fails = false;
  };
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: ";
  const std::vector<Case> cases = {
      {"one piece", "GET", {head + "5\r\n\r\nhello"}, "hello"},
      {"several reads", "GET",
       {head + std::to_string(large.size()) + "\r\n\r\n" + large.substr(0, 10), large.substr(10, 70000),
        large.substr(70010)},
       large},
      {"announced for HEAD", "HEAD", {head + "1000\r\n\r\n"}, ""},
      {"cut short", "GET", {head + "10\r\n\r\n0123"}, "RemoteProtocolError", true},
      {"chunked", "GET", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"}, "hello"},
      {"no content", "GET", {"HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n"}, ""},
  };
  // Read whole, and handed to a reader (in its place when it came with the
  // head): the same bytes, the same errors.
  for (const bool to_reader : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (to_reader ? ", to a reader" : ""));
      const auto [listener, port] = raw_listener();
      std::thread server([&] {
        const int fd = accept_request_head(listener);
        for (const auto& piece : c.pieces) {
          ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
          std::this_thread::sleep_for(20ms);
        }
        ::close(fd);
      });
      ClientRequest req{.method = c.method, .url = "http://127.0.0.1:" + std::to_string(port) + "/"};
      std::string got;
      int readings = 0;
      try {
        if (!to_reader) {
          got = fetch_blocking(req).body;
        } else {
          const ClientResponse head = run_async<ClientResponse>([&](HttpClient& client) -> Task<ClientResponse> {
            co_return co_await client.request(req, 1u << 20, [&](const ClientResponse& h, std::string_view body) {
              ++readings;
              EXPECT_GE(h.status, 200);
              got.assign(body);
            });
          });
          EXPECT_TRUE(head.body.empty());
          EXPECT_EQ(readings, 1);
        }
      } catch (const HttpClientError& e) {
        got = e.kind();
      }
      server.join();
      ::close(listener);
      EXPECT_EQ(got.size(), c.body.size());
      EXPECT_TRUE(got == c.body);
    }
  }
}

// A body read in its place leaves its connection fit for the next request,
// and what the reader throws comes out of the call and closes it.
TEST(NetRoundTrip, ABodyReadInItsPlaceKeepsItsConnectionAndAReadersErrorClosesIt) {
  std::mutex mutex;
  std::vector<int> peers;
  ServerThread server([&](Request& req, ResponseWriter& w) -> Task<void> {
    {
      std::lock_guard lock(mutex);
      peers.push_back(req.remote_port);
    }
    co_await reply(w, 200, "answer " + req.path);
  });
  const std::vector<std::string> got = run_async<std::vector<std::string>>([&](HttpClient& c) -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    for (const char* path : {"/1", "/2", "/throw", "/3"}) {
      ClientRequest creq{.url = server.url(path)};
      try {
        co_await c.request(std::move(creq), 1u << 20, [&](const ClientResponse&, std::string_view body) {
          if (body == "answer /throw") throw std::runtime_error("refused");
          out.emplace_back(body);
        });
      } catch (const std::runtime_error& e) {
        out.emplace_back(e.what());
      }
    }
    co_return out;
  });
  EXPECT_EQ(got, (std::vector<std::string>{"answer /1", "answer /2", "refused", "answer /3"}));
  ASSERT_EQ(peers.size(), 4u);
  EXPECT_EQ(peers[0], peers[1]) << "kept alive after a body read in place";
  EXPECT_EQ(peers[1], peers[2]);
  EXPECT_NE(peers[2], peers[3]) << "closed after the reader threw";
}

TEST(NetRoundTrip, AbortedStreamIsNotAComplete) {
  ServerThread server([](Request&, ResponseWriter& w) -> Task<void> {
    co_await w.begin_stream(200, {});
    co_await w.write("partial");
    w.abort_stream();
  });
  auto kind = run_async<std::string>([&](HttpClient& c) -> Task<std::string> {
    ClientRequest creq{.url = server.url("/")};
    auto stream = co_await c.open(std::move(creq));
    std::string got;
    std::string kind = "none";
    try {
      got = co_await stream->read_rest(1000);
    } catch (const HttpClientError& e) {
      kind = e.kind();
    }
    co_return kind;
  });
  EXPECT_EQ(kind, "RemoteProtocolError");
}

TEST(NetRoundTrip, WriterReportsClientGone) {
  std::atomic<int> outcome{0};  // 1: a write failed, 2: all writes succeeded
  ServerThread server([&](Request&, ResponseWriter& w) -> Task<void> {
    co_await w.begin_stream(200, {});
    std::string piece(64 * 1024, 'x');
    for (int i = 0; i < 2000; ++i) {
      bool ok = co_await w.write(piece);
      if (!ok) {
        outcome = w.client_gone() ? 1 : 3;
        co_return;
      }
      co_await sleep_for(1ms);
    }
    outcome = 2;
  });
  run_async<int>([&](HttpClient& c) -> Task<int> {
    ClientRequest creq{.url = server.url("/")};
    auto stream = co_await c.open(std::move(creq));
    co_await stream->read_some();
    stream->close();
    co_return 0;
  });
  for (int i = 0; i < 500 && outcome == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(outcome, 1);
}

TEST(NetRoundTrip, KeepAliveReusesOneConnection) {
  std::mutex mutex;
  std::set<int> peers;
  ServerThread server([&](Request& req, ResponseWriter& w) -> Task<void> {
    {
      std::lock_guard lock(mutex);
      peers.insert(req.remote_port);
    }
    co_await reply(w, 200, "ok");
  });
  run_async<int>([&](HttpClient& c) -> Task<int> {
    for (int i = 0; i < 5; ++i) {
      ClientRequest creq{.url = server.url("/")};
      co_await c.request(std::move(creq));
    }
    co_return 0;
  });
  EXPECT_EQ(peers.size(), 1u);
}

// A front server relays each request to one upstream through a client kept
// on its serving loop. The upstream answers every request on the connection
// it came on, then, by case, keeps it, closes it without saying so, or
// sends bytes nobody asked for (with its answer, or right after it). Each
// request reaches the upstream once and gets its own answer back: a
// connection its upstream closed or spoke on unasked is not used again,
// even for a request that may not be sent twice.
TEST(NetRoundTrip, AConnectionKeptByAServingLoopIsUsedAgainOnlyWhileSound) {
  enum class After { keep, close, stray_with_answer, stray_after_answer };
  struct Case {
    const char* name;
    After after;
    std::string method;
    bool resend;  // ClientOptions::resend_sent_requests
  };
  const std::vector<Case> cases = {
      {"kept, a request sent once", After::keep, "POST", false},
      {"closed unannounced, a request sent once", After::close, "POST", false},
      {"closed unannounced, a request that may be sent again", After::close, "GET", true},
      {"stray bytes with the answer, a request sent once", After::stray_with_answer, "POST", false},
      {"stray bytes with the answer, a request that may be sent again", After::stray_with_answer, "GET", true},
      {"stray bytes after the answer, a request sent once", After::stray_after_answer, "POST", false},
      {"stray bytes after the answer, a request that may be sent again", After::stray_after_answer, "GET", true},
  };
  constexpr int kRequests = 3;
  const std::string stray = "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\n\r\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [listener, port] = raw_listener();
    std::atomic<int> answered{0};     // requests the upstream has answered, and done with as the case says
    std::atomic<int> connections{0};  // connections the upstream accepted
    std::thread upstream([&, listener = listener] {
      int fd = -1;
      while (answered < kRequests) {
        if (fd < 0) {
          pollfd arriving{listener, POLLIN, 0};
          if (::poll(&arriving, 1, 10000) != 1) return;
          fd = ::accept(listener, nullptr, nullptr);
          ++connections;
        }
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos ||
               (c.method == "POST" && request.size() < request.find("\r\n\r\n") + 5)) {
          pollfd readable{fd, POLLIN, 0};
          const ssize_t n = ::poll(&readable, 1, 10000) == 1 ? ::recv(fd, buf, sizeof buf, 0) : -1;
          if (n <= 0) break;
          request.append(buf, static_cast<std::size_t>(n));
        }
        if (request.find("\r\n\r\n") == std::string::npos) {  // the client closed it: the next one comes
          ::close(fd);
          fd = -1;
          continue;
        }
        std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nanswer " + std::to_string(answered + 1);
        if (c.after == After::stray_with_answer) answer += stray;
        ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        if (c.after == After::stray_after_answer) ::send(fd, stray.data(), stray.size(), MSG_NOSIGNAL);
        if (c.after == After::close) {
          ::close(fd);
          fd = -1;
        }
        ++answered;
      }
      if (fd >= 0) ::close(fd);
    });
    struct Join {
      std::thread& upstream;
      int listener;
      ~Join() {
        upstream.join();
        ::close(listener);
      }
    } join{upstream, listener};

    std::unique_ptr<HttpClient> client;
    ServerThread front([&, port = port](Request&, ResponseWriter& w) -> Task<void> {
      ClientRequest relayed;
      relayed.method = c.method;
      relayed.url = "http://127.0.0.1:" + std::to_string(port) + "/";
      if (c.method == "POST") relayed.body = "x";
      std::string body;
      try {
        auto answer = co_await client->request(std::move(relayed));
        body = std::to_string(answer.status) + " " + answer.body;
      } catch (const HttpClientError& e) {
        body = e.kind();
      }
      co_await reply(w, 200, body);
    });
    client = std::make_unique<HttpClient>(front.server().executor(), ClientOptions{.resend_sent_requests = c.resend});
    for (int i = 1; i <= kRequests; ++i) {
      ClientResponse got = fetch_blocking({.url = front.url("/")});
      EXPECT_EQ(got.body, "200 answer " + std::to_string(i));
      // The upstream is done with the request as the case says before the next one comes.
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (answered < i && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(answered, kRequests);
    EXPECT_EQ(connections, c.after == After::keep ? 1 : kRequests);
  }
}

TEST(NetRoundTrip, StalePooledConnectionIsReplaced) {
  // The server closes every connection after answering, without saying so in
  // the reply: the pooled connection is dead and the next call must not fail.
  ServerThread server([&](Request&, ResponseWriter& w) -> Task<void> {
    co_await reply(w, 200, "ok");
    w.abort_stream();
  });
  auto bodies = run_async<std::string>([&](HttpClient& c) -> Task<std::string> {
    std::string out;
    for (int i = 0; i < 3; ++i) {
      ClientRequest creq{.url = server.url("/")};
      auto r = co_await c.request(std::move(creq));
      out += r.body;
      co_await sleep_for(20ms);
    }
    co_return out;
  });
  EXPECT_EQ(bodies, "okokok");
}

// A client that outlives the loops it served (its owner destroyed a loop
// first): the connection kept alive for a loop is closed when that loop is
// destroyed, and a later loop, which may be given the same address, opens
// its own instead of writing on the socket of one that is gone.
TEST(NetRoundTrip, ALoopDestroyedBeforeItsClientClosesTheConnectionsKeptForIt) {
  auto [listener, port] = raw_listener();
  std::atomic<bool> stop{false};
  std::atomic<int> served{0};   // connections answered
  std::atomic<int> closed{0};   // of those, closed by the client
  std::atomic<int> reused{0};   // of those, sent another request
  std::thread peer([&, listener = listener] {
    while (!stop) {
      pollfd waiting{listener, POLLIN, 0};
      if (::poll(&waiting, 1, 50) <= 0) continue;
      const int fd = accept_request_head(listener);
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      // Counted before the answer goes: the client may read it and look at
      // the count before this thread runs again.
      ++served;
      ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      // What comes next on the kept-alive connection: its end, or more.
      pollfd next{fd, POLLIN, 0};
      while (!stop && ::poll(&next, 1, 50) == 0) {
      }
      char byte;
      if (!stop && ::recv(fd, &byte, 1, 0) > 0) ++reused;
      else if (!stop) ++closed;
      ::close(fd);
    }
  });
  struct Join {
    std::atomic<bool>& stop;
    std::thread& peer;
    int listener;
    ~Join() {
      stop = true;
      peer.join();
      ::close(listener);
    }
  } join{stop, peer, listener};

  boost::asio::io_context home;
  HttpClient client(home.get_executor());
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    auto loop = std::make_unique<boost::asio::io_context>();
    std::string body;
    boost::asio::co_spawn(
        *loop,
        [&]() -> Task<void> {
          ClientRequest request{.url = url};
          auto response = co_await client.request(std::move(request));
          body = response.body;
        },
        boost::asio::detached);
    loop->run();
    ASSERT_EQ(body, "ok");
    ASSERT_EQ(served, round);
    EXPECT_EQ(closed, round - 1);  // kept alive while its loop lives
    loop.reset();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (closed < round && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(closed, round) << "the connection outlived its loop";
  }
  EXPECT_EQ(reused, 0);
}

// A loop whose end can be begun apart from its destruction: its services
// let go of their work first (as a loop's destructor does), and are freed
// only when the object goes.
struct EndingLoop : boost::asio::io_context {
  void begin_end() { shutdown(); }
};

// A stream opened on a loop is read to its end elsewhere after that loop's
// end has begun (its owner destroys it meanwhile, say): the connection is
// closed then, not kept alive for a loop that is going, whose successor
// may be given the same address.
TEST(NetRoundTrip, AStreamReadToItsEndAfterItsLoopEndedClosesItsConnection) {
  auto [listener, port] = raw_listener();
  std::promise<bool> closed_by_client;
  auto closed = closed_by_client.get_future();
  std::thread peer([&, listener = listener] {
    pollfd arriving{listener, POLLIN, 0};
    if (::poll(&arriving, 1, 10000) != 1) {
      closed_by_client.set_value(false);
      return;
    }
    const int fd = accept_request_head(listener);
    // Head and body in one write: the client has the body in its buffer
    // with the head, so that reading it touches no socket.
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    pollfd next{fd, POLLIN, 0};
    char byte;
    closed_by_client.set_value(::poll(&next, 1, 10000) == 1 && ::recv(fd, &byte, 1, 0) == 0);
    ::close(fd);
  });
  struct Join {
    std::thread& peer;
    int listener;
    ~Join() {
      peer.join();
      ::close(listener);
    }
  } join{peer, listener};

  EndingLoop opened_on;
  boost::asio::io_context home;
  auto client = std::make_unique<HttpClient>(home.get_executor());
  std::unique_ptr<ResponseStream> stream;
  boost::asio::co_spawn(
      opened_on,
      [&]() -> Task<void> {
        ClientRequest request{.url = "http://127.0.0.1:" + std::to_string(port) + "/"};
        stream = co_await client->open(std::move(request));
      },
      boost::asio::detached);
  // The read time-out's timer may still wait: run until the head is in.
  while (!stream && opened_on.run_one() > 0) {
  }
  ASSERT_TRUE(stream);
  opened_on.begin_end();

  boost::asio::io_context elsewhere;
  std::string body;
  boost::asio::co_spawn(
      elsewhere, [&]() -> Task<void> { body = co_await stream->read_rest(16); }, boost::asio::detached);
  elsewhere.run();
  EXPECT_EQ(body, "ok");
  EXPECT_TRUE(stream->finished());
  EXPECT_TRUE(closed.get()) << "the connection was kept for the loop that ended";
  // Gone before the loop's services are freed: whatever it still holds can
  // let go of them.
  stream.reset();
  client.reset();
}

TEST(NetRoundTrip, ARequestSentOnABrokenPooledConnectionIsResentOnlyWhenSafe) {
  // The server drops the connection on the second request it reads, after
  // the request arrived whole and before any answer: the pooled connection
  // passed its liveness check, so only the method and the option decide.
  struct Case {
    std::string name;
    std::string method;
    bool resend_sent_requests;
    std::string outcome;  // "ok" or the error kind
    int requests_seen;
  };
  for (const Case& c : std::vector<Case>{{"post, no resend", "POST", false, "RemoteProtocolError", 2},
                                         {"get, no resend", "GET", false, "ok", 3},
                                         {"put, no resend", "PUT", false, "ok", 3},
                                         {"post, resend", "POST", true, "ok", 3}}) {
    std::atomic<int> seen{0};
    ServerThread server([&](Request& req, ResponseWriter& w) -> Task<void> {
      co_await req.read_body(1 << 20);
      if (++seen == 2) {
        w.abort_stream();
        co_return;
      }
      co_await reply(w, 200, "ok");
    });
    ClientOptions options;
    options.resend_sent_requests = c.resend_sent_requests;
    std::string outcome = run_async<std::string>(
        [&](HttpClient& client) -> Task<std::string> {
          ClientRequest first{.method = c.method, .url = server.url("/"), .body = "row"};
          co_await client.request(std::move(first));
          ClientRequest second{.method = c.method, .url = server.url("/"), .body = "row"};
          try {
            auto r = co_await client.request(std::move(second));
            co_return r.body;
          } catch (const HttpClientError& e) {
            co_return e.kind();
          }
        },
        options);
    EXPECT_EQ(outcome, c.outcome) << c.name;
    EXPECT_EQ(seen.load(), c.requests_seen) << c.name;
  }
}

TEST(NetRoundTrip, BoundedHostMakesCallersWaitUpToThePoolTimeout) {
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  ServerThread server([&](Request&, ResponseWriter& w) -> Task<void> {
    int now = ++running;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    co_await sleep_for(200ms);
    --running;
    co_await reply(w, 200, "ok");
  });
  struct Case {
    std::string name;
    std::chrono::milliseconds pool;
    std::string outcomes;  // of three calls started at once, in start order
  };
  for (const Case& c : std::vector<Case>{{"callers wait their turn", 3000ms, "ok,ok,ok"},
                                         {"waits end at the pool time-out", 50ms, "ok,PoolTimeout,PoolTimeout"}}) {
    most = 0;
    boost::asio::io_context ioc;
    ClientOptions options;
    options.max_connections_per_host = 1;
    HttpClient client(ioc.get_executor(), options);
    std::vector<std::string> outcomes(3);
    for (int i = 0; i < 3; ++i) {
      boost::asio::co_spawn(
          ioc,
          [&, i]() -> Task<void> {
            ClientRequest request{.url = server.url("/")};
            request.timeouts.pool = c.pool;
            try {
              auto r = co_await client.request(std::move(request));
              outcomes[i] = r.body;
            } catch (const HttpClientError& e) {
              outcomes[i] = e.kind();
            }
          },
          boost::asio::detached);
    }
    ioc.run();
    EXPECT_EQ(outcomes[0] + "," + outcomes[1] + "," + outcomes[2], c.outcomes) << c.name;
    EXPECT_EQ(most.load(), 1) << c.name;
  }
}

TEST(NetRoundTrip, TimeoutsAndTransportErrorsHaveKinds) {
  ServerThread slow([](Request&, ResponseWriter& w) -> Task<void> {
    co_await sleep_for(600ms);
    co_await reply(w, 200, "late");
  });
  ClientRequest timed{.url = slow.url("/")};
  timed.timeouts.read = 100ms;
  EXPECT_EQ(error_kind([&] { fetch_blocking(timed); }), "ReadTimeout");

  std::uint16_t closed_port;
  {
    ServerThread gone([](Request&, ResponseWriter&) -> Task<void> { co_return; });
    closed_port = gone.port();
  }
  EXPECT_EQ(error_kind([&] { fetch_blocking({.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/"}); }),
            "ConnectError");
  EXPECT_EQ(error_kind([&] { fetch_blocking({.url = "ftp://example.org/"}); }), "UnsupportedProtocol");
  EXPECT_EQ(error_kind([&] { fetch_blocking({.url = "http://:80/"}); }), "InvalidURL");

  ServerThread big([](Request&, ResponseWriter& w) -> Task<void> { co_await reply(w, 200, std::string(5000, 'b')); });
  EXPECT_EQ(error_kind([&] { fetch_blocking({.url = big.url("/")}, 4999); }), "ReadError");
}

// The read time-out applies to each wait for bytes, as it stands when the
// wait begins: a body that trickles in more slowly in total than the time-out
// is read whole; a stall fails at the time-out, also on a kept-alive
// connection whose earlier request allowed a longer one.
TEST(NetRoundTrip, ReadTimeoutCountsFromEachWaitAsSetForIt) {
  std::mutex mutex;
  std::set<int> peers;
  ServerThread server([&](Request& req, ResponseWriter& w) -> Task<void> {
    {
      std::lock_guard lock(mutex);
      peers.insert(req.remote_port);
    }
    if (req.path == "/fast") co_return co_await reply(w, 200, "fast");
    Headers none;
    co_await w.begin_stream(200, none);
    for (int i = 0; i < 8; ++i) {
      co_await w.write("x");
      co_await sleep_for(req.path == "/trickle" ? 30ms : 600ms);
    }
    co_await w.end_stream();
  });
  using Clock = std::chrono::steady_clock;
  auto outcome = [](const std::function<Task<std::string>()>& read) -> Task<std::string> {
    try {
      co_return co_await read();
    } catch (const HttpClientError& e) {
      co_return e.kind();
    }
  };
  auto results = run_async<std::vector<std::string>>([&](HttpClient& c) -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    ClientRequest trickle{.url = server.url("/trickle")};
    trickle.timeouts.read = 150ms;
    out.push_back(co_await outcome([&]() -> Task<std::string> {
      auto response = co_await c.request(std::move(trickle));
      co_return response.body;
    }));
    ClientRequest fast{.url = server.url("/fast")};
    fast.timeouts.read = 10s;
    out.push_back((co_await c.request(std::move(fast))).body);
    ClientRequest stall{.url = server.url("/stall")};
    stall.timeouts.read = 150ms;
    const auto start = Clock::now();
    out.push_back(co_await outcome([&]() -> Task<std::string> {
      auto response = co_await c.request(std::move(stall));
      co_return response.body;
    }));
    out.push_back(Clock::now() - start < 450ms ? "in time" : "late");
    co_return out;
  });
  EXPECT_EQ(results, (std::vector<std::string>{"xxxxxxxx", "fast", "ReadTimeout", "in time"}));
  EXPECT_EQ(peers.size(), 1u);  // one kept-alive connection carried all three
}

// A handler may take longer than the server's idle time-out: the time-out
// covers waits for the client, not the handler's own work.
TEST(NetRoundTrip, IdleTimeoutDoesNotCutAHandlerThatTakesLonger) {
  ServerThread server(
      [](Request&, ResponseWriter& w) -> Task<void> {
        co_await sleep_for(1300ms);
        co_await reply(w, 200, "done");
      },
      ServerOptions{.idle_timeout = std::chrono::seconds(1)});
  EXPECT_EQ(fetch_blocking({.url = server.url("/")}).body, "done");
}

TEST(NetRoundTrip, ErrorMessagesHideUserinfoAndQuery) {
  std::uint16_t closed_port;
  {
    ServerThread gone([](Request&, ResponseWriter&) -> Task<void> { co_return; });
    closed_port = gone.port();
  }
  try {
    fetch_blocking({.url = "http://user:s3cret@127.0.0.1:" + std::to_string(closed_port) + "/p?key=s3cret"});
    FAIL() << "expected a connect error";
  } catch (const HttpClientError& e) {
    std::string msg = e.what();
    EXPECT_EQ(msg.find("s3cret"), std::string::npos) << msg;
    EXPECT_NE(msg.find("/p"), std::string::npos) << msg;
  }
}

TEST(NetRoundTrip, TlsVerifiesPeerAndHostName) {
  testsupport::TempDir dir;
  auto cert = dir.path() / "cert.pem", key = dir.path() / "key.pem";
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                    "-subj /CN=localhost -addext subjectAltName=DNS:localhost -keyout '" +
                    key.string() + "' -out '" + cert.string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  testsupport::PythonFake fake("tls_server.py", {cert.string(), key.string()});
  const std::string port = std::to_string(fake.port());
  std::ifstream in(cert);
  std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  auto get = [&](const std::string& host, const std::string& ca) {
    return run_async<std::string>(
        [&](HttpClient& c) -> Task<std::string> {
          ClientRequest creq{.url = "https://" + host + ":" + port + "/"};
          auto r = co_await c.request(std::move(creq));
          co_return r.body;
        },
        ClientOptions{.extra_ca_pem = ca});
  };
  EXPECT_EQ(get("localhost", pem), "secure-ok");
  EXPECT_EQ(error_kind([&] { get("localhost", ""); }), "ConnectError");  // not in the system store
  EXPECT_EQ(error_kind([&] { get("127.0.0.1", pem); }), "ConnectError");  // name not in the certificate
}

TEST(NetOffload, RunsOffTheLoopAndPropagatesErrors) {
  auto loop_thread = std::this_thread::get_id();
  auto result = run_async<int>([&](HttpClient&) -> Task<int> {
    auto worker = co_await offload_result<std::thread::id>([] { return std::this_thread::get_id(); });
    EXPECT_NE(worker, loop_thread);
    EXPECT_EQ(std::this_thread::get_id(), loop_thread);  // resumed on the loop
    bool thrown = false;
    try {
      co_await offload([] { throw std::runtime_error("db locked"); });
    } catch (const std::runtime_error& e) {
      thrown = std::string(e.what()) == "db locked";
    }
    co_return thrown ? 1 : 0;
  });
  EXPECT_EQ(result, 1);
}

// A loop closed while one of its jobs is still away on the pool: the owner's
// wait outlasts its limit until the job is done with the caller's frame and
// the loop (returning false), instead of letting the loop go under it.
TEST(NetOffload, ALoopIsNotLetGoWhileAJobStillRunsPastTheLimit) {
  boost::asio::io_context ioc;
  std::atomic<bool> started{false}, let_go{false}, finished{false};
  boost::asio::co_spawn(
      ioc,
      [&]() -> Task<void> {
        co_await offload([&] {
          started = true;
          while (!let_go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          finished = true;
        });
      },
      boost::asio::detached);
  ioc.run_for(std::chrono::milliseconds(20));  // the job is handed to the pool; the loop stops
  std::atomic<bool> returned{false};
  bool drained = true;
  std::thread owner([&] {
    drained = drain_offloads(ioc, std::chrono::milliseconds(20));
    returned = true;
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!started && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(started.load());
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // well past the owner's limit
  EXPECT_FALSE(returned.load()) << "the owner went on while the job still ran";
  let_go = true;
  owner.join();
  EXPECT_FALSE(drained);
  EXPECT_TRUE(finished.load());
  EXPECT_TRUE(drain_offloads(ioc, std::chrono::milliseconds(20)));
}

TEST(NetText, PercentDecodingAndRedaction) {
  struct Case {
    std::string in, out;
  };
  for (const auto& c : std::vector<Case>{{"a%20b", "a b"}, {"a+b", "a+b"}, {"%2Fx", "/x"}, {"%zz", "%zz"}, {"%4", "%4"}, {"%C3%A9", "é"},
                                           {"%FF", "\uFFFD"}, {"a%C3", "a\uFFFD"}, {"%E9t%C3%A9", "\uFFFDt\u00E9"}})
    EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
  auto q = parse_query("provider_id=deep%20seek&flag&x=a+b&&project_id=p%2F1");
  ASSERT_EQ(q.size(), 4u);
  EXPECT_EQ(q[0], (std::pair<std::string, std::string>{"provider_id", "deep seek"}));
  EXPECT_EQ(q[1], (std::pair<std::string, std::string>{"flag", ""}));
  EXPECT_EQ(q[2].second, "a b");
  EXPECT_EQ(q[3].second, "p/1");
  for (const auto& c : std::vector<Case>{
           {"https://u:p@api.example.com:8443/v1/x?key=abc#f", "https://api.example.com:8443/v1/x"},
           {"http://127.0.0.1:8000/context?q=secret", "http://127.0.0.1:8000/context"},
           {"http://host", "http://host"}})
    EXPECT_EQ(redact_url(c.in), c.out) << c.in;
}

// A program that the server's process starts (a test program, a browser, a
// probe) holds none of the server's listening sockets: once the server
// stops, another starts on its port while the program still runs. With one
// loop and with several (which share the sockets).
TEST(NetRoundTrip, AProgramTheProcessStartedKeepsNoneOfTheServersPorts) {
  for (const std::size_t threads : {std::size_t{1}, std::size_t{3}}) {
    SCOPED_TRACE(threads);
    auto server = std::make_unique<ServerThread>(echo_handler, common::net::ServerOptions{.threads = threads});
    const std::uint16_t port = server->port();
    pid_t child = 0;
    char sleep_program[] = "/bin/sleep";
    char seconds[] = "30";
    char* argv[] = {sleep_program, seconds, nullptr};
    ASSERT_EQ(::posix_spawn(&child, sleep_program, nullptr, nullptr, argv, environ), 0);
    server.reset();
    std::optional<ServerThread> again;
    try {
      again.emplace(echo_handler, common::net::ServerOptions{.port = port});
    } catch (const std::exception& e) {
      ADD_FAILURE() << "port " << port << " still taken: " << e.what();
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
}
