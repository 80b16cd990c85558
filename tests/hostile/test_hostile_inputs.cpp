// Runs every row of the hostile table against the real servers, printing
// what each came to (status, reply size, time, /health beside it, resident
// memory after) so that a run doubles as the figures of a hardening round.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "hostile/hostile_rig.hpp"

namespace hostile {
namespace {

void run_rows(Server server) {
  for (const auto& row : hostile_cases()) {
    if (row.server != server) continue;
    SCOPED_TRACE(row.name);
    const std::string request = row.request(Servers::instance().port(row.server));
    const Outcome o = run_judged_beside_health(row.server, request, row.timeout, row.name);
    std::printf("hostile | %-45s | status %3d | reply %9zu B | %7.3f s | /health p99 %6.1f ms (idle %5.1f) max %6.1f ms (%zu) | RSS %7ld KiB\n",
                row.name.c_str(), o.status, o.reply_bytes, o.seconds, o.health_p99_ms, o.health_idle_p99_ms, o.health_max_ms,
                o.health_ms.size(), o.rss_kib);
    std::fflush(stdout);
    row.check(o);
  }
}

TEST(HostileInputs, CoreRows) { run_rows(Server::core); }

TEST(HostileInputs, ProxyRows) { run_rows(Server::proxy); }

}  // namespace
}  // namespace hostile
