// Requests per second and latency of GET / on the proxy, with 1 to 128
// concurrent keep-alive connections (one client thread each). The bare
// variant answers the same bytes from the HTTP layer alone, so the
// difference is what the application (origin policy, routing, JSON) adds.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/net/http.hpp"
#include "native_peers.hpp"
#include "proxy/server/app.hpp"

namespace {

class Served {
 public:
  explicit Served(bool bare) {
    common::net::ServerOptions options;
    server_ = std::make_unique<common::net::HttpServer>(
        options, [this, bare](common::net::Request& req, common::net::ResponseWriter& w) -> common::net::Task<void> {
          if (bare) return answer_bare(w);
          return app_->handle(req, w);
        });
    proxy::server::AppOptions app_options;
    app_options.state_sources.load_config = [] { return settings::proxy_config::Config{}; };
    app_ = std::make_unique<proxy::server::ProxyApp>(server_->executor(), app_options);
    port_ = server_->listen();
    thread_ = std::thread([this] { server_->run(); });
  }
  ~Served() {
    server_->stop();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  static common::net::Task<void> answer_bare(common::net::ResponseWriter& w) {
    common::net::Response r;
    r.headers.set("content-type", "application/json");
    r.body = R"({"status":"alive","version":"0.6.32"})";
    co_await w.send(std::move(r));
  }

  std::unique_ptr<common::net::HttpServer> server_;
  std::unique_ptr<proxy::server::ProxyApp> app_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// One keep-alive connection sending GET / and reading whole replies.
class Connection {
 public:
  explicit Connection(std::uint16_t port) {
    fd_ = benchsupport::connect_loopback(port);
    if (fd_ < 0) throw std::runtime_error("connect");
  }
  ~Connection() { ::close(fd_); }

  bool get() {
    static const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: bench\r\n\r\n";
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
    // The reply is small and framed by Content-Length; read until the body
    // is complete.
    std::size_t need = std::string::npos;
    std::string got;
    char buf[2048];
    while (need == std::string::npos || got.size() < need) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      got.append(buf, static_cast<std::size_t>(n));
      auto end = got.find("\r\n\r\n");
      if (end != std::string::npos && need == std::string::npos) {
        auto cl = got.find("Content-Length: ");
        if (cl == std::string::npos) return false;
        need = end + 4 + std::stoul(got.substr(cl + 16));
      }
    }
    return got.compare(9, 3, "200") == 0;
  }

 private:
  int fd_;
};

std::atomic<Served*> g_served[2];

void run_gets(benchmark::State& state, bool bare) {
  if (state.thread_index() == 0 && !g_served[bare]) g_served[bare] = new Served(bare);
  // Wait for thread 0 to start the server (benchmark threads start together).
  while (!g_served[bare]) std::this_thread::yield();
  Connection conn(g_served[bare].load()->port());
  for (auto _ : state) {
    if (!conn.get()) {
      state.SkipWithError("request failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ProxyHealth(benchmark::State& state) { run_gets(state, false); }
void BM_BareHttpLayer(benchmark::State& state) { run_gets(state, true); }

}  // namespace

// Real time: items_per_second is then requests per second over all
// connections, and Time is the mean latency of one request.
BENCHMARK(BM_ProxyHealth)->ThreadRange(1, 128)->UseRealTime();
BENCHMARK(BM_BareHttpLayer)->ThreadRange(1, 128)->UseRealTime();

BENCHMARK_MAIN();
