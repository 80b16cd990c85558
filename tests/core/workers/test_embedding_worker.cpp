/*
 * Tests the embedding worker on a temporary database with a fake Ollama server, in two groups. The
 * pass tests call the worker's steps by hand on the test's own thread: open a connection, fetch
 * the pending rows, process the batch, then look at the queue and vector tables. The thread tests
 * start the worker's loop with short intervals and poll for its effects. Fixture and worker meet
 * only through the database file, the environment and the fake server, so the fixture's helpers
 * open a new connection for each look. The database path is read when connecting, which lets a
 * test move the database under an existing worker.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "core/storage/chat_sessions.hpp"
#include "core/storage/db.hpp"
#include "core/workers/embedding_worker.hpp"
#include "support/log_capture.hpp"
#include "support/fake_ollama.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

using namespace core;
using namespace core::storage;
using core::workers::EmbeddingWorker;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

// The log captures listen under this name. It must match the logger the worker writes to, or the
// counts below stay at 0.
const char* kLogger = "quillmere.workers.embedding_worker";

// A core database in a temporary directory, a fake Ollama, and the
// environment pointing at both.
struct WorkerFixture {
  // Members are destroyed in reverse order: first the fake server, then the environment settings,
  // and the directory holding the database last.
  testsupport::TempDir tmp;
  testsupport::ScopedEnv env;
  std::unique_ptr<testsupport::FakeOllama> fake;

  // The order matters: path and resource directory are set before the first get_conn, since that
  // connection already uses them to open the file and load the vector extension.
  explicit WorkerFixture(std::vector<std::string> fake_flags = {}, bool with_vec = true) {
    // OLLAMA_BASE_URL is unset so that a value inherited from the shell cannot compete with the
    // TY_OLLAMA_URL set below.
    env.set("TY_DB_PATH", (tmp.path() / "core.db").string()).unset("OLLAMA_BASE_URL");
    if (!with_vec) {
      // A text file takes the place of the sqlite-vec library, so loading it fails and init_db
      // leaves the database without telemetry_timeline_vec.
      fs::create_directories(tmp.path() / "res" / "sqlite-vec");
      std::ofstream(tmp.path() / "res" / "sqlite-vec" / "vec0.so") << "not a library";
      env.set("QUILLMERE_RESOURCE_DIR", (tmp.path() / "res").string());
    }
    fake = std::make_unique<testsupport::FakeOllama>(fake_flags);
    env.set("TY_OLLAMA_URL", fake->base_url());
    Connection c = get_conn();
    init_db(c);
  }

  // Adds telemetry rows with these texts and queues them; returns their ids.
  std::vector<std::int64_t> add_turns(const std::vector<std::optional<std::string>>& texts) {
    // The worker reads through another connection, so callers depend on the rows being committed
    // when this returns. All rows share session and turn; only the returned ids, in insertion
    // order, tell them apart.
    Connection c = get_conn();
    std::vector<std::int64_t> ids;
    for (const auto& t : texts) {
      auto cur = c.execute("INSERT INTO telemetry_session_timeline (session_id, turn_id, project_id, text) "
                           "VALUES ('s', 1, 'p', ?)",
                           {t});
      ids.push_back(cur.lastrowid());
      enqueue_for_embedding(c, ids.back());
    }
    return ids;
  }

  // The query must yield a row whose first value is an integer, because the result is dereferenced
  // unchecked. COUNT(*) always does; MAX(attempts) does only while the queue has rows.
  std::int64_t count(const std::string& sql) {
    Connection c = get_conn();
    return c.scalar(sql)->as_int();
  }
  std::int64_t vectors() { return count("SELECT COUNT(*) FROM telemetry_timeline_vec"); }
  std::int64_t done() { return count("SELECT COUNT(*) FROM embedding_queue WHERE completed_at IS NOT NULL"); }
};

// The waits after failures run 50, 100, 200, 200 ms. stop_timeout stays well above the 1 s that
// the stop tests allow, so a stop that merely ran into its timeout would fail them.
EmbeddingWorker::Options fast_options() {
  EmbeddingWorker::Options o;
  o.poll_interval = 50ms;
  o.backoff_initial = 50ms;
  o.backoff_max = 200ms;
  o.stop_timeout = 5s;
  return o;
}

// Evaluates the condition on the calling thread every 20 ms, so it may run many times. The final
// check after the deadline catches a change that happened during the last sleep.
bool eventually(const std::function<bool()>& cond, milliseconds limit = 10s) {
  auto end = steady_clock::now() + limit;
  while (steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

// One queue entry together with the state of its vector. The last two fields are separate facts:
// an entry with empty text is completed without having a vector.
struct QueueRow {
  std::int64_t attempts;
  std::optional<std::string> last_error;
  bool completed;
  bool has_vector;
};

// Reads both tables in one statement, so the fields belong to the same moment even while a worker
// is writing. The id must have a queue entry, and the vector table must exist or the subquery
// fails.
QueueRow queue_row(std::int64_t timeline_id) {
  Connection c = get_conn();
  auto r = c.query_one(
      "SELECT attempts, last_error, completed_at IS NOT NULL AS done,"
      " EXISTS (SELECT 1 FROM telemetry_timeline_vec v WHERE v.timeline_id = q.timeline_id) AS vec"
      " FROM embedding_queue q WHERE timeline_id = ?",
      {timeline_id});
  return {(*r)["attempts"].as_int(), (*r)["last_error"].opt_text(), (*r)["done"].as_int() == 1,
          (*r)["vec"].as_int() == 1};
}

// How many descriptors of this process hold the database file itself.
int db_descriptors(const fs::path& db) {
  // Compares each descriptor's link target with the whole path, so the -wal and -shm files do not
  // count, nor does a deleted file, whose link gets a suffix on Linux. A descriptor that closes
  // during the loop gives an error and an empty path, which matches nothing.
  int n = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec) == db) ++n;
  }
  return n;
}

bool holds_marker(Connection& c) {
  try {
    c.execute("SELECT x FROM temp.pass_marker").fetchall();
    return true;
  } catch (const OperationalError&) {
    return false;
  }
}

}  // namespace

// Each case leaves the worker holding a connection to a file that TY_DB_PATH no longer names. The
// second keeps the path text the same, so comparing path strings alone would not notice the
// change.
TEST(EmbeddingWorkerPass, KeepsItsConnectionUntilThePathNamesAnotherFile) {
  // A TEMP table lives only as long as the connection that made it.
  struct Case {
    const char* name;
    std::function<void(WorkerFixture&)> change;
  } cases[] = {
      {"path set to another database",
       [](WorkerFixture& f) { f.env.set("TY_DB_PATH", (f.tmp.path() / "second.db").string()); }},
      {"file removed and made again",
       [](WorkerFixture& f) {
         // The worker's open connection keeps the removed file alive on Linux and would go on
         // reading its two rows. The side files go too, so that the new database does not meet the
         // old one's log.
         for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(f.tmp.path() / ("core.db" + std::string(suffix)));
       }},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    WorkerFixture f;
    EmbeddingWorker w;
    w._pass_conn().execute("CREATE TEMP TABLE pass_marker(x)");
    // Kept, and it sees what another connection committed since.
    f.add_turns({std::string("a"), std::string("b")});
    EXPECT_TRUE(holds_marker(w._pass_conn()));
    // Asks for the connection again instead of keeping a reference: _pass_conn is where the worker
    // decides whether its connection still fits.
    EXPECT_EQ(w._get_pending(w._pass_conn()).size(), 2u);

    cs.change(f);
    {
      Connection c = get_conn();
      init_db(c);
    }
    f.add_turns({std::string("only row of the new file")});
    Connection& now = w._pass_conn();
    EXPECT_FALSE(holds_marker(now));
    // The old file held two pending rows and the new one holds one, so the size tells which file
    // is being read.
    EXPECT_EQ(w._get_pending(now).size(), 1u);

    now.execute("CREATE TEMP TABLE pass_marker(x)");
    // The path still names the same file here, so only the drop can explain the lost marker. The
    // reference taken above must not be used after this call.
    w._drop_conn();
    EXPECT_FALSE(holds_marker(w._pass_conn()));
  }
}

// A batch holds at most 16 rows, so 20 rows split into 16 (ids[0] to ids[15]) and 4 (from
// ids[16]).
TEST(EmbeddingWorkerPass, TwentyRowsInTwoBatchesOldestFirst) {
  WorkerFixture f;
  std::vector<std::optional<std::string>> texts;
  for (int i = 0; i < 20; ++i) texts.push_back("turn number " + std::to_string(i));
  auto ids = f.add_turns(texts);
  EmbeddingWorker w;
  Connection c = w._open_conn();
  auto batch = w._get_pending(c);
  ASSERT_EQ(batch.size(), 16u);
  EXPECT_EQ(batch.front().timeline_id, ids[0]);
  EXPECT_EQ(batch.back().timeline_id, ids[15]);
  EXPECT_EQ(w._process_batch(c, batch), EmbeddingWorker::BatchOutcome::progressed);
  // A transaction left open would hold its locks between passes and could block the connections
  // that queue new rows.
  EXPECT_FALSE(c.in_transaction());
  // The second fetch returns the remaining four only because the first batch was marked completed;
  // no position is carried over from one fetch to the next.
  batch = w._get_pending(c);
  ASSERT_EQ(batch.size(), 4u);
  EXPECT_EQ(batch.front().timeline_id, ids[16]);
  w._process_batch(c, batch);
  EXPECT_TRUE(w._get_pending(c).empty());
  EXPECT_EQ(f.vectors(), 20);
  EXPECT_EQ(f.done(), 20);
  EXPECT_EQ(f.fake->stats()["embed_requests"], 2);
  // Stored vectors are the server's: KNN on one text's vector finds its row.
  auto v = c.scalar("SELECT vec_to_json(embedding) FROM telemetry_timeline_vec WHERE timeline_id = ?", {ids[3]});
  // The nearest neighbour of a stored vector is the row itself at distance 0, so k = 1 must return
  // ids[3]. This also needs the fake to answer different texts with different vectors.
  auto hit = c.query("SELECT timeline_id FROM telemetry_timeline_vec WHERE embedding MATCH ? AND k = ?",
                     {v->as_text(), 1});
  EXPECT_EQ(hit.at(0)[0].as_int(), ids[3]);
}

TEST(EmbeddingWorkerPass, TextsAreSentAsStoredAndEmptyOnesSettledWithoutARequest) {
  WorkerFixture f;
  auto ids = f.add_turns({std::string("  padded text \n"), std::nullopt, std::string(" \t\n"), std::string("")});
  {
    Connection c = get_conn();
    // Only the timeline row goes; its queue entry stays and points at nothing. The other three
    // entries have NULL, blank and empty text.
    c.execute("DELETE FROM telemetry_session_timeline WHERE id = ?", {ids[0]});
    c.commit();
  }
  EmbeddingWorker w;
  Connection c = w._open_conn();
  // Every row of the batch is empty or gone: no request at all.
  w._process_batch(c, w._get_pending(c));
  EXPECT_EQ(f.fake->stats()["embed_requests"], 0);
  for (auto id : ids) {
    // Settled means completed with no attempt spent, so these rows are not fetched again and do
    // not count as failures.
    auto q = queue_row(id);
    EXPECT_TRUE(q.completed);
    EXPECT_FALSE(q.has_vector);
    EXPECT_EQ(q.attempts, 0);
  }
  auto more = f.add_turns({std::string("  padded text \n")});
  w._process_batch(c, w._get_pending(c));
  // Blankness decides whether a text is sent, but the text itself is not trimmed: the spaces and
  // the newline arrive at the server.
  EXPECT_EQ(f.fake->stats()["inputs"], nlohmann::json::array({"  padded text \n"}));
  EXPECT_TRUE(queue_row(more[0]).has_vector);
}

// Each case sends the same three rows to a server in one mode. A bad reply costs each row one
// attempt, an unreachable server costs none, and a single vector of the wrong size affects its own
// row alone.
TEST(EmbeddingWorkerPass, ServerAnswersTable) {
  struct Case {
    const char* name;
    const char* mode;
    bool one_wrong_dim;
    EmbeddingWorker::BatchOutcome outcome;
    std::int64_t attempts;  // of the ordinary rows
    const char* last_error;
    // Expected for both has_vector and completed: a row is marked done exactly when its vector was
    // stored.
    bool stored;
    // Text that must appear exactly once in the log, or null when no warning may appear.
    const char* warning;
  } cases[] = {
      {"ok", "ok", false, EmbeddingWorker::BatchOutcome::progressed, 0, nullptr, true, nullptr},
      {"one vector of 512", "ok", true, EmbeddingWorker::BatchOutcome::progressed, 0, nullptr, true,
       "returned dim 512, expected 768 \u2014 skipping"},
      {"short batch", "short", false, EmbeddingWorker::BatchOutcome::embed_failed, 1, "ollama_unavailable", false,
       "[embedding_worker] Unexpected Ollama response shape: {'model': 'nomic-embed-text', 'embeddings': [["},
      {"error status", "error500", false, EmbeddingWorker::BatchOutcome::embed_failed, 1, "ollama_unavailable",
       false, "[embedding_worker] Ollama 500: model runner has unexpectedly stopped"},
      {"not JSON", "not_json", false, EmbeddingWorker::BatchOutcome::embed_failed, 1, "ollama_unavailable", false,
       "[embedding_worker] Failed to parse Ollama response: "},
      // The server cannot be reached: no attempt is spent.
      {"server down", "down", false, EmbeddingWorker::BatchOutcome::embed_unreachable, 0, nullptr, false,
       "[embedding_worker] Ollama request failed: "},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    WorkerFixture f({"--mode", cs.mode});
    testsupport::LogCapture log(kLogger);
    // The marker in the second text makes the fake answer that input with 512 values. The cases
    // that do not want this overwrite the text before the worker reads it.
    auto ids = f.add_turns({std::string("first"), std::string("second [[dim=512]]"), std::string("third")});
    if (!cs.one_wrong_dim) {
      Connection c = get_conn();
      c.execute("UPDATE telemetry_session_timeline SET text = 'second' WHERE id = ?", {ids[1]});
      c.commit();
    }
    EmbeddingWorker w;
    Connection c = w._open_conn();
    EXPECT_EQ(w._process_batch(c, w._get_pending(c)), cs.outcome);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      auto q = queue_row(ids[i]);
      // The wrong-sized row stays open with one attempt used while its neighbours are stored,
      // which is why the whole batch still counts as progressed.
      if (cs.one_wrong_dim && i == 1) {
        EXPECT_EQ(q.attempts, 1);
        EXPECT_EQ(q.last_error, "wrong_dim");
        EXPECT_FALSE(q.completed);
        continue;
      }
      EXPECT_EQ(q.attempts, cs.attempts);
      EXPECT_EQ(q.last_error, cs.last_error ? std::optional<std::string>(cs.last_error) : std::nullopt);
      EXPECT_EQ(q.has_vector, cs.stored);
      EXPECT_EQ(q.completed, cs.stored);
    }
    if (cs.warning) {
      EXPECT_EQ(log.count(cs.warning), 1) << log.text();
    } else {
      EXPECT_EQ(log.count("warning"), 0) << log.text();
    }
  }
}

TEST(EmbeddingWorkerPass, GivenUpRowsStayAndVectorsAreReplaced) {
  WorkerFixture f;
  auto ids = f.add_turns({std::string("a"), std::string("b")});
  {
    Connection c = get_conn();
    // With three attempts used, the row is no longer offered, although its entry is still not
    // completed.
    c.execute("UPDATE embedding_queue SET attempts = 3, last_error = 'ollama_unavailable' WHERE timeline_id = ?",
              {ids[0]});
    c.commit();
  }
  EmbeddingWorker w;
  Connection c = w._open_conn();
  auto batch = w._get_pending(c);
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].timeline_id, ids[1]);
  w._process_batch(c, batch);
  // The same row embedded again (its entry re-opened) keeps one vector row.
  c.execute("UPDATE embedding_queue SET completed_at = NULL WHERE timeline_id = ?", {ids[1]});
  // The changed text makes the second pass embed something new for an id that already has a
  // vector.
  c.execute("UPDATE telemetry_session_timeline SET text = 'changed' WHERE id = ?", {ids[1]});
  c.commit();
  w._process_batch(c, w._get_pending(c));
  // One vector covers both points: the second pass replaced the first vector of ids[1], and ids[0]
  // was never embedded.
  EXPECT_EQ(f.vectors(), 1);
  EXPECT_FALSE(queue_row(ids[0]).completed);
}

TEST(EmbeddingWorkerPass, MissingVectorTableIsFoundBeforeEmbedding) {
  WorkerFixture f({}, /*with_vec=*/false);
  testsupport::LogCapture log(kLogger);
  auto ids = f.add_turns({std::string("a")});
  EmbeddingWorker w;
  Connection c = w._open_conn();
  // Three passes, but the warning below is expected once: the worker remembers having given it,
  // while each pass still reports the outcome.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(w._process_batch(c, w._get_pending(c)), EmbeddingWorker::BatchOutcome::vec_unavailable);
  }
  EXPECT_EQ(f.fake->stats()["embed_requests"], 0);
  EXPECT_EQ(log.count("[embedding_worker] telemetry_timeline_vec not accessible (no such table: "
                      "telemetry_timeline_vec). Embeddings paused. Fix with: "),
            1)
      << log.text();
  // The pause costs the row nothing, so it is still pending once the table becomes available.
  EXPECT_EQ(f.count("SELECT attempts FROM embedding_queue"), 0);
  EXPECT_EQ(f.done(), 0);
}

TEST(EmbeddingWorkerPass, BackfillStatusLine) {
  WorkerFixture f;
  testsupport::LogCapture log(kLogger);
  EmbeddingWorker w;
  Connection c = w._open_conn();
  // The line is written even when there is nothing to backfill.
  w._log_backfill_status(c);
  EXPECT_EQ(log.count("[embedding_worker] Backfilling 0 timeline rows. 0 are scoped to chat_sessions; 0 predate "
                      "chat-session scoping and will be embedded but not retrievable by session scope. "
                      "This is expected."),
            1);
  f.add_turns({std::string("a"), std::string("b"), std::string("c")});
  std::string cs = upsert_chat_session(c, "openai", "x");
  // One of the three rows gets a chat session, so the line must split them as 1 scoped and 2
  // earlier. The counted text begins with "Backfilling 3", which the first call's line cannot
  // match.
  c.execute("UPDATE telemetry_session_timeline SET chat_session_id = ? WHERE text = 'a'", {cs});
  c.commit();
  w._log_backfill_status(c);
  EXPECT_EQ(log.count("Backfilling 3 timeline rows. 1 are scoped to chat_sessions; 2 predate"), 1);
}

TEST(EmbeddingWorkerThread, DrainsTwentyTurnsAndStopsWhenIdle) {
  WorkerFixture f;
  testsupport::LogCapture log(kLogger);
  std::vector<std::optional<std::string>> texts;
  for (int i = 0; i < 20; ++i) texts.push_back("queued chat turn " + std::to_string(i));
  // Queued before the start, so that the backfill line written by the worker counts all 20.
  f.add_turns(texts);
  EmbeddingWorker w(fast_options());
  w.start();
  EXPECT_TRUE(eventually([&] { return f.vectors() == 20; }));
  // Checked once, without polling: when the last vector is visible its queue entry must already be
  // completed, so both have to become visible together.
  EXPECT_EQ(f.done(), 20);
  auto start = steady_clock::now();
  w.stop();
  EXPECT_LT(steady_clock::now() - start, 1s);
  EXPECT_EQ(log.count("[embedding_worker] Started (model=nomic-embed-text, batch=16)"), 1);
  EXPECT_EQ(log.count("[embedding_worker] Backfilling 20 timeline rows."), 1);
  EXPECT_EQ(log.count("[embedding_worker] Stopped"), 1);
  // A stopped worker stays stopped.
  w.start();
  f.add_turns({std::string("late")});
  // Four poll intervals of 50 ms, long enough for a running worker to pick up the late row.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(f.vectors(), 20);
}

TEST(EmbeddingWorkerThread, IdlePassesShareOneConnectionThatStopCloses) {
  WorkerFixture f;
  const fs::path db = f.tmp.path() / "core.db";
  f.add_turns({std::string("first")});
  EmbeddingWorker w(fast_options());
  w.start();
  ASSERT_TRUE(eventually([&] { return f.vectors() == 1; }));
  // Between passes (every 50 ms) the worker still holds the file open (SQLite
  // may keep a closed connection's descriptor while another holds locks).
  for (int i = 0; i < 6; ++i) {
    // Six looks 35 ms apart span about four passes and fall at different points of the 50 ms
    // cycle, so a connection opened anew for each pass would be likely to show a gap.
    EXPECT_GE(db_descriptors(db), 1) << "look " << i;
    std::this_thread::sleep_for(35ms);
  }
  f.add_turns({std::string("second")});
  EXPECT_TRUE(eventually([&] { return f.vectors() == 2; }));
  w.stop();
  // The helpers' connections are closed by now as well, so any descriptor left would belong to the
  // worker.
  EXPECT_EQ(db_descriptors(db), 0);
}

TEST(EmbeddingWorkerThread, OutageGivesUpNoRowAndDoesNotSpin) {
  WorkerFixture f({"--mode", "down"});
  f.add_turns({std::string("a"), std::string("b"), std::string("c")});
  EmbeddingWorker w(fast_options());
  // Taken before the start, so the measured time includes all three waits and can only be longer
  // than their sum of 350 ms.
  const auto started = steady_clock::now();
  w.start();
  // Back-off of 50 ms doubling to 200 ms: the fourth try comes 50 + 100 +
  // 200 ms after the first, not at once.
  ASSERT_TRUE(eventually([&] { return f.fake->stats()["embed_requests"].get<int>() >= 4; }));
  EXPECT_GE(steady_clock::now() - started, 350ms);
  // Four failed tries are more than the three attempts after which a row is given up. Had they
  // been counted, the recovery below would find nothing to embed.
  EXPECT_EQ(f.count("SELECT MAX(attempts) FROM embedding_queue"), 0);
  f.fake->set_mode("ok");
  EXPECT_TRUE(eventually([&] { return f.vectors() == 3; }));
  w.stop();
}

TEST(EmbeddingWorkerThread, IdlesWithoutTheVectorExtension) {
  WorkerFixture f({}, /*with_vec=*/false);
  testsupport::LogCapture db_log("quillmere.layer3._db");
  f.add_turns({std::string("a")});
  EmbeddingWorker w(fast_options());
  // Must be read after add_turns, whose own connection logs the warning too. No other connection
  // may be opened until the wait is over, or it would be counted as a pass.
  const int before = db_log.count("sqlite-vec not loadable");  // the fixture's own connections
  const auto started = steady_clock::now();
  w.start();
  // One connection per pass, each warning once that sqlite-vec is missing;
  // the passes back off (50 ms, then 100 ms) instead of spinning.
  ASSERT_TRUE(db_log.wait_for("sqlite-vec not loadable", before + 3));
  // The third warning belongs to the third pass, which comes after waits of 50 and 100 ms.
  EXPECT_GE(steady_clock::now() - started, 150ms);
  w.stop();
  EXPECT_EQ(f.fake->stats()["embed_requests"], 0);
}

TEST(EmbeddingWorkerThread, StopInterruptsASlowRequest) {
  WorkerFixture f({"--delay", "30"});
  testsupport::LogCapture log(kLogger);
  auto ids = f.add_turns({std::string("slow")});
  EmbeddingWorker w(fast_options());
  w.start();
  // Waits until the server has the request, so that the stop arrives while the worker is waiting
  // for the answer.
  ASSERT_TRUE(eventually([&] { return f.fake->stats()["embed_requests"].get<int>() >= 1; }));
  auto start = steady_clock::now();
  w.stop();
  EXPECT_LT(steady_clock::now() - start, 1s);
  EXPECT_EQ(log.count("[embedding_worker] Stopped"), 1);
  auto q = queue_row(ids[0]);
  EXPECT_EQ(q.attempts, 0);  // an interrupted request costs the row nothing
}

TEST(EmbeddingWorkerThread, DatabaseOpenErrorsAreLoggedAndRetried) {
  WorkerFixture f;
  // SQLite does not create directories, so opening fails on each pass. The fixture has already
  // initialised the real file, which the worker finds later.
  f.env.set("TY_DB_PATH", (f.tmp.path() / "missing-dir" / "core.db").string());
  testsupport::LogCapture log(kLogger);
  EmbeddingWorker w(fast_options());
  w.start();
  // Two messages show that the loop went on after the first failure.
  EXPECT_TRUE(eventually([&] { return log.count("[embedding_worker] Cannot open the database: ") >= 2; }));
  // Must come before add_turns, which connects through the same variable.
  f.env.set("TY_DB_PATH", (f.tmp.path() / "core.db").string());
  f.add_turns({std::string("after recovery")});
  EXPECT_TRUE(eventually([&] { return f.vectors() == 1; }));
  w.stop();
}

TEST(EmbeddingWorkerPass, StoreFailureOfOneRowLeavesTheOthers) {
  WorkerFixture f;
  testsupport::LogCapture log(kLogger);
  auto ids = f.add_turns({std::string("a"), std::string("b"), std::string("c")});
  // Text "b" gets a vector holding a non-number, the others valid ones.
  EmbeddingWorker::Options o;
  // Held by shared pointer because the transport is copied along with the options; all copies then
  // count in one place.
  auto calls = std::make_shared<int>(0);
  // Takes the place of the HTTP call, so the fixture's fake server is not used here. It answers
  // with one vector for each input, in the order of the inputs.
  o.transport = [calls](const std::string&, const std::string& body, milliseconds, const std::function<bool()>&) {
    ++*calls;  // each request answers other values
    nlohmann::json good = nlohmann::json::array(), bad = nlohmann::json::array();
    for (int i = 0; i < 768; ++i) {
      // The first request's vectors begin with 0.001, the second's with 0.002. The rollback check
      // below needs this difference to tell the old vector from a new one.
      good.push_back(0.001 * (i + *calls));
      // The bad vector still has 768 entries, so it passes the size check and fails only when it
      // is stored.
      bad.push_back(i == 5 ? nlohmann::json("x") : nlohmann::json(0.5));
    }
    nlohmann::json out = nlohmann::json::array();
    const auto request = nlohmann::json::parse(body);
    for (const auto& text : request["input"]) out.push_back(text == "b" ? bad : good);
    return EmbedHttpReply{200, nlohmann::json{{"embeddings", out}}.dump()};
  };
  EmbeddingWorker w(o);
  Connection c = w._open_conn();
  w._process_batch(c, w._get_pending(c));
  auto q = queue_row(ids[1]);
  EXPECT_EQ(q.attempts, 1);
  EXPECT_EQ(q.last_error, "embedding holds a value that is not a number");
  EXPECT_FALSE(q.has_vector);
  EXPECT_TRUE(queue_row(ids[0]).has_vector);
  EXPECT_TRUE(queue_row(ids[2]).has_vector);
  EXPECT_EQ(log.count("[embedding_worker] Store failed for timeline_id=" + std::to_string(ids[1]) + ": "), 1);

  // A failure after the old vector was removed (here: marking the row done)
  // puts the old vector back.
  c.execute("UPDATE embedding_queue SET completed_at = NULL WHERE timeline_id = ?", {ids[0]});
  // Fires only when completed_at gets a value. The worker can therefore still write attempts and
  // last_error, and the failure comes at the last step, after the vector was replaced.
  c.execute("CREATE TRIGGER refuse_done BEFORE UPDATE OF completed_at ON embedding_queue"
            " WHEN NEW.completed_at IS NOT NULL BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  c.commit();
  auto before = c.scalar("SELECT vec_to_json(embedding) FROM telemetry_timeline_vec WHERE timeline_id = ?",
                         {ids[0]})->as_text();
  w._process_batch(c, w._get_pending(c));
  // If only part of the work were undone, this would find no row, or the vector beginning with
  // 0.002.
  EXPECT_EQ(c.scalar("SELECT vec_to_json(embedding) FROM telemetry_timeline_vec WHERE timeline_id = ?", {ids[0]})
                ->as_text(),
            before);
  EXPECT_EQ(queue_row(ids[0]).last_error, "refused by test");
  EXPECT_FALSE(c.in_transaction());
}
