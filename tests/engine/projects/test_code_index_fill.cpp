// The background fill of the code-recall index: which files an attach and a
// watcher's drain index, that unchanged content is not indexed again, that
// a failing embedding model ends a job, that the resource policy pauses it,
// and that a removed project or a stopped service ends its work.
#include "engine/projects/code_index_fill.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <sys/stat.h>

#include "core/indexing/indexing_pool.hpp"
#include "core/ingestion/progress.hpp"
#include "core/storage/db.hpp"
#include "engine/projects/code_index_files.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace svc = core::ingestion_service;
using namespace std::chrono_literals;
using engine::projects::CodeIndexFiller;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

class CodeIndexFill : public ::testing::Test {
 protected:
  testsupport::TempDir tmp;
  const fs::path base = fs::canonical(tmp.path());
  const fs::path root = base / "repo";
  const std::string db = (base / "core.db").string();

  std::mutex mutex;
  std::vector<std::string> indexed;  // relative paths, in call order
  std::atomic<bool> model_down{false};
  std::atomic<int> embed_calls{0};
  engine::memory::llm::EmbedFn first_embed;  // guarded by mutex
  std::atomic<bool> on_battery{false};
  std::vector<std::string> forgotten;   // relative paths, guarded by mutex
  std::vector<std::string> stored;      // what the index's table names, absolute
  std::atomic<bool> forget_fails{false};

  // The board of waits is the process's: no test leaves one to the next.
  void TearDown() override { core::ingestion::RUNNING_SWEEPS.resume("p", core::ingestion::SWEEP_STAGE_CODE_RECALL); }
  void SetUp() override {
    TearDown();
    write(root / "app" / "main.py", "def main():\n    return 1\n");
    write(root / "app" / "util.py", "def helper():\n    return 2\n");
    write(root / "README.md", "# docs\n");
    write(root / "node_modules" / "pkg" / "x.py", "def vendored():\n    pass\n");
    write(root / "generated" / "out.py", "def generated():\n    pass\n");
    write(root / ".gitignore", "generated/\n");
  }

  svc::SettledProject project(std::int64_t workers = 1) {
    svc::ResourcePolicy policy{.cpu_priority = "normal", .concurrent_embeddings = workers};
    policy.battery_detector = [this] { return svc::BatteryState{on_battery.load(), 50.0, true}; };
    policy.typing_idle_detector = [] { return std::nullopt; };
    policy.memory_probe = [] { return std::nullopt; };
    return svc::SettledProject{.project_id = "p", .project_path = root.string(), .db_path = db,
                               .resource_policy = std::move(policy),
                               .skip_policy = std::make_shared<const core::ingestion::ProjectSkipPolicy>()};
  }

  engine::projects::CodeIndexFillOptions options() {
    engine::projects::CodeIndexFillOptions o;
    o.load_config = [] { return engine::memory::LocalRuntimeConfig{}; };
    o.make_embed = [this](const engine::memory::LocalRuntimeConfig&) {
      engine::memory::llm::EmbedFn fn;
      fn.one = [this](const std::string&) -> engine::memory::llm::Vector {
        ++embed_calls;
        if (model_down) throw std::runtime_error("connection refused");
        return {1.0, 0.0};
      };
      return fn;
    };
    // Stands for the code index: embeds the file's text and counts it. As
    // the code index cache, it keeps the embedding function of its first
    // call.
    o.index_file = [this](const std::string&, const fs::path& file, const engine::memory::llm::EmbedFn& embed,
                          core::Connection*) -> std::int64_t {
      {
        std::lock_guard lock(mutex);
        if (!first_embed) first_embed = embed;
      }
      try {
        first_embed(file.string());
      } catch (const std::exception&) {
        return 0;
      }
      std::lock_guard lock(mutex);
      indexed.push_back(fs::relative(file, root).string());
      return static_cast<std::int64_t>(indexed.size());
    };
    o.forget_file = [this](const std::string&, const std::string& file, core::Connection*) {
      if (forget_fails) return false;
      std::lock_guard lock(mutex);
      forgotten.push_back(fs::relative(file, root).string());
      return true;
    };
    o.stored_files = [this](core::Connection&, const std::string&) {
      std::lock_guard lock(mutex);
      return stored;
    };
    o.pause_recheck = 5ms;
    return o;
  }

  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(indexed, {});
  }
  std::vector<std::string> take_forgotten() {
    std::lock_guard lock(mutex);
    return std::exchange(forgotten, {});
  }
  std::map<std::string, std::string, std::less<>> recorded() {
    auto conn = core::storage::open_core_file(db);
    engine::projects::apply_code_index_files_schema(conn);
    std::map<std::string, std::string, std::less<>> out;
    for (const auto& [path, hash] : engine::projects::indexed_file_hashes(conn, "p"))
      out.emplace(fs::relative(path, root).string(), hash);
    return out;
  }
};

TEST_F(CodeIndexFill, AnAttachIndexesWhatChangedSinceTheLastOne) {
  CodeIndexFiller filler(options());
  filler.project_swept(project());
  ASSERT_TRUE(filler.wait_idle(5s));
  EXPECT_THAT(take(), UnorderedElementsAre("app/main.py", "app/util.py"))
      << "Python files the core's walk admits: no vendored, ignored or other files";
  EXPECT_EQ(recorded().size(), 2u);

  filler.project_swept(project());
  ASSERT_TRUE(filler.wait_idle(5s));
  EXPECT_THAT(take(), ElementsAre()) << "unchanged content is not indexed again";

  write(root / "app" / "util.py", "def helper():\n    return 3\n");
  fs::remove(root / "app" / "main.py");
  filler.project_swept(project());
  ASSERT_TRUE(filler.wait_idle(5s));
  EXPECT_THAT(take(), ElementsAre("app/util.py"));
  EXPECT_THAT(take_forgotten(), ElementsAre("app/main.py")) << "a vanished file leaves the code index";
  EXPECT_THAT(recorded(), ElementsAre(::testing::Key("app/util.py"))) << "and its record";
}

TEST_F(CodeIndexFill, ADrainIndexesItsPythonFilesAndForgetsRemovedOnes) {
  CodeIndexFiller filler(options());
  filler.project_swept(project());
  ASSERT_TRUE(filler.wait_idle(5s));
  take();
  write(root / "app" / "main.py", "def main():\n    return 10\n");
  write(root / "app" / "new.py", "def new():\n    return 0\n");
  fs::remove(root / "app" / "util.py");
  filler.files_settled(project(), {{(root / "app" / "main.py").string()},
                                   {(root / "README.md").string()},
                                   {(root / "app" / "util.py").string(), true},
                                   {(root / "app" / "new.py").string()},
                                   {(root / "app" / "main.py").string()}});
  ASSERT_TRUE(filler.wait_idle(5s));
  EXPECT_THAT(take(), ElementsAre("app/main.py", "app/new.py")) << "once each, in report order";
  EXPECT_THAT(take_forgotten(), ElementsAre("app/util.py"));
  EXPECT_THAT(recorded(), ElementsAre(::testing::Key("app/main.py"), ::testing::Key("app/new.py")));
}

// A reported file swapped since for a link (to a file outside the project)
// or a FIFO is not read: the fill opens the name once without following a
// link and indexes only what it opened as a regular file, and a FIFO
// with no writer does not hold it up.
TEST_F(CodeIndexFill, AFileSwappedForALinkOrAFifoIsNotRead) {
  CodeIndexFiller filler(options());
  filler.project_swept(project());
  ASSERT_TRUE(filler.wait_idle(5s));
  take();
  write(base / "outside" / "secret.py", "def private():\n    return 'elsewhere'\n");
  fs::remove(root / "app" / "main.py");
  fs::create_symlink(base / "outside" / "secret.py", root / "app" / "main.py");
  fs::remove(root / "app" / "util.py");
  ASSERT_EQ(::mkfifo((root / "app" / "util.py").c_str(), 0600), 0);
  write(root / "app" / "new.py", "def new():\n    return 0\n");
  filler.files_settled(project(), {{(root / "app" / "main.py").string()},
                                   {(root / "app" / "util.py").string()},
                                   {(root / "app" / "new.py").string()}});
  ASSERT_TRUE(filler.wait_idle(5s));
  EXPECT_THAT(take(), ElementsAre("app/new.py"));
}

// Files the fill never recorded but the index holds (the file-change route
// indexed them): a whole pass forgets those gone from the disk and keeps
// those still there, even where its walk does not list them. A forget the
// database refused keeps the file's record, so the next pass tries again.
TEST_F(CodeIndexFill, AWholePassForgetsEveryIndexedFileThatIsGone) {
  CodeIndexFiller filler(options());
  filler.project_swept(project());
  ASSERT_TRUE(filler.wait_idle(5s));
  take();
  {
    std::lock_guard lock(mutex);
    stored = {(root / "app" / "main.py").string(), (root / "app" / "util.py").string(),
              (root / "generated" / "out.py").string(), (root / "reported" / "gone.py").string()};
  }
  fs::remove(root / "app" / "util.py");
  forget_fails = true;
  filler.project_swept(project());
  ASSERT_TRUE(filler.wait_idle(5s));
  EXPECT_THAT(take_forgotten(), ElementsAre());
  EXPECT_EQ(recorded().size(), 2u) << "the refused file keeps its record";

  forget_fails = false;
  filler.project_swept(project());
  ASSERT_TRUE(filler.wait_idle(5s));
  EXPECT_THAT(take_forgotten(), UnorderedElementsAre("app/util.py", "reported/gone.py"))
      << "generated/out.py is ignored by the walk but still on the disk";
  EXPECT_THAT(recorded(), ElementsAre(::testing::Key("app/main.py")));
  EXPECT_THAT(take(), ElementsAre());
}

std::int64_t model_stops() {
  const auto counts = core::ingestion::RUNNING_SWEEPS.wait_counts()["counts"];
  return counts.value("code_recall:embedding_model", std::int64_t{0});
}

std::vector<std::string> waiting_projects() {
  std::vector<std::string> out;
  for (const auto& w : core::ingestion::RUNNING_SWEEPS.waiting())
    out.push_back(w.project_id + " " + w.stage + " " + w.reason + " " + std::to_string(w.passes));
  return out;
}

// The model fails after the project's index was made by an earlier job
// (whose embedding function the index keeps): the job still sees the
// failure and ends, and the project waits where the indexing page and the
// health route see it, until a pass goes through. The first change after
// the model is back brings the files the stopped pass left.
TEST_F(CodeIndexFill, AFailingModelEndsTheJobAndTheProjectWaitsUntilAPassGoesThrough) {
  CodeIndexFiller filler(options());
  filler.project_swept(project(4));
  ASSERT_TRUE(filler.wait_idle(5s));
  ASSERT_EQ(take().size(), 2u);
  EXPECT_THAT(waiting_projects(), ElementsAre());

  for (int i = 0; i < 20; ++i) write(root / "many" / ("m" + std::to_string(i) + ".py"), "def f():\n    pass\n");
  model_down = true;
  embed_calls = 0;
  const std::int64_t stops = model_stops();
  filler.project_swept(project(4));
  ASSERT_TRUE(filler.wait_idle(5s));
  EXPECT_THAT(take(), ElementsAre());
  EXPECT_EQ(recorded().size(), 2u);
  EXPECT_LE(embed_calls, 4) << "no worker starts a file after the first failure";
  EXPECT_THAT(waiting_projects(), ElementsAre("p code_recall embedding_model 1"));
  EXPECT_EQ(model_stops(), stops + 1);

  filler.files_settled(project(4), {{(root / "app" / "main.py").string()}});
  ASSERT_TRUE(filler.wait_idle(5s));
  EXPECT_THAT(waiting_projects(), ElementsAre("p code_recall embedding_model 2")) << "each stopped pass counts";
  EXPECT_EQ(model_stops(), stops + 2);

  model_down = false;
  write(root / "app" / "main.py", "def main():\n    return 5\n");
  filler.files_settled(project(4), {{(root / "app" / "main.py").string()}});
  ASSERT_TRUE(filler.wait_idle(5s));
  EXPECT_EQ(take().size(), 21u) << "four workers, every new file once, and the changed one";
  EXPECT_THAT(waiting_projects(), ElementsAre());
  EXPECT_EQ(model_stops(), stops + 2) << "the count keeps what happened";
}

// The local model's return brings one pass over each waiting project and
// none while nothing waits; a pass that fails again puts the project back on
// the waits for the next return, and a released project is not resumed.
TEST_F(CodeIndexFill, TheModelsReturnResumesEachWaitingProjectOnce) {
  CodeIndexFiller filler(options());
  filler.local_model_returned();
  ASSERT_TRUE(filler.wait_idle(5s));
  EXPECT_EQ(embed_calls, 0) << "nothing waits";

  model_down = true;
  filler.project_swept(project());
  ASSERT_TRUE(filler.wait_idle(5s));
  ASSERT_THAT(waiting_projects(), ElementsAre("p code_recall embedding_model 1"));

  embed_calls = 0;
  filler.local_model_returned();
  ASSERT_TRUE(filler.wait_idle(5s));
  EXPECT_EQ(embed_calls, 1) << "one pass, stopped at its first file";
  EXPECT_THAT(waiting_projects(), ElementsAre("p code_recall embedding_model 2"));

  model_down = false;
  filler.local_model_returned();
  ASSERT_TRUE(filler.wait_idle(5s));
  EXPECT_THAT(take(), UnorderedElementsAre("app/main.py", "app/util.py"));
  EXPECT_THAT(waiting_projects(), ElementsAre());

  embed_calls = 0;
  filler.local_model_returned();
  ASSERT_TRUE(filler.wait_idle(5s));
  EXPECT_EQ(embed_calls, 0) << "the project no longer waits";

  model_down = true;
  write(root / "app" / "main.py", "def main():\n    return 7\n");
  filler.files_settled(project(), {{(root / "app" / "main.py").string()}});
  ASSERT_TRUE(filler.wait_idle(5s));
  ASSERT_THAT(waiting_projects(), ElementsAre("p code_recall embedding_model 1"));
  filler.project_released("p");
  embed_calls = 0;
  filler.local_model_returned();
  ASSERT_TRUE(filler.wait_idle(5s));
  EXPECT_EQ(embed_calls, 0) << "a released project is not resumed";
  EXPECT_THAT(take(), ElementsAre());
}

TEST_F(CodeIndexFill, TheResourcePolicyPausesTheJobOnTheBoard) {
  on_battery = true;
  CodeIndexFiller filler(options());
  filler.project_swept(project());
  const auto on_board = [] {
    for (const auto& s : core::ingestion::RUNNING_SWEEPS.running())
      if (s.project_id == "p" && s.stage == core::ingestion::SWEEP_STAGE_CODE_RECALL) return s.files_total;
    return std::int64_t{-1};
  };
  ASSERT_TRUE(eventually([&] { return on_board() == 2; })) << "shown with its files while it waits";
  EXPECT_FALSE(filler.wait_idle(50ms));
  EXPECT_THAT(take(), ElementsAre()) << "nothing is indexed on battery power";
  on_battery = false;
  ASSERT_TRUE(filler.wait_idle(5s));
  EXPECT_EQ(take().size(), 2u);
  EXPECT_EQ(on_board(), -1) << "off the board at its end";
}

// Reports that arrive while a job runs wait as one job of the project: a
// whole pass stays whole when a file report arrives behind it, and of one
// file reported removed and then back, the latest report holds.
TEST_F(CodeIndexFill, ReportsWaitingBehindARunningJobMergeIntoOne) {
  struct Case {
    const char* name;
    bool whole_first;  // a whole pass waits before the reports
    std::vector<std::vector<std::pair<std::string, bool>>> reports;  // (file, removed) of each report, in turn
    std::vector<std::string> indexed, forgotten;                        // after the running job's own file
  };
  const Case cases[] = {
      {"a whole pass, then a report of one file", true, {{{"app/util.py", false}}},
       {"app/other.py", "app/util.py"}, {}},
      {"a report of one file, then a whole pass", false, {{{"app/util.py", false}}, {}},
       {"app/other.py", "app/util.py"}, {}},
      {"removed, then back", false, {{{"app/util.py", true}}, {{"app/util.py", false}}}, {"app/util.py"}, {}},
      {"back, then removed", false, {{{"app/util.py", false}}, {{"app/util.py", true}}}, {}, {"app/util.py"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    fs::remove(root / "app" / "other.py");
    CodeIndexFiller filler(options());
    filler.project_swept(project());
    ASSERT_TRUE(filler.wait_idle(5s));
    take();
    take_forgotten();
    // Every file changed since, one new: a whole pass indexes all three.
    write(root / "app" / "main.py", "def main():\n    return 10\n");
    write(root / "app" / "util.py", "def helper():\n    return 20\n");
    write(root / "app" / "other.py", "def other():\n    return 30\n");
    on_battery = true;  // holds the running job before its file
    filler.files_settled(project(), {{(root / "app" / "main.py").string()}});
    ASSERT_TRUE(eventually([&] { return !core::ingestion::RUNNING_SWEEPS.running().empty(); }));
    if (c.whole_first) filler.project_swept(project());
    for (const auto& report : c.reports) {
      if (report.empty()) {
        filler.project_swept(project());
        continue;
      }
      std::vector<svc::SettledFile> files;
      for (const auto& [file, removed] : report) files.push_back({(root / file).string(), removed});
      filler.files_settled(project(), files);
    }
    on_battery = false;
    ASSERT_TRUE(filler.wait_idle(5s));
    auto indexed = take();
    ASSERT_FALSE(indexed.empty());
    EXPECT_EQ(indexed.front(), "app/main.py") << "the running job's own file";
    indexed.erase(indexed.begin());
    std::sort(indexed.begin(), indexed.end());
    EXPECT_EQ(indexed, c.indexed);
    EXPECT_EQ(take_forgotten(), c.forgotten);
    TearDown();
  }
}

TEST_F(CodeIndexFill, ARemovedProjectOrAStoppedServiceEndsItsWork) {
  on_battery = true;  // holds the job before its first file
  auto filler = std::make_unique<CodeIndexFiller>(options());
  filler->project_swept(project());
  ASSERT_TRUE(eventually([&] { return !core::ingestion::RUNNING_SWEEPS.running().empty(); }));
  filler->files_settled(project(), {{(root / "app" / "main.py").string()}});  // waits behind it
  filler->project_released("p");
  ASSERT_TRUE(filler->wait_idle(5s)) << "the running job stops and the waiting one is dropped";
  on_battery = false;
  EXPECT_THAT(take(), ElementsAre());

  on_battery = true;
  filler->project_swept(project());
  ASSERT_TRUE(eventually([&] { return !core::ingestion::RUNNING_SWEEPS.running().empty(); }));
  filler->service_stopped();
  EXPECT_TRUE(core::ingestion::RUNNING_SWEEPS.running().empty());
  filler->project_swept(project());  // a late report after the stop
  EXPECT_TRUE(filler->wait_idle(1s));
  on_battery = false;
  filler.reset();
  EXPECT_THAT(take(), ElementsAre());
}

}  // namespace

// A job indexes the project's files holding the core's pass hold, so the
// core gives its heap back only once the job has ended.
TEST_F(CodeIndexFill, AJobIndexesItsFilesHoldingThePassHold) {
  std::atomic<int> live{0};
  std::atomic<int> taken{0};
  core::indexing::set_pass_hold([&]() -> std::shared_ptr<void> {
    ++taken;
    ++live;
    return std::shared_ptr<void>(nullptr, [&](void*) { --live; });
  });
  std::vector<int> live_at_file;
  auto o = options();
  auto index_file = o.index_file;
  o.index_file = [&, index_file](const std::string& id, const fs::path& file, const engine::memory::llm::EmbedFn& embed,
                                 core::Connection* conn) {
    {
      std::lock_guard lock(mutex);
      live_at_file.push_back(live);
    }
    return index_file(id, file, embed, conn);
  };
  {
    CodeIndexFiller filler(std::move(o));
    filler.project_swept(project());
    ASSERT_TRUE(filler.wait_idle(5s));
  }
  core::indexing::set_pass_hold(nullptr);
  EXPECT_THAT(take(), UnorderedElementsAre("app/main.py", "app/util.py"));
  EXPECT_THAT(live_at_file, ElementsAre(1, 1));
  EXPECT_EQ(taken, 1);
  EXPECT_EQ(live, 0);
}
