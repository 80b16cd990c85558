// The core database when the core is killed outright: SIGKILL while 32
// clients post telemetry must lose no row the core acknowledged, and the
// database must open, pass its integrity check and serve the next core.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/net/http.hpp"
#include "core/sqlite_compat.hpp"
#include "support/api_process.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using Key = std::pair<std::string, std::int64_t>;  // (session_id, turn_id)

// Posts turns from `clients` threads until the core stops answering;
// returns the turns it acknowledged with 200.
class TelemetryLoad {
 public:
  TelemetryLoad(std::uint16_t port, int round, int clients) {
    for (int c = 0; c < clients; ++c) {
      threads_.emplace_back([this, port, round, c] {
        const std::string session = "crash-r" + std::to_string(round) + "-c" + std::to_string(c);
        for (std::int64_t turn = 1; !stop_; ++turn) {
          common::net::ClientRequest req;
          req.method = "POST";
          req.url = "http://127.0.0.1:" + std::to_string(port) + "/telemetry/session";
          req.headers.set("content-type", "application/json");
          req.body = nlohmann::json{{"session_id", session}, {"turn_id", turn}, {"project_id", "crash"},
                                    {"provider", "openai"}, {"model", "gpt-4o"}, {"actual_input_tokens", 100},
                                    {"actual_output_tokens", 10}, {"text", std::string(200, 'x')}}
                         .dump();
          req.timeouts = {2000ms, 5000ms, 5000ms, 5000ms};
          try {
            if (common::net::fetch_blocking(std::move(req)).status != 200) continue;
          } catch (const std::exception&) {
            return;  // the core is gone
          }
          std::lock_guard lock(mutex_);
          acked_.emplace_back(session, turn);
        }
      });
    }
  }
  ~TelemetryLoad() { join(); }
  std::size_t acked_count() {
    std::lock_guard lock(mutex_);
    return acked_.size();
  }
  std::vector<Key> join() {
    stop_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    return acked_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Key> acked_;
  std::vector<std::thread> threads_;
};

TEST(CoreCrashSafety, KilledWhileTelemetryArrivesLosesNoAcknowledgedRow) {
  const testsupport::TempDir keep;
  const fs::path saved = keep.path() / "core.db";
  std::size_t rows_before = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    testsupport::ApiProcess::Options options;
    // Each round's core starts on the database the previous one was killed over.
    if (round > 0) options.prepare = [&](const fs::path& db) { fs::copy_file(saved, db); };
    testsupport::ApiProcess core(options);
    TelemetryLoad load(core.port(), round, 32);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (load.acked_count() < 300 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ::kill(core.pid(), SIGKILL);  // mid-load: requests are in flight
    EXPECT_EQ(core.wait(5000ms), 128 + SIGKILL);
    const std::vector<Key> acked = load.join();
    ASSERT_GE(acked.size(), 300u) << core.log();

    std::set<Key> stored;
    {
      // The first connection after the crash replays the write-ahead log.
      core::Connection conn(core.db_path().string());
      const auto check = conn.query("PRAGMA integrity_check");
      ASSERT_EQ(check.size(), 1u);
      EXPECT_EQ(check[0][0].as_text(), "ok");
      for (const auto& row : conn.query("SELECT session_id, turn_id FROM telemetry_session_timeline"))
        stored.emplace(row[0].as_text(), row[1].as_int());
    }
    std::size_t lost = 0;
    for (const auto& key : acked) lost += stored.count(key) == 0;
    EXPECT_EQ(lost, 0u) << "of " << acked.size() << " acknowledged rows";
    EXPECT_GE(stored.size(), rows_before + acked.size());  // earlier rounds' rows are still there
    rows_before = stored.size();
    fs::remove(saved);
    fs::copy_file(core.db_path(), saved);
  }
}

}  // namespace
