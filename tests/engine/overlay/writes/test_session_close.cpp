// POST /memory/session-close on the mounted overlay over a real core
// database, the local decision engine and the fake Ollama: the reply at
// once, the background run with its report and its effect on the context
// block, failures that only log, the Origin and body checks; and the
// worker itself (one run at a time, one folded rerun per project, a bounded
// queue, the time-limited join at shutdown).
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "core/api/core_db_server.hpp"
#include "support/fake_ollama.hpp"
#include "support/log_capture.hpp"
#include "support/memory_seed.hpp"
#include "support/user_home.hpp"
#include "engine/memory/policy/bridges/frame.hpp"
#include "engine/memory/policy/bridges/private_consolidation_policy.hpp"
#include "engine/memory/write/consolidation/review_queue.hpp"
#include "engine/memory/base/decisions/install_key.hpp"
#include "engine/overlay/mount.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using namespace engine::overlay;

// Failures inside the consolidation run are logged here, while those of the worker around it go to
// OVERLAY_LOGGER. The tests tell the two apart by this name.
constexpr const char* kConsolidateLogger = "tessary_orvo.memory.consolidate";
// The fake gives this same reply for whichever project is consolidated. The abstraction repeats
// the text of the first fact in seed(), so finding that text in a block does not by itself show
// which of the two was printed.
constexpr const char* kSummary = R"({"abstraction":"API settings live in config/api.toml","member_ids":[1,2,3]})";

// The unit vector of `axis`; with a tilt, axis 0 tilted towards `axis`.
std::vector<double> vec(std::size_t axis, double tilt = 0.0) {
  std::vector<double> v(768, 0.0);
  if (tilt == 0.0) {
    v[axis] = 1.0;
    return v;
  }
  // For a tilt of 0.2 the norm is sqrt(1.04), about 1.02, giving 0.981 on axis 0 and 0.196 on
  // `axis`. The cosine of vec(1, 0.2) to vec(0) is then 0.981, and to vec(2, 0.2) it is 1/1.04,
  // about 0.96.
  const double norm = std::sqrt(1.0 + tilt * tilt);
  v[0] = 1.0 / norm;
  // With a tilt, `axis` must not be 0: this write would replace the one above and the result would
  // no longer have length one.
  v[axis] = tilt / norm;
  return v;
}

// Mounts the overlay with a SessionCloser the tests also hold, so that they can post a close over
// HTTP and then call wait_idle() before looking at the database, the reports and the fake's
// counters.
class SessionCloseRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    home.env.set("QUILLMERE_PRODUCT", "scrivan");
    // This is not the fake's address. The fake is reached through the make_llm hook below, which
    // passes its base_url() explicitly.
    home.env.set("OLLAMA_BASE_URL", "http://127.0.0.1:9");
    // An NVIDIA card whose load the test sets in bin/load.
    const fs::path bin = home.path() / "bin";
    // The script finds `load` beside itself and reads it on each call, so a test can change the
    // load between two closes without rewriting the script. Any other query gets the fixed card
    // name and memory size.
    testsupport::UserHome::write(bin / "nvidia-smi",
                                 "#!/bin/sh\ncase \"$1\" in\n  --query-gpu=utilization.gpu) cat \"$(dirname \"$0\")/load\" "
                                 ";;\n  *) echo 'NVIDIA Test GPU, 8192' ;;\nesac\n");
    fs::permissions(bin / "nvidia-smi", fs::perms::owner_all);
    gpu_load("3");
    // The test's own bin comes first so that its nvidia-smi is the one found. The system
    // directories stay because the script calls cat and dirname.
    home.env.set("PATH", bin.string() + ":/usr/bin:/bin");
    // The key belongs to the process, while each test has its own home. It is reset here and again
    // in TearDown so that no test carries on with a key from another.
    engine::memory::decisions::reset_process_install_key();
    closer = std::make_shared<SessionCloser>(SessionCloseOptions{
        .db_path = [this] { return s.db; },
        .make_llm = [this](const engine::memory::V6Config& config) {
          return engine::memory::llm::make_llm_fn(config, ollama.base_url());
        }});
    mount(s.app, {.db_path = [this] { return s.db; }, .session_closer = closer});
  }
  void TearDown() override {
    // The hooks given to the closer capture `this` and read s and ollama. Waiting here keeps a run
    // from using them while the fixture is being destroyed.
    EXPECT_TRUE(closer->wait_idle(20s));
    engine::memory::decisions::reset_process_install_key();
  }

  // The tests use 3 as an idle card, and 20 and 85 as busy ones; 20 itself already counts as busy.
  void gpu_load(const std::string& percent) { testsupport::UserHome::write(home.path() / "bin" / "load", percent + "\n"); }

  // F1-F3 pairwise cosine >= 0.9, F4 far from them; one open conflict.
  testsupport::SeededProject seed(const std::string& project) {
    auto conn = s.conn();
    // A run over this project folds the first three facts with one model request and leaves the
    // fourth alone. The returned fact_ids are used in the order of the texts.
    auto seeded = testsupport::seed_memory(
        conn, project,
        {.facts = {"API settings live in config/api.toml", "API keys are in config/api.toml",
                   "The API config file is config/api.toml", "Releases are tagged on Fridays"},
         .fact_vectors = {vec(0), vec(1, 0.2), vec(2, 0.2), vec(7)}});
    engine::memory::consolidation::enqueue_conflict(conn, project, {.candidate_text = "uses spaces"});
    return seeded;
  }
  // The result is dereferenced unchecked, so the query has to yield a row, as count(*) does even
  // over an empty table.
  std::int64_t count(const std::string& sql) { return s.conn().scalar(sql)->as_int(); }
  std::vector<fs::path> reports() {
    std::vector<fs::path> out;
    const fs::path dir = home.config_dir() / "consolidation-reports";
    // The directory may not exist before a first report is written, and iterating over a missing
    // one would throw. No directory therefore means no reports.
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().extension() == ".md") out.push_back(e.path());
    return out;
  }
  testsupport::CoreDbServer::Answer close(const json& body) { return s.post("/memory/session-close", body); }

  testsupport::UserHome home;
  testsupport::FakeOllama ollama{{"--reply", kSummary}};
  testsupport::CoreDbServer s;
  std::shared_ptr<SessionCloser> closer;
};

TEST_F(SessionCloseRoute, AnswersAtOnceAndConsolidatesInTheBackground) {
  const auto seeded = seed("p1");
  // The model takes 1.5 s, longer than the 1 s allowed for the reply below, so a route that waited
  // for it would fail the check.
  ollama.set_mode("ok", 1.5);
  testsupport::LogCapture log(kConsolidateLogger);

  const auto started = std::chrono::steady_clock::now();
  const auto accepted = close({{"project_id", "p1"}});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << "the reply does not wait for the model";
  EXPECT_EQ(accepted.status, 202) << accepted.body;
  EXPECT_EQ(accepted.body, R"({"status":"accepted","project_id":"p1"})");
  // A body without a project_id is valid and stands for the project "default".
  const auto empty = s.request("POST", "/memory/session-close", "{}");
  EXPECT_EQ(empty.status, 202);
  EXPECT_EQ(empty.body, R"({"status":"accepted","project_id":"default"})");
  // The row and file checks below hold only once the background run has ended.
  ASSERT_TRUE(closer->wait_idle(20s));

  // p1: one run with trigger "session_close", its report, the cluster folded.
  EXPECT_EQ(count("SELECT count(*) FROM consolidation_runs WHERE trigger = 'session_close'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM abstractions WHERE project_id = 'p1' AND status = 'active'"), 1);
  // Indexes 0 to 2 are the cluster and are demoted; index 3 was too far away to join it and stays
  // active.
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(s.conn().scalar("SELECT status FROM facts WHERE id = ?", {seeded.fact_ids[i]})->as_text(),
              i < 3 ? "demoted" : "active");
  // The conflict queued by seed() is settled by the same run, which is the first row of a fresh
  // database and so has id 1.
  EXPECT_EQ(count("SELECT count(*) FROM review_queue WHERE status = 'resolved' AND run_id = 1"), 1);
  const auto files = reports();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].filename().string().ends_with("_run1.md")) << files[0];
  // The directory of the reports must give its owner full access and everybody else none. The mask
  // leaves only the nine permission bits to compare.
  EXPECT_EQ(fs::status(files[0].parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  // One request folds all three facts, and the close of "default" adds none.
  EXPECT_EQ(ollama.bodies("/api/generate").size(), 1u);

  // The block shows the abstraction in the gist and none of the folded facts.
  const auto block = s.request("GET", "/context/injection?project_id=p1");
  ASSERT_EQ(block.status, 200) << block.body;
  const std::string text = block.json()["block_text"].get<std::string>();
  // The search for the abstraction starts at this heading, since the same words are also the first
  // fact's text.
  const auto gist = text.find("## Project gist\n");
  ASSERT_NE(gist, std::string::npos) << text;
  EXPECT_NE(text.find("API settings live in config/api.toml", gist), std::string::npos) << text;
  EXPECT_NE(text.find("Releases are tagged on Fridays"), std::string::npos) << text;
  // Only the second and third facts can be checked for absence; the first reads the same as the
  // abstraction that replaced it.
  EXPECT_EQ(text.find("API keys are in"), std::string::npos) << text;
  EXPECT_EQ(text.find("The API config file is"), std::string::npos) << text;

  // "default" has no facts: nothing to consolidate, so no run and no warning.
  EXPECT_EQ(log.count("session-close consolidation failed for default"), 0) << log.text();
  EXPECT_EQ(log.count("session-close consolidation failed for p1"), 0) << log.text();
}

TEST_F(SessionCloseRoute, FailuresOnlyLogOneWarning) {
  // `logger` names the one logger that must write `line`; the other of the two has to stay silent.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string logger;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"busy GPU", [this] { gpu_load("85"); }, kConsolidateLogger,
       "warning session-close consolidation failed for p1: background consolidation requires an idle GPU"},
      {"GPU load at the threshold", [this] { gpu_load("20"); }, kConsolidateLogger,
       "warning session-close consolidation failed for p1: background consolidation requires an idle GPU"},
      {"broken engine configuration",
       [this] { testsupport::UserHome::write(home.config_dir() / "quillmere_v6.toml", "product = 5\n"); },
       OVERLAY_LOGGER,
       "warning session-close worker failed for p1: quillmere_v6.toml: 'product' must be a table, not 5"},
  };
  // Seeding once is enough: no case completes a run, so the cluster and the conflict are still
  // waiting for the next one.
  seed("p1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an idle card and no configuration file, so that only its own arrange()
    // can cause the failure. Removing a file that is not there is no error.
    gpu_load("3");
    fs::remove(home.config_dir() / "quillmere_v6.toml");
    c.arrange();
    // New captures for each case keep the warning of the case before out of the comparison.
    testsupport::LogCapture consolidate(kConsolidateLogger);
    testsupport::LogCapture overlay(OVERLAY_LOGGER);
    const auto reply = close({{"project_id", "p1"}});
    EXPECT_EQ(reply.status, 202);
    EXPECT_EQ(reply.body, R"({"status":"accepted","project_id":"p1"})");
    ASSERT_TRUE(closer->wait_idle(20s));
    const auto& written = c.logger == OVERLAY_LOGGER ? overlay : consolidate;
    const auto& quiet = c.logger == OVERLAY_LOGGER ? consolidate : overlay;
    // Comparing the whole list also fails on a second warning, not just on a wrong one.
    EXPECT_EQ(written.lines(), std::vector<std::string>{c.line});
    EXPECT_EQ(quiet.text(), "");
    EXPECT_EQ(count("SELECT count(*) FROM consolidation_runs"), 0);
    // The fake's counter runs on through the cases, so zero here means that none of them so far
    // has sent a request of any kind.
    EXPECT_EQ(ollama.stats()["requests"], 0);
  }
  // A database that cannot be opened is the worker's failure too.
  SessionCloser elsewhere({.db_path = [] { return fs::path("/nonexistent/dir/core.db"); }});
  testsupport::LogCapture overlay(OVERLAY_LOGGER);
  // This closer is not mounted on the route, so it is asked directly. The call itself returns
  // normally; the failure shows only in the log.
  elsewhere.request("p1");
  ASSERT_TRUE(elsewhere.wait_idle(20s));
  ASSERT_EQ(overlay.lines().size(), 1u) << overlay.text();
  // Only the start of the line is fixed here, as the rest is the text of the underlying error.
  EXPECT_TRUE(overlay.lines()[0].starts_with("warning session-close worker failed for p1: ")) << overlay.text();
}

TEST_F(SessionCloseRoute, ABurstOfClosesCostsAtMostTwoRunsOneAfterTheOther) {
  seed("p1");
  ollama.set_mode("ok", 1.0);  // the whole burst lands while the first run waits for the model
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(close({{"project_id", "p1"}}).status, 202);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  ASSERT_TRUE(closer->wait_idle(20s));
  const std::int64_t runs = count("SELECT count(*) FROM consolidation_runs");
  // The first run folds the cluster and leaves a row. At most one rerun follows, and as it finds
  // the facts folded already it need not leave a second row, hence a range instead of one number.
  EXPECT_GE(runs, 1);
  EXPECT_LE(runs, 2);
  EXPECT_EQ(ollama.stats()["generations_at_once"], 1);
  EXPECT_EQ(ollama.bodies("/api/generate").size(), 1u) << "the rerun found the cluster folded already";
}

// A close that finds nothing new (facts too far apart to fold, or folded
// by an earlier run, and no open conflict) leaves no run row and no report,
// however often it is repeated; one conflict to resolve is something new.
TEST_F(SessionCloseRoute, AClosedProjectWithNothingNewLeavesNoRunOrReport) {
  {
    auto conn = s.conn();
    // The three vectors lie on different axes, so each pair has cosine 0 and no cluster can form.
    testsupport::seed_memory(conn, "apart",
                             {.facts = {"Builds use Ninja", "Releases are tagged on Fridays", "Logs rotate daily"},
                              .fact_vectors = {vec(0), vec(3), vec(7)}});
  }
  seed("p1");
  struct Case {
    std::string name;
    std::string project;
    int closes;
    // The expected numbers are running totals: p1 adds one row and one report in the third case,
    // and both stay at 1 through the two cases after it.
    std::int64_t runs;  // rows after the closes, all projects
    std::size_t reports;
  };
  const std::vector<Case> cases = {
      {"facts too far apart to fold", "apart", 1, 0, 0},
      {"a burst of closes of it", "apart", 200, 0, 0},
      {"a project with a cluster and a conflict", "p1", 1, 1, 1},
      {"the same project again, folded already", "p1", 1, 1, 1},
      {"and a burst of closes of it", "p1", 200, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < c.closes; ++i) ASSERT_EQ(close({{"project_id", c.project}}).status, 202);
    ASSERT_TRUE(closer->wait_idle(20s));
    EXPECT_EQ(count("SELECT count(*) FROM consolidation_runs"), c.runs);
    EXPECT_EQ(reports().size(), c.reports);
  }
  // The cases post 1 + 200 + 1 + 1 + 200 = 403 closes, and only the one that folded p1 needed the
  // model.
  EXPECT_EQ(ollama.bodies("/api/generate").size(), 1u);
  // A new conflict alone is worth a run: it is resolved and recorded.
  {
    auto conn = s.conn();
    engine::memory::consolidation::enqueue_conflict(conn, "apart", {.candidate_text = "uses tabs"});
  }
  ASSERT_EQ(close({{"project_id", "apart"}}).status, 202);
  ASSERT_TRUE(closer->wait_idle(20s));
  EXPECT_EQ(count("SELECT count(*) FROM consolidation_runs"), 2);
  // Both conflicts are settled by now, p1's by its own run and this one by the run just made.
  EXPECT_EQ(count("SELECT count(*) FROM review_queue WHERE status = 'open'"), 0);
  EXPECT_EQ(reports().size(), 2u);
}

// Closes of a project whose last run found nothing to fold cost no further
// run (no plan asked for) until what the plan is given changes: a new fact,
// a fact's vector or use count, an open conflict. A failed run is no such
// finding: the next close runs again.
TEST_F(SessionCloseRoute, ASettledProjectIsRunAgainOnlyWhenItsFactsChange) {
  // Counts the consolidation plans decided so far. The operation has no entry before its first
  // decision, which reads as 0.
  const auto plans = [] {
    const auto ops = engine::memory::bridges::decisions_snapshot()["operations"];
    const std::string op(engine::memory::bridges::CONSOLIDATION_OPERATION);
    return ops.contains(op) ? ops[op]["decided"].get<std::int64_t>() : 0;
  };
  const auto facts = [this](std::vector<std::string> texts, std::vector<std::vector<double>> vectors) {
    auto conn = s.conn();
    return testsupport::seed_memory(conn, "apart", {.facts = std::move(texts), .fact_vectors = std::move(vectors)});
  };
  // Posts all n closes before waiting, so they may fold into a run and its rerun. The ASSERTs
  // leave only this lambda, not the test that calls it.
  const auto closes = [this](int n) {
    for (int i = 0; i < n; ++i) ASSERT_EQ(close({{"project_id", "apart"}}).status, 202);
    ASSERT_TRUE(closer->wait_idle(20s));
  };
  // The counters are shared by the whole process, so plans made by earlier tests have to be
  // cleared before exact numbers can be compared.
  engine::memory::bridges::reset_decision_counters();
  const auto seeded = facts({"Builds use Ninja", "Releases are tagged on Fridays"}, {vec(0), vec(3)});
  closes(1);
  EXPECT_EQ(plans(), 1);
  closes(1);
  EXPECT_EQ(plans(), 1) << "the same facts: no second plan";
  closes(100);
  EXPECT_EQ(plans(), 1) << "nor for a burst";

  struct Change {
    std::string name;
    std::function<void()> apply;
  };
  const std::vector<Change> changes = {
      {"a new fact", [&] { facts({"Logs rotate daily"}, {vec(7)}); }},
      {"a fact's use count",
       [&] {
         auto conn = s.conn();
         // The change goes straight to the table and must be committed, or the worker's connection
         // would not see it.
         conn.execute("UPDATE facts SET uses = uses + 1 WHERE id = ?", {seeded.fact_ids[0]});
         conn.commit();
       }},
  };
  // Starts from the one plan made above. The new fact makes it 2, the use count 3, the conflict 4,
  // and the run that settles after the conflict 5.
  std::int64_t expected = 1;
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    c.apply();
    closes(3);
    // Three closes cost one plan: the first run looks at the change, and whatever follows finds
    // the project settled again.
    EXPECT_EQ(plans(), ++expected);
  }
  // The plans so far found nothing to fold, and such a plan leaves no run row.
  EXPECT_EQ(count("SELECT count(*) FROM consolidation_runs"), 0);
  // An open conflict: its run resolves it, which is something new, so the
  // close after it runs once more and settles.
  {
    auto conn = s.conn();
    engine::memory::consolidation::enqueue_conflict(conn, "apart", {.candidate_text = "uses tabs"});
  }
  // A single close, because a further one would already bring the settling plan and spoil the
  // count below.
  closes(1);
  EXPECT_EQ(plans(), ++expected);
  EXPECT_EQ(count("SELECT count(*) FROM consolidation_runs"), 1);
  closes(3);
  EXPECT_EQ(plans(), ++expected);
  closes(3);
  EXPECT_EQ(plans(), expected);

  // A busy GPU fails the run after its plan: every close plans again.
  facts({"Docs live in docs/"}, {vec(9)});
  gpu_load("85");
  // Two separate calls, each waiting for the worker, so that the closes cannot fold into one run
  // and the count is exactly two more, 5 + 2 = 7.
  closes(1);
  closes(1);
  EXPECT_EQ(plans(), expected + 2);
}

TEST_F(SessionCloseRoute, TwoProjectsRunOneAfterTheOther) {
  seed("p1");
  seed("p2");
  // The delay keeps the first generation open long enough for a second one beside it to be
  // noticed.
  ollama.set_mode("ok", 0.8);
  EXPECT_EQ(close({{"project_id", "p1"}}).status, 202);
  EXPECT_EQ(close({{"project_id", "p2"}}).status, 202);
  ASSERT_TRUE(closer->wait_idle(20s));
  EXPECT_EQ(ollama.stats()["generations_at_once"], 1) << "one worker";
  EXPECT_EQ(count("SELECT count(*) FROM consolidation_runs WHERE trigger = 'session_close'"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM abstractions WHERE status = 'active'"), 2);
}

TEST_F(SessionCloseRoute, RefusedRequestsStartNothing) {
  seed("p1");
  struct Case {
    std::string name;
    std::string headers;
    std::string body;
    int status;
    std::string content_type = "application/json";
  };
  // Apart from the refused detail each request is well formed: the foreign origin comes with a
  // valid body, and the long id of 257 characters sits in sound JSON.
  const std::vector<Case> cases = {
      {"foreign origin", "Origin: https://evil.example\r\n", R"({"project_id":"p1"})", 403},
      {"project id not a string", "", R"({"project_id":5})", 422},
      {"project id past its bound", "", R"({"project_id":")" + std::string(257, 'p') + "\"}", 422},
      {"not JSON", "", "{", 422},
      {"no body at all", "", "", 422},
      {"a form body (curl -d without a JSON content type)", "", "{}", 422, "application/x-www-form-urlencoded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The request is put together by hand so that the Origin header, the content type and the
    // empty body reach the server exactly as listed.
    const std::string request = "POST /memory/session-close HTTP/1.1\r\nHost: 127.0.0.1:" +
                                std::to_string(s.server.port()) + "\r\nConnection: close\r\n" + c.headers +
                                "Content-Type: " + c.content_type + "\r\nContent-Length: " + std::to_string(c.body.size()) +
                                "\r\n\r\n" + c.body;
    EXPECT_EQ(testsupport::raw_status(testsupport::raw_exchange(s.server.port(), request, 10s)), c.status);
  }
  EXPECT_TRUE(closer->wait_idle(5s));
  // A refused request must not have queued a run either, which is why the closer is waited for
  // first.
  EXPECT_EQ(count("SELECT count(*) FROM consolidation_runs"), 0);
  EXPECT_EQ(ollama.stats()["requests"], 0);
}

// The run threads with a scripted run body.
class RunThreads : public ::testing::Test {
 protected:
  // Each run of a project waits at the gate until the test opens it.
  void work(const std::string& project) {
    // The mutex guards the counters, but waiting at the gate gives it up. A second run could
    // therefore enter and be seen in most_at_once or overlap.
    std::unique_lock lock(mutex);
    ++running;
    most_at_once = std::max(most_at_once, running);
    ++per_project[project];
    if (running_projects.contains(project)) overlap = true;
    running_projects.insert(project);
    // Wakes a test that waits for running == 1; the notify after the wait does the same for one
    // waiting on finished.
    changed.notify_all();
    changed.wait(lock, [this] { return open; });
    running_projects.erase(project);
    --running;
    ++finished;
    changed.notify_all();
  }
  // `done` is called with the mutex held, so it may read the counters but must not lock again. The
  // result is false if it does not hold within 10 s.
  bool wait_until(const std::function<bool()>& done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, done);
  }
  void release() {
    std::lock_guard lock(mutex);
    // The gate stays open from here on, so later runs pass through without stopping.
    open = true;
    changed.notify_all();
  }

  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int running = 0, most_at_once = 0, finished = 0;
  bool overlap = false;
  std::map<std::string, int> per_project;
  std::set<std::string> running_projects;
};

TEST_F(RunThreads, OneWorkerOneFoldedRerunPerProject) {
  SessionCloser closer({.work = [this](const std::string& p) { work(p); }});
  EXPECT_TRUE(closer.request("a"));
  // The run has to be at the gate first. The next 19 requests then meet a running project and fold
  // into one rerun, two runs in all.
  ASSERT_TRUE(wait_until([this] { return running == 1; }));
  for (int i = 0; i < 19; ++i) EXPECT_TRUE(closer.request("a"));
  EXPECT_TRUE(closer.request("b"));
  release();
  ASSERT_TRUE(closer.wait_idle(10s));
  // Declared after closer and so released before the closer is destroyed, which leaves the mutex
  // free during its shutdown.
  std::lock_guard lock(mutex);
  EXPECT_EQ(per_project["a"], 2) << "twenty closes: the run and one rerun";
  EXPECT_EQ(per_project["b"], 1);
  EXPECT_EQ(most_at_once, 1) << "one run at a time";
  EXPECT_FALSE(overlap);
}

TEST_F(RunThreads, TheQueueIsBoundedAndEachProjectWaitsOnce) {
  SessionCloser closer({.work = [this](const std::string& p) { work(p); }, .max_pending = 3});
  EXPECT_TRUE(closer.request("running"));
  // Once it runs, this project takes none of the three waiting places.
  ASSERT_TRUE(wait_until([this] { return running == 1; }));
  int accepted = 0;
  for (int i = 0; i < 3000; ++i) accepted += closer.request("p" + std::to_string(i % 1000)) ? 1 : 0;
  // Each of the 1000 names comes up three times. The three that found a place are accepted every
  // time, 3 * 3 = 9, and the other 2991 requests are refused.
  EXPECT_EQ(accepted, 9) << "p0, p1 and p2 wait, each once; their closes fold";
  EXPECT_FALSE(closer.request("p3"));
  release();
  ASSERT_TRUE(closer.wait_idle(10s));
  std::lock_guard lock(mutex);
  // The project that was running and the three that waited, one run each.
  EXPECT_EQ(finished, 4);
  EXPECT_EQ(per_project.size(), 4u);
}

TEST_F(RunThreads, ShutdownWaitsAtMostItsLimitAndDropsTheRerun) {
  // An optional lets the test destroy the closer at a chosen moment and time it.
  std::optional<SessionCloser> closer;
  closer.emplace(SessionCloseOptions{.work = [this](const std::string& p) { work(p); }, .join_limit = 200ms});
  closer->request("a");
  closer->request("a");
  ASSERT_TRUE(wait_until([this] { return running == 1; }));
  const auto started = std::chrono::steady_clock::now();
  closer.reset();  // with the run still held at the gate
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, 200ms);
  EXPECT_LT(waited, 3s);
  release();
  // The run outlives its closer and still uses the fixture's members, so the test must not end
  // before it has finished.
  ASSERT_TRUE(wait_until([this] { return finished == 1; }));
  // Leaves a moment for an unwanted rerun to show itself before the count is read.
  std::this_thread::sleep_for(100ms);
  std::lock_guard lock(mutex);
  EXPECT_EQ(per_project["a"], 1) << "no rerun after shutdown";
}

TEST_F(RunThreads, ARunThatEndsInTimeIsJoinedAtShutdown) {
  // Declared outside the block because it has to open the gate while the closer is being destroyed
  // at the block's end.
  std::thread opener;
  {
    SessionCloser closer({.work = [this](const std::string& p) { work(p); }, .join_limit = 5s});
    for (const char* p : {"a", "b", "c"}) closer.request(p);
    ASSERT_TRUE(wait_until([this] { return running == 1; }));
    opener = std::thread([this] {
      // The pause lets shutdown begin before the gate opens. Were it opened earlier, the queued
      // projects could run too and finished would pass 1.
      std::this_thread::sleep_for(100ms);
      release();
    });
  }
  opener.join();
  std::lock_guard lock(mutex);
  EXPECT_EQ(finished, 1) << "the run going on ended before shutdown returned; the queued ones were dropped";
  EXPECT_EQ(running, 0);
}

}  // namespace
