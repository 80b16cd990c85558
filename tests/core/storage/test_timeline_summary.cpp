// The dashboard's running summary against the full scan it replaces: after a
// fill from existing rows, after the intake's inserts and repeated-message
// updates, after erasing chat memory, and along a seeded random walk of
// inserts, updates (of one row and of many in one statement) and deletes
// over rows that exercise every row rule (test
// sessions, incomplete rows, MCP rows, blank and shared turn ids, client
// classes, rows naming a chat session that does not exist, first and last
// times), for the totals and for the dashboard's session list. Money values are
// binary fractions, so sums in any order are exact and compared exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "core/storage/db.hpp"
#include "core/storage/telemetry_timeline.hpp"
#include "support/test_env.hpp"

namespace {

using namespace core;
using namespace core::storage;

std::string usage_text(const TimelineUsageTotals& u) {
  return "sessions=" + std::to_string(u.session_count) + " turns=" + std::to_string(u.turn_count) +
         " invocations=" + std::to_string(u.model_invocation_count) + " mcp=" + std::to_string(u.mcp_tool_call_count) +
         " in=" + std::to_string(u.total_input) + " out=" + std::to_string(u.total_output) +
         " mcp_tokens=" + std::to_string(u.mcp_context_tokens) + " injected=" + std::to_string(u.injected_turns) +
         " cache_turns=" + std::to_string(u.cache_turns) + " cache_inv=" + std::to_string(u.cache_invocations);
}

std::string savings_text(const TimelineSavingsTotals& m) {
  std::string out;
  for (double v : {m.input_usd, m.cache_usd, m.output_usd, m.chat_input_usd, m.chat_cache_usd, m.chat_output_usd,
                   m.coding_input_usd, m.coding_cache_usd, m.coding_output_usd})
    out += std::to_string(v) + " ";
  return out + "tokens_saved=" + std::to_string(m.tokens_saved);
}

std::string context_text(const TimelineContextCounts& c) {
  return "turns=" + std::to_string(c.user_turns) + " invocations=" + std::to_string(c.invocations) +
         " mcp=" + std::to_string(c.mcp_calls);
}

std::string overlay_text(const TimelineOverlayFigures& f) {
  const auto usd = [](const std::optional<double>& v) { return v ? std::to_string(*v) : std::string("none"); };
  return "money=" + usd(f.input_usd) + "/" + usd(f.cache_usd) + "/" + usd(f.output_usd) +
         " architecture=" + std::to_string(f.architecture_saved) + " cache=" + std::to_string(f.cache_saved) +
         " injected=" + std::to_string(f.injected) + " cached=" + std::to_string(f.cached);
}

std::vector<std::string> session_tokens_text(const std::vector<TimelineSessionTokens>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows)
    out.push_back(r.chat_session_id.value_or("(null)") + "|" + r.session_id.value_or("(null)") + "|" +
                  r.provider.value_or("(null)") + " " + std::to_string(r.architecture_saved) + " " +
                  std::to_string(r.cache_saved));
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> session_usage_text(const std::vector<TimelineSessionUsage>& rows) {
  std::vector<std::string> out;
  for (const auto& u : rows)
    out.push_back(u.chat_session_id.value_or("(null)") + "|" + u.provider_id + "|" + u.external_session_id + "|" +
                  u.title.value_or("(null)") + " seen " + u.first_seen.value_or("(null)") + ".." +
                  u.last_seen.value_or("(null)") + " turns=" + std::to_string(u.turn_count) +
                  " inv=" + std::to_string(u.model_invocations) + " mcp=" + std::to_string(u.mcp_tool_calls) + "/" +
                  std::to_string(u.mcp_context_tokens) + " in=" + std::to_string(u.total_input_tokens) +
                  " out=" + std::to_string(u.total_output_tokens) + " injected=" + std::to_string(u.injected_turns) +
                  " cached=" + std::to_string(u.cache_hit_turns) + " saved=" + std::to_string(u.tokens_saved_est) +
                  " usd=" + std::to_string(u.input_saved_usd) + "/" + std::to_string(u.cache_saved_usd) + "/" +
                  std::to_string(u.output_saved_usd));
  // Sessions last seen at the same time may come in either order.
  std::sort(out.begin(), out.end());
  return out;
}

// The summary's figures equal the scan's, and are not trivially zero when
// the scan's are not.
void expect_same(Connection& conn, const std::string& when) {
  EXPECT_EQ(session_usage_text(timeline_chat_session_usage(conn, 200)),
            session_usage_text(timeline_chat_session_usage_scan(conn, 200)))
      << when;
  EXPECT_EQ(session_usage_text(timeline_coding_session_usage(conn, 50)),
            session_usage_text(timeline_coding_session_usage_scan(conn, 50)))
      << when;
  EXPECT_EQ(session_usage_text(timeline_unlinked_chat_usage(conn, 50)),
            session_usage_text(timeline_unlinked_chat_usage_scan(conn, 50)))
      << when;
  ASSERT_TRUE(timeline_summary_installed(conn)) << when;
  EXPECT_EQ(usage_text(timeline_usage_totals(conn)), usage_text(timeline_usage_totals_scan(conn))) << when;
  EXPECT_EQ(savings_text(timeline_savings_totals(conn)), savings_text(timeline_savings_totals_scan(conn))) << when;
  EXPECT_EQ(overlay_text(timeline_overlay_figures(conn)), overlay_text(timeline_overlay_figures_scan(conn))) << when;
  EXPECT_EQ(session_tokens_text(timeline_session_tokens(conn)), session_tokens_text(timeline_session_tokens_scan(conn)))
      << when;
  for (const auto& project : {std::optional<std::string>(), std::optional<std::string>("p"),
                              std::optional<std::string>("q"), std::optional<std::string>("absent")}) {
    EXPECT_EQ(context_text(timeline_context_counts(conn, project, std::nullopt)),
              context_text(timeline_context_counts_scan(conn, project, std::nullopt)))
        << when << ", project " << project.value_or("(all)");
  }
}

struct Db {
  testsupport::TempDir dir;
  Connection conn = open_core_file(dir.path() / "core.db");
  Db() {
    init_db(conn);
    conn.execute("INSERT INTO chat_sessions (id, provider_id, external_session_id) VALUES"
                 " ('cs_a', 'claude', 'a'), ('cs_b', 'openai', 'b')");
    conn.commit();
    // Rows naming a chat session that does not exist (older data) can only
    // be written without the foreign key.
    conn.execute("PRAGMA foreign_keys = OFF");
  }
};

template <class T>
Value pick(std::mt19937& rng, std::initializer_list<T> values) {
  std::uniform_int_distribution<std::size_t> d(0, values.size() - 1);
  return Value(*(values.begin() + d(rng)));
}

const std::vector<std::string> kColumns = {
    "session_id",         "incomplete",          "provider",    "client_source",
    "chat_session_id",    "user_turn_id",        "is_user_turn_start", "injected",
    "cached_input_tokens", "actual_input_tokens", "actual_output_tokens", "counterfactual_input_tokens",
    "saved_input_cost_usd", "saved_cache_cost_usd", "saved_output_cost_usd", "project_id", "recorded_at"};

Value random_value(std::mt19937& rng, const std::string& column) {
  const Value null;
  if (column == "project_id") return pick(rng, {"p", "q"});
  // "a" is a chat session's external id: its coding rows are not listed.
  if (column == "session_id")
    return pick(rng, {"s1", "s2", "s3", "a", "e2e-x", "E2E-y", "x_PRICING_TEST", "demo-1", "e2e_run"});
  if (column == "recorded_at") {
    std::uniform_int_distribution<int> d(0, 4);
    const char* v[] = {"2026-01-01 10:00:00", "2026-01-02 10:00:00", "2026-01-03 10:00:00", "2026-01-04 10:00:00",
                       nullptr};
    int i = d(rng);
    return v[i] ? Value(v[i]) : null;
  }
  if (column == "incomplete" || column == "is_user_turn_start" || column == "injected") {
    std::uniform_int_distribution<int> d(0, 2);
    int v = d(rng);
    return v == 2 ? null : Value(v);
  }
  if (column == "provider") {
    std::uniform_int_distribution<int> d(0, 7);
    const char* v[] = {"anthropic", "MCP", "mcp", nullptr, "openai", "Ollama", "", "google"};
    int i = d(rng);
    return v[i] ? Value(v[i]) : null;
  }
  if (column == "client_source") {
    std::uniform_int_distribution<int> d(0, 6);
    const char* v[] = {"coding", "harness", "chat", "browser_ext", "web", "invalid", nullptr};
    int i = d(rng);
    return v[i] ? Value(v[i]) : null;
  }
  if (column == "chat_session_id") {
    std::uniform_int_distribution<int> d(0, 4);
    const char* v[] = {nullptr, nullptr, "cs_a", "cs_b", "cs_missing"};
    int i = d(rng);
    return v[i] ? Value(v[i]) : null;
  }
  if (column == "user_turn_id") {
    std::uniform_int_distribution<int> d(0, 5);
    const char* v[] = {nullptr, "", "  ", "u1", "u2", "u3"};
    int i = d(rng);
    return v[i] ? Value(v[i]) : null;
  }
  if (column.rfind("saved_", 0) == 0) {
    std::uniform_int_distribution<int> d(0, 4);
    const double v[] = {0.0, 0.25, 0.125, 0.5, -1};
    int i = d(rng);
    return v[i] < 0 ? null : Value(v[i]);
  }
  std::uniform_int_distribution<int> d(0, 3);
  const int v[] = {-1, 0, 5, 250};
  int i = d(rng);
  if (column == "counterfactual_input_tokens" && i == 2) return Value(400);
  return v[i] < 0 ? null : Value(v[i]);
}

void insert_random(Connection& conn, std::mt19937& rng, int turn_id) {
  std::string names = "turn_id", marks = "?";
  std::vector<Value> values = {turn_id};
  for (const auto& column : kColumns) {
    names += ", " + column;
    marks += ", ?";
    values.push_back(random_value(rng, column));
  }
  conn.execute("INSERT INTO telemetry_session_timeline (" + names + ") VALUES (" + marks + ")", values);
}

TEST(TimelineSummary, FillFromExistingRowsThenTriggersFollowEveryChange) {
  Db db;
  Connection& conn = db.conn;
  // An older database: rows written before the summary existed.
  for (const char* trigger : {"timeline_summary_insert", "timeline_summary_delete", "timeline_summary_update"})
    conn.execute(std::string("DROP TRIGGER ") + trigger);
  std::mt19937 rng(2024);
  for (int i = 0; i < 150; ++i) insert_random(conn, rng, i);
  conn.commit();
  ASSERT_FALSE(timeline_summary_installed(conn));
  timeline_summary_install(conn);
  expect_same(conn, "after the fill");
  ASSERT_GT(timeline_usage_totals_scan(conn).turn_count, 0);
  ASSERT_GT(timeline_savings_totals_scan(conn).input_usd, 0.0);
  ASSERT_GT(timeline_context_counts_scan(conn, "q", std::nullopt).user_turns, 0);
  ASSERT_GT(timeline_context_counts_scan(conn, std::nullopt, std::nullopt).mcp_calls, 0);
  ASSERT_TRUE(timeline_overlay_figures_scan(conn).input_usd.has_value());
  ASSERT_GT(timeline_overlay_figures_scan(conn).architecture_saved, 0);
  ASSERT_GT(timeline_session_tokens_scan(conn).size(), 5u);
  ASSERT_GE(timeline_chat_session_usage_scan(conn, 200).size(), 2u);
  ASSERT_GT(timeline_coding_session_usage_scan(conn, 50).size(), 1u);
  ASSERT_GT(timeline_unlinked_chat_usage_scan(conn, 50).size(), 1u);
  // A summary made before the context counts existed is made again whole.
  conn.execute("DROP TABLE timeline_context_summary");
  conn.commit();
  timeline_summary_install(conn);
  expect_same(conn, "after the summary was made again");
  // So is one made before the session list's rows existed, when the core
  // opens the database.
  conn.execute("DROP TABLE timeline_session_usage");
  conn.execute("DROP TABLE timeline_session_turns");
  conn.commit();
  init_db(conn);
  conn.execute("PRAGMA foreign_keys = OFF");
  expect_same(conn, "after the core opened a database without the session list's rows");
  // And one whose triggers worked out a row's flags in every statement,
  // before the flags had their tables: its triggers are made again.
  conn.execute("DROP VIEW timeline_summary_flags");
  conn.execute("DROP TABLE timeline_summary_raw");
  conn.execute("DROP TABLE timeline_summary_rows");
  conn.commit();
  init_db(conn);
  conn.execute("PRAGMA foreign_keys = OFF");
  insert_random(conn, rng, 999);
  expect_same(conn, "after the core opened a database of the earlier triggers");

  std::uniform_int_distribution<int> op(0, 10);
  std::uniform_int_distribution<std::size_t> col(0, kColumns.size() - 1);
  for (int step = 0; step < 600; ++step) {
    const auto ids = conn.query("SELECT id FROM telemetry_session_timeline");
    std::uniform_int_distribution<std::size_t> any(0, ids.empty() ? 0 : ids.size() - 1);
    const int what = ids.empty() ? 0 : op(rng);
    if (what <= 3) {
      insert_random(conn, rng, 1000 + step);
    } else if (what <= 7) {
      const std::string& column = kColumns[col(rng)];
      conn.execute("UPDATE telemetry_session_timeline SET " + column + " = ? WHERE id = ?",
                   {random_value(rng, column), ids[any(rng)][0]});
    } else if (what == 8) {
      conn.execute("DELETE FROM telemetry_session_timeline WHERE id = ?", {ids[any(rng)][0]});
    } else if (what == 9) {
      conn.execute("DELETE FROM telemetry_session_timeline WHERE session_id = ?", {random_value(rng, "session_id")});
    } else {
      // One statement over many rows: each row's change is taken in turn.
      const std::string& column = kColumns[col(rng)];
      conn.execute("UPDATE telemetry_session_timeline SET " + column + " = ? WHERE project_id = ?",
                   {random_value(rng, column), random_value(rng, "project_id")});
    }
    if (step % 20 == 0) conn.commit();
    if (step % 10 == 9) expect_same(conn, "after step " + std::to_string(step));
    if (HasFailure()) return;
  }
  conn.commit();
  expect_same(conn, "at the end");
  // Erasing every row resets the summary at once; rolled back, it stays.
  const std::string before = usage_text(timeline_usage_totals(conn));
  EXPECT_GT(timeline_delete_all(conn), 0);
  conn.rollback();
  EXPECT_EQ(usage_text(timeline_usage_totals(conn)), before);
  expect_same(conn, "after an erasure rolled back");
  for (int i = 0; i < 5; ++i) insert_random(conn, rng, 5000 + i);
  timeline_delete_all(conn);
  for (int i = 0; i < 20; ++i) insert_random(conn, rng, 6000 + i);
  conn.commit();
  expect_same(conn, "after erasing every row and writing new ones");
  conn.execute("DELETE FROM telemetry_session_timeline");
  conn.commit();
  expect_same(conn, "after deleting every row");
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM timeline_turn_summary")->as_int(), 0);
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM timeline_session_summary")->as_int(), 0);
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM timeline_session_usage")->as_int(), 0);
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM timeline_session_turns")->as_int(), 0);
}

// The intake's own write (an insert, then the update of a repeated message
// id through its upsert) and the hand-over of a turn's primary output.
TEST(TimelineSummary, IntakeWritesAndAChangeRolledBack) {
  Db db;
  Connection& conn = db.conn;
  TimelineRow row;
  row.session_id = "s1";
  row.message_id = "m1";
  row.client_source = "chat";
  row.user_turn_id = "u1";
  row.project_id = "p";
  row.provider = "anthropic";
  row.chat_session_id = "cs_a";
  row.actual_input_tokens = 100;
  row.cached_input_tokens = 10;
  row.saved_output_cost_usd = 0.5;
  row.primary_output_invocation = true;
  timeline_write(conn, row, true);
  conn.commit();
  expect_same(conn, "after the insert");
  row.actual_input_tokens = 300;
  row.injected = true;
  row.incomplete = false;
  timeline_write(conn, row, true);
  row.message_id = "m2";
  row.model_invocation_index = 2;
  timeline_write(conn, row, true);
  timeline_hand_over_primary_output(conn, "s1", "u1", 1);
  conn.commit();
  expect_same(conn, "after the repeated message and the hand-over");
  EXPECT_EQ(timeline_usage_totals(conn).turn_count, 1);
  EXPECT_EQ(timeline_usage_totals(conn).model_invocation_count, 2);

  // What a writer rolls back leaves the summary as it was.
  const std::string before = usage_text(timeline_usage_totals(conn));
  conn.execute("DELETE FROM telemetry_session_timeline");
  conn.rollback();
  EXPECT_EQ(usage_text(timeline_usage_totals(conn)), before);
}

}  // namespace
