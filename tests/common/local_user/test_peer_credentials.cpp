// Who is at the other end of a loopback connection: both kernel interfaces
// on real sockets (this user's, another user's, a client that has already
// closed, IPv4, IPv6 and a dual-stack client), the /proc/net/tcp reader on
// fixed lines, the refusal log's minute per uid, and the server's refusal
// as another user sees it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cstring>
#include <thread>

#include "common/local_user/peer_credentials.hpp"
#include "proc_net_lines.hpp"
#include "support/loopback.hpp"
#include "support/other_user.hpp"

using common::local_user::ConnectionTuple;
using common::local_user::PeerLookupMethod;
using common::local_user::PeerUser;

namespace {

// Sole owner of one descriptor, with -1 meaning none. Declaring the move constructor deletes the
// copies, so two objects can't both close the same number.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  // The source is left at -1, so its destructor skips the close and the descriptor lives on in the
  // new object.
  Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A listener on `family`'s loopback address, port chosen by the kernel.
struct Listener {
  int family;
  Fd fd;
  std::uint16_t port = 0;

  // A failed socket() leaves -1 in `fd`, which bind() then rejects, so that failure ends in the
  // same exception. By then the `fd` member is fully built, so a throw from the body still closes
  // the socket.
  explicit Listener(int f) : family(f), fd(::socket(f, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_storage address = loopback(f, 0);
    // The backlog lets a connection complete before anyone accepts it. The single-threaded tests
    // rely on this: they connect first and call accept() afterwards.
    if (::bind(fd.fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd.fd, 8) != 0)
      throw std::runtime_error("listen failed");
    // The bind asked for port 0, so the port actually assigned is known only by reading the
    // address back; it arrives in network byte order.
    socklen_t length = sizeof(address);
    ::getsockname(fd.fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(f == AF_INET ? reinterpret_cast<sockaddr_in&>(address).sin_port
                              : reinterpret_cast<sockaddr_in6&>(address).sin6_port);
  }
  // Blocks until a connection is queued. The result owns the accepted socket, separately from the
  // listening one.
  Fd accept() { return Fd(::accept4(fd.fd, nullptr, nullptr, SOCK_CLOEXEC)); }

  // `client_family` AF_INET6 towards an IPv4 listener connects to the
  // mapped address (a dual-stack client).
  static sockaddr_storage loopback(int family, std::uint16_t port, bool mapped = false) {
    sockaddr_storage out{};
    if (family == AF_INET) {
      auto& in = reinterpret_cast<sockaddr_in&>(out);
      in.sin_family = AF_INET;
      in.sin_port = htons(port);
      in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else {
      auto& in6 = reinterpret_cast<sockaddr_in6&>(out);
      in6.sin6_family = AF_INET6;
      in6.sin6_port = htons(port);
      if (mapped) ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &in6.sin6_addr);
      else in6.sin6_addr = in6addr_loopback;
    }
    return out;
  }
};

// Returns once the kernel has completed the handshake, which needs no accept() on the other side.
// Throws instead of returning an unconnected socket.
Fd connect_to(const Listener& listener, int client_family) {
  Fd client(::socket(client_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const bool mapped = client_family == AF_INET6 && listener.family == AF_INET;
  sockaddr_storage to = Listener::loopback(client_family, listener.port, mapped);
  if (::connect(client.fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0)
    throw std::runtime_error("connect failed");
  return client;
}

void expect_uid(const PeerUser& peer, uid_t uid, const std::string& label) {
  // A fatal assertion leaves only this helper, which keeps the dereference below from touching an
  // empty optional; the calling test carries on with its next check.
  ASSERT_TRUE(peer.uid.has_value()) << label << ": " << peer.failure;
  EXPECT_EQ(*peer.uid, uid) << label;
}

// Each interface is asked by itself, so a wrong answer from one can't be hidden by a right one
// from the other.
constexpr PeerLookupMethod kMethods[] = {PeerLookupMethod::sock_diag, PeerLookupMethod::proc_net};
const char* name_of(PeerLookupMethod method) { return method == PeerLookupMethod::sock_diag ? "sock_diag" : "proc_net"; }

}  // namespace

TEST(PeerCredentials, BothInterfacesNameTheOwnerOfALiveClient) {
  struct Case {
    const char* name;
    int listener_family;
    int client_family;
  } cases[] = {
      {"IPv4", AF_INET, AF_INET},
      {"IPv6", AF_INET6, AF_INET6},
      {"dual-stack client to an IPv4 listener", AF_INET, AF_INET6},
  };
  for (const auto& c : cases) {
    Listener listener(c.listener_family);
    Fd client = connect_to(listener, c.client_family);
    Fd accepted = listener.accept();
    // The tuple is read from the accepted socket, whose local end is the server. Comparing
    // server.port with the listener's port catches swapped ends, which would show the client's
    // port there.
    const auto tuple = common::local_user::accepted_connection_tuple(accepted.fd);
    ASSERT_TRUE(tuple) << c.name;
    EXPECT_EQ(tuple->server.port, listener.port) << c.name;
    for (auto method : kMethods)
      expect_uid(common::local_user::lookup_peer_user(*tuple, method), ::geteuid(), std::string(c.name) + " " + name_of(method));
    // The same question through the call that takes the descriptor and is given no method.
    expect_uid(common::local_user::peer_user_of_accepted(accepted.fd), ::geteuid(), c.name);
  }
}

TEST(PeerCredentials, AClientThatClosedIsNobodys) {
  // Its socket is orphaned or in TIME_WAIT, which the kernel reports as
  // uid 0: taken at its word, a request sent and closed at once would pass
  // for root's.
  Listener listener(AF_INET);
  // The order matters: the client connects, sends and closes while the connection still waits in
  // the queue, so it is already gone when accept() hands over the server's end.
  Fd client = connect_to(listener, AF_INET);
  const char request[] = "POST /memory/delete-all HTTP/1.1\r\n\r\n";
  ASSERT_GT(::send(client.fd, request, sizeof(request) - 1, 0), 0);
  ::close(std::exchange(client.fd, -1));
  Fd accepted = listener.accept();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the FIN's acknowledgement
  const auto tuple = common::local_user::accepted_connection_tuple(accepted.fd);
  ASSERT_TRUE(tuple);
  for (auto method : kMethods) {
    const PeerUser peer = common::local_user::lookup_peer_user(*tuple, method);
    // Without a uid value_or(-1) would print as 4294967295, but the message appears only when a
    // uid was wrongly given.
    EXPECT_FALSE(peer.uid) << name_of(method) << " named uid " << peer.uid.value_or(-1);
    // The reason is checked too: a closed client must be told apart from a socket that was not
    // found.
    EXPECT_NE(peer.failure.find("already closed"), std::string::npos) << name_of(method) << ": " << peer.failure;
  }
  EXPECT_FALSE(common::local_user::peer_user_of_accepted(accepted.fd).uid);
}

TEST(PeerCredentials, AnotherUsersClientIsNamedAsThatUser) {
  if (!testsupport::can_act_as_other_user()) GTEST_SKIP() << "needs root to act as another user";
  Listener listener(AF_INET);
  // The pipe carries no data. The child waits on its read end, and the parent's closing of the
  // write end gives it end-of-file. The child must close its own copy of the write end first, or
  // its read would never return and waitpid() below would hang.
  int hold[2];
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(hold[1]);
    // The group goes first, because after setuid() the process no longer has the right to change
    // it. _exit() keeps the child from running the test program's exit handlers.
    if (::setgid(testsupport::OTHER_GID) != 0 || ::setuid(testsupport::OTHER_UID) != 0) ::_exit(3);
    // Created only after the switch of user, so that the kernel records the other uid as the
    // socket's owner.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_storage to = Listener::loopback(AF_INET, listener.port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) ::_exit(4);
    char byte;
    (void)!::read(hold[0], &byte, 1);  // keeps the socket open until the parent is done
    ::_exit(0);
  }
  ::close(hold[0]);
  Fd accepted = listener.accept();
  const auto tuple = common::local_user::accepted_connection_tuple(accepted.fd);
  ASSERT_TRUE(tuple);
  for (auto method : kMethods)
    expect_uid(common::local_user::lookup_peer_user(*tuple, method), testsupport::OTHER_UID, name_of(method));
  expect_uid(common::local_user::peer_user_of_accepted(accepted.fd), testsupport::OTHER_UID, "accepted");
  ::close(hold[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The raw wait status is zero only for a normal exit with code 0; a failed connect, _exit(4),
  // would show as 1024.
  EXPECT_EQ(status, 0);
}

TEST(PeerCredentials, ProcNetLinesMatchTheClientSideOnly) {
  if constexpr (std::endian::native != std::endian::little) GTEST_SKIP() << "lines written as a little-endian host prints them";
  // Client 127.0.0.1:40000 (9C40) -> server 127.0.0.1:8000 (1F40).
  const testsupport::ProcNetLines table;
  const ConnectionTuple& v4 = table.v4;
  const ConnectionTuple& v6 = table.v6;
  const std::string& title = table.title;
  const auto line = &testsupport::ProcNetLines::line;
  // Each address is a 32-bit word printed in host order: the bytes 7F 00 00 01 read as 0100007F on
  // a little-endian machine. The port is plain hex, 9C40 being 40000.
  const std::string v4_client = "0100007F:9C40", v4_server = "0100007F:1F40";
  const std::string v6_client = "00000000000000000000000001000000:9C40";
  const std::string v6_server = "00000000000000000000000001000000:1F40";
  // Four words, each printed the same way: the mapped prefix's bytes 00 00 FF FF become FFFF0000,
  // followed by 0100007F for the IPv4 part.
  const std::string mapped_client = "0000000000000000FFFF00000100007F:9C40";
  const std::string mapped_server = "0000000000000000FFFF00000100007F:1F40";
  // `failure` is a part of the expected text, and "" is found in any string, so rows that expect a
  // uid put no demand on it. The tuples are references into `table`, which must outlive the rows.
  // In the second row the server's line comes first with uid 0, so a reader that ignored direction
  // would answer 0 instead of 1000.
  struct Case {
    const char* name;
    std::string text;
    const ConnectionTuple& tuple;
    std::optional<uid_t> uid;
    const char* failure;
  } cases[] = {
      {"established client", title + line(v4_client, v4_server, "01", "1000", "4242"), v4, 1000, ""},
      {"the server's own side is not the client",
       title + line(v4_server, v4_client, "01", "0", "77") + line(v4_client, v4_server, "01", "1000", "4242"), v4, 1000,
       ""},
      {"closed client in TIME_WAIT", title + line(v4_client, v4_server, "06", "0", "0"), v4, std::nullopt,
       "already closed"},
      {"orphaned client in FIN_WAIT1", title + line(v4_client, v4_server, "04", "1000", "0"), v4, std::nullopt,
       "already closed"},
      {"a listener on the client's port", title + line("0100007F:9C40", "00000000:0000", "0A", "0", "99"), v4,
       std::nullopt, "no such socket"},
      {"no line", title, v4, std::nullopt, "no such socket"},
      {"IPv6 client", title + line(v6_client, v6_server, "01", "1001", "5"), v6, 1001, ""},
      {"dual-stack client listed in tcp6", title + line(mapped_client, mapped_server, "01", "1002", "6"), v4, 1002, ""},
      {"malformed lines are skipped", title + "garbage\n   1: 0100007F 0100007F:1F40 01\n" +
                                          line(v4_client, v4_server, "01", "1003", "7"),
       v4, 1003, ""},
  };
  for (const auto& c : cases) {
    const PeerUser peer = common::local_user::find_peer_in_proc_net(c.text, c.tuple);
    EXPECT_EQ(peer.uid, c.uid) << c.name << ": " << peer.failure;
    EXPECT_NE(peer.failure.find(c.failure), std::string::npos) << c.name << ": " << peer.failure;
  }
}

TEST(PeerCredentials, RefusalsAreLoggedOncePerUserAMinute) {
  common::local_user::PeerRefusalLog log;
  // Times are handed to due() rather than read from a clock, so the test covers two minutes
  // without waiting.
  const auto t0 = common::local_user::PeerRefusalLog::Clock::time_point{} + std::chrono::hours(1);
  using std::chrono::seconds;
  // The steps share one log, so their order matters. Uid 65534 is logged at 0, held back at 59 and
  // due again at 60: the minute runs from the last logged refusal, not from the suppressed one.
  // Uid 1000, logged at 59, is due at 119. Unidentified clients have an entry of their own.
  struct Step {
    std::optional<uid_t> uid;
    seconds at;
    bool logged;
  } steps[] = {
      {65534, seconds(0), true},   {65534, seconds(59), false}, {1000, seconds(59), true},
      {std::nullopt, seconds(59), true}, {std::nullopt, seconds(60), false}, {65534, seconds(60), true},
      {65534, seconds(61), false}, {1000, seconds(119), true},
  };
  for (const auto& step : steps)
    EXPECT_EQ(log.due(step.uid, t0 + step.at), step.logged)
        << "uid " << (step.uid ? std::to_string(*step.uid) : "unidentified") << " at " << step.at.count() << " s";
}

TEST(PeerCredentials, TheServerRefusesAnotherUserBeforeReadingItsRequest) {
  if (!testsupport::can_act_as_other_user()) GTEST_SKIP() << "needs root to act as another user";
  // Atomic because the handler may run on a different thread from the one that reads the count.
  std::atomic<int> handled{0};
  testsupport::ServerThread server([&](common::net::Request&, common::net::ResponseWriter& writer) -> common::net::Task<void> {
    ++handled;
    common::net::Response ok;
    ok.body = "served";
    co_await writer.send(std::move(ok));
  });
  const std::string request = testsupport::raw_post_json("/anything", R"({"x":1})");
  const std::string refused = testsupport::raw_exchange_as_other_user(server.port(), request);
  EXPECT_EQ(testsupport::raw_status(refused), 403) << refused;
  EXPECT_EQ(testsupport::raw_body(refused), R"({"detail":"connection from another local user refused"})");
  EXPECT_NE(refused.find("application/json"), std::string::npos);
  // A 403 alone would not show that the handler stayed out of it; the count does.
  EXPECT_EQ(handled.load(), 0);

  // The same bytes sent by this process are served, so the refusal above came from who sent them
  // and not from what they said.
  const std::string served = testsupport::raw_exchange(server.port(), request);
  EXPECT_EQ(testsupport::raw_status(served), 200) << served;
  EXPECT_EQ(handled.load(), 1);
}

// A connection whose local user cannot be told (the kernel's interfaces
// unavailable, the client gone before the look-up) is refused like another
// user's: the check fails closed. The look-up is replaced through the
// server's option, so no privilege is needed.
TEST(PeerCredentials, TheServerRefusesAClientWhoseUserCannotBeIdentified) {
  // Builds an answer without a uid. `gone` varies between the rows to show that it makes no
  // difference to the refusal.
  const auto unidentified = [](std::string why, bool gone) {
    PeerUser peer;
    peer.failure = std::move(why);
    peer.client_gone = gone;
    return peer;
  };
  PeerUser own;
  own.uid = ::geteuid();
  PeerUser other;
  // It need not belong to an account; it only has to differ from this process's uid.
  other.uid = ::geteuid() + 1;
  struct Case {
    const char* name;
    PeerUser lookup;
    int status;
  } cases[] = {
      {"no interface answers", unidentified("sock_diag unavailable: Operation not permitted", false), 403},
      {"no such socket", unidentified("no such socket", false), 403},
      {"the client already closed", unidentified("the client socket is already closed", true), 403},
      {"another uid", other, 403},
      {"this process's uid", own, 200},
  };
  // Each row gets its own server and counter, so a count of 1 can come only from that row's
  // request.
  for (const Case& c : cases) {
    std::atomic<int> handled{0};
    common::net::ServerOptions options;
    // The descriptor is ignored and the row's answer returned. In every row the real client is
    // this process, so the look-up's answer is all that differs. `c` refers into `cases`, which
    // outlives the server.
    options.peer_lookup = [&c](int) { return c.lookup; };
    testsupport::ServerThread server(
        [&](common::net::Request&, common::net::ResponseWriter& writer) -> common::net::Task<void> {
          ++handled;
          common::net::Response ok;
          ok.body = "served";
          co_await writer.send(std::move(ok));
        },
        options);
    const std::string reply = testsupport::raw_exchange(server.port(), testsupport::raw_post_json("/x", R"({"x":1})"));
    EXPECT_EQ(testsupport::raw_status(reply), c.status) << c.name << "\n" << reply;
    EXPECT_EQ(handled.load(), c.status == 200 ? 1 : 0) << c.name;
    if (c.status == 403) {
      // The body is the same whatever the reason, so the client is not told why the look-up
      // failed.
      EXPECT_EQ(testsupport::raw_body(reply), R"({"detail":"connection from another local user refused"})") << c.name;
    }
  }
}
