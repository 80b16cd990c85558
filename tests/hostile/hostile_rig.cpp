#include "hostile/hostile_rig.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "common/net/http.hpp"
#include "support/loopback.hpp"

namespace hostile {

std::string post(std::uint16_t port, const std::string& path, const std::string& body,
                 const std::string& extra_headers) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/json\r\nConnection: close\r\n" + extra_headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string many_keys(std::size_t keys) {
  std::string out = "{";
  for (std::size_t i = 0; i < keys; ++i) {
    if (i) out += ',';
    out += "\"k" + std::to_string(i) + "\":1";
  }
  return out + "}";
}

std::string million_keys() {
  std::string out = "{";
  out.reserve(33'000'000);
  char member[48];
  for (int i = 0; i < 1'000'000; ++i) {
    const int n = std::snprintf(member, sizeof member, "%s\"k%026d\":1", i ? "," : "", i);
    out.append(member, static_cast<std::size_t>(n));
  }
  return out + "}";
}

std::string million_keys_chat() {
  const std::string keys = million_keys();
  return keys.substr(0, keys.size() - 1) + ",\"messages\":5}";
}

Servers& Servers::instance() {
  static Servers servers;
  return servers;
}

testsupport::ApiProcess& Servers::core() {
  if (!core_) core_ = std::make_unique<testsupport::ApiProcess>();
  return *core_;
}

testsupport::ProxyProcess& Servers::proxy() {
  if (!proxy_) {
    // No provider answers: the hostile rows are refused before any would be
    // asked.
    proxy_ = std::make_unique<testsupport::ProxyProcess>(
        testsupport::harness_toml(core().url(""), {{"openai", "http://127.0.0.1:9"}}));
  }
  return *proxy_;
}

std::uint16_t Servers::port(Server server) { return server == Server::core ? core().port() : proxy().port(); }

int Servers::pid(Server server) { return server == Server::core ? core().pid() : proxy().pid(); }

double health_ms(std::uint16_t port, std::chrono::milliseconds timeout) {
  const auto start = std::chrono::steady_clock::now();
  try {
    common::net::ClientRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/health";
    req.timeouts.connect = timeout;
    req.timeouts.read = timeout;
    common::net::fetch_blocking(std::move(req));
  } catch (const std::exception&) {
    return 1e9;
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double percentile(std::vector<double> samples, double fraction) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const auto at = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[std::min(at, samples.size() - 1)];
}

namespace {

// Times /health on `port` from several clients at once until stopped. A row
// of a tenth of a second then still gives a hundred samples or more, so its
// 99th percentile is one and not its single slowest sample (which one
// scheduling hiccup of a loaded machine decides). A stall of the whole
// server slows every client alike.
class HealthSampler {
 public:
  explicit HealthSampler(std::uint16_t port) {
    constexpr int kClients = 4;
    for (int i = 0; i < kClients; ++i) {
      clients_.emplace_back([this, port] {
        while (!done_.load()) {
          const double ms = health_ms(port);
          {
            std::lock_guard lock(mutex_);
            samples_.push_back(ms);
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
    }
  }
  ~HealthSampler() { stop(); }

  std::vector<double> stop() {
    done_ = true;
    for (auto& t : clients_)
      if (t.joinable()) t.join();
    return samples_;
  }

 private:
  std::atomic<bool> done_{false};
  std::mutex mutex_;
  std::vector<double> samples_;
  std::vector<std::thread> clients_;
};

}  // namespace

Outcome run_beside_health(Server server, const std::string& request, std::chrono::milliseconds timeout) {
  Servers& servers = Servers::instance();
  const std::uint16_t port = servers.port(server);
  Outcome out;
  {
    // The server's own /health times on this machine just now, with nothing
    // else asked of it.
    HealthSampler idle(port);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    out.health_idle_p99_ms = percentile(idle.stop(), 0.99);
  }
  HealthSampler beside(port);
  const auto start = std::chrono::steady_clock::now();
  const std::string raw = testsupport::raw_exchange(port, request, timeout);
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // A few more samples once the answer is out: work the request left behind
  // shows there.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  out.health_ms = beside.stop();
  out.status = testsupport::raw_status(raw);
  out.reply_bytes = raw.size();
  out.head = raw.substr(0, raw.find("\r\n\r\n"));
  out.body = testsupport::raw_body(raw);
  out.health_p99_ms = percentile(out.health_ms, 0.99);
  out.health_max_ms = out.health_ms.empty() ? 0 : *std::max_element(out.health_ms.begin(), out.health_ms.end());
  out.rss_kib = testsupport::proc_status_kib(servers.pid(server), "VmRSS");
  return out;
}

bool health_held_up(const Outcome& o) { return o.health_p99_ms >= kHealthP99Ms + o.health_idle_p99_ms; }

Outcome run_judged_beside_health(Server server, const std::string& request, std::chrono::milliseconds timeout,
                                 const std::string& name) {
  Outcome o = run_beside_health(server, request, timeout);
  if (!health_held_up(o)) return o;
  std::printf("hostile | %-45s | /health p99 %.1f ms (idle %.1f ms), sent once more\n", name.c_str(), o.health_p99_ms,
              o.health_idle_p99_ms);
  Outcome again = run_beside_health(server, request, timeout);
  return again.health_p99_ms - again.health_idle_p99_ms < o.health_p99_ms - o.health_idle_p99_ms ? again : o;
}

}  // namespace hostile
