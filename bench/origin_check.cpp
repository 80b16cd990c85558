// What trusting a loopback page only where this user holds its sockets
// costs: the kernel's list of the listeners at one port (127.0.0.1, [::1]),
// and the origin check of one request from a page of 127.0.0.1 (no look-up),
// of localhost and of [::1] at a port this process holds on both addresses;
// and what the page key's check adds to each request: one without browser
// headers, one from a page with the right key, one with a wrong key.
#include <benchmark/benchmark.h>

#include "common/local_user/listener_owner.hpp"
#include "common/net/origin_policy.hpp"
#include "common/net/page_key.hpp"
#include "support/loopback.hpp"

namespace {

using common::local_user::LoopbackAddress;

testsupport::ServerThread& server() {
  static testsupport::ServerThread s([](common::net::Request&, common::net::ResponseWriter& w) -> common::net::Task<void> {
    co_await w.send(common::net::Response{});
  });
  return s;
}

void BM_ListenerOwners(benchmark::State& state) {
  const auto address = state.range(0) == 0 ? LoopbackAddress::v4 : LoopbackAddress::v6;
  const std::uint16_t port = server().port();
  for (auto _ : state) {
    auto owners = common::local_user::loopback_listener_owners(address, port);
    if (!owners || owners->empty()) state.SkipWithError("no listener found");
    benchmark::DoNotOptimize(owners);
  }
}
BENCHMARK(BM_ListenerOwners)->Arg(0)->Arg(1)->ArgNames({"v6"})->Unit(benchmark::kMicrosecond);

void BM_OriginCheck(benchmark::State& state) {
  const std::string port = std::to_string(server().port());
  const char* names[] = {"127.0.0.1", "localhost", "[::1]"};
  const std::string origin = std::string("http://") + names[state.range(0)] + ":" + port;
  const common::net::OriginPolicy policy;
  const std::string host = "127.0.0.1:" + port;
  for (auto _ : state) {
    if (!policy.allows(origin, host)) state.SkipWithError("refused");
  }
}
BENCHMARK(BM_OriginCheck)->Arg(0)->Arg(1)->Arg(2)->ArgNames({"name"})->Unit(benchmark::kMicrosecond);

void BM_PageKeyGate(benchmark::State& state) {
  const common::net::PageKeyGate gate;
  common::net::Request request;
  request.method = "POST";
  request.path = "/v1/chat/completions";
  for (const char* name : {"Host", "User-Agent", "Accept", "Content-Type", "Content-Length", "Authorization"})
    request.headers.add(name, "x");
  const bool browser = state.range(0) != 0;
  if (browser) {
    request.headers.add("Origin", "http://127.0.0.1:8000");
    request.headers.add("Sec-Fetch-Site", "same-origin");
    request.headers.add(std::string(common::net::PAGE_KEY_HEADER),
                        state.range(0) == 1 ? gate.key() : common::net::new_page_key());
  }
  const bool expected = state.range(0) != 2;
  for (auto _ : state) {
    if (gate.admits(request) != expected) state.SkipWithError("wrong verdict");
  }
}
// 0: no browser headers, 1: a page with the key, 2: a page with a wrong key.
BENCHMARK(BM_PageKeyGate)->Arg(0)->Arg(1)->Arg(2)->ArgNames({"request"})->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
