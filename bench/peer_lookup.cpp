// What serving only the local user who runs the server costs: the look-up
// of a connection's client user through each kernel interface, a plain
// accept beside an accept with the look-up, and a loopback server's new
// connections and keep-alive requests with the check on and off (the check
// runs once per connection, so keep-alive requests cost the same). The
// client's side likewise: the look-up of who holds a server's end through
// each kernel interface, and a plain connect beside a connect with the
// owner check that every client makes, at a loopback address and at the
// machine's own.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "common/net/http.hpp"
#include "common/local_user/local_addresses.hpp"
#include "common/local_user/peer_credentials.hpp"
#include "common/local_user/service_accounts.hpp"
#include "keep_alive_client.hpp"
#include "support/loopback.hpp"
#include "support/own_address.hpp"

namespace {

// A listener on 127.0.0.1 and its port.
struct Listener {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::uint16_t port = 0;
  Listener() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 128) != 0)
      throw std::runtime_error("listen");
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  ~Listener() { ::close(fd); }
};

void BM_PeerLookup(benchmark::State& state) {
  const auto method = state.range(0) == 0 ? common::local_user::PeerLookupMethod::sock_diag
                                          : common::local_user::PeerLookupMethod::proc_net;
  state.SetLabel(state.range(0) == 0 ? "sock_diag" : "/proc/net/tcp");
  Listener listener;
  const int client = testsupport::connect_loopback(listener.port);
  const int accepted = ::accept(listener.fd, nullptr, nullptr);
  const auto tuple = common::local_user::accepted_connection_tuple(accepted);
  for (auto _ : state) benchmark::DoNotOptimize(common::local_user::lookup_peer_user(*tuple, method));
  ::close(accepted);
  ::close(client);
}
BENCHMARK(BM_PeerLookup)->Arg(0)->Arg(1);

// connect + accept + close, with (1) or without (0) the look-up.
void BM_Accept(benchmark::State& state) {
  const bool lookup = state.range(0) != 0;
  state.SetLabel(lookup ? "with the user look-up" : "plain");
  Listener listener;
  for (auto _ : state) {
    const int client = testsupport::connect_loopback(listener.port);
    const int accepted = ::accept(listener.fd, nullptr, nullptr);
    if (lookup) benchmark::DoNotOptimize(common::local_user::peer_user_of_accepted(accepted));
    ::close(accepted);
    ::close(client);
  }
}
BENCHMARK(BM_Accept)->Arg(0)->Arg(1);

void BM_ServerHolderLookup(benchmark::State& state) {
  const auto method = state.range(0) == 0 ? common::local_user::PeerLookupMethod::sock_diag
                                          : common::local_user::PeerLookupMethod::proc_net;
  state.SetLabel(state.range(0) == 0 ? "sock_diag" : "/proc/net/tcp");
  Listener listener;
  const int client = testsupport::connect_loopback(listener.port);
  const auto tuple = common::local_user::connected_connection_tuple(client);
  for (auto _ : state) benchmark::DoNotOptimize(common::local_user::lookup_server_user(*tuple, method));
  ::close(client);
}
BENCHMARK(BM_ServerHolderLookup)->Arg(0)->Arg(1);

// connect + accept + close on the client's side, with (1) or without (0)
// the owner check of the server.
void BM_Connect(benchmark::State& state) {
  const bool check = state.range(0) != 0;
  state.SetLabel(check ? "with the owner check" : "plain");
  Listener listener;
  for (auto _ : state) {
    const int client = testsupport::connect_loopback(listener.port);
    if (check && !common::local_user::check_local_server(client).trusted) state.SkipWithError("own server refused");
    const int accepted = ::accept(listener.fd, nullptr, nullptr);
    ::close(accepted);
    ::close(client);
  }
}
BENCHMARK(BM_Connect)->Arg(0)->Arg(1);

// The same at the machine's own address (a wildcard listener, as a server
// that takes every address has): plain (0), with the whole check a client
// makes on every new connection (1: are its interfaces' addresses this
// one's, then who holds it), and the address test alone (2).
void BM_ConnectOwnAddress(benchmark::State& state) {
  const auto own = testsupport::own_address(false);
  if (!own) {
    state.SkipWithError("this machine has no address but loopback");
    return;
  }
  const int mode = static_cast<int>(state.range(0));
  state.SetLabel(mode == 0 ? "plain" : mode == 1 ? "with the owner check" : "the address test alone");
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  socklen_t length = sizeof(address);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener, 128) != 0)
    throw std::runtime_error("listen");
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  ::inet_pton(AF_INET, own->c_str(), &address.sin_addr);
  common::local_user::ConnectionTuple::End server;
  std::memcpy(server.address, &address.sin_addr, 4);
  for (auto _ : state) {
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(client, reinterpret_cast<sockaddr*>(&address), length) != 0) state.SkipWithError("connect");
    if (mode == 1 && !common::local_user::check_server_of_connected(client).trusted)
      state.SkipWithError("own server refused");
    if (mode == 2) benchmark::DoNotOptimize(common::local_user::reaches_this_machine(server));
    const int accepted = ::accept(listener, nullptr, nullptr);
    ::close(accepted);
    ::close(client);
  }
  ::close(listener);
}
BENCHMARK(BM_ConnectOwnAddress)->Arg(0)->Arg(1)->Arg(2);

common::net::Handler ok_handler() {
  return [](common::net::Request&, common::net::ResponseWriter& writer) -> common::net::Task<void> {
    common::net::Response ok;
    ok.body = "ok";
    co_await writer.send(std::move(ok));
  };
}

common::net::ServerOptions options_with_check(bool on) {
  common::net::ServerOptions options;
  options.own_user_only = on;
  return options;
}

// One request on a new connection each time.
void BM_ServerNewConnection(benchmark::State& state) {
  const bool on = state.range(0) != 0;
  state.SetLabel(on ? "own user only" : "no check");
  testsupport::ServerThread server(ok_handler(), options_with_check(on));
  for (auto _ : state) {
    benchsupport::KeepAliveClient client(server.port());
    if (!client.get("/")) state.SkipWithError("request failed");
  }
}
BENCHMARK(BM_ServerNewConnection)->Arg(0)->Arg(1)->UseRealTime();

// Requests on one kept-alive connection.
void BM_ServerKeepAlive(benchmark::State& state) {
  const bool on = state.range(0) != 0;
  state.SetLabel(on ? "own user only" : "no check");
  testsupport::ServerThread server(ok_handler(), options_with_check(on));
  benchsupport::KeepAliveClient client(server.port());
  for (auto _ : state)
    if (!client.get("/")) state.SkipWithError("request failed");
}
BENCHMARK(BM_ServerKeepAlive)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
