// The backfill's embed and verify phases and its driver: batches and their
// counters, embedder faults, the pause, cancel and resource-policy controls
// (also set from another thread while a run goes on), the verify sample,
// the opt-in gate and the pause and resume choices.
#include "backfill_fixture.hpp"

#include "core/storage/db.hpp"
#include "support/log_capture.hpp"

#include <condition_variable>
#include <thread>

namespace backfill_test {
namespace {

namespace rows = core::indexing;

std::vector<float> vec(std::size_t n) { return std::vector<float>(n, 0.5f); }

class BackfillEmbedTest : public BackfillTest {
 public:
  /// `n` stored chunks without vectors and the job row in embed.
  std::vector<std::int64_t> chunks(int n) {
    std::vector<std::int64_t> ids;
    for (int k = 0; k < n; ++k) ids.push_back(add_chunk("m.py", k + 1, "chunk " + std::to_string(k)));
    return ids;
  }
};

TEST_F(BackfillEmbedTest, BatchesOfSixteen) {
  chunks(33);
  auto j = job();
  JobState s = j->_phase_embed(at_phase(*j, "embed", {{"entities_embedded", 7}}));
  EXPECT_EQ(s.phase, "verify");
  EXPECT_EQ(s.entities_embedded, 40);
  EXPECT_EQ(embedder->calls(), (std::vector<std::size_t>{16, 16, 1}));
  EXPECT_EQ(vector_rows(), 33);
  EXPECT_TRUE(j->_embeddings_complete());
  EXPECT_TRUE(control->progress_event.is_set());
  EXPECT_EQ(j->_batches_processed, 3);
}

TEST_F(BackfillEmbedTest, WrongLengthOrShortAnswers) {
  const auto ids = chunks(16);
  struct Case {
    const char* name;
    ScriptedEmbedder::Script script;
    std::int64_t stored;
    std::vector<std::int64_t> pending;
    int warnings;
  };
  const Case cases[] = {
      {"one vector of 767 values",
       [](std::size_t, const std::vector<std::string>& texts) {
         std::vector<std::vector<float>> out(texts.size(), vec(768));
         out[4] = vec(767);
         return out;
       },
       15, {ids[4]}, 1},
      {"10 vectors for 16 texts",
       [](std::size_t, const std::vector<std::string>&) { return std::vector<std::vector<float>>(10, vec(768)); },
       10, {ids.begin() + 10, ids.end()}, 0},
  };
  for (const auto& c : cases) {
    conn.execute("DELETE FROM code_chunks_vec");
    conn.commit();
    testsupport::LogCapture logs("quillmere.layer3.ingestion.orchestrator");
    embedder = std::make_shared<ScriptedEmbedder>(c.script);
    auto j = job();
    JobState s = j->_phase_embed(at_phase(*j, "embed", {{"entities_embedded", 0}}));
    EXPECT_EQ(s.phase, "verify") << c.name;
    EXPECT_EQ(s.entities_embedded, 16) << c.name << ": the counter counts vectors requested";
    EXPECT_EQ(vector_rows(), c.stored) << c.name;
    EXPECT_EQ(pending_ids(), c.pending) << c.name;
    EXPECT_EQ(logs.count("warning"), c.warnings) << logs.text();
    if (c.warnings) {
      EXPECT_EQ(logs.count("warning embedder returned 767 dims, expected 768; skipping chunk " + std::to_string(ids[4])),
                1)
          << logs.text();
    }
  }
}

TEST_F(BackfillEmbedTest, EmbedderThatRaisesFailsTheJob) {
  chunks(20);
  embedder = std::make_shared<ScriptedEmbedder>([](std::size_t call, const std::vector<std::string>& texts) {
    if (call == 1) throw std::runtime_error("model server went away");
    return ingestion_service::NoOpEmbedder().embed(texts);
  });
  auto j = job();
  JobState s = j->_phase_embed(at_phase(*j, "embed"));
  EXPECT_EQ(s.phase, "failed");
  EXPECT_EQ(s.error, "embedder raised: model server went away");
  EXPECT_EQ(s.entities_embedded, 16);
  EXPECT_EQ(vector_rows(), 16) << "vectors of earlier batches stay";
}

TEST_F(BackfillEmbedTest, PauseOrCancelBeforeTheFirstBatch) {
  chunks(3);
  for (auto flag : {&ingestion::ControlState::pause_flag, &ingestion::ControlState::cancel_flag}) {
    control = std::make_shared<ingestion::ControlState>();
    (control.get()->*flag).set();
    auto j = job();
    JobState s = j->_phase_embed(at_phase(*j, "embed", {{"entities_embedded", 4}}));
    EXPECT_EQ(std::tie(s.phase, s.entities_embedded), std::make_tuple("paused", 4));
    EXPECT_TRUE(embedder->calls().empty());
    EXPECT_FALSE(control->progress_event.is_set());
  }
}

TEST_F(BackfillEmbedTest, ResourcePolicyHoldsTheBatches) {
  chunks(20);
  // Memory above the ceiling for the first `holds` decisions.
  auto policy = [](int holds) {
    auto p = quiet_policy();
    auto asked = std::make_shared<int>(0);
    p.max_ram_bytes = 1048576;
    p.memory_probe = [asked, holds] {
      return std::optional<std::int64_t>(++*asked <= holds ? 3 * 1048576 : 0);
    };
    return p;
  };
  {
    auto j = job(options(policy(1000)));
    JobState s = j->_phase_embed(at_phase(*j, "embed"));
    EXPECT_EQ(s.phase, "paused");
    EXPECT_EQ(sleeps, std::vector<double>(200, 2.0));
    EXPECT_EQ(control->soft_pause_reason(), "max-ram:3MB>1MB") << "the reason stays after the budget is used";
    EXPECT_TRUE(embedder->calls().empty());
  }
  sleeps.clear();
  {
    auto j = job(options(policy(2)));
    JobState s = j->_phase_embed(at_phase(*j, "embed"));
    EXPECT_EQ(s.phase, "verify");
    EXPECT_EQ(sleeps, std::vector<double>(2, 2.0));
    EXPECT_EQ(control->soft_pause_reason(), std::nullopt) << "cleared once the policy stops asking";
    EXPECT_EQ(embedder->calls(), (std::vector<std::size_t>{16, 4}));
  }
}

TEST_F(BackfillEmbedTest, VerifySample) {
  struct Case {
    const char* name;
    std::function<void(BackfillEmbedTest&, std::vector<std::int64_t>&)> setup;
    std::string phase;
    std::string error;  // "{id}" stands for the broken chunk's id
  };
  const Case cases[] = {
      {"no chunks", [](BackfillEmbedTest&, std::vector<std::int64_t>&) {}, "complete", ""},
      {"every chunk sound",
       [](BackfillEmbedTest& t, std::vector<std::int64_t>& ids) {
         ids = t.chunks(3);
         t.job()->_persist_embeddings(ids, ingestion_service::NoOpEmbedder().embed({"a", "b", "c"}));
       },
       "complete", ""},
      {"empty text, even with a vector",
       [](BackfillEmbedTest& t, std::vector<std::int64_t>& ids) {
         ids = {t.add_chunk("m.py", 1, "")};
         t.job()->_persist_embeddings(ids, ingestion_service::NoOpEmbedder().embed({""}));
       },
       "failed", "verify: chunk {id} missing text"},
      {"no vector",
       [](BackfillEmbedTest& t, std::vector<std::int64_t>& ids) { ids = {t.add_chunk("m.py", 1, "x = 1")}; },
       "failed", "verify: chunk {id} has metadata but no embedding"},
  };
  for (const auto& c : cases) {
    conn.execute("DELETE FROM " + chunks_table());
    conn.execute("DELETE FROM code_chunks_vec");
    conn.execute("DELETE FROM indexing_jobs");
    conn.commit();
    std::vector<std::int64_t> ids;
    c.setup(*this, ids);
    auto j = job();
    JobState s = j->_phase_verify(at_phase(*j, "verify"));
    EXPECT_EQ(s.phase, c.phase) << c.name;
    std::string error = c.error;
    if (auto at = error.find("{id}"); at != std::string::npos) error.replace(at, 4, std::to_string(ids.at(0)));
    EXPECT_EQ(s.error.value_or(""), error) << c.name;
    EXPECT_EQ(s.completed_at.has_value(), c.phase == "complete") << c.name;
  }
}

TEST_F(BackfillEmbedTest, WithoutTheVectorExtensionTheJobCompletesWithoutEmbedding) {
  opt_in();
  write("m.py", "def f():\n    return 1\n");
  auto o = options();
  o.load_vec = [](core::Connection&) { throw core::OperationalError("no vec0 here"); };
  auto j = job(std::move(o));
  JobState s = j->run();
  EXPECT_EQ(s.phase, "complete");
  EXPECT_EQ(std::tie(s.entities_total, s.entities_embedded), std::make_tuple(1, 0));
  EXPECT_TRUE(embedder->calls().empty());
  EXPECT_TRUE(j->_embeddings_complete());
  EXPECT_EQ(vector_rows(), 0);
}

// --- driver ------------------------------------------------------------------

TEST_F(BackfillEmbedTest, NoOptInRaisesBeforeAnyRow) {
  write("m.py", "def f():\n    return 1\n");
  for (const char* state : {"", "pending", "opted_out"}) {
    if (*state) ingestion::record_opt_in(conn, root, {.state = state});
    try {
      job()->run();
      ADD_FAILURE() << state;
    } catch (const ingestion::OptInRequired& e) {
      const std::string expected =
          *state ? "project_opt_in.state == '" + std::string(state) + "' for " + root.string() +
                       "; backfill blocked."
                 : "project_opt_in row missing for " + root.string() +
                       "; call `record_opt_in(...)` first.";
      EXPECT_EQ(e.what(), expected);
    }
    EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM indexing_jobs")->as_int(), 0) << state;
  }
}

TEST_F(BackfillEmbedTest, ResumeChoosesThePhaseByTheCounters) {
  struct Case {
    std::int64_t total, processed;
    bool every_vector;
    const char* target;
  };
  const Case cases[] = {
      {0, 0, true, "parse"}, {12, 5, true, "parse"}, {12, 12, true, "verify"}, {12, 12, false, "embed"},
      {12, 13, false, "embed"},
  };
  const auto ids = chunks(2);
  for (const auto& c : cases) {
    conn.execute("DELETE FROM code_chunks_vec");
    conn.commit();
    auto j = job();
    j->_persist_embeddings(c.every_vector ? ids : std::vector<std::int64_t>{ids[0]},
                           ingestion_service::NoOpEmbedder().embed({"a", "b"}));
    at_phase(*j, "paused", {{"files_total", c.total}, {"files_processed", c.processed}});
    j->resume();
    EXPECT_EQ(j->_load_state()->phase, c.target) << c.total << "/" << c.processed << " " << c.every_vector;
  }
  auto j = job();
  for (const char* phase : {"embed", "failed", "complete"}) {
    at_phase(*j, phase);
    j->resume();
    EXPECT_EQ(j->_load_state()->phase, phase) << "resume leaves a row that is not paused alone";
  }
}

TEST_F(BackfillEmbedTest, PauseOfTheJobRow) {
  auto j = job();
  j->pause();
  EXPECT_FALSE(j->current_state()) << "no row: nothing created";
  const struct {
    const char* from;
    const char* to;
  } cases[] = {{"scan", "paused"}, {"embed", "paused"}, {"failed", "paused"}, {"complete", "complete"},
               {"paused", "paused"}};
  for (const auto& c : cases) {
    at_phase(*j, c.from);
    j->pause();
    EXPECT_EQ(j->current_state()->phase, c.to) << c.from;
  }
  EXPECT_FALSE(control->pause_flag.is_set()) << "pause writes the row only";
}

TEST_F(BackfillEmbedTest, CancelThenResume) {
  opt_in();
  write("m.py", "def f():\n    return 1\n");
  write("n.py", "def g():\n    return 2\n");
  auto j = job();
  j->abort_after("parse");
  EXPECT_THROW(j->run(), std::runtime_error);
  // What the cancel route does: both flags and the row.
  control->cancel_flag.set();
  control->pause_flag.set();
  j->pause();

  // The job object's resume touches no flag: the embed phase parks again.
  auto k = job();
  k->resume();
  EXPECT_EQ(k->run().phase, "paused");
  EXPECT_TRUE(embedder->calls().empty());

  // The resume route clears both flags: resume and run continue the job.
  control->resume();
  k->resume();
  JobState done = k->run();
  EXPECT_EQ(done.phase, "complete");
  EXPECT_EQ(std::tie(done.entities_total, done.entities_embedded), std::make_tuple(2, 2));
}

// A run on its own thread whose embedder waits at each call until the test
// lets it go, so the test can look at the row and set flags between batches.
class SteppedEmbedder : public core::indexing::Embedder {
 public:
  std::vector<std::vector<float>> embed(const std::vector<std::string>& texts) override {
    std::unique_lock lock(mutex_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_ >= arrived_; });
    return ingestion_service::NoOpEmbedder().embed(texts);
  }
  /// Waits until call `n` (1-based) has arrived.
  void wait_for_call(int n) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return arrived_ >= n; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    ++released_;
    cv_.notify_all();
  }
  int arrived() {
    std::lock_guard lock(mutex_);
    return arrived_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int arrived_ = 0;
  int released_ = 0;
};

TEST_F(BackfillEmbedTest, SteeredFromAnotherThreadWhileRunning) {
  opt_in();
  chunks(64);
  for (auto flag : {&ingestion::ControlState::pause_flag, &ingestion::ControlState::cancel_flag}) {
    conn.execute("DELETE FROM code_chunks_vec");
    conn.execute("DELETE FROM indexing_jobs");
    conn.commit();
    control = std::make_shared<ingestion::ControlState>();
    auto stepped = std::make_shared<SteppedEmbedder>();
    auto o = options();
    o.embedder = stepped;
    auto j = job(std::move(o));
    at_phase(*j, "embed");

    core::Connection reader = core::storage::open_core_file(db_path);
    auto embedded_now = [&] {
      auto row = reader.query_one("SELECT * FROM indexing_jobs WHERE project_id = ?", {project_id});
      nlohmann::json mapping;
      for (std::size_t i = 0; i < row->size(); ++i)
        mapping[row->keys()[i]] = (*row)[i].type() == core::Value::Type::integer ? nlohmann::json((*row)[i].as_int())
                                  : (*row)[i].is_null() ? nlohmann::json()
                                                        : nlohmann::json((*row)[i].as_text());
      return ingestion::build_snapshot(mapping, std::nullopt, control).entities_embedded;
    };

    JobState result;
    std::thread runner([&] { result = j->run(); });
    stepped->wait_for_call(1);
    EXPECT_EQ(embedded_now(), 0);
    stepped->release();
    stepped->wait_for_call(2);
    EXPECT_EQ(embedded_now(), 16);
    (control.get()->*flag).set();
    stepped->release();
    runner.join();
    EXPECT_EQ(std::tie(result.phase, result.entities_embedded), std::make_tuple("paused", 32));
    EXPECT_EQ(embedded_now(), 32);
    EXPECT_EQ(stepped->arrived(), 2) << "parked at the next batch";
  }
}

}  // namespace
}  // namespace backfill_test
