// Reused request connections keep the request contract: nothing a request
// left uncommitted reaches the next one, and a changed database path is
// followed.
#include <gtest/gtest.h>

#include "core/api/conn_pool.hpp"
#include "support/test_env.hpp"

namespace {

using core::Connection;
using core::api::ConnPool;

TEST(ConnPool, ReusesOnlyCleanConnectionsOfThePathInForce) {
  testsupport::TempDir dir;
  std::string path = (dir.path() / "a.db").string();
  int opened = 0;
  ConnPool pool([&] {
    ++opened;
    return Connection(path);
  }, [&] { return path; }, 2);
  {
    auto lease = pool.acquire();
    lease.conn.execute("CREATE TABLE t (v INTEGER)");
    lease.conn.commit();
    lease.conn.execute("INSERT INTO t VALUES (1)");  // never committed
    pool.release(std::move(lease));
  }
  EXPECT_EQ(pool.idle(), 1u);
  {
    auto lease = pool.acquire();
    EXPECT_EQ(opened, 1);  // the same connection again
    EXPECT_FALSE(lease.conn.in_transaction());
    EXPECT_EQ(lease.conn.scalar("SELECT COUNT(*) FROM t")->as_int(), 0);
    pool.release(std::move(lease));
  }
  path = (dir.path() / "b.db").string();
  {
    auto lease = pool.acquire();
    EXPECT_EQ(opened, 2);  // the kept one belonged to a.db
    EXPECT_EQ(lease.key, path);
    pool.release(std::move(lease));
  }
  auto a = pool.acquire(), b = pool.acquire(), c = pool.acquire();
  pool.release(std::move(a));
  pool.release(std::move(b));
  pool.release(std::move(c));
  EXPECT_EQ(pool.idle(), 2u);  // at most max_idle kept
}

}  // namespace
