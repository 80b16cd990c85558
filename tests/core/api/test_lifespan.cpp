// The start hook and the Ollama poller, in-process, with the peers and the
// clock injected.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/api/lifespan.hpp"
#include "core/ingestion_service/settled_changes.hpp"
#include "support/scoped_env.hpp"

namespace {

namespace api = core::api;
namespace pricing = core::pricing;
namespace net = common::net;
using namespace std::chrono_literals;

// Feeds the polling loop a fixed script of answers and checks what it stored, how long it paused
// and which returns it reported; then checks what Lifespan does at start. PollerRun supplies the
// loop's hooks: one hands out the next answer, the other samples the shared AppState and moves a
// fixed clock, so no real time passes. Sampling happens in the pause after a round, so entry n of
// a recorded vector belongs to round n. The Lifespan tests never run their io_context and so see
// just what start() does itself.
pricing::OllamaHealth health(pricing::OllamaStatus status) {
  pricing::OllamaHealth h;
  h.status = status;
  h.configured_model = "qwen2.5-coder:7b";
  if (status == pricing::OllamaStatus::READY) h.installed_models = {"qwen2.5-coder:7b"};
  return h;
}

// One round per scripted answer (a null answer throws), then the loop is
// cancelled at its next pause. Records each pause with what the state held.
struct PollerRun {
  std::vector<std::optional<pricing::OllamaHealth>> answers;
  std::vector<std::chrono::milliseconds> pauses;
  std::vector<std::string> statuses;
  std::vector<std::optional<std::string>> checked_at;
  // Left unset, the loop picks its own pause after each round; a value replaces that choice.
  std::optional<std::chrono::milliseconds> interval;
  // Not owned: the counter pointed to must live until run() returns.
  const int* told = nullptr;  // when set, its value at each pause
  std::vector<int> told_by_pause;

  // The recorded vectors are appended to and never cleared, so use a fresh PollerRun for each run.
  void run(api::AppState& state, common::FixedClock& clock) {
    std::size_t round = 0;
    api::OllamaPollerHooks hooks;
    hooks.clock = &clock;
    hooks.interval = interval;
    // The hook lambdas refer to locals of this function, which is sound because ioc.run() finishes
    // the loop before they leave scope.
    hooks.check = [&]() -> net::Task<pricing::OllamaHealth> {
      // The round is counted before the throw below, so a failed round uses up its answer like any
      // other.
      auto answer = answers.at(round++);
      if (!answer) throw std::runtime_error("probe exploded");
      co_return *answer;
    };
    hooks.sleep = [&](std::chrono::milliseconds pause) -> net::Task<void> {
      pauses.push_back(pause);
      // Null until a status has been stored, recorded as "none".
      auto snapshot = state.ollama_status.get();
      statuses.emplace_back(snapshot ? pricing::to_string(snapshot->status) : "none");
      auto at = state.ollama_last_checked_at.get();
      checked_at.push_back(at ? std::optional<std::string>(*at) : std::nullopt);
      if (told) told_by_pause.push_back(*told);
      // The extra 250 ms stands for time spent outside the pause and gives later timestamps a
      // fraction to check.
      clock.advance(std::chrono::microseconds(pause) + 250ms);
      // Tested after recording, so the last round's pause is kept too: four answers give four
      // pauses.
      if (round == answers.size()) throw api::PollerCancelled();
      co_return;
    };
    boost::asio::io_context ioc;
    bool cancelled = false;
    boost::asio::co_spawn(ioc, api::_ollama_polling_loop(state, hooks), [&](std::exception_ptr e) {
      try {
        // Any exception other than PollerCancelled leaves this handler, comes out of ioc.run() and
        // fails the test; a loop that simply returned would leave cancelled false.
        if (e) std::rethrow_exception(e);
      } catch (const api::PollerCancelled&) {
        cancelled = true;
      }
    });
    ioc.run();
    EXPECT_TRUE(cancelled);
  }
};

TEST(OllamaPoller, CadenceFollowsEachRoundAndAFailedRoundKeepsWhatWasStored) {
  common::FixedClock clock(common::UtcTime(std::chrono::seconds(1'790'000'000)));
  api::AppState state;
  PollerRun run;
  run.answers = {health(pricing::OllamaStatus::READY), health(pricing::OllamaStatus::UNREACHABLE), std::nullopt,
                 health(pricing::OllamaStatus::RUNNING_WRONG_MODEL)};
  run.run(state, clock);
  // Only the READY round earns the long pause; the failed third round waits 30 s like the
  // unreachable one.
  EXPECT_EQ(run.pauses, (std::vector<std::chrono::milliseconds>{300s, 30s, 30s, 30s}));
  EXPECT_EQ(run.statuses,
            (std::vector<std::string>{"ready", "unreachable", "unreachable", "running_wrong_model"}));
  ASSERT_EQ(run.checked_at.size(), 4u);
  EXPECT_EQ(run.checked_at[0], "2026-09-21T14:13:20+00:00");
  // 14:13:20 plus the 300 s pause plus 250 ms; the fraction is printed only when it is not zero.
  EXPECT_EQ(run.checked_at[1], "2026-09-21T14:18:20.250000+00:00");
  EXPECT_EQ(run.checked_at[2], run.checked_at[1]);  // the failed round stored nothing
  // The fourth round runs at 14:19:20.75, two steps of 30.25 s after the second, and stores its
  // time again.
  EXPECT_NE(run.checked_at[3], run.checked_at[2]);
}

struct ReturnListener final : core::ingestion_service::SettledChangeListener {
  int returns = 0;
  bool throws = false;
  void project_swept(const core::ingestion_service::SettledProject&) override {}
  void files_settled(const core::ingestion_service::SettledProject&,
                     const std::vector<core::ingestion_service::SettledFile>&) override {}
  void project_released(const std::string&) override {}
  void service_stopped() override {}
  void local_model_returned() override {
    // Counted before the throw, so a call that ends in an exception still shows in returns.
    ++returns;
    if (throws) throw std::runtime_error("listener exploded");
  }
};

pricing::OllamaHealth listing(pricing::OllamaStatus status, std::vector<std::string> models) {
  pricing::OllamaHealth h = health(status);
  // health() lists a model for READY alone; replacing the list allows a wrong-model server that
  // does have models.
  h.installed_models = std::move(models);
  return h;
}

// The listener hears of each return of the model server once: not at every
// round while it stays, not for a server without models, again after it was
// gone or when its models change. A failed round is no return.
TEST(OllamaPoller, TheListenerHearsOfEachReturnOfTheModelServerOnce) {
  using S = pricing::OllamaStatus;
  common::FixedClock clock(common::UtcTime(std::chrono::seconds(1'790'000'000)));
  api::AppState state;
  auto listener = std::make_shared<ReturnListener>();
  listener->throws = true;  // never stops the poller
  state.settled_changes.set_value(listener);
  PollerRun run;
  run.told = &listener->returns;
  run.answers = {health(S::UNREACHABLE),
                 listing(S::RUNNING_WRONG_MODEL, {"nomic-embed-text"}),  // back: told
                 listing(S::RUNNING_WRONG_MODEL, {"nomic-embed-text"}),
                 std::nullopt,
                 listing(S::RUNNING_WRONG_MODEL, {"nomic-embed-text"}),
                 health(S::UNREACHABLE),
                 listing(S::RUNNING_NO_MODELS, {}),
                 listing(S::READY, {"qwen2.5-coder:7b"}),  // back: told
                 listing(S::READY, {"qwen2.5-coder:7b", "nomic-embed-text"}),  // a model pulled: told
                 listing(S::READY, {"qwen2.5-coder:7b", "nomic-embed-text"})};
  run.run(state, clock);
  // Round 2 brings the first models (1). The failure in round 4 does not forget them, so the same
  // list in round 5 is no news. Round 6 loses the server and round 7 finds it empty, so round 8
  // counts as a return (2); the longer list in round 9 counts again (3), its repeat in round 10
  // does not.
  EXPECT_EQ(run.told_by_pause, (std::vector<int>{0, 1, 1, 1, 1, 1, 1, 2, 3, 3}));
}

TEST(OllamaPoller, AFirstRoundWithModelsIsAReturnAndAnIntervalReplacesBothPauses) {
  common::FixedClock clock(common::UtcTime(std::chrono::seconds(1'790'000'000)));
  api::AppState state;
  auto listener = std::make_shared<ReturnListener>();
  state.settled_changes.set_value(listener);
  PollerRun run;
  run.told = &listener->returns;
  run.interval = 40ms;
  run.answers = {health(pricing::OllamaStatus::READY), health(pricing::OllamaStatus::UNREACHABLE)};
  run.run(state, clock);
  // No status was stored before round 1, yet READY with a model already counts; going unreachable
  // adds nothing.
  EXPECT_EQ(run.told_by_pause, (std::vector<int>{1, 1}));
  EXPECT_EQ(run.pauses, (std::vector<std::chrono::milliseconds>{40ms, 40ms}));
}

struct FailingCohort final : api::CohortApi {
  void ensure_table(core::Connection&) const override { throw std::runtime_error("cohort table refused"); }
  bool is_in_baseline_window(const std::string&, core::Connection&) const override { return false; }
  std::optional<long long> days_remaining(const std::string&, core::Connection&) const override { return {}; }
  void compute_and_close_baseline(const std::string&, core::Connection&) const override {}
  std::optional<std::pair<double, double>> get_baseline_stats(const std::string&,
                                                              core::Connection&) const override {
    return {};
  }
};

TEST(Lifespan, AFailedDatabaseStepStartsNothing) {
  // In the first pass init_db throws; in the second it succeeds and the cohort's ensure_table
  // throws instead.
  for (const bool cohort_fails : {false, true}) {
    SCOPED_TRACE(cohort_fails ? "ensure_table" : "init_db");
    api::CoreApp app(api::CoreAppOptions{.conn_factory = [] { return core::Connection(":memory:"); }});
    if (cohort_fails) app.state().cohort_api.set(std::make_shared<FailingCohort>());
    int workers = 0;
    api::LifespanOptions options;
    options.open_start_conn = [] { return core::Connection(":memory:"); };
    options.init_db = [cohort_fails](core::Connection&) {
      if (!cohort_fails) throw core::OperationalError("database is locked");
    };
    options.make_worker = [&] {
      ++workers;
      return std::make_unique<core::workers::EmbeddingWorker>();
    };
    api::Lifespan lifespan(app, options);
    boost::asio::io_context ioc;
    // The two passes throw different types, so any exception is accepted; the checks below matter
    // more, that no worker was made and no task created.
    EXPECT_ANY_THROW(lifespan.start(ioc.get_executor()));
    EXPECT_EQ(workers, 0);
    EXPECT_FALSE(lifespan.pricing_task_started());
    // A start that succeeds leaves an UNKNOWN status here, so null shows that this step was not
    // reached.
    EXPECT_EQ(app.state().ollama_status.get(), nullptr);
  }
}

TEST(Lifespan, PriceTaskUnlessTheSwitchIsExactlyOne) {
  struct Case {
    std::optional<std::string> value;
    bool task;
  };
  for (const auto& c : {Case{"1", false}, Case{"true", true}, Case{"0", true}, Case{"", true}, Case{"yes", true},
                        Case{std::nullopt, true}}) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    testsupport::ScopedEnv env;
    // An unset variable and an empty one are separate cases; both must leave the task on.
    if (c.value) env.set("QUILLMERE_DISABLE_PRICING_SYNC", *c.value);
    else env.unset("QUILLMERE_DISABLE_PRICING_SYNC");
    api::CoreApp app;
    api::LifespanOptions options;
    options.open_start_conn = [] { return core::Connection(":memory:"); };
    options.init_db = [](core::Connection&) {};
    boost::asio::io_context ioc;  // never run: the tasks are created, not started
    api::Lifespan lifespan(app, options);
    lifespan.start(ioc.get_executor());
    EXPECT_EQ(lifespan.pricing_task_started(), c.task);
    auto status = app.state().ollama_status.get();
    ASSERT_NE(status, nullptr);
    // start() stores this placeholder itself, so readers find a status before the first poll; the
    // check time stays null because nothing has been checked yet.
    EXPECT_EQ(status->status, pricing::OllamaStatus::UNKNOWN);
    EXPECT_EQ(status->configured_model, "");
    EXPECT_EQ(app.state().ollama_last_checked_at.get(), nullptr);
    lifespan.stop();
  }
}

}  // namespace
