// The core gives its free heap back once it has gone quiet: after the last
// request, and after a pass over a project's files that ends with no
// request after it (a first index runs long after its registration was
// answered). Served in-process, with the release counted and the quiet time
// cut short.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/api_server/core_server.hpp"
#include "core/indexing/indexing_pool.hpp"
#include "support/loopback.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

using namespace std::chrono_literals;

namespace {

class QuietCore : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("TY_DATA_DIR", (home.path() / "data").string())
        .set("TY_DB_PATH", "")
        .set("QUILLMERE_DISABLE_PRICING_SYNC", "1")
        .set("TY_OLLAMA_URL", "http://127.0.0.1:9");
  }

  // Serves a core whose heap release is counted, until the test ends.
  void serve() {
    core::api_server::CoreServerOptions options;
    options.port = 0;
    options.quiet_for = 5ms;
    options.heap_release = [this] {
      std::lock_guard lock(mutex);
      ++releases;
      changed.notify_all();
    };
    // No folder is watched: the passes are the test's own.
    options.lifespan.ingestion.start = [](core::api::CoreApp&) { return std::function<void()>(); };
    server.emplace(std::move(options));
    port = server->start();
    serving = std::thread([this] { server->serve_until_signal(); });
  }
  void TearDown() override {
    if (server) server->stop();
    if (serving.joinable()) serving.join();
    server.reset();
  }
  bool released_at_least(int count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return releases >= count; });
  }

  testsupport::TempDir home;
  testsupport::ScopedEnv env;
  std::optional<core::api_server::CoreServer> server;
  std::uint16_t port = 0;
  std::thread serving;
  std::mutex mutex;
  std::condition_variable changed;
  int releases = 0;
};

TEST_F(QuietCore, GivesItsHeapBackAfterAPassAndAfterARequest) {
  serve();
  { const auto pass = core::indexing::hold_pass(); }
  EXPECT_TRUE(released_at_least(1)) << "a pass that ended with no request after it";
  const std::string answer = testsupport::raw_exchange(port, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(testsupport::raw_status(answer), 200);
  EXPECT_TRUE(released_at_least(2)) << "a request";
}

// Once the core is gone, a pass that starts holds nothing of it.
TEST_F(QuietCore, APassAfterTheCoreIsGoneHoldsNothing) {
  serve();
  TearDown();
  EXPECT_EQ(core::indexing::hold_pass(), nullptr);
}

}  // namespace
