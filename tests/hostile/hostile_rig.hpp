// The rig of the hostile-input program: a real core (`api`) and a real proxy
// (`start`, its core being that `api`), one hostile request sent to either,
// and `/health` of the same server asked by several clients at once while the
// request runs, so that a request that holds a server up shows in the
// health timings and not only in its own.
//
// A case is a row of `hostile_cases()` (hostile_cases.cpp): what to send and
// what the answer must be. Rows of one server share one process, started once
// for the program, in the order of the table.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/api_process.hpp"
#include "support/proxy_process.hpp"

namespace hostile {

enum class Server { core, proxy };

/// How much a bad request may add to /health's 99th percentile: on a quiet
/// machine the percentile itself stays under about this.
inline constexpr double kHealthP99Ms = 20;

/// What one hostile request came to.
struct Outcome {
  int status = 0;        // 0 when no answer came
  std::string head;      // the answer's head
  std::string body;      // its body (de-chunked)
  std::size_t reply_bytes = 0;
  double seconds = 0;    // from the first byte sent to the answer's end
  std::vector<double> health_ms;  // each /health asked meanwhile
  double health_p99_ms = 0;
  // /health's 99th percentile just before, with nothing else asked: the
  // machine's own noise, which a loaded machine raises for every process.
  double health_idle_p99_ms = 0;
  double health_max_ms = 0;
  long rss_kib = 0;      // the server's resident memory just after
};

/// One row: a request and its checks (gtest assertions on the outcome).
struct Case {
  std::string name;
  Server server = Server::core;
  /// The raw request bytes for a server on `port` (the rig adds nothing).
  std::function<std::string(std::uint16_t port)> request;
  std::function<void(const Outcome&)> check;
  /// How long the answer may take before the rig gives up on it.
  std::chrono::milliseconds timeout{60000};
};

/// The table (hostile_cases.cpp).
std::vector<Case> hostile_cases();

/// A POST of `body` to `path` with Content-Length and Connection: close.
std::string post(std::uint16_t port, const std::string& path, const std::string& body,
                 const std::string& extra_headers = {});

/// `{"k0":1,"k1":1,...}` with `keys` members.
std::string many_keys(std::size_t keys);

/// A body of about 32 MB holding one million members, each a distinct key.
std::string million_keys();

/// The same million keys and a "messages" that is no list: a chat the proxy
/// refuses once it has decoded the body, so that its time is the decoding's.
std::string million_keys_chat();

/// The real servers the rows run against, started on first use.
class Servers {
 public:
  static Servers& instance();
  testsupport::ApiProcess& core();
  testsupport::ProxyProcess& proxy();
  std::uint16_t port(Server server);
  int pid(Server server);

 private:
  std::unique_ptr<testsupport::ApiProcess> core_;
  std::unique_ptr<testsupport::ProxyProcess> proxy_;
};

/// Sends `request` to `server` and times /health beside it (see above).
Outcome run_beside_health(Server server, const std::string& request, std::chrono::milliseconds timeout);

/// True when the request held /health up: its 99th percentile beside the
/// request reached kHealthP99Ms beyond the idle one.
bool health_held_up(const Outcome& o);

/// run_beside_health, and once more when that run held /health up: a loaded
/// machine can stall any process for tens of milliseconds now and then, but
/// a request that holds the server up does so every time, so the better of
/// the two runs is the one returned (printing that it was sent again).
Outcome run_judged_beside_health(Server server, const std::string& request, std::chrono::milliseconds timeout,
                                 const std::string& name);

/// Milliseconds of a /health answer on a new connection (1e9 when none came
/// within `timeout`).
double health_ms(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::milliseconds(120000));

/// The value below which `fraction` of `samples` lie.
double percentile(std::vector<double> samples, double fraction);

}  // namespace hostile
