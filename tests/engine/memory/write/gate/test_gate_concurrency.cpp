// Eight writers on their own connections push 500 candidates each through
// the gate (assertions on 25 shared keys and plain facts) with the local
// decision engine: every candidate gets exactly one audit row, none fails,
// and no key ever holds two active assertions.
#include <gtest/gtest.h>

#include <thread>

#include "gate_fixture.hpp"
#include "support/user_home.hpp"
#include "engine/memory/base/decisions/install_key.hpp"

using namespace gatetest;

TEST(GateConcurrency, EightWritersOneAuditRowEachAndOneActiveRowPerKey) {
  testsupport::UserHome home;
  home.env.set("QUILLMERE_PRODUCT", "scrivan");
  engine::memory::decisions::reset_process_install_key();
  clear_fact_matrices();
  testsupport::TempDir dir;
  const std::string path = (dir.path() / "core.db").string();
  // Held open for the whole run, as the core's connections are: the
  // write-ahead log stays in place between the writers' first reads.
  core::Connection keeper(path);
  keeper.execute("PRAGMA journal_mode = WAL");
  engine::memory::store::apply_v6_schema(keeper);
  constexpr int kThreads = 8, kEach = 500;
  const LocalRuntimeConfig cfg;
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      int current = -1;
      try {
        core::Connection conn(path, 30.0);
        conn.execute("PRAGMA synchronous = OFF");  // commits are counted, not made durable, in tests
        const EmbedFn embed{.one = [](const std::string& text) { return testsupport::fake_ollama_vector(text, 16); }};
        for (int j = 0; j < kEach; ++j) {
          current = j;
          const std::string text = "w" + std::to_string(t) + " c" + std::to_string(j);
          if (j % 2 == 0) {
            const Triple triple{"service " + std::to_string(j % 25), "port", std::to_string((t * 7 + j) % 5)};
            route_structured_assertion(conn, "p", {.text = text}, triple,
                                       {.source_episode_ids = {1}, .embed_fn = embed, .config = &cfg});
          } else {
            process_candidate(conn, "p", {.text = text},
                              {.source_episode_ids = {1}, .embed_fn = embed,
                               .judge_fn = [](const std::string&) { return std::string(R"({"verdict":"novel"})"); },
                               .config = &cfg});
          }
        }
      } catch (const std::exception& e) {
        errors[t] = std::string(e.what()) + " at candidate " + std::to_string(current);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(errors[t], "") << "writer " << t;

  core::Connection check(path);
  EXPECT_EQ(check.scalar("SELECT COUNT(*) FROM gate_events")->as_int(), kThreads * kEach);
  EXPECT_EQ(check.scalar("SELECT COUNT(DISTINCT candidate_text) FROM gate_events")->as_int(), kThreads * kEach);
  EXPECT_EQ(check.scalar("SELECT COUNT(*) FROM (SELECT 1 FROM assertions WHERE status = 'active' "
                         "GROUP BY project_id, subject_norm, relation_norm HAVING COUNT(*) > 1)")
                ->as_int(),
            0);
  EXPECT_EQ(check.scalar("SELECT COUNT(DISTINCT subject_norm) FROM assertions WHERE status = 'active'")->as_int(), 25);
  engine::memory::decisions::reset_process_install_key();
  clear_fact_matrices();
}
