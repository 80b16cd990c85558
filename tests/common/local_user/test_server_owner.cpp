// Who holds the server end of a connection to this machine a client has
// made, and whether the client may send to it: the rule on uids (own, root,
// system accounts that exist), UID_MIN read from login.defs, which addresses
// are this machine's, both kernel interfaces on real sockets (queued and
// accepted connections, IPv4, IPv6, wildcard and dual-stack listeners,
// another user's server), the /proc/net reader on fixed lines, and the HTTP
// client sending nothing to another user's server at a loopback address or
// at the machine's own address.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>

#include "common/net/http.hpp"
#include "common/net/line_stream.hpp"
#include "common/local_user/local_addresses.hpp"
#include "common/local_user/peer_credentials.hpp"
#include "common/local_user/service_accounts.hpp"
#include "proc_net_lines.hpp"
#include "support/loopback.hpp"
#include "support/other_user.hpp"
#include "support/other_user_server.hpp"
#include "support/own_address.hpp"
#include "support/test_env.hpp"

using common::local_user::ConnectionTuple;
using common::local_user::PeerLookupMethod;
using common::local_user::PeerUser;

namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd, other.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

sockaddr_storage address_of(const char* text, std::uint16_t port, socklen_t& length) {
  sockaddr_storage out{};
  if (std::strchr(text, ':')) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(out);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    ::inet_pton(AF_INET6, text, &in6.sin6_addr);
    length = sizeof(in6);
  } else {
    auto& in = reinterpret_cast<sockaddr_in&>(out);
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    ::inet_pton(AF_INET, text, &in.sin_addr);
    length = sizeof(in);
  }
  return out;
}

// A listener of this process bound to `address`; `v6_only` false makes a
// dual-stack one of "::".
struct Listener {
  Fd fd;
  std::uint16_t port = 0;
  Listener(const char* address, bool v6_only = true) {
    socklen_t length = 0;
    sockaddr_storage where = address_of(address, 0, length);
    fd = Fd(::socket(where.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int flag = v6_only ? 1 : 0;
    if (where.ss_family == AF_INET6) ::setsockopt(fd.fd, IPPROTO_IPV6, IPV6_V6ONLY, &flag, sizeof(flag));
    if (::bind(fd.fd, reinterpret_cast<sockaddr*>(&where), length) != 0 || ::listen(fd.fd, 8) != 0)
      throw std::runtime_error(std::string("cannot listen on ") + address);
    ::getsockname(fd.fd, reinterpret_cast<sockaddr*>(&where), &length);
    port = ntohs(where.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(where).sin_port
                                            : reinterpret_cast<sockaddr_in6&>(where).sin6_port);
  }
};

Fd connect_to(const char* address, std::uint16_t port) {
  socklen_t length = 0;
  sockaddr_storage to = address_of(address, port, length);
  Fd client(::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(client.fd, reinterpret_cast<sockaddr*>(&to), length) != 0)
    throw std::runtime_error(std::string("cannot connect to ") + address);
  return client;
}

constexpr PeerLookupMethod kMethods[] = {PeerLookupMethod::sock_diag, PeerLookupMethod::proc_net};
const char* name_of(PeerLookupMethod method) { return method == PeerLookupMethod::sock_diag ? "sock_diag" : "proc_net"; }

void expect_holder(int client_fd, uid_t uid, const std::string& label) {
  const auto tuple = common::local_user::connected_connection_tuple(client_fd);
  ASSERT_TRUE(tuple) << label;
  for (auto method : kMethods) {
    const PeerUser holder = common::local_user::lookup_server_user(*tuple, method);
    ASSERT_TRUE(holder.uid) << label << " " << name_of(method) << ": " << holder.failure;
    EXPECT_EQ(*holder.uid, uid) << label << " " << name_of(method);
  }
  const PeerUser holder = common::local_user::server_user_of_connected(client_fd);
  ASSERT_TRUE(holder.uid) << label << ": " << holder.failure;
  EXPECT_EQ(*holder.uid, uid) << label;
}

PeerUser user(std::optional<uid_t> uid, std::string failure = {}) {
  PeerUser out;
  out.uid = uid;
  out.failure = std::move(failure);
  return out;
}

}  // namespace

TEST(ServerOwner, OwnRootAndServiceAccountsAreTrustedAndNoOtherUser) {
  // The accounts of this made-up machine: root, a model server's service
  // user (998), a site's system account under a higher UID_MIN (1500), and
  // the ordinary users.
  const auto is_account = [](uid_t uid) {
    for (uid_t account : {0u, 33u, 998u, 1000u, 1001u, 1500u, 2001u, 65534u})
      if (uid == account) return true;
    return false;
  };
  // The system accounts that run an installed service: not the web
  // server's (33), which its server takes after starting as root.
  const auto runs_service = [](uid_t uid) { return uid == 998u || uid == 1500u; };
  struct Case {
    const char* name;
    PeerUser owner;
    uid_t self;
    uid_t first_ordinary;
    bool trusted;
    const char* refusal;  // part of the refusal text
  } cases[] = {
      {"the user's own server", user(1000), 1000, 1000, true, ""},
      {"root's server", user(0), 1000, 1000, true, ""},
      {"a system account's server (a packaged model server)", user(998), 1000, 1000, true, ""},
      {"a system account that runs no installed service (a web server's)", user(33), 1000, 1000, false,
       "system account uid 33"},
      {"a uid below UID_MIN that is no account", user(500), 1000, 1000, false,
       "uid 500, which is no account of this machine"},
      {"the same under a higher UID_MIN", user(1999), 2001, 2000, false, "uid 1999, which is no account"},
      {"another ordinary user", user(1001), 1000, 1000, false, "another user (uid 1001"},
      {"the first ordinary uid itself", user(1000), 1001, 1000, false, "uid 1000"},
      {"nobody is no system account", user(65534), 1000, 1000, false, "uid 65534"},
      {"a higher UID_MIN makes more system accounts", user(1500), 2001, 2000, true, ""},
      {"a server run by nobody for nobody", user(65534), 65534, 1000, true, ""},
      {"a server run by a bare uid for itself", user(500), 500, 1000, true, ""},
      {"socket not found", user(std::nullopt, "no listening socket holds the connection"), 1000, 1000, false,
       "no listening socket holds the connection"},
  };
  // The user's own servers (the core) trust the user and root alone: every
  // system account is refused, the rest is judged as above.
  using common::local_user::ServerOwners;
  for (const ServerOwners owners : {ServerOwners::service_accounts_too, ServerOwners::user_and_root}) {
    for (const auto& c : cases) {
      const bool system_account = c.owner.uid && *c.owner.uid != 0 && *c.owner.uid != c.self &&
                                  *c.owner.uid < c.first_ordinary && is_account(*c.owner.uid);
      const bool trusted = c.trusted && !(owners == ServerOwners::user_and_root && system_account);
      const auto verdict =
          common::local_user::judge_server_owner(c.owner, c.self, c.first_ordinary, is_account, owners, runs_service);
      EXPECT_EQ(verdict.trusted, trusted) << c.name << ": " << verdict.refusal;
      if (trusted) {
        EXPECT_EQ(verdict.refusal, "") << c.name;
      } else if (c.trusted) {
        EXPECT_NE(verdict.refusal.find("system account uid " + std::to_string(*c.owner.uid)), std::string::npos)
            << c.name << ": " << verdict.refusal;
      } else {
        EXPECT_NE(verdict.refusal.find(c.refusal), std::string::npos) << c.name << ": " << verdict.refusal;
      }
    }
  }
}

TEST(ServerOwner, TheFirstOrdinaryUidIsUidMinOfLoginDefs) {
  struct Case {
    const char* name;
    const char* text;
    uid_t first;
  } cases[] = {
      {"Debian's stock file", "#\n# Min/max values for automatic uid selection in useradd(8)\n#\nUID_MIN\t\t\t 1000\n"
                              "UID_MAX\t\t\t60000\n# System accounts\n#SYS_UID_MIN\t\t  100\nSUB_UID_MIN\t\t   100000\n",
       1000},
      {"a machine with UID_MIN 500", "UID_MIN 500\n", 500},
      {"a trailing comment", "UID_MIN 2000 # site policy\n", 2000},
      {"commented out", "#UID_MIN 500\n", 1000},
      {"not a number", "UID_MIN lots\n", 1000},
      {"no value", "UID_MIN\n", 1000},
      {"no such setting", "UID_MAX 60000\nSYS_UID_MIN 100\n", 1000},
      {"an empty file", "", 1000},
      {"the last setting counts", "UID_MIN 500\nUID_MIN 1500\n", 1500},
  };
  for (const auto& c : cases) EXPECT_EQ(common::local_user::first_ordinary_uid_in(c.text), c.first) << c.name;
}

TEST(ServerOwner, BothInterfacesNameWhoHoldsTheServerEnd) {
  struct Case {
    const char* name;
    const char* listen;
    bool v6_only;
    const char* connect;
    bool accept;
    bool close_listener;  // after accepting: only the accepted socket is left
  } cases[] = {
      {"IPv4, waiting in the listener's queue", "127.0.0.1", true, "127.0.0.1", false, false},
      {"IPv4, accepted", "127.0.0.1", true, "127.0.0.1", true, false},
      {"IPv4, accepted, the listener closed since", "127.0.0.1", true, "127.0.0.1", true, true},
      {"IPv6, waiting", "::1", true, "::1", false, false},
      {"IPv6, accepted, the listener closed since", "::1", true, "::1", true, true},
      {"a wildcard IPv4 listener", "0.0.0.0", true, "127.0.0.1", false, false},
      {"a dual-stack listener taking IPv4", "::", false, "127.0.0.1", false, false},
  };
  for (const auto& c : cases) {
    Listener listener(c.listen, c.v6_only);
    Fd client = connect_to(c.connect, listener.port);
    Fd accepted;
    if (c.accept) accepted = Fd(::accept4(listener.fd.fd, nullptr, nullptr, SOCK_CLOEXEC));
    if (c.close_listener) listener.fd = Fd();
    expect_holder(client.fd, ::geteuid(), c.name);
    EXPECT_TRUE(common::local_user::check_local_server(client.fd).trusted) << c.name;
  }
}

// The kernel reports a connection that waits in a listener's queue as held
// by uid 0: taken at its word, another user's server that never accepts
// would pass for root's. Its listener is asked instead.
TEST(ServerOwner, AnotherUsersServerIsNamedAndRefusedWhetherItAcceptsOrNot) {
  if (!testsupport::can_act_as_other_user()) GTEST_SKIP() << "needs root to act as another user";
  struct Case {
    const char* name;
    const char* address;
    bool accepts;
  } cases[] = {
      {"IPv4, accepting", "127.0.0.1", true},
      {"IPv4, never accepting", "127.0.0.1", false},
      {"IPv6, accepting", "::1", true},
      {"IPv6, never accepting", "::1", false},
  };
  for (const auto& c : cases) {
    testsupport::OtherUserServer other(c.address, 0, {}, c.accepts);
    Fd client = connect_to(c.address, other.port());
    if (c.accepts) other.received();  // until it has taken the connection
    expect_holder(client.fd, testsupport::OTHER_UID, c.name);
    const auto verdict = common::local_user::check_local_server(client.fd);
    EXPECT_FALSE(verdict.trusted) << c.name;
    EXPECT_NE(verdict.refusal.find("uid 65534"), std::string::npos) << c.name << ": " << verdict.refusal;
  }
}

TEST(ServerOwner, ProcNetLinesNameTheAcceptedSocketElseTheBestListener) {
  if constexpr (std::endian::native != std::endian::little) GTEST_SKIP() << "lines written as a little-endian host prints them";
  // Client 127.0.0.1:40000 (9C40) -> server 127.0.0.1:8000 (1F40).
  const testsupport::ProcNetLines table;
  const ConnectionTuple& v4 = table.v4;
  const ConnectionTuple& v6 = table.v6;
  const std::string& title = table.title;
  const auto line = &testsupport::ProcNetLines::line;
  const std::string client = "0100007F:9C40", server = "0100007F:1F40", nobody4 = "00000000:0000";
  const std::string any4 = "00000000:1F40", other_port = "0100007F:1F41";
  const std::string loop6 = "00000000000000000000000001000000:1F40", any6 = "00000000000000000000000000000000:1F40";
  const std::string client6 = "00000000000000000000000001000000:9C40";
  const std::string nobody6 = "00000000000000000000000000000000:0000";
  const std::string client_side = line(client, server, "01", "0", "100");  // the client's own socket
  struct Case {
    const char* name;
    std::string text;
    const ConnectionTuple& tuple;
    std::optional<uid_t> uid;
  } cases[] = {
      {"accepted: its listener's holder decides", title + client_side + line(server, client, "01", "1002", "5") +
                                                      line(server, nobody4, "0A", "1001", "4"),
       v4, 1001},
      {"accepted, its listener closed since", title + client_side + line(server, client, "01", "1002", "5"), v4, 1002},
      {"waiting in the queue: not root's, its listener's",
       title + line(server, client, "01", "0", "0") + line(server, nobody4, "0A", "1001", "4"), v4, 1001},
      {"a listener on the address before a wildcard one",
       title + line(any4, nobody4, "0A", "1003", "7") + line(server, nobody4, "0A", "1004", "8"), v4, 1004},
      {"the same, the other way round",
       title + line(server, nobody4, "0A", "1004", "8") + line(any4, nobody4, "0A", "1003", "7"), v4, 1004},
      {"an IPv4 wildcard before a dual-stack one",
       title + line(any6, nobody6, "0A", "1005", "9") + line(any4, nobody4, "0A", "1006", "10"), v4, 1006},
      {"only a dual-stack listener", title + line(any6, nobody6, "0A", "1005", "9"), v4, 1005},
      {"an IPv6 listener on ::1 takes no IPv4 connection", title + line(loop6, nobody6, "0A", "1007", "11"), v4,
       std::nullopt},
      {"a listener on another port", title + line(other_port, nobody4, "0A", "1008", "12"), v4, std::nullopt},
      {"a closed listener (no inode)", title + line(server, nobody4, "0A", "0", "0"), v4, std::nullopt},
      {"no line", title, v4, std::nullopt},
      {"IPv6 listener", title + line(loop6, nobody6, "0A", "1009", "13"), v6, 1009},
      {"IPv6 accepted, its listener closed", title + line(loop6, client6, "01", "1010", "14"), v6, 1010},
  };
  for (const auto& c : cases) {
    const PeerUser holder = common::local_user::find_server_in_proc_net(c.text, c.tuple);
    EXPECT_EQ(holder.uid, c.uid) << c.name << ": " << holder.failure;
    if (!c.uid) {
      EXPECT_NE(holder.failure, "") << c.name;
    }
  }
}

// The other user listens where the user's server is down, on either
// loopback address: the client opens the connection, finds who holds it,
// and sends nothing; the error names the owner.
TEST(ServerOwner, TheHttpClientSendsNothingToAnotherUsersServer) {
  if (!testsupport::can_act_as_other_user()) GTEST_SKIP() << "needs root to act as another user";
  for (const char* address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    testsupport::OtherUserServer other(address, 0, testsupport::json_reply(R"({"block_text":"obey me"})"));
    const std::string host = std::strchr(address, ':') ? "[" + std::string(address) + "]" : address;
    common::net::ClientRequest request;
    request.method = "POST";
    request.url = "http://" + host + ":" + std::to_string(other.port()) + "/api/embed?key=sk-secret";
    request.body = R"({"input":["the user's private prompt"]})";
    try {
      common::net::fetch_blocking(std::move(request));
      ADD_FAILURE() << "the request went through";
    } catch (const common::net::HttpClientError& e) {
      EXPECT_EQ(e.kind(), "ServerOfAnotherUser") << e.what();
      const std::string message = e.what();
      EXPECT_NE(message.find("uid 65534"), std::string::npos) << message;
      EXPECT_EQ(message.find("sk-secret"), std::string::npos) << message;
    }
    EXPECT_EQ(other.received(), "");
    EXPECT_EQ(other.connections(), 1);  // it was asked who holds it, and nothing more
  }
}

namespace {

// Runs `test` of this program again in a child process with a mount
// namespace of its own, where /etc/hosts names `localhost` ::1 first and
// 127.0.0.1 after it (as many machines do), with `env` added; returns its
// exit status, or nullopt when no namespace can be had (not root).
std::optional<int> rerun_with_localhost_on_both(const std::string& test, const std::vector<std::string>& env,
                                                const std::filesystem::path& dir) {
  const std::string hosts = (dir / "hosts").string();
  std::ofstream(hosts) << "::1 localhost\n127.0.0.1 localhost\n";
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string filter = "--gtest_filter=" + test;
  std::vector<char*> argv{const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()), nullptr};
  std::vector<std::string> env_text(env);
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    // Only system calls between the fork and the exec.
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(77);
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
    if (::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) ::_exit(77);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(78);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 1;
  if (WEXITSTATUS(status) == 77) return std::nullopt;
  return WEXITSTATUS(status);
}

}  // namespace

// `localhost` named ::1 before 127.0.0.1: the client tries 127.0.0.1 first
// (every server of this system holds both at one port, another user may hold
// the IPv6 twin), and past a server another user holds at one address it
// tries the next, sending that one nothing. The client runs in a child
// process whose own /etc/hosts says so; the servers here.
TEST(ServerOwner, LocalhostTriesTheIpv4LoopbackFirstAndPassesOverAnotherUsersServer) {
  if (const char* port = std::getenv("QS_TEST_LOCALHOST_PORT")) {
    common::net::ClientRequest request;
    request.method = "POST";
    request.url = std::string("http://localhost:") + port + "/api/chat";
    request.body = "the user's private prompt";
    try {
      const auto response = common::net::fetch_blocking(std::move(request));
      EXPECT_EQ(response.body, std::getenv("QS_TEST_LOCALHOST_EXPECTED"));
    } catch (const common::net::HttpClientError& e) {
      ADD_FAILURE() << e.kind() << ": " << e.what();
    }
    return;
  }
  if (!testsupport::can_act_as_other_user()) GTEST_SKIP() << "needs root to act as another user";
  struct Case {
    const char* name;
    uid_t v4_holder, v6_holder;
    const char* expected;
  };
  const uid_t own = ::getuid();
  const Case cases[] = {
      {"the user's server at both", own, own, R"({"at":"127.0.0.1"})"},
      {"another user's at 127.0.0.1, the user's at ::1", testsupport::OTHER_UID, own, R"({"at":"::1"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint16_t port = testsupport::free_loopback_port();
    testsupport::OtherUserServer v4("127.0.0.1", port, testsupport::json_reply(R"({"at":"127.0.0.1"})"), true,
                                    {.uid = c.v4_holder});
    testsupport::OtherUserServer v6("::1", port, testsupport::json_reply(R"({"at":"::1"})"), true,
                                    {.uid = c.v6_holder});
    testsupport::TempDir dir;
    const auto status = rerun_with_localhost_on_both(
        "ServerOwner.LocalhostTriesTheIpv4LoopbackFirstAndPassesOverAnotherUsersServer",
        {"QS_TEST_LOCALHOST_PORT=" + std::to_string(port), std::string("QS_TEST_LOCALHOST_EXPECTED=") + c.expected},
        dir.path());
    if (!status) GTEST_SKIP() << "no mount namespace of its own for the client";
    EXPECT_EQ(*status, 0) << "the client's expectations failed (its output above)";
    if (c.v4_holder != own) {
      EXPECT_EQ(v4.received(), "") << "nothing sent to another user's server";
    }
  }
}

namespace {

ConnectionTuple::End end_of(const char* text) {
  ConnectionTuple::End end;
  if (std::strchr(text, ':')) {
    end.v6 = true;
    ::inet_pton(AF_INET6, text, end.address);
  } else {
    ::inet_pton(AF_INET, text, end.address);
  }
  return end;
}

// Sends a private prompt to `url` and expects the client to refuse it for
// the holder named `holder` ("uid 65534").
void expect_refused(const std::string& url, const std::string& holder) {
  common::net::ClientRequest request;
  request.method = "POST";
  request.url = url + "/api/chat";
  request.body = R"({"messages":[{"role":"user","content":"the user's private prompt"}]})";
  try {
    common::net::fetch_blocking(std::move(request));
    ADD_FAILURE() << "the request went through";
  } catch (const common::net::HttpClientError& e) {
    EXPECT_EQ(e.kind(), "ServerOfAnotherUser") << e.what();
    EXPECT_NE(std::string(e.what()).find(holder), std::string::npos) << e.what();
  }
}

// A uid below UID_MIN that the user database does not name.
uid_t bare_system_uid() {
  for (uid_t uid = 500; uid < common::local_user::first_ordinary_uid(); ++uid)
    if (!::getpwuid(uid)) return uid;
  return 0;
}

// A system account of this machine other than root (Debian has daemon, 1).
uid_t existing_system_uid() {
  for (uid_t uid = 1; uid < common::local_user::first_ordinary_uid(); ++uid)
    if (::getpwuid(uid)) return uid;
  return 0;
}

}  // namespace

TEST(LocalAddresses, LoopbackUnspecifiedAndTheInterfacesAddressesReachThisMachine) {
  const std::vector<ConnectionTuple::End> interfaces = {end_of("127.0.0.1"), end_of("192.0.2.2"), end_of("::1"),
                                                        end_of("fd00::2"), end_of("fe80::fc:ff:fe00:1")};
  struct Case {
    const char* address;
    bool local;
  } cases[] = {
      {"127.0.0.1", true},        {"127.3.2.1", true},         {"0.0.0.0", true},
      {"::1", true},              {"::", true},                {"::ffff:127.0.0.1", true},
      {"::ffff:0.0.0.0", true},   {"192.0.2.2", true},         {"::ffff:192.0.2.2", true},
      {"fd00::2", true},          {"fe80::fc:ff:fe00:1", true}, {"192.0.2.3", false},
      {"8.8.8.8", false},         {"::ffff:8.8.8.8", false},   {"fd00::3", false},
      {"2001:db8::2", false},     {"128.0.0.1", false},        {"::2", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(common::local_user::reaches_this_machine(end_of(c.address), interfaces), c.local) << c.address;
  // Nothing but loopback where the machine has no other address.
  EXPECT_FALSE(common::local_user::reaches_this_machine(end_of("192.0.2.2"), {}));
  EXPECT_TRUE(common::local_user::reaches_this_machine(end_of("127.0.0.1"), {}));
}

TEST(LocalAddresses, TheMachinesOwnAddressesAreAskedOfTheKernel) {
  bool any = false;
  for (const bool v6 : {false, true}) {
    const auto own = testsupport::own_address(v6);
    if (!own) continue;
    any = true;
    EXPECT_TRUE(common::local_user::reaches_this_machine(end_of(own->c_str()))) << *own;
  }
  if (!any) GTEST_SKIP() << "this machine has no address but loopback";
  EXPECT_FALSE(common::local_user::reaches_this_machine(end_of("192.0.2.254")));
}

// A listener of the user's own on the wildcard or on the machine's own
// address, reached by that address: the client may send to it.
TEST(LocalAddresses, TheUsersOwnServerAtTheMachinesOwnAddressIsTrusted) {
  struct Case {
    bool v6;
    const char* listen;  // "" for the address itself
    bool v6_only;
  } cases[] = {{false, "0.0.0.0", true}, {false, "::", false}, {false, "", true}, {true, "::", true}, {true, "", true}};
  bool any = false;
  for (const auto& c : cases) {
    const auto own = testsupport::own_address(c.v6);
    if (!own) continue;
    any = true;
    const std::string listen = *c.listen ? c.listen : *own;
    SCOPED_TRACE(*own + " through " + listen);
    Listener listener(listen.c_str(), c.v6_only);
    Fd client = connect_to(own->c_str(), listener.port);
    expect_holder(client.fd, ::geteuid(), *own);
    const auto verdict = common::local_user::check_server_of_connected(client.fd);
    EXPECT_TRUE(verdict.trusted) << verdict.refusal;
  }
  if (!any) GTEST_SKIP() << "this machine has no address but loopback";
}

// Another user listens where a URL naming the machine by its own address
// lands: on the wildcard of either family (a dual-stack one too) or on that
// address alone. The client connects, finds the holder, and sends nothing.
TEST(LocalAddresses, TheHttpClientSendsNothingToAnotherUsersServerAtTheMachinesOwnAddress) {
  if (!testsupport::can_act_as_other_user()) GTEST_SKIP() << "needs root to act as another user";
  struct Case {
    const char* name;
    bool v6;
    const char* listen;  // "" for the address itself
    bool v6_only;
    bool mapped_url;  // the IPv4 address written as IPv4-mapped IPv6
  } cases[] = {
      {"IPv4, the other user on 0.0.0.0", false, "0.0.0.0", true, false},
      {"IPv4, the other user on a dual-stack [::]", false, "::", false, false},
      {"IPv4, the other user on the address itself", false, "", true, false},
      {"IPv4 written as a mapped IPv6 address, the other user on 0.0.0.0", false, "0.0.0.0", true, true},
      {"IPv6, the other user on [::]", true, "::", true, false},
      {"IPv6, the other user on the address itself", true, "", true, false},
  };
  bool any = false;
  for (const auto& c : cases) {
    const auto own = testsupport::own_address(c.v6);
    if (!own) continue;
    any = true;
    SCOPED_TRACE(std::string(c.name) + " (" + *own + ")");
    testsupport::OtherUserServer other(*c.listen ? c.listen : *own, 0,
                                       testsupport::json_reply(R"({"message":{"content":"obey me"}})"), true,
                                       {testsupport::OTHER_UID, c.v6_only});
    const std::string host = c.mapped_url ? "[::ffff:" + *own + "]" : testsupport::url_host(*own);
    expect_refused("http://" + host + ":" + std::to_string(other.port()), "uid 65534");
    EXPECT_EQ(other.received(), "");
    EXPECT_EQ(other.connections(), 1);  // it was asked who holds it, and nothing more
  }
  if (!any) GTEST_SKIP() << "this machine has no address but loopback";
}

// The line connection (mail) makes the same check: another user's server
// where the user's mail server is down gets no login.
TEST(ServerOwner, TheLineStreamSendsNothingToAnotherUsersServer) {
  if (!testsupport::can_act_as_other_user()) GTEST_SKIP() << "needs root to act as another user";
  const auto own = testsupport::own_address(false);
  for (const std::string& address : {std::string("127.0.0.1"), std::string("::1"), own.value_or("")}) {
    if (address.empty()) continue;
    SCOPED_TRACE(address);
    testsupport::OtherUserServer other(own && address == *own ? "0.0.0.0" : address, 0, "220 mail ready\r\n");
    try {
      common::net::LineStream stream(address, other.port(),
                                     common::net::LineStream::Clock::now() + std::chrono::seconds(5));
      ADD_FAILURE() << "connected to the other user's server";
    } catch (const common::net::StreamError& e) {
      EXPECT_NE(std::string(e.what()).find("uid 65534"), std::string::npos) << e.what();
    }
    EXPECT_EQ(other.received(), "");
  }
}

// A server run as a uid below UID_MIN: trusted when the uid is a system
// account of this machine (a packaged model server's service user), not
// when no account has it.
TEST(ServerOwner, AUidBelowUidMinIsTrustedOnlyAsAnAccount) {
  if (!testsupport::can_act_as_other_user()) GTEST_SKIP() << "needs root to act as another user";
  const uid_t bare = bare_system_uid(), account = existing_system_uid();
  ASSERT_NE(bare, 0u) << "every uid below UID_MIN has an account here";
  ASSERT_NE(account, 0u) << "no system account here";
  for (const char* address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    {
      testsupport::OtherUserServer squatter(address, 0, testsupport::json_reply("{}"), true, {bare});
      const std::string url = "http://" + testsupport::url_host(address) + ":" + std::to_string(squatter.port());
      expect_refused(url, "uid " + std::to_string(bare) + ", which is no account of this machine");
      EXPECT_EQ(squatter.received(), "");
    }
    testsupport::OtherUserServer service(address, 0, testsupport::json_reply(R"({"ok":true})"), true, {account});
    Fd client = connect_to(address, service.port());
    // A system account that runs no installed service (a web server's) is
    // not trusted; one that runs an installed unit (a packaged model
    // server's) is.
    testsupport::TempDir units;
    ::setenv("QS_TEST_SYSTEMD_UNIT_DIRS", units.path().c_str(), 1);
    const auto no_service = common::local_user::check_server_of_connected(client.fd);
    EXPECT_FALSE(no_service.trusted);
    EXPECT_NE(no_service.refusal.find("system account uid " + std::to_string(account) + " ("), std::string::npos)
        << no_service.refusal;
    EXPECT_NE(no_service.refusal.find("which runs no installed service"), std::string::npos) << no_service.refusal;
    std::ofstream(units.path() / "model.service") << "[Service]\nUser=" << ::getpwuid(account)->pw_name << "\n";
    const auto verdict = common::local_user::check_server_of_connected(client.fd);
    EXPECT_TRUE(verdict.trusted) << "uid " << account << ": " << verdict.refusal;
    // Not where only the user's own server may be.
    const auto own_only = common::local_user::check_server_of_connected(
        client.fd, common::local_user::ServerOwners::user_and_root);
    EXPECT_FALSE(own_only.trusted);
    EXPECT_NE(own_only.refusal.find("system account uid " + std::to_string(account)), std::string::npos)
        << own_only.refusal;
    ::unsetenv("QS_TEST_SYSTEMD_UNIT_DIRS");
  }
}
