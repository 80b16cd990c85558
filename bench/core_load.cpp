// Mixed load on the built core (`api`), in rounds, to see whether it slows
// down as its telemetry table grows: each round sends the same mix of
// requests from many clients at once, each on its own keep-alive
// connection, and the table gains about 10,000 rows per round of 20,000
// requests. Of every ten requests: four telemetry posts (one invocation of
// a user turn each, over 200 coding sessions), a context block, the
// project's history (GET /context), the dashboard's state, the dashboard's
// session list, the project list and one MCP code-context call (which
// records a delivery row too). The project is
// a small registered folder of Python files. Reported per round: requests
// per second, the median and 99th percentile latency overall and per route,
// failures, the core's resident memory at the round's end, and then each route's
// median alone (one client). Not part of
// the test run: start it by hand on a quiet machine.
//
//   build/bench/bench_core_load [path/to/quillmere-scrivan] [requests per round]
//                               [rounds] [clients]
//
// Defaults: build/quillmere-scrivan, 20000, 3, 64.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "keep_alive_client.hpp"
#include "support/api_process.hpp"
#include "percentile.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

enum Kind { telemetry, context, history, state, sessions, projects, mcp, kinds };
constexpr const char* kNames[kinds] = {"telemetry post", "context block",      "project history",
                                       "dashboard state", "dashboard sessions", "project list",
                                       "MCP code context"};
// The mix of ten requests.
constexpr Kind kMix[10] = {telemetry, context, telemetry, state, telemetry, sessions, telemetry, history, projects, mcp};

struct Sample {
  Kind kind;
  double ms;
  bool ok;
};

using bench::percentile;

void write_project(const fs::path& root) {
  fs::create_directories(root / "pkg");
  for (int i = 0; i < 40; ++i) {
    std::ofstream out(root / "pkg" / ("module_" + std::to_string(i) + ".py"));
    out << "\"\"\"Module " << i << ": loading and checking configuration.\"\"\"\n\n";
    out << "def load_config_" << i << "(path):\n    with open(path) as f:\n        return f.read()\n\n";
    out << "def check_value_" << i << "(value):\n    if value is None:\n        raise ValueError('missing')\n"
        << "    return value * " << i << "\n\n";
    out << "class Handler" << i << ":\n    def handle(self, request):\n        return check_value_" << i
        << "(request)\n";
  }
}

// One request of the mix; `n` numbers it across every client and round.
int send(benchsupport::KeepAliveClient& client, Kind kind, long n, const std::string& project) {
  switch (kind) {
    case telemetry: {
      const long session = n % 200, turn = n / 200;
      json body = {{"session_id", "load-" + std::to_string(session)},
                   {"turn_id", turn},
                   {"user_turn_id", "u" + std::to_string(turn)},
                   {"project_id", project},
                   {"provider", "openai"},
                   {"model", "gpt-4o"},
                   {"client_source", "coding"},
                   {"actual_input_tokens", 1200 + n % 500},
                   {"actual_output_tokens", 80 + n % 50},
                   {"counterfactual_input_tokens", 4000},
                   {"cached_input_tokens", n % 3 == 0 ? 512 : 0},
                   {"injected", n % 2 == 0},
                   {"text", "question " + std::to_string(n) + " about load_config"}};
      return client.call("POST", "/telemetry/session", body.dump());
    }
    case context:
      return client.call("GET", "/context/injection?project_id=" + project + "&query=why%20does%20load_config%20fail");
    case history:
      return client.call("GET", "/context?project_id=" + project);
    case state:
      return client.call("GET", "/api/dashboard/state");
    case sessions:
      return client.call("GET", "/api/dashboard/sessions");
    case projects:
      return client.call("GET", "/api/projects");
    case mcp: {
      json rpc = {{"jsonrpc", "2.0"},
                  {"id", n},
                  {"method", "tools/call"},
                  {"params",
                   {{"name", "get_code_context"},
                    {"arguments", {{"project_id", project}, {"query", "check_value handler"}}}}}};
      return client.call("POST", "/mcp/", rpc.dump());
    }
    case kinds:
      break;
  }
  return 0;
}

// The reply's body is not kept by the client; the id is read from the list.
bool register_project(std::uint16_t port, const fs::path& root) {
  benchsupport::KeepAliveClient client(port);
  return client.call("POST", "/projects/register", json{{"path", root.string()}}.dump()) == 200;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) ::setenv("QS_TEST_BINARY", argv[1], 1);
  const long per_round = argc > 2 ? std::atol(argv[2]) : 20000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  const int clients = argc > 4 ? std::atoi(argv[4]) : 64;

  testsupport::ApiProcess api;
  const fs::path root = api.home() / "src" / "loadproj";
  write_project(root);
  if (!register_project(api.port(), root)) {
    std::fprintf(stderr, "registration refused\n");
    return 1;
  }
  // The project id as the registry names it (the folder's name and a digest).
  std::string project;
  for (int i = 0; i < 500 && project.empty(); ++i) {
    const std::string raw = testsupport::raw_exchange(
        api.port(), "GET /api/projects HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
        std::chrono::seconds(10));
    const json list = json::parse(testsupport::raw_body(raw), nullptr, false);
    const json& items = list.is_object() && list.contains("projects") ? list["projects"] : list;
    if (items.is_array())
      for (const auto& item : items)
        if (item.value("indexed_files", 0) > 0 && item.contains("project_id"))
          project = item["project_id"].get<std::string>();
    if (project.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (project.empty()) {
    std::fprintf(stderr, "the project was not indexed; log:\n%s\n", api.log().c_str());
    return 1;
  }
  std::printf("core pid %d, project %s, %d clients, %ld requests per round, RSS at start %.1f MB\n", api.pid(),
              project.c_str(), clients, per_round, static_cast<double>(api.rss_kib()) / 1024.0);
  std::printf("%-6s %9s %9s %9s %6s %9s  per route p50 ms\n", "round", "req/s", "p50 ms", "p99 ms", "fails", "RSS MB");

  long next_number = 0;
  for (int round = 1; round <= rounds; ++round) {
    std::atomic<long> next{0};
    std::mutex mu;
    std::vector<Sample> samples;
    samples.reserve(static_cast<std::size_t>(per_round));
    const auto started = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&] {
        std::vector<Sample> mine;
        auto client = std::make_unique<benchsupport::KeepAliveClient>(api.port());
        for (long i; (i = next.fetch_add(1)) < per_round;) {
          const Kind kind = kMix[i % 10];
          const auto t0 = Clock::now();
          int status = send(*client, kind, next_number + i, project);
          const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
          mine.push_back({kind, ms, status == 200});
          if (status == 0) client = std::make_unique<benchsupport::KeepAliveClient>(api.port());
        }
        std::lock_guard lock(mu);
        samples.insert(samples.end(), mine.begin(), mine.end());
      });
    }
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    next_number += per_round;
    std::vector<double> all, by_kind[kinds];
    long fails = 0;
    for (const auto& s : samples) {
      all.push_back(s.ms);
      by_kind[s.kind].push_back(s.ms);
      fails += s.ok ? 0 : 1;
    }
    std::printf("%-6d %9.1f %9.1f %9.1f %6ld %9.1f ", round, static_cast<double>(per_round) / seconds,
                percentile(all, 0.5), percentile(all, 0.99), fails, static_cast<double>(api.rss_kib()) / 1024.0);
    for (int k = 0; k < kinds; ++k) std::printf(" %s %.1f;", kNames[k], percentile(by_kind[k], 0.5));
    std::printf("\n");
    // Each route alone, one client: what grows with the table shows here
    // without the queueing of the round.
    std::printf("       alone, median of 15 (ms):");
    benchsupport::KeepAliveClient alone(api.port());
    for (int k = 0; k < kinds; ++k) {
      std::vector<double> times;
      for (int i = 0; i < 15; ++i) {
        const auto t0 = Clock::now();
        send(alone, static_cast<Kind>(k), next_number + i, project);
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
      next_number += 15;
      std::printf(" %s %.2f;", kNames[k], percentile(times, 0.5));
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  return 0;
}
