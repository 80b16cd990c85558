// Erasing chat memory over databases built through the real routes, with the
// vector extension and without it: what each route removes and answers, the
// derived queue entries and vectors going with the turns (and only those),
// all-or-nothing when a statement fails, and the embedding worker finding
// nothing of an erased turn afterwards, even when the erasure lands while it
// is embedding that turn.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "chat_fixture.hpp"

namespace {

using chattest::ChatCore;
using chattest::json;
using namespace std::chrono_literals;

struct Seeded {
  std::string keep, gone;  // chat session ids
};

// Two chats of two turns each, both embedded (when the database can), and
// two rationale rows for `gone`, one for `keep`.
Seeded seed(ChatCore& chat, bool embed) {
  for (const char* ext : {"keep", "gone"}) {
    chat.turn("claude", ext, std::string("first turn of ") + ext);
    chat.turn("claude", ext, std::string("second turn of ") + ext, "assistant");
  }
  Seeded s{chat.chat_id("claude", "keep"), chat.chat_id("claude", "gone")};
  auto conn = chat.core->conn();
  for (const auto& id : {s.gone, s.gone, s.keep}) {
    conn.execute("INSERT INTO rationale_log (session_id, project_id, content, chat_session_id) VALUES ('s', 'p', 'why', ?)",
                 {id});
  }
  conn.commit();
  if (embed) chat.embed_all();
  return s;
}

std::int64_t of_chat(ChatCore& chat, const std::string& table, const std::string& key, const std::string& cs) {
  auto conn = chat.core->conn();
  return conn
      .scalar("SELECT COUNT(*) FROM " + table + " WHERE " + key +
                  " IN (SELECT id FROM telemetry_session_timeline WHERE chat_session_id = ?)",
              {cs})
      ->as_int();
}

TEST(MemoryDeletion, OneChatSessionGoesWithItsQueueEntriesAndVectors) {
  for (bool vec : {true, false}) {
    SCOPED_TRACE(vec ? "with the vector extension" : "without it");
    ChatCore chat({.vector_extension = vec, .ollama = vec});
    const Seeded s = seed(chat, vec);
    if (vec) {
      ASSERT_EQ(chat.count("SELECT COUNT(*) FROM telemetry_timeline_vec"), 4);
    }
    // Ids of the erased turns, to look for what was derived from them.
    auto conn = chat.core->conn();
    std::vector<std::int64_t> gone_turns;
    for (const auto& r : conn.query("SELECT id FROM telemetry_session_timeline WHERE chat_session_id = ?", {s.gone}))
      gone_turns.push_back(r[0].as_int());

    auto a = chat.core->post("/chat-session/delete", {{"chat_session_id", " " + s.gone + "\t"}, {"provider_id", "x"}});
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body, R"({"deleted":true,"chat_session_id":")" + s.gone +
                          R"(","telemetry_rows_deleted":2,"rationale_rows_deleted":2,"session_row_deleted":1})");
    EXPECT_EQ(chat.count("SELECT COUNT(*) FROM chat_sessions"), 1);
    EXPECT_EQ(chat.count("SELECT COUNT(*) FROM rationale_log"), 1);
    for (auto id : gone_turns) {
      EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM embedding_queue WHERE timeline_id = ?", {id})->as_int(), 0);
      if (vec) {
        EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM telemetry_timeline_vec WHERE timeline_id = ?", {id})->as_int(), 0);
      }
    }
    // The other chat keeps everything.
    EXPECT_EQ(of_chat(chat, "embedding_queue", "timeline_id", s.keep), 2);
    if (vec) {
      EXPECT_EQ(of_chat(chat, "telemetry_timeline_vec", "timeline_id", s.keep), 2);
    }

    // Again, and an id that names nothing: three zero counts.
    for (const std::string& id : {s.gone, std::string("cs_unknown")}) {
      auto again = chat.core->post("/chat-session/delete", {{"chat_session_id", id}});
      EXPECT_EQ(again.body, R"({"deleted":true,"chat_session_id":")" + id +
                                R"(","telemetry_rows_deleted":0,"rationale_rows_deleted":0,"session_row_deleted":0})");
    }
  }
}

TEST(MemoryDeletion, BlankOrMissingIdsAreRefused) {
  ChatCore chat({.vector_extension = false, .ollama = false});
  const Seeded s = seed(chat, false);
  struct Case {
    json body;
    int status;
    std::string answer;  // empty: not compared
  } cases[] = {
      {{{"chat_session_id", "   "}}, 400, R"({"detail":"chat_session_id is required"})"},
      {{{"chat_session_id", ""}}, 400, R"({"detail":"chat_session_id is required"})"},
      {{{"chat_session_id", "\u3000"}}, 400, R"({"detail":"chat_session_id is required"})"},
      {{{"provider_id", "claude"}}, 422, ""},
      {{{"chat_session_id", 5}}, 422, ""},
      {json::array({s.gone}), 422, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    auto a = chat.core->request("POST", "/chat-session/delete", c.body.dump());
    EXPECT_EQ(a.status, c.status);
    if (!c.answer.empty()) {
      EXPECT_EQ(a.body, c.answer);
    }
  }
  EXPECT_EQ(chat.count("SELECT COUNT(*) FROM telemetry_session_timeline"), 4);
  EXPECT_EQ(chat.count("SELECT COUNT(*) FROM chat_sessions"), 2);
}

TEST(MemoryDeletion, AllMemoryEmptiesTheTablesAndWhatWasDerived) {
  for (bool vec : {true, false}) {
    SCOPED_TRACE(vec ? "with the vector extension" : "without it");
    ChatCore chat({.vector_extension = vec, .ollama = vec});
    EXPECT_EQ(chat.core->post("/memory/delete-all", json::object()).body,
              R"({"deleted":true,"telemetry_rows_deleted":0,"rationale_rows_deleted":0,"session_rows_deleted":0})");
    seed(chat, vec);
    chat.post({{"session_id", "coding-1"}, {"turn_id", 1}, {"project_id", "p"}, {"text", "a coding row"}});
    auto conn = chat.core->conn();
    conn.execute("INSERT INTO rewrite_telemetry (rewrite_id, provider_id, draft_prompt_chars, user_confirmed)"
                 " VALUES ('r', 'claude', 1, 1)");
    conn.commit();
    auto a = chat.core->request("POST", "/memory/delete-all");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body,
              R"({"deleted":true,"telemetry_rows_deleted":5,"rationale_rows_deleted":3,"session_rows_deleted":2})");
    for (const char* table : {"telemetry_session_timeline", "rationale_log", "chat_sessions", "embedding_queue"}) {
      EXPECT_EQ(chat.count(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
    }
    EXPECT_EQ(chat.count("SELECT COUNT(*) FROM rewrite_telemetry"), 1) << "rewrite records are kept";
    if (vec) {
      EXPECT_EQ(chat.count("SELECT COUNT(*) FROM telemetry_timeline_vec"), 0);
      // The emptied vector table takes new vectors.
      chat.turn("claude", "new", "a turn after the erasure");
      chat.embed_all();
      EXPECT_EQ(chat.count("SELECT COUNT(*) FROM telemetry_timeline_vec"), 1);
    }
  }
}

// A statement that fails after others have run leaves everything as it was.
TEST(MemoryDeletion, AFailingStatementUndoesTheOthers) {
  ChatCore chat;
  const Seeded s = seed(chat, true);
  auto conn = chat.core->conn();
  conn.executescript("CREATE TRIGGER refuse BEFORE DELETE ON chat_sessions BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  auto one = chat.core->post("/chat-session/delete", {{"chat_session_id", s.gone}});
  auto all = chat.core->request("POST", "/memory/delete-all");
  EXPECT_EQ(one.status, 500);
  EXPECT_EQ(all.status, 500);
  EXPECT_EQ(chat.count("SELECT COUNT(*) FROM telemetry_session_timeline"), 4);
  EXPECT_EQ(chat.count("SELECT COUNT(*) FROM rationale_log"), 3);
  EXPECT_EQ(chat.count("SELECT COUNT(*) FROM chat_sessions"), 2);
  EXPECT_EQ(chat.count("SELECT COUNT(*) FROM embedding_queue"), 4);
  EXPECT_EQ(chat.count("SELECT COUNT(*) FROM telemetry_timeline_vec"), 4);
}

// The erasure lands while the worker waits for the model server with the
// erased turn in its batch: the vector that comes back is not stored.
TEST(MemoryDeletion, ATurnErasedWhileBeingEmbeddedGetsNoVector) {
  ChatCore chat;
  const Seeded s = seed(chat, false);
  chat.ollama->set_mode("ok", 1.0);
  core::workers::EmbeddingWorker::Options options;
  options.poll_interval = 50ms;
  core::workers::EmbeddingWorker worker(options);
  worker.start();
  auto until = [](const std::function<bool()>& cond) {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      if (cond()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  ASSERT_TRUE(until([&] { return chat.ollama->stats()["embed_requests"].get<int>() >= 1; }));
  ASSERT_EQ(chat.core->post("/chat-session/delete", {{"chat_session_id", s.gone}}).status, 200);
  // The same batch carried the kept chat's turns: once they are stored, the
  // batch is done.
  ASSERT_TRUE(until([&] { return chat.count("SELECT COUNT(*) FROM telemetry_timeline_vec") >= 2; }));
  const int requests = chat.ollama->stats()["embed_requests"].get<int>();
  std::this_thread::sleep_for(300ms);
  worker.stop();
  EXPECT_EQ(chat.count("SELECT COUNT(*) FROM telemetry_timeline_vec"), 2);
  EXPECT_EQ(of_chat(chat, "telemetry_timeline_vec", "timeline_id", s.keep), 2);
  EXPECT_EQ(chat.count("SELECT COUNT(*) FROM embedding_queue WHERE completed_at IS NULL"), 0);
  EXPECT_EQ(chat.ollama->stats()["embed_requests"].get<int>(), requests) << "the worker stays quiet";
}

}  // namespace
