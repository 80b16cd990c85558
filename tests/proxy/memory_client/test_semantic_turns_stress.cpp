// Many threads resolving turns on one tracker at once. Also built with
// ThreadSanitizer as its own program (target semantic_turns_tsan, see
// tests/CMakeLists.txt), where the same calls must show no data race.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "proxy/memory_client/semantic_turns.hpp"

using namespace proxy;
using namespace proxy::memory_client;
using Json = nlohmann::ordered_json;

namespace {

int iterations() {
  const char* given = std::getenv("QS_TURN_STRESS_ITERATIONS");
  return given && *given ? std::atoi(given) : 10'000;
}

TEST(SemanticTurnStress, SixteenThreadsShareOneTracker) {
  constexpr int kThreads = 16;
  const int calls = iterations();
  memory_client::SemanticTurnTracker tracker;
  std::atomic<int> bad{0};
  std::atomic<long> starts{0};
  std::vector<std::thread> threads;
  const std::string title =
      "Given the following... please reply with a title for the chat that is 3-4 words in length, no additional "
      "text or explanation.";
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Json history = Json::array();
      for (int i = 0; i < calls; ++i) {
        // Four threads share each key, so records are created and updated
        // under contention; the history restarts now and then.
        std::string fingerprint = "fp" + std::to_string(t % 4);
        if (i % 50 == 0) history = Json::array();
        Json messages;
        switch (i % 5) {
          case 0:
            history.push_back({{"role", "user"}, {"content", "t" + std::to_string(t) + " prompt " + std::to_string(i)}});
            messages = history;
            history.push_back({{"role", "assistant"}, {"content", "ok"}});
            break;
          case 1:
            messages = history;  // an agent loop going on after the answer
            break;
          case 2:
            messages = Json::array({{{"role", "user"}, {"content", title}}});
            break;
          case 3:
            messages = Json::array({{{"role", "user"}, {"content", "same prompt for everyone"}}});
            break;
          default:
            messages = Json();
        }
        std::optional<std::string_view> explicit_id;
        if (i % 7 == 0) explicit_id = t % 2 == 0 ? "explicit-0" : "explicit-1";
        double at = 1'700'000'000.0 + i * 0.5;
        auto turn = tracker.resolve("project", "anthropic", messages, explicit_id, fingerprint, at);
        bool ok = turn.user_turn_number >= 1 && turn.model_invocation_index >= 1 &&
                  turn.is_user_turn_start == (turn.model_invocation_index == 1) &&
                  turn.user_turn_id.size() == 24 && !turn.session_id.empty() &&
                  (!explicit_id || turn.session_id == *explicit_id);
        if (!ok) bad.fetch_add(1);
        if (turn.is_user_turn_start) starts.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(starts.load(), 0);
  for (int k = 0; k < 4; ++k)
    EXPECT_LE(tracker.record_count("project", "anthropic", "fp" + std::to_string(k)), MAX_CONVERSATIONS_PER_KEY);
}

}  // namespace
