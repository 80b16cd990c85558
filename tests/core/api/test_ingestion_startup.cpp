// The start hook's ingestion step in-process: the three switches, the
// start-up thread's log line, and a stop that arrives during the start-up.
#include <gtest/gtest.h>

#include <future>

#include "core/api/ingestion_startup.hpp"
#include "core/storage/db.hpp"
#include "core/ingestion/opt_in.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace {

namespace api = core::api;
namespace svc = core::ingestion_service;
namespace fs = std::filesystem;

// Runs the start hook's ingestion step against a real IngestionService on a temporary database,
// with only the watchers faked. The step's service factory records each config it is handed in
// built, so a test reads the effect of the switches from there. start(app) publishes the service
// in the app state and returns a callable that stops it, while the opted-in projects are added on
// a separate thread. The fakes report stops through the fixture's shared atomic counter, and
// on_watcher lets a test hold that thread inside the watcher factory.
class NullWatcher final : public svc::ProjectWatcher {
 public:
  explicit NullWatcher(std::atomic<int>& stops) : stops_(stops) {}
  void start() override {}
  void stop() override { ++stops_; }

 private:
  std::atomic<int>& stops_;
};

class IngestionStartup : public ::testing::Test {
 protected:
  testsupport::TempDir tmp;
  testsupport::ScopedEnv env;
  // Initialised from tmp, so it must stay declared after it: members are initialised in
  // declaration order.
  fs::path db_path = tmp.path() / "core.db";
  std::vector<api::IngestionServiceConfig> built;
  std::atomic<int> watcher_stops{0};
  std::function<void()> on_watcher;  // runs inside the watcher factory

  void SetUp() override {
    env.set("TY_DB_PATH", db_path.string());
    // Start from unset switches, so that values in the environment of the test run cannot decide a
    // result.
    for (const char* name : {"TY_INGESTION_DISABLED", "TY_INGESTION_WATCH", "TY_INGESTION_SWEEP"}) env.unset(name);
  }

  fs::path opted_in(const std::string& name) {
    fs::path dir = fs::weakly_canonical(tmp.path()) / name;
    fs::create_directories(dir);
    // Writes to db_path itself, whatever TY_DB_PATH says at the time of the call.
    auto conn = core::storage::open_core_file(db_path);
    core::storage::init_db(conn);
    core::ingestion::record_opt_in(conn, dir);
    return dir;
  }

  api::IngestionStartup step() {
    api::IngestionStartupOptions options;
    options.make_service = [this](const api::IngestionServiceConfig& config) {
      built.push_back(config);
      svc::IngestionServiceOptions o;
      o.autostart_watchers = config.autostart_watchers;
      // Sweeps stay off in the built service; the sweep switch is checked on the recorded config
      // alone.
      o.autostart_sweeps = false;
      o.watcher_factory = [this](std::unique_ptr<core::Connection>, const std::string&, const std::string&,
                                 const svc::FactoryArgs&) -> std::unique_ptr<svc::ProjectWatcher> {
        if (on_watcher) on_watcher();
        return std::make_unique<NullWatcher>(watcher_stops);
      };
      return std::make_shared<svc::IngestionService>(config.db_path, std::move(o));
    };
    return api::ingestion_startup(std::move(options));
  }
};

TEST_F(IngestionStartup, SwitchesAreComparedAsExactTexts) {
  struct Case {
    const char* variable;
    std::optional<std::string> value;
    bool built;
    bool watchers;
    bool sweeps;
  };
  const Case cases[] = {
      {"TY_INGESTION_DISABLED", "1", false, false, false},
      {"TY_INGESTION_DISABLED", "true", true, true, true},
      {"TY_INGESTION_DISABLED", "yes", true, true, true},
      {"TY_INGESTION_DISABLED", "0", true, true, true},
      {"TY_INGESTION_DISABLED", std::nullopt, true, true, true},
      {"TY_INGESTION_WATCH", "0", true, false, true},
      {"TY_INGESTION_WATCH", "false", true, true, true},
      {"TY_INGESTION_WATCH", "no", true, true, true},
      {"TY_INGESTION_WATCH", "", true, true, true},
      {"TY_INGESTION_SWEEP", "0", true, true, false},
      {"TY_INGESTION_SWEEP", std::nullopt, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.value.value_or("(unset)"));
    testsupport::ScopedEnv local;
    if (c.value) local.set(c.variable, *c.value);
    else local.unset(c.variable);
    // built grows with each start, so without this the size check and built[0] would see earlier
    // cases.
    built.clear();
    api::CoreApp app;
    auto stop = step().start(app);
    EXPECT_EQ(built.size(), c.built ? 1u : 0u);
    EXPECT_EQ(app.state().ingestion_service.get() != nullptr, c.built);
    // With the service disabled the returned stop is empty, which is why it is called only in the
    // branch below.
    EXPECT_EQ(static_cast<bool>(stop), c.built);
    if (c.built) {
      EXPECT_EQ(built[0].db_path, db_path.string());
      EXPECT_EQ(built[0].autostart_watchers, c.watchers);
      EXPECT_EQ(built[0].autostart_sweeps, c.sweeps);
      stop();
    }
  }
}

TEST_F(IngestionStartup, ThreadLogsTheProjectCountOrItsFailure) {
  {
    // Capture before start(): the line comes from another thread and may be written before the
    // next statement here runs.
    testsupport::LogCapture log(api::LOGGER_NAME);
    api::CoreApp app;
    auto stop = step().start(app);
    EXPECT_TRUE(log.wait_for("ingestion: started, 0 project(s) opted in")) << log.text();
    stop();
  }
  {
    // The database path is a directory: the listing fails on the thread, the
    // service stays published and is still stopped.
    env.set("TY_DB_PATH", tmp.path().string());
    opted_in("unused");
    testsupport::LogCapture log(api::LOGGER_NAME);
    api::CoreApp app;
    auto stop = step().start(app);
    EXPECT_TRUE(log.wait_for("ingestion: startup failed: ")) << log.text();
    EXPECT_NE(app.state().ingestion_service.get(), nullptr);
    stop();
  }
}

TEST_F(IngestionStartup, ShutdownDuringStartupStopsTheServiceFirst) {
  opted_in("first");
  opted_in("second");
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> first_call{true};
  on_watcher = [&] {
    // exchange yields true for the first caller alone; a second set_value on the same promise
    // would throw.
    if (first_call.exchange(false)) {
      entered.set_value();
      released.wait();
    }
  };
  api::CoreApp app;
  auto stop = step().start(app);
  entered.get_future().wait();  // the start-up thread is inside start()
  // launch::async forces a thread of its own; a deferred stop would not run until get(), and the
  // wait below would report deferred instead of timeout.
  auto stopping = std::async(std::launch::async, stop);
  // The stop waits for the start-up thread; the addition in progress, whose
  // watcher was built while the service stopped, stops that watcher and
  // registers nothing, and nothing is added after it.
  EXPECT_EQ(stopping.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // Must come before get(): the stop waits for the start-up thread, which waits for this promise.
  release.set_value();
  stopping.get();
  auto service = *app.state().ingestion_service.get();
  EXPECT_EQ(service->projects().size(), 0u);
  // The one watcher built was stopped once; 0 would mean it was left running, 2 that the second
  // project got a watcher too.
  EXPECT_EQ(watcher_stops, 1);
  EXPECT_THROW(service->add_project((tmp.path() / "second").string()), std::runtime_error);
}

}  // namespace
