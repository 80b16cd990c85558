// A model server that another local user holds, as the core meets it: the
// user's Ollama is down and another user listens at `TY_OLLAMA_URL`. The
// core's embedding worker (and its Ollama poller) send that server nothing,
// the queued chat text keeps waiting, and the log names who holds the
// address. The real executable; acting as another user needs root (as in CI).
#include <gtest/gtest.h>

#include <thread>

#include "core/storage/db.hpp"
#include "support/api_process.hpp"
#include "support/other_user.hpp"
#include "support/other_user_server.hpp"

using namespace std::chrono_literals;

TEST(OllamaOfAnotherUser, TheEmbeddingWorkerSendsTheChatTextNowhere) {
  if (!testsupport::can_act_as_other_user()) GTEST_SKIP() << "needs root to act as another user";
  testsupport::OtherUserServer other("127.0.0.1", 0,
                                     testsupport::json_reply(R"({"embeddings":[[0.5,0.5],[0.5,0.5]],"models":[]})"));
  testsupport::ApiProcess api(testsupport::ApiProcess::Options{
      .extra_env = {"TY_OLLAMA_URL=http://127.0.0.1:" + std::to_string(other.port())},
      .prepare = [](const std::filesystem::path& db) {
        core::Connection conn = core::storage::open_core_file(db);
        core::storage::init_db(conn);
        for (const char* text : {"my private prompt about the merger", "the merger closes on Friday"}) {
          conn.execute("INSERT INTO telemetry_session_timeline (session_id, turn_id, project_id, role, text) "
                       "VALUES ('s1', 1, 'default', 'user', ?)",
                       {std::string(text)});
          conn.execute("INSERT INTO embedding_queue (timeline_id) VALUES (?)", {conn.last_insert_rowid()});
        }
        conn.commit();
      }});

  // Until the worker has tried (its refusal logged) or the other user's
  // server has been sent something.
  std::string received;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    received = other.received(50ms);
    if (!received.empty() || api.log().find("[embedding_worker] Ollama request failed") != std::string::npos) break;
  }
  EXPECT_EQ(received + other.received(300ms), "") << "the other user's server was sent this";
  const std::string log = api.log();
  EXPECT_NE(log.find("[embedding_worker] Ollama request failed"), std::string::npos) << log;
  EXPECT_NE(log.find("uid 65534"), std::string::npos) << log;
  EXPECT_EQ(log.find("my private prompt"), std::string::npos) << log;

  core::Connection conn = core::storage::open_core_file(api.db_path());
  const auto done = conn.scalar("SELECT COUNT(*) FROM embedding_queue WHERE completed_at IS NOT NULL");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->as_int(), 0);
}
