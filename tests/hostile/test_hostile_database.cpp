// The core's database held by another process: a write to the real core
// waits out its lock (the connections' 10 s busy timeout) and is answered
// 503 in JSON, while /health, which touches no database, stays quick, and
// the core writes again as soon as the lock is gone.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "hostile/hostile_rig.hpp"
#include "core/storage/db.hpp"
#include "support/loopback.hpp"

namespace hostile {
namespace {

TEST(HostileDatabase, AWriteWaitsOutAnotherProcesssLockAndIsRefusedInJson) {
  auto& core = Servers::instance().core();
  const std::string erase = post(core.port(), "/memory/delete-all", "");
  {
    auto holder = core::storage::open_core_file(core.db_path());
    holder.execute("BEGIN EXCLUSIVE");
    const Outcome o =
        run_judged_beside_health(Server::core, erase, std::chrono::seconds(30), "core: a write beside another's lock");
    holder.rollback();
    std::printf("hostile | core: a write while another process holds the database | status %3d | %7.3f s | "
                "/health p99 %6.1f ms (idle %5.1f) max %6.1f ms (%zu)\n",
                o.status, o.seconds, o.health_p99_ms, o.health_idle_p99_ms, o.health_max_ms, o.health_ms.size());
    EXPECT_EQ(o.status, 503) << o.head;
    EXPECT_NE(o.head.find("application/json"), std::string::npos) << o.head;
    EXPECT_EQ(o.body, R"({"detail":"database is locked"})");
    // It waited for the lock rather than failing at once.
    EXPECT_GT(o.seconds, 5.0);
    EXPECT_FALSE(health_held_up(o)) << o.health_p99_ms << " ms beside, " << o.health_idle_p99_ms << " ms idle";
  }
  // The lock gone, the same write goes through.
  const std::string raw = testsupport::raw_exchange(core.port(), erase, std::chrono::seconds(30));
  EXPECT_EQ(testsupport::raw_status(raw), 200) << raw;
}

}  // namespace
}  // namespace hostile
