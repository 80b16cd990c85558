// Sixteen threads mixing every lane of one kernel over one file: the
// audited ingest, the fast lane, file changes, the context block, current
// values, both as-of reads, acknowledgements, the chain check and counters.
// Built only as its own ThreadSanitizer program (target kernel_lanes_tsan,
// see tests/CMakeLists.txt), where the calls must show no data race; the
// counts at the end check that no write was lost or doubled.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/user_home.hpp"
#include "engine/ingest/schema_v0.hpp"
#include "engine/kernel/kernel_core.hpp"
#include "engine/memory/base/decisions/install_key.hpp"

namespace {

namespace k = engine::kernel;

int iterations() {
  const char* given = std::getenv("QS_KERNEL_STRESS_ITERATIONS");
  return given && *given ? std::atoi(given) : 60;
}

TEST(KernelLanesStress, SixteenThreadsShareOneFileKernel) {
  testsupport::UserHome home;
  home.env.set("QUILLMERE_PRODUCT", "scrivan");
  engine::memory::decisions::reset_process_install_key();
  constexpr int kThreads = 16;
  constexpr int kLanes = 10;
  const int calls = iterations();
  k::KernelCore kern((home.path() / "stress.db").string());
  // Every thread asserts on its own key first, so the reads always find one.
  for (int t = 0; t < kThreads; ++t) kern.assert_value("p", "svc" + std::to_string(t), "port", "initial");

  std::atomic<int> bad{0}, asserts{0}, envelopes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string subject = "svc" + std::to_string(t);
      std::vector<std::string> committed;
      for (int i = 0; i < calls; ++i) {
        try {
          switch ((t + i) % kLanes) {
            case 0: {
              const auto r = kern.assert_value("p", subject, "port", std::to_string(i));
              if (r.decision != "contradict" || r.latency_us < 0) ++bad;
              ++asserts;
              break;
            }
            case 1: {
              const std::string text = "t" + std::to_string(t) + " i" + std::to_string(i);
              const auto env = engine::ingest::IngestEnvelope::from_json_text(
                  R"({"project_id":"p","items":[{"kind":"episode","text":")" + text + R"("}]})");
              const auto ack = kern.ingest(env);
              if (ack.replayed || ack.items.size() != 1) ++bad;
              committed.push_back(ack.envelope_id);
              ++envelopes;
              break;
            }
            case 2: {
              engine::memory::change_awareness::FileChangeEvent event;
              event.path = "src/" + subject + ".py";
              event.change_type = "modified";
              kern.file_changed("p", event);
              break;
            }
            case 3:
              kern.query("p", "Which port does " + subject + " use?");
              break;
            case 4: {
              const auto row = kern.current_value("p", subject, "port");
              if (!row || !(*row)["object"].is_string()) ++bad;
              break;
            }
            case 5:
              kern.as_of("p", "2100-01-01T00:00:00Z", subject, "port");
              break;
            case 6:
              if (kern.as_of("p", "2100-01-01T00:00:00Z", std::nullopt, std::nullopt, true).empty()) ++bad;
              break;
            case 7:
              if (!committed.empty() && !kern.ack(committed.back())) ++bad;
              break;
            case 8:
              if (!kern.verify_chain("p").ok) ++bad;
              break;
            case 9:
              if (kern.stats("p")["active_assertions"].get<std::int64_t>() < kThreads) ++bad;
              break;
          }
        } catch (const std::exception& e) {
          ADD_FAILURE() << "thread " << t << " call " << i << ": " << e.what();
          ++bad;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  const auto stats = kern.stats("p");
  EXPECT_EQ(stats["assertions"].get<std::int64_t>(), kThreads + asserts.load());
  EXPECT_EQ(stats["active_assertions"].get<std::int64_t>(), kThreads);
  EXPECT_EQ(stats["envelopes"].get<std::int64_t>(), envelopes.load());
  const auto chain = kern.verify_chain("p");
  EXPECT_TRUE(chain.ok);
  EXPECT_EQ(chain.count, envelopes.load());
  engine::memory::decisions::reset_process_install_key();
}

}  // namespace
