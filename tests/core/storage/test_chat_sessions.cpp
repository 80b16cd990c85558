/*
 * Tests the small storage helpers around chat sessions: id generation, the check of external
 * session ids, the session upsert, the embedding queue and the parsing of recorded times. The
 * database tests start from a fresh CoreDb file and open their own connections to it. A second
 * connection serves to prove that a helper has committed, and the concurrent test gives every
 * thread its own.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "core/storage/chat_sessions.hpp"
#include "core/storage/db.hpp"
#include "support/test_env.hpp"

using namespace core;
using namespace core::storage;
using namespace std::chrono;

namespace {

// The path is built from tmp and so has to be declared after it. The connection that creates the
// schema closes with the constructor, and each open() call returns an independent connection to
// the same file.
struct CoreDb {
  testsupport::TempDir tmp;
  std::filesystem::path path = tmp.path() / "core.db";
  CoreDb() {
    Connection c = open_core_file(path);
    init_db(c);
  }
  Connection open() { return open_core_file(path); }
};

}  // namespace

TEST(NewId, PrefixAndVersionDigit) {
  std::set<std::string> seen;
  for (const char* prefix : {"id", "cs", "ws"}) {
    for (int i = 0; i < 200; ++i) {
      // "id" goes through the call without an argument, which checks the default prefix as well.
      std::string id = std::string(prefix) == "id" ? new_id() : new_id(prefix);
      // The 17 are the underscore and 16 hex digits: "cs" gives 19 characters in all.
      ASSERT_EQ(id.size(), std::string(prefix).size() + 17);
      EXPECT_EQ(id.substr(0, id.size() - 16), std::string(prefix) + "_");
      std::string hex = id.substr(id.size() - 16);
      EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
      // Index 12 is where the version digit of a version 4 UUID stands once the hyphens are
      // removed.
      EXPECT_EQ(hex[12], '4');
      seen.insert(id);
    }
  }
  EXPECT_EQ(seen.size(), 600u);
}

// 256 characters is the longest accepted id. The newline case matters because a pattern match that
// tolerates a final line break would let "abc\n" through, and the last case shows that bytes
// outside ASCII are refused.
TEST(ExternalSessionId, Validity) {
  struct Case {
    std::string value;
    bool valid;
  } cases[] = {
      {"", false},
      {"   ", false},
      {std::string(256, 'a'), true},
      {std::string(257, 'a'), false},
      {"Ab-09._zZ", true},
      {"a/b", false},
      {"a b", false},
      {"a;b", false},
      {"abc\n", false},
      {"caf\xc3\xa9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_external_session_id(c.value), c.valid) << c.value;
}

TEST(ChatSessions, UpsertCountsTurnsAndKeepsFirstSeen) {
  CoreDb db;
  Connection c = db.open();
  std::string id = upsert_chat_session(c, "openai", "chat-1");
  EXPECT_EQ(id.rfind("cs_", 0), 0u);
  EXPECT_FALSE(c.in_transaction());
  // Backdating makes a changed last_seen visible without waiting for the clock to move on.
  c.execute("UPDATE chat_sessions SET first_seen = '2020-01-01 00:00:00', last_seen = '2020-01-01 00:00:00'");
  c.commit();
  EXPECT_EQ(upsert_chat_session(c, "openai", "chat-1"), id);
  EXPECT_EQ(upsert_chat_session(c, "openai", "chat-1", false), id);
  auto row = c.query_one("SELECT * FROM chat_sessions WHERE id = ?", {id});
  // The first two calls counted and the third, with false, did not.
  EXPECT_EQ((*row)["turn_count"].as_int(), 2);
  EXPECT_EQ((*row)["first_seen"].as_text(), "2020-01-01 00:00:00");
  EXPECT_NE((*row)["last_seen"].as_text(), "2020-01-01 00:00:00");
  // Uncounted first sighting: zero turns. Same external id, other provider:
  // another session.
  std::string other = upsert_chat_session(c, "anthropic", "chat-1", false);
  EXPECT_NE(other, id);
  EXPECT_EQ(c.scalar("SELECT turn_count FROM chat_sessions WHERE id = ?", {other})->as_int(), 0);
  // The caller's earlier writes are committed with the upsert.
  c.execute("INSERT INTO settings (key, value) VALUES ('k', 'v')");
  upsert_chat_session(c, "openai", "chat-2");
  // Another connection sees committed data only, so finding the key proves that the upsert ended
  // the transaction the settings row was written in.
  Connection c2 = db.open();
  EXPECT_TRUE(c2.query_one("SELECT 1 FROM settings WHERE key = 'k'"));
}

TEST(ChatSessions, ConcurrentUpsertsShareOneRow) {
  CoreDb db;
  constexpr int kThreads = 8, kCalls = 10;
  std::vector<std::thread> threads;
  // Sized before the threads start, and each thread touches just its own set, so no lock is
  // needed.
  std::vector<std::set<std::string>> ids(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop goes on changing t while the threads run.
    threads.emplace_back([&, t] {
      Connection c = db.open();
      for (int i = 0; i < kCalls; ++i) ids[t].insert(upsert_chat_session(c, "openai", "shared"));
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& s : ids) all.insert(s.begin(), s.end());
  EXPECT_EQ(all.size(), 1u);
  Connection c = db.open();
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM chat_sessions")->as_int(), 1);
  // 8 threads with 10 calls each give 80; a smaller number would mean that two upserts read the
  // same old count.
  EXPECT_EQ(c.scalar("SELECT turn_count FROM chat_sessions")->as_int(), kThreads * kCalls);
}

TEST(EmbeddingQueue, EnqueueOnceAndKeepCompleted) {
  CoreDb db;
  Connection c = db.open();
  enqueue_for_embedding(c, 5);
  enqueue_for_embedding(c, 5);
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM embedding_queue WHERE timeline_id = 5")->as_int(), 1);
  auto row = c.query_one("SELECT attempts, completed_at FROM embedding_queue");
  EXPECT_EQ((*row)["attempts"].as_int(), 0);
  EXPECT_TRUE((*row)["completed_at"].is_null());
  c.execute("UPDATE embedding_queue SET completed_at = datetime('now')");
  c.commit();
  // Enqueuing a finished entry again must not reopen it, or the same text would be embedded twice.
  enqueue_for_embedding(c, 5);
  EXPECT_FALSE(c.scalar("SELECT completed_at FROM embedding_queue WHERE timeline_id = 5")->is_null());
  EXPECT_FALSE(c.in_transaction());
}

TEST(ParseRecordedAt, FormsAndInstants) {
  // A text without an offset is taken as UTC, and an offset is subtracted: 21:42:23-05:00 on 4
  // June is 02:42:23 on 5 June. A missing time means midnight and missing seconds mean zero, hence
  // base - 23s.
  const UtcTime base = sys_days(2026y / 6 / 5) + 2h + 42min + 23s;
  struct Case {
    const char* text;
    UtcTime expected;
  } cases[] = {
      {"2026-06-05 02:42:23", base},
      {"2026-06-05T02:42:23Z", base},
      {"2026-06-05T04:42:23+02:00", base},
      {"2026-06-05T04:42:23+0200", base},
      {"2026-06-04T21:42:23-05:00", base},
      {"2026-06-05 02:42:23.5", base + 500ms},
      {"2026-06-05T02:42:23.123456+00:00", base + 123456us},
      {"2026-06-05", sys_days(2026y / 6 / 5)},
      {"2026-06-05T02:42", base - 23s},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_recorded_at(c.text), c.expected) << c.text;
  // The whole text has to match: a trailing blank and a one-digit offset are refused, and so are
  // dates the calendar lacks, such as 30 February.
  for (const char* bad : {"yesterday", "", "2026-13-01", "2026-02-30", "2026-06-05X02:42:23", "2026-06-05 25:00:00",
                          "2026-06-05 02:42:23 ", "2026-06-05T02:42:23+2"}) {
    EXPECT_THROW(parse_recorded_at(bad), std::invalid_argument) << bad;
  }
}
