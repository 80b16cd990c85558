// A server on 127.0.0.1 holds [::1] at the same port too, refuses to start
// when someone else holds it (naming who), and reads a request line in
// absolute form as its origin form with the authority as the host.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <system_error>
#include <vector>

#include "common/net/http.hpp"
#include "support/loopback.hpp"
#include "support/other_user.hpp"

using common::net::HttpServer;
using common::net::Request;
using common::net::Response;
using common::net::ResponseWriter;
using common::net::ServerOptions;
using common::net::Task;
using testsupport::ListeningChild;
using testsupport::raw_body;
using testsupport::raw_exchange;
using testsupport::raw_status;
using testsupport::ServerThread;

namespace {

// Sends `bytes` to [::1]:`port` and reads until the peer closes.
std::string raw_exchange_v6(std::uint16_t port, const std::string& bytes) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(port);
  to.sin6_addr = in6addr_loopback;
  std::string reply;
  // A short send counts as a failure too, so the loop below reads only once the full request has
  // gone out; otherwise the reply stays empty. MSG_NOSIGNAL turns a closed peer into an error
  // return, where SIGPIPE would end the test program.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    char buffer[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      // Five seconds without a byte, not five in total: a server that leaves the connection open
      // ends the loop here with what came so far, instead of hanging the test.
      if (::poll(&p, 1, 5000) <= 0) break;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      reply.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return reply;
}

// Answers with what the server made of the request: "path|query|host".
Task<void> echo(Request& request, ResponseWriter& writer) {
  Response r;
  // A missing Host reads as empty text. The bars keep empty parts visible: GET /a with Host
  // localhost:8000 comes back as "/a||localhost:8000".
  r.body = request.path + "|" + request.query + "|" + request.headers.get("host").value_or("");
  co_await writer.send(std::move(r));
}

std::string get(const std::string& target, const std::string& host) {
  return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
}

}  // namespace

TEST(LoopbackTwin, TheServerAnswersOnBothLoopbackAddressesOfItsPort) {
  ServerThread server(echo);
  const std::string host = "localhost:" + std::to_string(server.port());
  auto v4 = raw_exchange(server.port(), get("/a", host));
  auto v6 = raw_exchange_v6(server.port(), get("/a", host));
  EXPECT_EQ(raw_status(v4), 200) << v4;
  EXPECT_EQ(raw_status(v6), 200) << v6;
  EXPECT_EQ(raw_body(v6), "/a||" + host);
}

TEST(LoopbackTwin, ATwinHeldElsewhereStopsTheStartAndNamesItsHolder) {
  struct Case {
    const char* name;
    bool as_other_user;
    std::string holder;
  };
  std::vector<Case> cases{{"another program of this user", false, "another program of this user holds it"}};
  // This holder needs the right to switch users; without it the test still runs with the first
  // one.
  if (testsupport::can_act_as_other_user())
    cases.push_back({"another user", true, "a program of user nobody (uid 65534) holds it"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The child takes its port first and the server is then pointed at that number, so the two
    // clash whichever port came up.
    ListeningChild twin(true, 0, c.as_other_user);
    const std::string port = std::to_string(twin.port());
    ServerOptions options;
    options.port = twin.port();
    // Declared outside the try block so that it is still alive at the port check below: a closed
    // port there is the work of the failed listen(), not of the destructor.
    HttpServer server(options, echo);
    try {
      server.listen();
      ADD_FAILURE() << "the server started beside a twin it does not hold";
    } catch (const std::system_error& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find("cannot listen on [::1]:" + port + " beside 127.0.0.1:" + port), std::string::npos) << what;
      EXPECT_NE(what.find(c.holder), std::string::npos) << what;
      EXPECT_NE(what.find("http://localhost:" + port), std::string::npos) << what;
      EXPECT_NE(what.find("Stop that program, or start this server with another --port"), std::string::npos) << what;
    }
    // Nothing is left listening on 127.0.0.1 either.
    EXPECT_FALSE(testsupport::port_open(twin.port()));
  }
}

TEST(LoopbackTwin, ARequestLineInAbsoluteFormIsReadAsItsOriginForm) {
  ServerThread server(echo);
  const std::string at = "127.0.0.1:" + std::to_string(server.port());
  struct Case {
    std::string target;
    std::string host_header;
    std::string seen;  // path|query|host
  };
  const std::vector<Case> cases{
      {"/health", at, "/health||" + at},
      {"http://" + at + "/health", at, "/health||" + at},
      // The authority replaces whatever Host says.
      {"http://" + at + "/health?x=1", "evil.example", "/health|x=1|" + at},
      {"HTTP://LOCALHOST/a/b", at, "/a/b||LOCALHOST"},
      {"http://" + at, at, "/||" + at},
      {"http://" + at + "?q", at, "/|q|" + at},
      {"https://[::1]:9/x", at, "/x||[::1]:9"},
      {"http://evil.example/health", at, "/health||evil.example"},
  };
  for (const auto& c : cases) {
    auto reply = raw_exchange(server.port(), get(c.target, c.host_header));
    EXPECT_EQ(raw_status(reply), 200) << c.target;
    EXPECT_EQ(raw_body(reply), c.seen) << c.target;
  }
}
