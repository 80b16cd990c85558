/*
 * Checks when embedding work is throttled: how many embeddings may run at once, when embedding
 * pauses, and the host readings behind that choice (resident memory, power supply, input idle
 * time). The pause tests swap the readings for counting lambdas, so they pin the order of the
 * checks as well as the verdict: memory, then battery, then idle time, ending at the first that
 * asks for a pause. The other tests run the real detectors against this process, a power supply
 * tree built in a temporary folder, and a fake idle program found through PATH.
 */
#include "core/ingestion_service/resource_policy.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using core::ingestion_service::BatteryState;
using core::ingestion_service::ResourcePolicy;
namespace rp = core::ingestion_service;

constexpr std::int64_t MiB = 1048576;

/// A policy whose probes count their calls and answer fixed values.
struct ProbedPolicy {
  int memory_calls = 0;
  int battery_calls = 0;
  int idle_calls = 0;
  std::optional<std::int64_t> rss;
  bool on_battery = false;
  std::optional<double> idle;
  ResourcePolicy policy;

  // The lambdas capture this, so an instance must stay where it was built: the policy inside a
  // copy would still count into the original.
  ProbedPolicy() {
    policy.memory_probe = [this] {
      ++memory_calls;
      return rss;
    };
    policy.battery_detector = [this] {
      ++battery_calls;
      // The charge stays unknown, so the "on battery" row also shows that a pause needs no
      // capacity reading.
      return BatteryState{on_battery, std::nullopt, true};
    };
    policy.typing_idle_detector = [this] {
      ++idle_calls;
      return idle;
    };
  }
};

TEST(ResourcePolicy, ConcurrencyExplicitOrDerivedFromTheProcessors) {
  ResourcePolicy policy;
  policy.concurrent_embeddings = 3;
  EXPECT_EQ(policy.effective_concurrent_embeddings(), 3);
  const std::int64_t derived = rp::derived_concurrent_embeddings(std::thread::hardware_concurrency());
  // Unset, zero and negative settings all mean "derive it"; none of them is taken as a count.
  for (std::optional<std::int64_t> unset : {std::optional<std::int64_t>{}, std::optional<std::int64_t>{0},
                                            std::optional<std::int64_t>{-2}}) {
    policy.concurrent_embeddings = unset;
    EXPECT_EQ(policy.effective_concurrent_embeddings(), derived);
  }
  struct Case {
    unsigned cpus;
    std::int64_t expected;
  };
  // Half the processors, rounded down and held between 1 and 4: 5 gives 2, 16 gives 8 and is
  // capped to 4. The row for 0 matters because hardware_concurrency() may return 0 when the count
  // is unknown.
  for (const auto& c : {Case{0, 1}, Case{1, 1}, Case{2, 1}, Case{3, 1}, Case{4, 2}, Case{5, 2}, Case{6, 3},
                        Case{7, 3}, Case{8, 4}, Case{16, 4}}) {
    EXPECT_EQ(rp::derived_concurrent_embeddings(c.cpus), c.expected) << c.cpus << " processors";
  }
}

TEST(ResourcePolicy, PauseDecisionTable) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> rss;
    std::int64_t ceiling;
    bool on_battery;
    std::optional<double> idle;
    bool pause;
    std::string reason;
    // The counts prove the early exit: 1, 1, 0 means memory and battery were asked and the idle
    // probe was never reached.
    int memory_calls, battery_calls, idle_calls;
  };
  const std::int64_t gib = rp::DEFAULT_MAX_RAM_BYTES;
  // Both limits are strict: exactly 1024 MB and exactly 30.0 seconds do not pause. The idle time
  // is compared before it is rounded for the reason, so 29.96 pauses although it prints as 30.0s.
  // A reading of nullopt never pauses.
  const Case cases[] = {
      {"memory above the ceiling", 1100 * MiB, gib, false, std::nullopt, true, "max-ram:1100MB>1024MB", 1, 0, 0},
      {"exactly the ceiling", gib, gib, false, std::nullopt, false, "", 1, 1, 1},
      {"ceiling 0 never probes memory", 5000 * MiB, 0, false, std::nullopt, false, "", 0, 1, 1},
      {"memory beats battery", 1100 * MiB, gib, true, 1.0, true, "max-ram:1100MB>1024MB", 1, 0, 0},
      {"memory unknown", std::nullopt, gib, false, std::nullopt, false, "", 1, 1, 1},
      {"on battery", 10 * MiB, gib, true, 1.0, true, "on-battery", 1, 1, 0},
      {"recent input", 10 * MiB, gib, false, 12.34, true, "recent-input:12.3s", 1, 1, 1},
      {"rounds up to the limit", 10 * MiB, gib, false, 29.96, true, "recent-input:30.0s", 1, 1, 1},
      {"exactly the idle limit", 10 * MiB, gib, false, 30.0, false, "", 1, 1, 1},
      {"idle unknown", 10 * MiB, gib, false, std::nullopt, false, "", 1, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row so that the counters start at zero.
    ProbedPolicy p;
    p.rss = c.rss;
    p.on_battery = c.on_battery;
    p.idle = c.idle;
    p.policy.max_ram_bytes = c.ceiling;
    auto [pause, reason] = p.policy.should_pause_embedding();
    EXPECT_EQ(pause, c.pause);
    EXPECT_EQ(reason, c.reason);
    EXPECT_EQ(p.memory_calls, c.memory_calls);
    EXPECT_EQ(p.battery_calls, c.battery_calls);
    EXPECT_EQ(p.idle_calls, c.idle_calls);
  }
}

TEST(ResourcePolicy, SwitchedOffTestsCallNoProbe) {
  ProbedPolicy p;
  p.on_battery = true;
  p.idle = 0.5;
  // A negative ceiling turns the memory check off, as 0 does in the table above. With rss unset
  // the verdict would be the same either way, so the call count is what shows it.
  p.policy.max_ram_bytes = -1;
  p.policy.pause_on_battery = false;
  p.policy.pause_on_typing = false;
  EXPECT_EQ(p.policy.should_pause_embedding(), std::make_pair(false, std::string()));
  EXPECT_EQ(p.memory_calls + p.battery_calls + p.idle_calls, 0);
}

TEST(ResourcePolicy, ToDictShowsTheEffectiveConcurrency) {
  ResourcePolicy policy;
  const auto dict = policy.to_dict();
  nlohmann::ordered_json expected = {{"cpu_priority", "below_normal"},
                                     {"concurrent_embeddings", policy.effective_concurrent_embeddings()},
                                     {"pause_on_battery", true},
                                     {"pause_on_typing", true},
                                     {"typing_idle_seconds", 30.0},
                                     {"max_ram_bytes", 1073741824}};
  // Comparing the dumped text also fixes the key order and tells 30.0 from 30, which a comparison
  // of values would let through.
  EXPECT_EQ(dict.dump(), expected.dump());
}

TEST(ResourcePolicy, PriorityLevels) {
  try {
    rp::apply_cpu_priority("high");
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "unknown priority level: high");
  }
  EXPECT_TRUE(rp::apply_cpu_priority("normal"));
}

TEST(ResourcePolicy, ResidentSizeIsTheCurrentOne) {
  auto rss = rp::current_rss_bytes();
  ASSERT_TRUE(rss.has_value());
  // The wide bounds catch a wrong unit: 20 MiB reported in kilobytes would be 20480, far below the
  // lower one.
  EXPECT_GT(*rss, 1 * MiB);
  EXPECT_LT(*rss, 4096 * MiB);
}

TEST(ResourcePolicy, BatteryFromThePowerSupplyDirectory) {
  testsupport::TempDir tmp;
  auto supply = [&](const std::string& dir, std::map<std::string, std::string> attributes) {
    fs::create_directories(tmp.path() / dir);
    // Each attribute becomes one file ending in a newline, so the detector has to read "57\n" as
    // 57.
    for (const auto& [name, value] : attributes) std::ofstream(tmp.path() / dir / name) << value << "\n";
  };
  struct Case {
    const char* name;
    std::function<void()> setup;
    BatteryState expected;
  };
  const Case cases[] = {
      {"no directory", [] {}, rp::undetectable_battery()},
      {"nothing readable", [&] { fs::create_directories(tmp.path() / "ps" / "weird"); }, rp::undetectable_battery()},
      {"mains only", [&] { supply("ps/AC", {{"type", "Mains"}, {"online", "1"}}); }, rp::no_battery()},
      {"unplugged",
       [&] {
         supply("ps/AC", {{"type", "Mains"}, {"online", "0"}});
         supply("ps/BAT0", {{"type", "Battery"}, {"status", "Discharging"}, {"capacity", "57"}});
       },
       BatteryState{true, 57.0, true}},
      {"plugged in",
       [&] {
         supply("ps/AC", {{"type", "Mains"}, {"online", "1"}});
         supply("ps/BAT0", {{"type", "Battery"}, {"status", "Charging"}, {"capacity", "80"}});
       },
       BatteryState{false, 80.0, true}},
      {"no mains supply, discharging",
       [&] { supply("ps/BAT1", {{"type", "Battery"}, {"status", "Discharging"}}); },
       BatteryState{true, std::nullopt, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows share one path, so the last tree must go first: the online AC entry of "plugged in"
    // would otherwise turn up in the row that has no mains supply.
    fs::remove_all(tmp.path() / "ps");
    c.setup();
    EXPECT_EQ(rp::detect_battery_state_at(tmp.path() / "ps"), c.expected);
  }
}

class IdleProbe : public ::testing::Test {
 protected:
  testsupport::ScopedEnv env;
  void SetUp() override {
    // The fakes folder comes first so that its program is found before an installed one.
    env.set("PATH", (testsupport::source_dir() / "tests" / "fakes" / "bin").string() + ":/usr/bin:/bin");
    for (const char* name : {"FAKE_XPRINTIDLE_OUTPUT", "FAKE_XPRINTIDLE_EXIT", "FAKE_XPRINTIDLE_SLEEP",
                             "FAKE_XPRINTIDLE_PIDFILE"})
      env.unset(name);
  }
};

TEST_F(IdleProbe, ReadsMillisecondsOrNothing) {
  struct Case {
    std::string output;
    std::string exit;
    std::optional<double> expected;
  };
  // Milliseconds become seconds, 4200 giving 4.2. Blanks around the number are accepted, a
  // fraction is not, and a non-zero exit discards even a good number.
  for (const auto& c : {Case{"4200", "0", 4.2}, Case{"  4200 ", "0", 4.2}, Case{"idle", "0", std::nullopt},
                        Case{"4.2", "0", std::nullopt}, Case{"4200", "1", std::nullopt}}) {
    SCOPED_TRACE("'" + c.output + "' exit " + c.exit);
    env.set("FAKE_XPRINTIDLE_OUTPUT", c.output).set("FAKE_XPRINTIDLE_EXIT", c.exit);
    EXPECT_EQ(rp::detect_idle_seconds(), c.expected);
  }
}

TEST_F(IdleProbe, MissingProgramGivesNothing) {
  env.set("PATH", "/nonexistent-dir");
  EXPECT_EQ(rp::detect_idle_seconds(), std::nullopt);
}

TEST_F(IdleProbe, HangingProgramIsKilledAndReapedAfterTheTimeout) {
  testsupport::TempDir tmp;
  const fs::path pidfile = tmp.path() / "pid";
  // A valid output is set too, so an empty result cannot be put down to an unreadable number.
  env.set("FAKE_XPRINTIDLE_SLEEP", "30").set("FAKE_XPRINTIDLE_OUTPUT", "4200");
  env.set("FAKE_XPRINTIDLE_PIDFILE", pidfile.string());
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(rp::detect_idle_seconds(), std::nullopt);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  // The bounds bracket a timeout of about two seconds; the upper one shows that the call did not
  // sit out the fake's sleep.
  EXPECT_GE(took, 1.9);
  EXPECT_LT(took, 3.0);
  int pid = 0;
  std::ifstream(pidfile) >> pid;
  // Must hold before the kill below: an id of 0 would address the test's own process group, and
  // the call would succeed.
  ASSERT_GT(pid, 0);
  // Reaped: not even a zombie is left under that id.
  EXPECT_EQ(::kill(pid, 0), -1);
  // EPERM would also make kill return -1 but would mean that the process still exists.
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
