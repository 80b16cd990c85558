/*
 * Stores the telemetry rows of chat turns and tool calls and answers the dashboard's usage,
 * savings, context and history questions from them. Rows enter through timeline_write or
 * timeline_record_mcp_delivery; three triggers then carry each change into a set of summary
 * tables, from which the plain readers take a few ready rows. The _scan and _grouped forms work
 * the same figures out from the telemetry table itself and serve while the summary or the text
 * indexes are absent. Small functions that take a row alias build the SQL of the rules, so that
 * fill and triggers agree. timeline_mend_impossible_figures drops the triggers, so
 * timeline_summary_install has to follow it.
 */
#include "core/storage/telemetry_timeline.hpp"

#include "common/json_text.hpp"
#include "common/pytext.hpp"

#include <algorithm>
#include <memory>
#include <set>
#include <utility>

namespace core::storage {

// Counts an incomplete row as present too, since the query does not look at that column. The pair
// tested here is the one on which timeline_write can conflict.
bool timeline_message_exists(Connection& conn, const std::string& session_id, const std::string& message_id) {
  return conn
      .query_one("SELECT 1 FROM telemetry_session_timeline WHERE session_id = ? AND message_id = ? LIMIT 1",
                 {session_id, message_id})
      .has_value();
}

// Finds how far a user turn has got: the highest invocation index among its complete rows that
// have an output count. A row without an index counts as 1. With rows of index NULL, 2 and an
// incomplete 3 the answer is 2; a turn with no such row gives 0.
std::int64_t timeline_prior_max_invocation(Connection& conn, const std::string& session_id,
                                           const std::string& user_turn_id) {
  auto value = conn.scalar(
      "SELECT MAX(COALESCE(model_invocation_index,1)) FROM telemetry_session_timeline "
      "WHERE session_id = ? AND user_turn_id = ? AND COALESCE(incomplete,0) = 0 "
      "AND actual_output_tokens IS NOT NULL",
      {session_id, user_turn_id});
  // MAX over no rows still returns one row, holding NULL, so the null test is what turns an
  // unknown turn into 0.
  return value && !value->is_null() ? value->as_int() : 0;
}

// A counterfactual of 0 counts as recorded; NULL alone means that none was. Incomplete rows are
// passed over, so a session whose sole counterfactual sits on a broken-off call still answers
// false.
bool timeline_has_counterfactual(Connection& conn, const std::string& session_id) {
  return conn
      .query_one(
          "SELECT 1 FROM telemetry_session_timeline WHERE session_id = ? "
          "AND counterfactual_input_tokens IS NOT NULL AND COALESCE(incomplete,0) = 0 LIMIT 1",
          {session_id})
      .has_value();
}

// Takes the output saving and the primary mark away from the turn's rows up to and including the
// given index, so that a later row can carry them without the turn being counted twice. The bound
// includes the index itself: run after the row of that same index was written, it would strip that
// row as well. The update trigger carries the change into the summary.
void timeline_hand_over_primary_output(Connection& conn, const std::string& session_id,
                                       const std::string& user_turn_id, std::int64_t model_invocation_index) {
  conn.execute(
      "UPDATE telemetry_session_timeline SET saved_output_cost_usd = 0.0, primary_output_invocation = 0 "
      "WHERE user_turn_id = ? AND session_id = ? AND COALESCE(model_invocation_index,1) <= ?",
      {user_turn_id, session_id, model_invocation_index});
}

namespace {

// The placeholders bind by position, so this column list and the Params in timeline_write must
// keep the same order; a column added to one needs its place in the other. recorded_at is not
// listed, which leaves a new row's time to the table.
constexpr const char* kInsert =
    "INSERT INTO telemetry_session_timeline (session_id, message_id, client_source, turn_id, user_turn_id, "
    "user_turn_number, model_invocation_index, is_user_turn_start, project_id, provider, model, "
    "actual_input_tokens, actual_output_tokens, chat_session_id, role, text, char_count, baseline_no_context, "
    "baseline_full_repo, baseline_naive_rag, tokens_estimated, block_hash, injected, latency_ms_total, "
    "latency_ms_ttft, cache_eligible, cache_hit_estimated, cached_input_tokens, cache_measurement_source, "
    "counterfactual_input_tokens, injected_context_tokens, primary_output_invocation, incomplete, "
    "saved_input_cost_usd, saved_cache_cost_usd, saved_output_cost_usd, measurement_basis, baseline_period) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?, ?, ?, ?, ?)";

// Sorts the columns of a repeated message into three groups. Plain assignments take the new value
// even when it is NULL; the COALESCE ones keep the stored value when the new one is NULL, so a
// counterfactual of 900 survives a repeat without one but gives way to 700. Columns not named
// here, such as turn_id, project_id, provider, model, role and injected, keep what the first write
// gave them. recorded_at moves to the time of the repeat, which also moves the message in every
// newest-first reading.
constexpr const char* kOnRepeatedMessage =
    " ON CONFLICT (session_id, message_id) DO UPDATE SET "
    "text = excluded.text, char_count = excluded.char_count, "
    "actual_input_tokens = excluded.actual_input_tokens, actual_output_tokens = excluded.actual_output_tokens, "
    "saved_input_cost_usd = excluded.saved_input_cost_usd, saved_cache_cost_usd = excluded.saved_cache_cost_usd, "
    "saved_output_cost_usd = excluded.saved_output_cost_usd, tokens_estimated = excluded.tokens_estimated, "
    "latency_ms_total = excluded.latency_ms_total, latency_ms_ttft = excluded.latency_ms_ttft, "
    "cache_eligible = excluded.cache_eligible, model_invocation_index = excluded.model_invocation_index, "
    "is_user_turn_start = excluded.is_user_turn_start, cached_input_tokens = excluded.cached_input_tokens, "
    "cache_measurement_source = excluded.cache_measurement_source, "
    "injected_context_tokens = excluded.injected_context_tokens, "
    "primary_output_invocation = excluded.primary_output_invocation, incomplete = excluded.incomplete, "
    "measurement_basis = excluded.measurement_basis, baseline_period = excluded.baseline_period, "
    "recorded_at = datetime('now'), "
    "baseline_full_repo = COALESCE(excluded.baseline_full_repo, baseline_full_repo), "
    "baseline_naive_rag = COALESCE(excluded.baseline_naive_rag, baseline_naive_rag), "
    "block_hash = COALESCE(excluded.block_hash, block_hash), "
    "user_turn_id = COALESCE(excluded.user_turn_id, user_turn_id), "
    "user_turn_number = COALESCE(excluded.user_turn_number, user_turn_number), "
    "counterfactual_input_tokens = COALESCE(excluded.counterfactual_input_tokens, counterfactual_input_tokens), "
    "client_source = COALESCE(excluded.client_source, client_source), "
    "chat_session_id = COALESCE(excluded.chat_session_id, chat_session_id)";

}  // namespace

// Returns the id of the row that was inserted or updated. Without update_repeated_message a second
// row for the same session and message runs into the unique index and the insert fails. A row
// without a message id cannot conflict, as SQLite treats NULLs in a unique index as distinct.
std::int64_t timeline_write(Connection& conn, const TimelineRow& r, bool update_repeated_message) {
  Params params{r.session_id,
                r.message_id,
                r.client_source,
                r.turn_id,
                r.user_turn_id,
                r.user_turn_number,
                r.model_invocation_index,
                r.is_user_turn_start ? 1 : 0,
                r.project_id,
                r.provider,
                r.model,
                r.actual_input_tokens,
                r.actual_output_tokens,
                r.chat_session_id,
                r.role,
                r.text,
                r.char_count,
                r.baseline_no_context,
                r.baseline_full_repo,
                r.baseline_naive_rag,
                r.tokens_estimated ? 1 : 0,
                r.block_hash,
                r.injected ? 1 : 0,
                r.latency_ms_total,
                r.latency_ms_ttft,
                r.cache_eligible ? 1 : 0,
                r.cache_hit_estimated ? 1 : 0,
                r.cached_input_tokens,
                r.cache_measurement_source,
                r.counterfactual_input_tokens,
                r.injected_context_tokens,
                r.primary_output_invocation ? 1 : 0,
                r.incomplete ? 1 : 0,
                r.saved_input_cost_usd,
                r.saved_cache_cost_usd,
                r.saved_output_cost_usd,
                r.measurement_basis,
                r.baseline_period ? 1 : 0};
  std::string sql = kInsert;
  if (update_repeated_message) sql += kOnRepeatedMessage;
  // RETURNING rather than the connection's last insert id: an update of a
  // repeated message inserts nothing, and the last insert id would then be
  // whatever this connection inserted before (a chat session's rowid).
  sql += " RETURNING id";
  auto cursor = conn.execute(sql, params);
  auto row = cursor.fetchone();
  // Steps the statement to its end. SQLite keeps a RETURNING statement open until its last row has
  // been read, and an open statement can stand in the way of the commit that follows.
  cursor.fetchall();
  return row ? (*row)[0].as_int() : 0;
}


// ---------------------------------------------------------------------------
// Usage aggregates
// ---------------------------------------------------------------------------

namespace {

// The row rules, written over a row alias (t in the queries, NEW and OLD in
// the summary's triggers) so that the scans and the summary share them.

// Complete, non-test rows. LIKE compares ASCII letters without regard to
// case, which is what lowercasing (or uppercasing) the session id first
// would do, at a fraction of the cost per row.
std::string counted_row(const std::string& a) {
  // Without the COALESCE a NULL session id would make each LIKE, and with them the whole
  // condition, NULL, and the row would drop out of the counts instead of staying in.
  const std::string sid = "COALESCE(" + a + ".session_id, '')";
  // The first three patterns are prefixes: test-7 and TEST-7 are left out, my-test-7 is counted.
  // The other three match anywhere in the id, and their underscore stands for any one character,
  // as LIKE reads it. A NULL incomplete counts as complete; so would any value other than 1.
  return "COALESCE(" + a + ".incomplete, 0) != 1 AND NOT (" + sid + " LIKE 'e2e-%' OR " + sid + " LIKE 'test-%' OR " +
         sid + " LIKE 'demo-%' OR " + sid + " LIKE '%PRICING_TEST%' OR " + sid + " LIKE '%FINAL_E2E%' OR " + sid +
         " LIKE '%E2E_TURN%')";
}
// Yields 0 or 1 but not NULL, which lets the callers write NOT in front of it: a row without a
// provider is a model invocation, not an MCP call.
std::string mcp_row(const std::string& a) { return "(lower(COALESCE(" + a + ".provider, '')) = 'mcp')"; }
// A turn id that is NULL, empty or made of spaces counts as blank. Such rows cannot be joined into
// a turn by id, so the turn counts fall back on is_user_turn_start for them.
std::string blank_turn(const std::string& a) { return "(trim(COALESCE(" + a + ".user_turn_id, '')) = '')"; }
// A NULL client_source gives NULL here rather than 0. The users place it in WHERE or CASE
// conditions, where NULL counts as not met.
std::string known_source(const std::string& a) {
  return a + ".client_source IN ('coding', 'harness', 'chat', 'browser_ext', 'web')";
}

// These strings own the text that the four pointers below refer to. Within one source file such
// objects are initialised from top to bottom, so the strings must stay above the pointers.
const std::string kCountedRowText = counted_row("t");
const std::string kMcpText = mcp_row("t");
const std::string kBlankTurnText = blank_turn("t");
const std::string kKnownSourceText = known_source("t");
const char* const kCountedRow = kCountedRowText.c_str();
const char* const kMcp = kMcpText.c_str();
const char* const kBlankTurn = kBlankTurnText.c_str();
const char* const kKnownSource = kKnownSourceText.c_str();

// Makes a std::string of a literal pointer, since two char pointers cannot be joined with a plus
// sign.
std::string S(const char* s) { return s; }

// Turn count over the rows where `where` holds; `key` is the user-turn key.
std::string turn_count(const std::string& where, const std::string& key) {
  // Adds two kinds of turns. Rows with a turn id count once per distinct key; rows without one
  // count each, unless is_user_turn_start is 0 (NULL reads as 1). Rows with ids A, A, B and two
  // blank rows, one of them no start, give 2 + 1 = 3. Over no rows at all the SUM is NULL and so
  // is the whole expression, which int_of reads as 0.
  return "(COUNT(DISTINCT CASE WHEN " + where + " AND NOT " + kBlankTurn + " THEN " + key +
         " END) + SUM(CASE WHEN " + where + " AND " + kBlankTurn +
         " AND COALESCE(t.is_user_turn_start, 1) = 1 THEN 1 ELSE 0 END))";
}

// Reads an aggregate by its column alias and turns NULL into 0, because SUM over an empty set is
// NULL, not 0.
std::int64_t int_of(const Row& row, std::string_view name) {
  const Value& v = row[name];
  return v.is_null() ? 0 : v.as_int();
}
double real_of(const Row& row, std::string_view name) {
  const Value& v = row[name];
  return v.is_null() ? 0.0 : v.as_double();
}

// The per-session aggregate columns. `counted` restricts to real telemetry
// rows (false for the NULL row of an outer join); `split` is the MCP test
// for the columns that leave MCP rows out ("0" for no split).
std::string session_columns(const std::string& counted, const std::string& turn_rows,
                            const std::string& non_mcp, const std::string& mcp) {
  // The condition for turns and token totals. It can be narrower than the one for invocations:
  // coding sessions pass a test that leaves MCP rows out, chat sessions pass 1 and keep them in.
  const std::string tr = "(" + counted + " AND " + turn_rows + ")";
  std::string cols;
  cols += turn_count(tr, "t.user_turn_id") + " AS turn_count, ";
  cols += "SUM(CASE WHEN " + counted + " AND " + non_mcp + " THEN 1 ELSE 0 END) AS model_invocations, ";
  cols += "SUM(CASE WHEN " + counted + " AND " + mcp + " THEN 1 ELSE 0 END) AS mcp_tool_calls, ";
  cols += "SUM(CASE WHEN " + counted + " AND " + mcp +
          " THEN COALESCE(t.actual_input_tokens, 0) ELSE 0 END) AS mcp_context_tokens, ";
  cols += "SUM(CASE WHEN " + tr + " THEN COALESCE(t.actual_input_tokens, 0) ELSE 0 END) AS total_input_tokens, ";
  cols += "SUM(CASE WHEN " + tr + " THEN COALESCE(t.actual_output_tokens, 0) ELSE 0 END) AS total_output_tokens, ";
  cols += turn_count("(" + tr + " AND t.injected = 1)", "t.user_turn_id") + " AS injected_turns, ";
  cols += turn_count("(" + tr + " AND t.cached_input_tokens > 0)", "t.user_turn_id") + " AS cache_hit_turns, ";
  // The difference is floored at 0 per row, before summing, so a call that used more than its
  // counterfactual does not eat up another call's saving. Counterfactual 1000 and actual 600 with
  // 100 cached give 500; a further row with 500 and 700 adds nothing. No test for a real row is
  // needed here, since an all-NULL row of the outer join adds 0 by itself.
  cols += "(SUM(CASE WHEN t.counterfactual_input_tokens IS NOT NULL AND t.actual_input_tokens IS NOT NULL"
          " THEN MAX(0, t.counterfactual_input_tokens - t.actual_input_tokens) ELSE 0 END)"
          " + SUM(COALESCE(t.cached_input_tokens, 0))) AS tokens_saved_est, ";
  cols += "SUM(COALESCE(t.saved_input_cost_usd, 0.0)) AS input_saved_usd, ";
  cols += "SUM(COALESCE(t.saved_cache_cost_usd, 0.0)) AS cache_saved_usd, ";
  cols += "SUM(COALESCE(t.saved_output_cost_usd, 0.0)) AS output_saved_usd";
  return cols;
}

// Reads by alias, so session_columns and session_usage_columns must both deliver these names; that
// is what lets the scans and the summary readers share it. The identity fields (chat session,
// provider, external id, title) are left for chat_usage_of and unlinked_usage_of to fill.
TimelineSessionUsage session_usage(const Row& row) {
  TimelineSessionUsage u;
  u.turn_count = int_of(row, "turn_count");
  u.model_invocations = int_of(row, "model_invocations");
  u.mcp_tool_calls = int_of(row, "mcp_tool_calls");
  u.mcp_context_tokens = int_of(row, "mcp_context_tokens");
  u.total_input_tokens = int_of(row, "total_input_tokens");
  u.total_output_tokens = int_of(row, "total_output_tokens");
  u.injected_turns = int_of(row, "injected_turns");
  u.cache_hit_turns = int_of(row, "cache_hit_turns");
  u.tokens_saved_est = int_of(row, "tokens_saved_est");
  u.input_saved_usd = real_of(row, "input_saved_usd");
  u.cache_saved_usd = real_of(row, "cache_saved_usd");
  u.output_saved_usd = real_of(row, "output_saved_usd");
  u.first_seen = row["first_seen"].opt_text();
  u.last_seen = row["last_seen"].opt_text();
  return u;
}

}  // namespace

// Works out the dashboard's usage totals from the telemetry table in one pass. It defines what the
// summary must reproduce: a rule changed here has to change in flag_columns and figures too, or
// the totals would shift when the summary takes over.
TimelineUsageTotals timeline_usage_totals_scan(Connection& conn) {
  const std::string nm = "NOT " + S(kMcp);
  // The unit separator keeps pairs apart that would otherwise join to the same text: session a
  // with turn bc, and session ab with turn c. It also means that the same turn id in two sessions
  // counts as two turns.
  const std::string turn_key = "COALESCE(t.session_id, '') || char(31) || t.user_turn_id";
  // A linked row counts under its chat session, another under its session id, and the prefixes c:
  // and h: keep equal ids of the two kinds from merging. The WHERE clause takes a linked row only
  // when its chat session still exists, and an unlinked one only from a known client source.
  const std::string sql =
      "SELECT COUNT(DISTINCT CASE WHEN " + nm +
      " THEN CASE WHEN t.chat_session_id IS NULL THEN 'h:' || COALESCE(t.session_id, '')"
      " ELSE 'c:' || t.chat_session_id END END) AS session_count, " +
      turn_count(nm, turn_key) + " AS turn_count, SUM(CASE WHEN " + nm +
      " THEN 1 ELSE 0 END) AS model_invocation_count, SUM(CASE WHEN " + kMcp +
      " THEN 1 ELSE 0 END) AS mcp_tool_call_count, SUM(CASE WHEN " + nm +
      " THEN COALESCE(t.actual_input_tokens, 0) ELSE 0 END) AS total_input, SUM(CASE WHEN " + nm +
      " THEN COALESCE(t.actual_output_tokens, 0) ELSE 0 END) AS total_output, SUM(CASE WHEN " + kMcp +
      " THEN COALESCE(t.actual_input_tokens, 0) ELSE 0 END) AS mcp_context_tokens, " +
      turn_count("(" + nm + " AND t.injected = 1)", turn_key) + " AS injected_turns, " +
      turn_count("(" + nm + " AND t.cached_input_tokens > 0)", turn_key) + " AS cache_turns, SUM(CASE WHEN " + nm +
      " AND t.cached_input_tokens > 0 THEN 1 ELSE 0 END) AS cache_invocations"
      " FROM telemetry_session_timeline t LEFT JOIN chat_sessions c ON c.id = t.chat_session_id WHERE " +
      kCountedRow + " AND ((t.chat_session_id IS NOT NULL AND c.id IS NOT NULL) OR (t.chat_session_id IS NULL AND " +
      kKnownSource + "))";
  const auto row = conn.query_one(sql);
  TimelineUsageTotals out;
  if (!row) return out;
  out.session_count = int_of(*row, "session_count");
  out.turn_count = int_of(*row, "turn_count");
  out.model_invocation_count = int_of(*row, "model_invocation_count");
  out.mcp_tool_call_count = int_of(*row, "mcp_tool_call_count");
  out.total_input = int_of(*row, "total_input");
  out.total_output = int_of(*row, "total_output");
  out.mcp_context_tokens = int_of(*row, "mcp_context_tokens");
  out.injected_turns = int_of(*row, "injected_turns");
  out.cache_turns = int_of(*row, "cache_turns");
  out.cache_invocations = int_of(*row, "cache_invocations");
  return out;
}

// Works out the money and token savings from the table. The rows differ from those of the usage
// totals: MCP rows are included, and a linked row counts whether or not its chat session exists. A
// linked row without a client source enters the overall sums but neither the chat nor the coding
// ones, so those two need not add up to the total.
TimelineSavingsTotals timeline_savings_totals_scan(Connection& conn) {
  const std::string chat = "t.client_source IN ('chat', 'browser_ext', 'web')";
  const std::string coding = "t.client_source IN ('coding', 'harness')";
  // Builds one sum for a client class. The ELSE of 0.0 also catches a NULL client_source, for
  // which the class test is neither true nor false.
  auto sum = [](const std::string& cls, const char* col, const char* as) {
    return "SUM(CASE WHEN " + cls + " THEN COALESCE(t." + col + ", 0.0) ELSE 0.0 END) AS " + as;
  };
  const std::string sql =
      "SELECT SUM(COALESCE(t.saved_input_cost_usd, 0.0)) AS input_usd,"
      " SUM(COALESCE(t.saved_cache_cost_usd, 0.0)) AS cache_usd,"
      " SUM(COALESCE(t.saved_output_cost_usd, 0.0)) AS output_usd, " +
      sum(chat, "saved_input_cost_usd", "chat_input_usd") + ", " +
      sum(chat, "saved_cache_cost_usd", "chat_cache_usd") + ", " +
      sum(chat, "saved_output_cost_usd", "chat_output_usd") + ", " +
      sum(coding, "saved_input_cost_usd", "coding_input_usd") + ", " +
      sum(coding, "saved_cache_cost_usd", "coding_cache_usd") + ", " +
      sum(coding, "saved_output_cost_usd", "coding_output_usd") +
      ", SUM(CASE WHEN t.counterfactual_input_tokens IS NOT NULL AND t.actual_input_tokens IS NOT NULL"
      " THEN MAX(0, t.counterfactual_input_tokens - t.actual_input_tokens) END) AS measured,"
      " SUM(t.cached_input_tokens) AS cached"
      " FROM telemetry_session_timeline t WHERE " +
      kCountedRow + " AND (t.chat_session_id IS NOT NULL OR " + kKnownSource + ")";
  const auto row = conn.query_one(sql);
  TimelineSavingsTotals out;
  if (!row) return out;
  out.input_usd = real_of(*row, "input_usd");
  out.cache_usd = real_of(*row, "cache_usd");
  out.output_usd = real_of(*row, "output_usd");
  out.chat_input_usd = real_of(*row, "chat_input_usd");
  out.chat_cache_usd = real_of(*row, "chat_cache_usd");
  out.chat_output_usd = real_of(*row, "chat_output_usd");
  out.coding_input_usd = real_of(*row, "coding_input_usd");
  out.coding_cache_usd = real_of(*row, "coding_cache_usd");
  out.coding_output_usd = real_of(*row, "coding_output_usd");
  // A fraction (a REAL token column) is cut off, as the integer figure wants.
  out.tokens_saved = static_cast<std::int64_t>(real_of(*row, "measured") + real_of(*row, "cached"));
  return out;
}

namespace {

// Runs a list query whose one parameter is the limit. It expects the columns of session_usage plus
// the chat session's own; a missing provider or external id becomes an empty string, while a
// missing title stays absent.
std::vector<TimelineSessionUsage> chat_usage_of(Connection& conn, const std::string& sql, int limit) {
  std::vector<TimelineSessionUsage> out;
  for (const Row& row : conn.query(sql, {limit})) {
    TimelineSessionUsage u = session_usage(row);
    u.chat_session_id = row["chat_session_id"].opt_text();
    u.provider_id = row["provider_id"].opt_text().value_or("");
    u.external_session_id = row["external_session_id"].opt_text().value_or("");
    u.title = row["title"].opt_text();
    out.push_back(std::move(u));
  }
  return out;
}

// Rows grouped by session id; `no_provider` names a group without one.
std::vector<TimelineSessionUsage> unlinked_usage_of(Connection& conn, const std::string& sql, int limit,
                                                    const char* no_provider) {
  std::vector<TimelineSessionUsage> out;
  for (const Row& row : conn.query(sql, {limit})) {
    TimelineSessionUsage u = session_usage(row);
    const std::string provider = row["provider"].opt_text().value_or("");
    u.provider_id = provider.empty() ? no_provider : provider;
    u.external_session_id = row["session_id"].opt_text().value_or("");
    out.push_back(std::move(u));
  }
  return out;
}

// Goes directly behind a column name. The NULL filter inside is needed: with one NULL in the list,
// NOT IN gives NULL instead of true for each id that is not found, and the whole coding list would
// come out empty.
constexpr const char* kNotAChatSession =
    " NOT IN (SELECT external_session_id FROM chat_sessions WHERE external_session_id IS NOT NULL)";

}  // namespace

// Lists chat sessions, the last seen first. Turns and token totals include MCP rows here, while
// the invocation count leaves them to the MCP columns.
std::vector<TimelineSessionUsage> timeline_chat_session_usage_scan(Connection& conn, int limit) {
  // The outer join yields one all-NULL row for a chat session without
  // telemetry; "t.id IS NOT NULL" keeps it out of every count.
  const std::string counted = "t.id IS NOT NULL";
  // The WHERE clause draws a fine line: a session without any telemetry keeps its all-NULL row and
  // is listed with zeros, but a session whose rows are all incomplete or from tests loses each of
  // them and disappears from the list.
  const std::string sql = "SELECT c.id AS chat_session_id, c.provider_id, c.external_session_id, c.title,"
                          " c.first_seen, c.last_seen, " +
                          session_columns(counted, "1", "NOT " + S(kMcp), kMcp) +
                          " FROM chat_sessions c LEFT JOIN telemetry_session_timeline t"
                          " ON t.chat_session_id = c.id WHERE t.id IS NULL OR (" +
                          kCountedRow + ") GROUP BY c.id ORDER BY c.last_seen DESC LIMIT ?";
  return chat_usage_of(conn, sql, limit);
}

// Lists the sessions of coding clients that no chat session covers. A row without a client source
// is judged by its provider: ollama, say, or no provider at all makes it a coding row, while the
// hosted providers in the query do not. Turns and tokens leave MCP rows out. With several
// providers in a session the greatest name by byte order is shown.
std::vector<TimelineSessionUsage> timeline_coding_session_usage_scan(Connection& conn, int limit) {
  const std::string sql =
      "SELECT t.session_id AS session_id, MAX(t.provider) AS provider, MIN(t.recorded_at) AS first_seen,"
      " MAX(t.recorded_at) AS last_seen, " +
      session_columns("1", "NOT " + S(kMcp), "NOT " + S(kMcp), kMcp) +
      " FROM telemetry_session_timeline t WHERE t.chat_session_id IS NULL AND " + kCountedRow +
      " AND (t.client_source IN ('coding', 'harness') OR (t.client_source IS NULL AND (t.provider IS NULL OR"
      " t.provider NOT IN ('meta', 'xai', 'copilot', 'google', 'anthropic', 'openai', 'perplexity', 'deepseek',"
      " 'grok', 'mistral'))))"
      " AND t.session_id" + std::string(kNotAChatSession) + " GROUP BY t.session_id ORDER BY last_seen DESC LIMIT ?";
  return unlinked_usage_of(conn, sql, limit, "harness");
}

// Lists rows of chat clients that are not linked to a chat session, grouped by session and
// provider, so one session that used two providers appears twice. There is no MCP split: the 1 and
// 0 passed to session_columns make each row an invocation and leave the MCP columns at zero.
std::vector<TimelineSessionUsage> timeline_unlinked_chat_usage_scan(Connection& conn, int limit) {
  const std::string sql =
      "SELECT t.session_id AS session_id, t.provider AS provider, MIN(t.recorded_at) AS first_seen,"
      " MAX(t.recorded_at) AS last_seen, " +
      session_columns("1", "1", "1", "0") + " FROM telemetry_session_timeline t WHERE t.chat_session_id IS NULL AND " +
      kCountedRow +
      " AND (t.client_source IN ('chat', 'browser_ext', 'web') OR (t.client_source IS NULL AND"
      " t.provider IN ('meta', 'xai', 'copilot', 'google')))"
      " GROUP BY t.session_id, t.provider ORDER BY last_seen DESC LIMIT ?";
  return unlinked_usage_of(conn, sql, limit, "unknown");
}

// ---------------------------------------------------------------------------
// Running summary of the dashboard totals

namespace {

// Holds one row, id 1, with the running totals. The triggers update that row but do not insert it,
// so it has to exist for as long as they do.
constexpr const char* kSummary = "timeline_summary";
// The totals row's numbers of distinct counted session keys, user-turn keys,
// and user-turn keys with an injected or a cached row.
constexpr const char* kKeyCounters[] = {"session_keys", "turn_keys", "injected_keys", "cached_keys"};
// One row per counted session key with the number of telemetry rows that hold it. The count is
// what tells, when a row is deleted, whether the session is gone or other rows still carry it.
constexpr const char* kSessionSummary = "timeline_session_summary";
// The same for user-turn keys, with two more counts of how many of those rows were injected or had
// cached tokens.
constexpr const char* kTurnSummary = "timeline_turn_summary";
// While it holds a row, the triggers stand still (the erasure of every row
// resets the summary at once instead of row by row).
constexpr const char* kSummaryHold = "timeline_summary_hold";

// The flags of row `a` the summary needs, as columns u (usage query), m (MCP
// row), mo (money and measured-savings queries) and b (blank turn id).
std::string flag_columns(const std::string& a) {
  // The EXISTS is answered at the moment the flags are computed. A chat session must therefore be
  // present before its telemetry rows are written, and must still be there when they are updated
  // or deleted; otherwise a row would be taken away under a different u than it was added with,
  // and the running sums would drift from the table.
  const std::string counted = "(" + counted_row(a) + ")";
  return "(" + counted + " AND ((" + a + ".chat_session_id IS NOT NULL AND EXISTS (SELECT 1 FROM chat_sessions cs" +
         " WHERE cs.id = " + a + ".chat_session_id)) OR (" + a + ".chat_session_id IS NULL AND " + known_source(a) +
         "))) AS u, " + mcp_row(a) + " AS m, (" + counted + " AND (" + a + ".chat_session_id IS NOT NULL OR " +
         known_source(a) + ")) AS mo, " + blank_turn(a) + " AS b";
}

// Each figure of the totals row and its contribution by one row (alias a,
// its flags under alias f).
struct Figure {
  // Serves as column name in the summary table and in the trigger text, so the readers must ask
  // for exactly this name.
  const char* column;
  // The column's declared type, or an empty string for a column without affinity. It must not be
  // null, as the install looks at its first character.
  const char* type;
  // Returns an SQL expression that must not yield NULL: the triggers add it to a running sum in a
  // NOT NULL column, and a NULL would make the write of the telemetry row itself fail.
  std::string (*of)(const std::string& a, const std::string& f);
};

// The ELSE branch also takes the cases in which the condition is NULL, so flags that came out NULL
// simply contribute nothing. Money figures pass 0.0 to stay in floating point.
std::string when(const std::string& cond, const std::string& value, const char* otherwise = "0") {
  return "(CASE WHEN " + cond + " THEN " + value + " ELSE " + otherwise + " END)";
}
std::string invocation(const std::string& f) { return "(" + f + ".u AND NOT " + f + ".m)"; }
// The same rule as the second half of turn_count: a blank turn id and is_user_turn_start at 1 or
// NULL. These turns need no key table, since each such row is a turn of its own and can be added
// and subtracted directly.
std::string blank_start(const std::string& a, const std::string& f) {
  return "(" + invocation(f) + " AND " + f + ".b AND COALESCE(" + a + ".is_user_turn_start, 1) = 1)";
}
// A null cls sets no client condition and gives the overall figure; otherwise the row must also
// belong to that client class.
std::string money_of(const std::string& a, const std::string& f, const char* cls, const char* column) {
  std::string cond = f + ".mo";
  if (cls) cond += std::string(" AND ") + a + ".client_source IN " + cls;
  return when(cond, "COALESCE(" + a + "." + column + ", 0.0)", "0.0");
}
// These two lists must match the ones in timeline_savings_totals_scan, or the split by client
// would depend on whether the summary is installed.
constexpr const char* kChatClass = "('chat', 'browser_ext', 'web')";
constexpr const char* kCodingClass = "('coding', 'harness')";

// One list drives the creation of the totals table, its first fill, both directions of the
// triggers and the reset in timeline_delete_all, so they cannot fall out of step. A new entry
// still needs its place in the reader and the scan. It also needs a change that
// context_summary_present can detect, because an installed summary whose tables are all there is
// kept as it is.
const std::vector<Figure>& figures() {
  static const std::vector<Figure> all = {
      {"invocations", "INTEGER", [](const std::string&, const std::string& f) { return when(invocation(f), "1"); }},
      {"mcp_calls", "INTEGER", [](const std::string&, const std::string& f) { return when(f + ".u AND " + f + ".m", "1"); }},
      {"input_tokens", "INTEGER",
       [](const std::string& a, const std::string& f) {
         return when(invocation(f), "COALESCE(" + a + ".actual_input_tokens, 0)");
       }},
      {"output_tokens", "INTEGER",
       [](const std::string& a, const std::string& f) {
         return when(invocation(f), "COALESCE(" + a + ".actual_output_tokens, 0)");
       }},
      {"mcp_tokens", "INTEGER",
       [](const std::string& a, const std::string& f) {
         return when(f + ".u AND " + f + ".m", "COALESCE(" + a + ".actual_input_tokens, 0)");
       }},
      {"cache_invocations", "INTEGER",
       [](const std::string& a, const std::string& f) {
         return when(invocation(f) + " AND " + a + ".cached_input_tokens > 0", "1");
       }},
      {"blank_turns", "INTEGER", [](const std::string& a, const std::string& f) { return when(blank_start(a, f), "1"); }},
      {"blank_injected", "INTEGER",
       [](const std::string& a, const std::string& f) { return when(blank_start(a, f) + " AND " + a + ".injected = 1", "1"); }},
      {"blank_cached", "INTEGER",
       [](const std::string& a, const std::string& f) {
         return when(blank_start(a, f) + " AND " + a + ".cached_input_tokens > 0", "1");
       }},
      {"input_usd", "REAL", [](const std::string& a, const std::string& f) { return money_of(a, f, nullptr, "saved_input_cost_usd"); }},
      {"cache_usd", "REAL", [](const std::string& a, const std::string& f) { return money_of(a, f, nullptr, "saved_cache_cost_usd"); }},
      {"output_usd", "REAL", [](const std::string& a, const std::string& f) { return money_of(a, f, nullptr, "saved_output_cost_usd"); }},
      {"chat_input_usd", "REAL", [](const std::string& a, const std::string& f) { return money_of(a, f, kChatClass, "saved_input_cost_usd"); }},
      {"chat_cache_usd", "REAL", [](const std::string& a, const std::string& f) { return money_of(a, f, kChatClass, "saved_cache_cost_usd"); }},
      {"chat_output_usd", "REAL", [](const std::string& a, const std::string& f) { return money_of(a, f, kChatClass, "saved_output_cost_usd"); }},
      {"coding_input_usd", "REAL", [](const std::string& a, const std::string& f) { return money_of(a, f, kCodingClass, "saved_input_cost_usd"); }},
      {"coding_cache_usd", "REAL", [](const std::string& a, const std::string& f) { return money_of(a, f, kCodingClass, "saved_cache_cost_usd"); }},
      {"coding_output_usd", "REAL", [](const std::string& a, const std::string& f) { return money_of(a, f, kCodingClass, "saved_output_cost_usd"); }},
      // Token figures keep whatever type the rows hold (no column affinity).
      {"measured", "",
       [](const std::string& a, const std::string& f) {
         // MAX with two arguments is SQLite's scalar form, applied per row; it floors each
         // difference at 0 just as the scan does.
         return when(f + ".mo AND " + a + ".counterfactual_input_tokens IS NOT NULL AND " + a +
                         ".actual_input_tokens IS NOT NULL",
                     "MAX(0, " + a + ".counterfactual_input_tokens - " + a + ".actual_input_tokens)");
       }},
      {"cached_tokens", "",
       [](const std::string& a, const std::string& f) { return when(f + ".mo", "COALESCE(" + a + ".cached_input_tokens, 0)"); }},
  };
  return all;
}

// Must build the same key as the session count in timeline_usage_totals_scan. The install fills
// the key table with it and the triggers look keys up by it.
std::string session_key(const std::string& a) {
  return "(CASE WHEN " + a + ".chat_session_id IS NULL THEN 'h:' || COALESCE(" + a + ".session_id, '') ELSE 'c:' || " +
         a + ".chat_session_id END)";
}
// NULL for a row without a turn id, because joining with NULL gives NULL. The statements that use
// it first demand a non-blank turn, so such a key is not stored in the NOT NULL primary key.
std::string turn_key(const std::string& a) { return "(COALESCE(" + a + ".session_id, '') || char(31) || " + a + ".user_turn_id)"; }
// Turns a condition into 1 or 0, with NULL becoming 0, so that it can be added to a count.
std::string flag_of(const std::string& cond) { return "(CASE WHEN " + cond + " THEN 1 ELSE 0 END)"; }

// The flags of the row a trigger adds or takes away are computed once, at
// the trigger's start, into a row of this table (side 0 for OLD, 1 for NEW),
// and each of the trigger's statements reads them there under alias f; the
// table is empty between statements.
constexpr const char* kSummaryRows = "timeline_summary_rows";

// A statement's own row of kSummaryRows, alias f.
std::string rows_of(int side) { return std::string(kSummaryRows) + " AS f WHERE f.side = " + std::to_string(side); }

// The trigger statements that add (sign "+") or take away ("-") row `a`,
// whose flags are the row `side` of kSummaryRows.
std::string apply_row(const std::string& a, int side, const char* sign) {
  // The two directions differ in their order of statements, not just in the sign: keys are looked
  // up before they are added, and lowered before they are looked up on removal.
  const bool add = std::string(sign) == "+";
  // One UPDATE moves all plain sums by this row's contribution. Where the row's flags are not set,
  // each expression is 0 and the update leaves the sums as they were.
  std::string sql = std::string("UPDATE ") + kSummary + " SET ";
  bool first = true;
  for (const auto& fig : figures()) {
    sql += (first ? "" : ", ") + std::string(fig.column) + " = " + fig.column + " " + sign + " " + fig.of(a, "f");
    first = false;
  }
  // The one-row flag table is joined to the one-row totals table, so exactly one row is updated,
  // provided the flags of this side were stored first.
  sql += " FROM " + rows_of(side) + " AND " + kSummary + ".id = 1;\n";
  const std::string counted_invocation = "(f.u AND NOT f.m)";
  const std::string counted_turn = "(f.u AND NOT f.m AND NOT f.b)";
  // The numbers of distinct keys are kept in the totals row as keys come
  // and go, so that a read does not count the key tables.
  const std::string session_row = std::string("(SELECT 1 FROM ") + kSessionSummary + " WHERE session_key = f.sk";
  // Both lookups are left without their closing bracket, so that a caller can append a further
  // condition such as n <= 0 before closing them.
  const std::string turn_row = std::string("(SELECT 1 FROM ") + kTurnSummary + " WHERE turn_key = f.tk";
  if (add) {
    // Has to run before the two inserts below: a key counts as new when its table does not hold it
    // yet, and after the insert none would. For a key with n = 2 and n_injected = 0, an injected
    // row leaves turn_keys alone and raises injected_keys by 1, since this is the turn's first
    // injected row.
    sql += std::string("UPDATE ") + kSummary + " SET session_keys = session_keys + " +
           flag_of(counted_invocation + " AND NOT EXISTS " + session_row + ")") + ", turn_keys = turn_keys + " +
           flag_of(counted_turn + " AND NOT EXISTS " + turn_row + ")") + ", injected_keys = injected_keys + " +
           flag_of(counted_turn + " AND " + a + ".injected = 1 AND NOT EXISTS " + turn_row + " AND n_injected > 0)") +
           ", cached_keys = cached_keys + " +
           flag_of(counted_turn + " AND " + a + ".cached_input_tokens > 0 AND NOT EXISTS " + turn_row +
                   " AND n_cached > 0)") +
           " FROM " + rows_of(side) + " AND " + kSummary + ".id = 1;\n";
    // Counts one more row for the session key, starting at 1. The WHERE that rows_of brings also
    // serves the parser: SQLite needs one between a SELECT source and ON CONFLICT to tell the
    // latter from a join condition.
    sql += std::string("INSERT INTO ") + kSessionSummary + " (session_key, n) SELECT f.sk, 1 FROM " + rows_of(side) +
           " AND " + counted_invocation + " ON CONFLICT (session_key) DO UPDATE SET n = n + 1;\n";
    // inj and cac are 0 or 1, so the second and third counts rise just for rows that were injected
    // or had cached tokens.
    sql += std::string("INSERT INTO ") + kTurnSummary +
           " (turn_key, n, n_injected, n_cached) SELECT f.tk, 1, f.inj, f.cac FROM " + rows_of(side) + " AND " +
           counted_turn +
           " ON CONFLICT (turn_key) DO UPDATE SET n = n + 1, n_injected = n_injected + excluded.n_injected,"
           " n_cached = n_cached + excluded.n_cached;\n";
  } else {
    // Removal starts with the row counts of the two keys. The distinct-key counters below can then
    // recognise a key that has run out by its count having reached 0.
    sql += std::string("UPDATE ") + kSessionSummary + " SET n = n - 1 FROM " + rows_of(side) +
           " AND session_key = f.sk AND " + counted_invocation + ";\n";
    sql += std::string("UPDATE ") + kTurnSummary +
           " SET n = n - 1, n_injected = n_injected - f.inj, n_cached = n_cached - f.cac FROM " + rows_of(side) +
           " AND turn_key = f.tk AND " + counted_turn + ";\n";
    // A key with n = 1 has just gone to 0 and takes one off turn_keys; one with n = 3 is now at 2
    // and does not. The injected and cached counters follow their own counts, so a turn can stop
    // being an injected one while other rows still hold it.
    sql += std::string("UPDATE ") + kSummary + " SET session_keys = session_keys - " +
           flag_of(counted_invocation + " AND EXISTS " + session_row + " AND n <= 0)") + ", turn_keys = turn_keys - " +
           flag_of(counted_turn + " AND EXISTS " + turn_row + " AND n <= 0)") + ", injected_keys = injected_keys - " +
           flag_of(counted_turn + " AND " + a + ".injected = 1 AND EXISTS " + turn_row + " AND n_injected <= 0)") +
           ", cached_keys = cached_keys - " +
           flag_of(counted_turn + " AND " + a + ".cached_input_tokens > 0 AND EXISTS " + turn_row + " AND n_cached <= 0)") +
           " FROM " + rows_of(side) + " AND " + kSummary + ".id = 1;\n";
    // A DELETE has no FROM clause to join the flag table, so the key is fetched by a subquery;
    // this is its tail, including the closing bracket.
    const std::string own = std::string(" FROM ") + kSummaryRows + " WHERE side = " + std::to_string(side) + ")";
    // Comes last, because the counters above need to find the exhausted entry. The row's flags are
    // not tested again: for a row that was not counted, the key's entry is either absent or still
    // above 0, and n <= 0 leaves it in place.
    sql += std::string("DELETE FROM ") + kSessionSummary + " WHERE session_key = (SELECT sk" + own + " AND n <= 0;\n";
    sql += std::string("DELETE FROM ") + kTurnSummary + " WHERE turn_key = (SELECT tk" + own + " AND n <= 0;\n";
  }
  return sql;
}

// The context counts of the accuracy figures: per scope (0: every project,
// under project id ''; 1: the row's own project) the running counts, and
// the user-turn keys with the number of rows holding each.
constexpr const char* kContextSummary = "timeline_context_summary";
// Has one entry per scope, project and turn key. The same turn thus appears once under scope 0 and
// once under its project, and its row counts can run out at different times.
constexpr const char* kContextTurns = "timeline_context_turns";

// Chooses complete rows with injected context. Unlike counted_row it has no test-session filter
// and does not ask for the client source, so these counts are not a subset of the usage totals.
std::string context_row(const std::string& a) {
  return "(COALESCE(" + a + ".injected, 0) = 1 AND COALESCE(" + a + ".incomplete, 0) = 0)";
}
// This and context_invocation split the context rows between them without overlap; a missing
// provider falls on the invocation side.
std::string context_mcp(const std::string& a) {
  return "(" + context_row(a) + " AND LOWER(COALESCE(" + a + ".provider, '')) = 'mcp')";
}
std::string context_invocation(const std::string& a) {
  return "(" + context_row(a) + " AND LOWER(COALESCE(" + a + ".provider, '')) <> 'mcp')";
}
// Keyed rows and blank starts are the two ways to be a turn here: the former count once per
// distinct key, the latter once per row. A blank row that starts no turn is an invocation and
// nothing more.
std::string context_keyed(const std::string& a) {
  return "(" + context_invocation(a) + " AND TRIM(COALESCE(" + a + ".user_turn_id, '')) <> '')";
}
std::string context_blank_start(const std::string& a) {
  return "(" + context_invocation(a) + " AND TRIM(COALESCE(" + a + ".user_turn_id, '')) = '' AND COALESCE(" + a +
         ".is_user_turn_start, 1) = 1)";
}
// X'1F' is the same separator byte as char(31) in turn_key.
std::string context_key(const std::string& a) {
  return "(COALESCE(" + a + ".session_id, '') || X'1F' || " + a + ".user_turn_id)";
}

// The trigger statements that add or take away row `a` in both scopes
// (its flags: the row `side` of kSummaryRows).
std::string apply_context_row(const std::string& a, int side, bool add) {
  // Repeats the same statements for scope 0 and scope 1. A row without a project counts in scope 0
  // alone: for scope 1 the inserts test the project for NULL, and the updates compare with NULL
  // and match nothing.
  std::string sql;
  const char* sign = add ? " + " : " - ";
  for (const auto& [scope, project] : {std::pair<std::string, std::string>{"0", "''"}, {"1", a + ".project_id"}}) {
    const std::string here = "scope = " + scope + " AND project_id = " + project;
    const std::string this_key = here + " AND turn_key = f.ckey";
    const std::string counts = std::string("invocations = invocations") + sign + flag_of("f.ci") +
                               ", mcp_calls = mcp_calls" + sign + flag_of("f.cm") + ", blank_starts = blank_starts" +
                               sign + flag_of("f.cbs");
    // The order matters in three steps: create the counts row if it is missing so that the update
    // finds one, update it while the turn key is still unknown, then store the key. Storing the
    // key earlier would hide that the turn is new.
    if (add) {
      sql += std::string("INSERT INTO ") + kContextSummary + " (scope, project_id) SELECT " + scope + ", " + project +
             " FROM " + rows_of(side) + " AND f.cx AND " + project +
             " IS NOT NULL ON CONFLICT (scope, project_id) DO NOTHING;\n";
      // A key seen for the first time adds a turn.
      sql += std::string("UPDATE ") + kContextSummary + " SET " + counts + ", turns = turns + " +
             flag_of("f.cky AND NOT EXISTS (SELECT 1 FROM " + std::string(kContextTurns) + " WHERE " + this_key + ")") +
             " FROM " + rows_of(side) + " AND " + here + " AND f.cx;\n";
      // The n kept here is the number of rows holding the key within this scope; the removal side
      // counts it down again.
      sql += std::string("INSERT INTO ") + kContextTurns + " (scope, project_id, turn_key, n) SELECT " + scope + ", " +
             project + ", f.ckey, 1 FROM " + rows_of(side) + " AND f.cky AND " + project +
             " IS NOT NULL ON CONFLICT (scope, project_id, turn_key) DO UPDATE SET n = n + 1;\n";
    } else {
      // A key no row holds any more takes its turn away.
      sql += std::string("UPDATE ") + kContextTurns + " SET n = n - 1 FROM " + rows_of(side) + " AND " + this_key +
             " AND f.cky;\n";
      // Runs after the key's count was lowered and before the key is deleted, the one moment at
      // which an entry with n <= 0 marks a turn that is ending. The counts row itself stays even
      // when it falls to zero, which reads the same as no row.
      sql += std::string("UPDATE ") + kContextSummary + " SET " + counts + ", turns = turns - " +
             flag_of("f.cky AND EXISTS (SELECT 1 FROM " + std::string(kContextTurns) + " WHERE " + this_key +
                     " AND n <= 0)") +
             " FROM " + rows_of(side) + " AND " + here + " AND f.cx;\n";
      // For a row without a turn id the key is NULL, the comparison matches nothing, and no entry
      // is deleted.
      sql += std::string("DELETE FROM ") + kContextTurns + " WHERE " + here + " AND turn_key = (SELECT ckey FROM " +
             kSummaryRows + " WHERE side = " + std::to_string(side) + ") AND n <= 0;\n";
    }
  }
  return sql;
}

// The overlay's savings figures: one totals row and one row per (chat
// session, session id, provider) group. NULL keys are stored as '' and a
// value v as 'v' || v, so that the groups have a primary key.
constexpr const char* kOverlaySummary = "timeline_overlay_summary";
// The primary key cannot hold NULL, as the table has no rowid, hence the encoded chat and provider
// keys. The count n tells when a group has lost its last row.
constexpr const char* kOverlaySessions = "timeline_overlay_sessions";

// Kept apart from upper_test_session because the state figures leave out just these prefixes,
// while the money and session figures leave out both sets.
std::string lower_test_session(const std::string& a) {
  const std::string sid = "LOWER(COALESCE(" + a + ".session_id, ''))";
  return "(" + sid + " LIKE 'e2e-%' OR " + sid + " LIKE 'test-%' OR " + sid + " LIKE 'demo-%')";
}
std::string upper_test_session(const std::string& a) {
  const std::string sid = "UPPER(COALESCE(" + a + ".session_id, ''))";
  return "(" + sid + " LIKE '%PRICING_TEST%' OR " + sid + " LIKE '%FINAL_E2E%' OR " + sid + " LIKE '%E2E_TURN%')";
}
// Tokens saved by injected context, so unlike the measured figure it demands injected = 1. An
// injected row with counterfactual 800 and actual 500 gives 300; the same row not injected gives
// 0, and so does one without a counterfactual.
std::string architecture_saved(const std::string& a) {
  return "(CASE WHEN " + a + ".injected = 1 AND " + a + ".counterfactual_input_tokens IS NOT NULL AND " + a +
         ".actual_input_tokens IS NOT NULL THEN MAX(0, " + a + ".counterfactual_input_tokens - " + a +
         ".actual_input_tokens) ELSE 0 END)";
}
// Rows of the state figures (cloud coding rows, complete, no test session).
std::string overlay_state_row(const std::string& a) {
  // The provider names are written into the text as quoted literals because a trigger cannot carry
  // bound parameters; the scan form binds the same list instead.
  std::string locals;
  for (const char* p : LOCAL_ZERO_DOLLAR_PROVIDERS) locals += std::string(locals.empty() ? "'" : ", '") + p + "'";
  // A missing client source counts as coding here, in contrast to known_source, where it does not
  // qualify. A missing provider is not on the local list and therefore passes.
  return "(LOWER(COALESCE(" + a + ".provider, '')) NOT IN (" + locals + ") AND COALESCE(" + a +
         ".incomplete, 0) = 0 AND " + a + ".session_id IS NOT NULL AND NOT " + lower_test_session(a) +
         " AND COALESCE(" + a + ".client_source, 'coding') IN ('coding', 'harness'))";
}
// Narrows the state rows further, so each money row is also a state row: the second set of test
// ids and rows linked to a chat session fall away.
std::string overlay_money_row(const std::string& a) {
  return "(" + overlay_state_row(a) + " AND NOT " + upper_test_session(a) + " AND " + a +
         ".chat_session_id IS NULL)";
}
// Rows of the per-session token figures (complete, no test session).
std::string overlay_session_row(const std::string& a) {
  // Sets no condition on provider or client, so local models and chat clients appear in the
  // per-session figures although the totals row leaves them out.
  return "(" + a + ".session_id IS NOT NULL AND NOT " + lower_test_session(a) + " AND COALESCE(" + a +
         ".incomplete, 0) = 0 AND NOT " + upper_test_session(a) + ")";
}
// The prefix keeps NULL and the empty string apart: NULL becomes an empty key, an empty provider
// becomes v, and openai becomes vopenai. timeline_session_tokens undoes it by dropping the first
// character.
std::string key_of(const std::string& column) {
  return "(CASE WHEN " + column + " IS NULL THEN '' ELSE 'v' || " + column + " END)";
}

// Each figure of the overlay's totals row: the rows it counts (the state
// rows, or the money rows among them) and its value for such a row.
struct OverlayFigure {
  const char* column;
  // Chooses the row condition: true takes the money rows, false the state rows. apply_overlay_row
  // gathers its two updates by it.
  bool money;
  // The value for a row that already meets that condition; the condition itself is added by
  // overlay_figure_of in the fill and by the flags om and os in the triggers.
  std::string (*value)(const std::string& a);
};
// money_rows is not shown anywhere by itself. It lets the reader tell no money rows at all, where
// the figures stay absent, from money rows that add up to 0.
const std::vector<OverlayFigure>& overlay_figures() {
  static const std::vector<OverlayFigure> all = {
      {"money_rows", true, [](const std::string&) { return std::string("1"); }},
      {"input_usd", true, [](const std::string& a) { return "COALESCE(" + a + ".saved_input_cost_usd, 0.0)"; }},
      {"cache_usd", true, [](const std::string& a) { return "COALESCE(" + a + ".saved_cache_cost_usd, 0.0)"; }},
      {"output_usd", true, [](const std::string& a) { return "COALESCE(" + a + ".saved_output_cost_usd, 0.0)"; }},
      {"architecture_saved", false, architecture_saved},
      {"cache_saved", false,
       [](const std::string& a) {
         // The cached tokens leave out the second set of test ids as well, although the row
         // condition for this figure has not done so; chat-linked rows remain in.
         return when("NOT " + upper_test_session(a), "COALESCE(" + a + ".cached_input_tokens, 0)");
       }},
      {"injected", false, [](const std::string& a) { return "COALESCE(" + a + ".injected, 0)"; }},
      {"cached", false,
       [](const std::string& a) { return when("COALESCE(" + a + ".cached_input_tokens, 0) > 0", "1"); }},
  };
  return all;
}
// Used for the first fill, which has no flag table to read. It puts the row condition into the
// expression, so one SELECT without a WHERE can sum figures that count different rows.
std::string overlay_figure_of(const OverlayFigure& fig, const std::string& a) {
  const bool usd = std::string_view(fig.column).ends_with("_usd");
  return when(fig.money ? overlay_money_row(a) : overlay_state_row(a), fig.value(a), usd ? "0.0" : "0");
}

// The trigger statements that add or take away row `a` (flags: the row
// `side` of kSummaryRows) in the overlay's figures: one update of the totals
// row for the state figures and one for the money figures, each under its
// rows' condition.
std::string apply_overlay_row(const std::string& a, int side, bool add) {
  const char* sign = add ? " + " : " - ";
  std::string sql;
  // The first round updates the state figures, the second the money figures. Each UPDATE is bound
  // to its own flag, which is why the expressions themselves carry no condition.
  for (const bool money : {false, true}) {
    std::string sets;
    for (const auto& fig : overlay_figures())
      if (fig.money == money)
        sets += (sets.empty() ? "" : ", ") + std::string(fig.column) + " = " + fig.column + sign +
                (std::string_view(fig.column) == "architecture_saved" ? std::string("f.arch") : fig.value(a));
    // When the flag is 0 the join finds no row and the whole update is skipped, so rows outside
    // the overlay cost no write here.
    sql += std::string("UPDATE ") + kOverlaySummary + " SET " + sets + " FROM " + rows_of(side) + " AND " +
           kOverlaySummary + ".id = 1 AND " + (money ? "f.om" : "f.os") + ";\n";
  }
  // session_id can be compared plainly, because the flag oss already demands that it is not NULL.
  const std::string this_group =
      "chat_key = f.chk AND session_id = " + a + ".session_id AND provider_key = f.pk";
  const std::string cache = "COALESCE(" + a + ".cached_input_tokens, 0)";
  if (add) {
    // Opens the group with this row's figures or adds them to it. The figures use excluded, the
    // values this insert would have written, so arch is not computed a second time.
    sql += std::string("INSERT INTO ") + kOverlaySessions +
           " (chat_key, session_id, provider_key, n, architecture_saved, cache_saved) SELECT f.chk, " + a +
           ".session_id, f.pk, 1, f.arch, " + cache + " FROM " + rows_of(side) +
           " AND f.oss ON CONFLICT (chat_key, session_id, provider_key) DO UPDATE SET n = n + 1,"
           " architecture_saved = architecture_saved + excluded.architecture_saved,"
           " cache_saved = cache_saved + excluded.cache_saved;\n";
  } else {
    // Subtracts exactly what the insert once added, as the figures come from the OLD row. The
    // delete after it removes the group when no row is left, so a vanished session does not linger
    // with zeros.
    sql += std::string("UPDATE ") + kOverlaySessions +
           " SET n = n - 1, architecture_saved = architecture_saved - f.arch, cache_saved = cache_saved - " + cache +
           " FROM " + rows_of(side) + " AND " + this_group + " AND f.oss;\n";
    sql += std::string("DELETE FROM ") + kOverlaySessions +
           " WHERE (chat_key, session_id, provider_key) IN (SELECT f.chk, " + a + ".session_id, f.pk FROM " +
           rows_of(side) + ") AND n <= 0;\n";
  }
  return sql;
}

// The dashboard's session list: one row per listed session (a chat
// session; the unlinked rows of a coding session; the unlinked rows of a
// chat client's session and provider) with its running sums, and the
// user-turn ids seen in each, so that the list reads its few dozen rows
// instead of grouping the whole table. `kind` 1, 2, 3 in that order; a
// chat session is keyed by its id, the others by their session id;
// `provider_key` is key_of(provider) for kind 3 and '' otherwise.
constexpr const char* kSessionUsage = "timeline_session_usage";
// One entry per user-turn id within a list row, with the number of telemetry rows that hold it.
// Here the id needs no session prefix, since the list row is already part of the key.
constexpr const char* kSessionTurns = "timeline_session_turns";

constexpr const char* kChatProviders = "('meta', 'xai', 'copilot', 'google')";
constexpr const char* kCloudProviders =
    "('meta', 'xai', 'copilot', 'google', 'anthropic', 'openai', 'perplexity', 'deepseek', 'grok', 'mistral')";

// Must give the same answer as the condition in timeline_coding_session_usage_scan. A row without
// client source from openai is neither a coding row nor, by chat_client, a chat row, and so gets
// kind 0.
std::string coding_client(const std::string& a) {
  return "(" + a + ".client_source IN ('coding', 'harness') OR (" + a + ".client_source IS NULL AND (" + a +
         ".provider IS NULL OR " + a + ".provider NOT IN " + kCloudProviders + ")))";
}
std::string chat_client(const std::string& a) {
  return "(" + a + ".client_source IN ('chat', 'browser_ext', 'web') OR (" + a + ".client_source IS NULL AND " + a +
         ".provider IN " + kChatProviders + "))";
}
// Which list row `a` counts in (0: none).
std::string session_kind(const std::string& a) {
  // The order of the cases decides: a linked row belongs to its chat session whatever client sent
  // it, and the client tests are reached by unlinked rows alone. That a coding session shares its
  // id with a chat session is not looked at here; the reader checks it, because chat sessions can
  // come and go without a telemetry row changing.
  return "(CASE WHEN NOT (" + counted_row(a) + ") THEN 0 WHEN " + a + ".chat_session_id IS NOT NULL THEN 1 WHEN " +
         coding_client(a) + " THEN 2 WHEN " + chat_client(a) + " THEN 3 ELSE 0 END)";
}
// Columns k (kind), g (group id), m (MCP row) and b (blank turn id) of row
// `a`, to be read as alias s by session_derived.
std::string session_flags(const std::string& a) {
  // The group id is the chat session's id for kind 1; kinds 2 and 3 are unlinked by definition, so
  // COALESCE falls through to their session id.
  return session_kind(a) + " AS k, COALESCE(" + a + ".chat_session_id, " + a + ".session_id) AS g, " + mcp_row(a) +
         " AS m, " + blank_turn(a) + " AS b";
}
// Columns p (provider key), tr (a row of the turn and token figures) and mm
// (a row counted as an MCP call rather than an invocation): chat clients'
// sessions have no MCP split, coding sessions leave MCP rows out of turns.
std::string session_derived(const std::string& a, const std::string& s) {
  // A separate step because SQL cannot refer to k and m in the same SELECT that names them. For an
  // MCP row, kind 1 gives tr = 1 and mm = 1, kind 2 gives tr = 0 and mm = 1, and kind 3 gives tr =
  // 1 and mm = 0, which matches the arguments the three scans pass to session_columns.
  return "CASE WHEN " + s + ".k = 3 THEN " + key_of(a + ".provider") + " ELSE '' END AS p, CASE WHEN " + s +
         ".k = 2 THEN NOT " + s + ".m ELSE 1 END AS tr, CASE WHEN " + s + ".k = 3 THEN 0 ELSE " + s + ".m END AS mm";
}

// Each running sum of a list row and one row's part in it (row alias a,
// its flags under alias f).
struct SessionFigure {
  const char* column;
  std::string (*of)(const std::string& a, const std::string& f);
};
// Uses tr instead of the MCP test, so a blank MCP row can be a turn in a chat session but not in a
// coding one.
std::string blank_turn_start(const std::string& a, const std::string& f) {
  return "(" + f + ".tr AND " + f + ".b AND COALESCE(" + a + ".is_user_turn_start, 1) = 1)";
}
// Creation, fill and triggers of the list table all follow this list. The first entry, n, counts
// the telemetry rows in a list row and decides when that row is deleted, so its value must stay 1
// for each row. Names that end in _usd become REAL columns.
const std::vector<SessionFigure>& session_figures() {
  static const std::vector<SessionFigure> all = {
      {"n", [](const std::string&, const std::string&) { return std::string("1"); }},
      {"invocations", [](const std::string&, const std::string& f) { return when("NOT " + f + ".mm", "1"); }},
      {"mcp_calls", [](const std::string&, const std::string& f) { return when(f + ".mm", "1"); }},
      {"mcp_tokens",
       [](const std::string& a, const std::string& f) {
         return when(f + ".mm", "COALESCE(" + a + ".actual_input_tokens, 0)");
       }},
      {"input_tokens",
       [](const std::string& a, const std::string& f) {
         return when(f + ".tr", "COALESCE(" + a + ".actual_input_tokens, 0)");
       }},
      {"output_tokens",
       [](const std::string& a, const std::string& f) {
         return when(f + ".tr", "COALESCE(" + a + ".actual_output_tokens, 0)");
       }},
      {"blank_turns", [](const std::string& a, const std::string& f) { return when(blank_turn_start(a, f), "1"); }},
      {"blank_injected",
       [](const std::string& a, const std::string& f) {
         return when(blank_turn_start(a, f) + " AND " + a + ".injected = 1", "1");
       }},
      {"blank_cached",
       [](const std::string& a, const std::string& f) {
         return when(blank_turn_start(a, f) + " AND " + a + ".cached_input_tokens > 0", "1");
       }},
      {"measured",
       [](const std::string& a, const std::string&) {
         return when(a + ".counterfactual_input_tokens IS NOT NULL AND " + a + ".actual_input_tokens IS NOT NULL",
                     "MAX(0, " + a + ".counterfactual_input_tokens - " + a + ".actual_input_tokens)");
       }},
      {"cached_tokens",
       [](const std::string& a, const std::string&) { return "COALESCE(" + a + ".cached_input_tokens, 0)"; }},
      {"input_usd",
       [](const std::string& a, const std::string&) { return "COALESCE(" + a + ".saved_input_cost_usd, 0.0)"; }},
      {"cache_usd",
       [](const std::string& a, const std::string&) { return "COALESCE(" + a + ".saved_cache_cost_usd, 0.0)"; }},
      {"output_usd",
       [](const std::string& a, const std::string&) { return "COALESCE(" + a + ".saved_output_cost_usd, 0.0)"; }},
  };
  return all;
}

// Whether row `a` (flags f) holds a user-turn id of its list row.
std::string keyed_turn_row(const std::string& f) { return "(" + f + ".k > 0 AND " + f + ".tr AND NOT " + f + ".b)"; }
// Its entry among the list row's turn ids.
std::string turn_entry(const std::string& a, const std::string& f) {
  // Names the table in full for each column, because the flag row is in scope as f wherever this
  // condition is used.
  return std::string(kSessionTurns) + ".kind = " + f + ".k AND " + kSessionTurns + ".group_id = " + f + ".g AND " +
         kSessionTurns + ".provider_key = " + f + ".p AND " + kSessionTurns + ".user_turn_id = " + a +
         ".user_turn_id";
}
// The text in also is appended inside the brackets and has to begin with AND, or be empty.
std::string exists_turn_entry(const std::string& a, const std::string& f, const std::string& also) {
  return "EXISTS (SELECT 1 FROM " + std::string(kSessionTurns) + " WHERE " + turn_entry(a, f) + also + ")";
}
std::string list_row_of(const std::string& f) {
  return std::string(kSessionUsage) + ".kind = " + f + ".k AND " + kSessionUsage + ".group_id = " + f + ".g AND " +
         kSessionUsage + ".provider_key = " + f + ".p";
}

// The first or last time, or the greatest provider, of the list row of
// row `a` (flags f) as the table holds it now.
// The telemetry rows with the list row kind of each, as column k.
constexpr const char* kSessionKinds = "timeline_session_kinds";
// Gives recomputed the kind of each stored row by the same rule as the flags. As a view, the rule
// stands once in the schema instead of being repeated in each place of the trigger that reads it.
std::string session_kinds_view() {
  return std::string("CREATE VIEW ") + kSessionKinds +
         " AS SELECT t.chat_session_id, t.session_id, t.provider, t.recorded_at, " + session_kind("t") +
         " AS k FROM telemetry_session_timeline t";
}

// Builds a correlated subquery over the rows still in the table. In an AFTER trigger the deleted
// row is already gone and an updated one already shows its new values, so the aggregate gives the
// state after the change. Kind 1 is looked up by chat session, the others by session id, kind and
// provider key; with no row left the result is NULL.
std::string recomputed(const std::string& a, const std::string& f, const std::string& aggregate) {
  const std::string of = "(SELECT " + aggregate + " FROM " + kSessionKinds + " x WHERE ";
  return "(CASE WHEN " + f + ".k = 1 THEN " + of + "x.chat_session_id = " + a + ".chat_session_id AND x.k = 1) ELSE " +
         of + "x.session_id = " + a + ".session_id AND x.chat_session_id IS NULL AND x.k = " + f +
         ".k AND (CASE WHEN " + f + ".k = 3 THEN " + key_of("x.provider") +
         " ELSE '' END) = " + f + ".p) END)";
}

// The trigger statements that add row `a` to its list row.
std::string add_session_row(const std::string& a, int side) {
  const std::string flags = rows_of(side);
  // Collects three matching lists: the columns, the values of a first row, and the sums added on
  // conflict. The time of the first row is both its first and its last.
  std::string names = "kind, group_id, provider_key, provider, first_seen, last_seen", values, sets;
  values = "f.k, f.g, f.p, " + a + ".provider, " + a + ".recorded_at, " + a + ".recorded_at";
  for (const auto& fig : session_figures()) {
    names += std::string(", ") + fig.column;
    values += ", " + fig.of(a, "f");
    sets += std::string(", ") + fig.column + " = " + fig.column + " + excluded." + fig.column;
  }
  // Times and provider follow MIN and MAX without reading the table: each moves just when the new
  // value lies beyond the stored one. A new NULL makes the comparison NULL and so changes nothing,
  // as MIN and MAX would skip it. The running sums then add the values of the refused insert.
  std::string sql = std::string("INSERT INTO ") + kSessionUsage + " (" + names + ") SELECT " + values + " FROM " +
                    flags + " AND f.k > 0 ON CONFLICT (kind, group_id, provider_key) DO UPDATE SET " +
                    "first_seen = CASE WHEN first_seen IS NULL OR excluded.first_seen < first_seen"
                    " THEN excluded.first_seen ELSE first_seen END,"
                    " last_seen = CASE WHEN last_seen IS NULL OR excluded.last_seen > last_seen"
                    " THEN excluded.last_seen ELSE last_seen END,"
                    " provider = CASE WHEN provider IS NULL OR excluded.provider > provider"
                    " THEN excluded.provider ELSE provider END" +
                    sets + ";\n";
  // A turn id seen for the first time in its list row adds a turn (and an
  // injected or cached turn when this row was).
  const std::string injected = flag_of(a + ".injected = 1"), cached = flag_of(a + ".cached_input_tokens > 0");
  // Stands between two statements that it depends on: the list row must already exist for the
  // update to reach it, and this row's turn id must not be stored yet, or it would not look new. A
  // second row of a known turn adds no turn, but it can add an injected turn when the earlier rows
  // were not injected.
  sql += std::string("UPDATE ") + kSessionUsage + " SET keyed_turns = keyed_turns + " +
         flag_of("NOT " + exists_turn_entry(a, "f", "")) + ", keyed_injected = keyed_injected + " +
         flag_of(a + ".injected = 1 AND NOT " + exists_turn_entry(a, "f", " AND n_injected > 0")) +
         ", keyed_cached = keyed_cached + " +
         flag_of(a + ".cached_input_tokens > 0 AND NOT " + exists_turn_entry(a, "f", " AND n_cached > 0")) +
         " FROM " + flags + " AND " + keyed_turn_row("f") + " AND " + list_row_of("f") + ";\n";
  // Rows without a turn id are kept out by keyed_turn_row; they were already counted through
  // blank_turns.
  sql += std::string("INSERT INTO ") + kSessionTurns +
         " (kind, group_id, provider_key, user_turn_id, n, n_injected, n_cached) SELECT f.k, f.g, f.p, " + a +
         ".user_turn_id, 1, " + injected + ", " + cached + " FROM " + flags + " AND " + keyed_turn_row("f") +
         " ON CONFLICT (kind, group_id, provider_key, user_turn_id) DO UPDATE SET n = n + 1,"
         " n_injected = n_injected + excluded.n_injected, n_cached = n_cached + excluded.n_cached;\n";
  return sql;
}

// The trigger statements that take row `a` away from its list row. `after`
// is the row that replaces it (an update), whose own addition follows: the
// first and last times and the greatest provider are then read from the
// table again only when `a` may have held one of them and `after`, in the
// same list row, does not stand in for it.
std::string remove_session_row(const std::string& a, int side, const std::optional<std::string>& after) {
  // Works in the reverse order of the addition: lower the turn entry, correct the list row while
  // the exhausted entry can still be seen, then delete what has reached zero.
  const std::string flags = rows_of(side);
  const std::string at = a + ".recorded_at";
  // A bound is kept when this row cannot have set it. With first_seen at 10:00 a row of 10:05
  // leaves it alone, while a row of exactly 10:00 may have been the one that set it and forces a
  // new look at the table. A NULL time also leads to that look, as its comparison is not true.
  std::string keep_first = at + " > first_seen", keep_last = at + " < last_seen",
              keep_provider = a + ".provider IS NULL OR " + a + ".provider < provider";
  if (after) {
    const std::string& b = *after;
    // `after`'s flags are the row 1 of kSummaryRows.
    const std::string same = std::string("(SELECT nf.k = f.k AND nf.g = f.g AND nf.p = f.p FROM ") + kSummaryRows +
                             " AS nf WHERE nf.side = 1)";
    // For the first time the replacement must have the very same time; for the last time a later
    // one will do, since add_session_row then raises last_seen by itself. This spares a table read
    // in the usual case of a repeated message, whose recorded_at moves forward.
    keep_first += " OR (" + same + " AND " + b + ".recorded_at = " + at + ")";
    keep_last += " OR (" + same + " AND " + b + ".recorded_at >= " + at + ")";
    // IS treats two NULL providers as equal, where the equals sign would give NULL and cause a
    // needless new reading.
    keep_provider += " OR (" + same + " AND " + b + ".provider IS " + a + ".provider)";
  }
  const std::string injected = flag_of(a + ".injected = 1"), cached = flag_of(a + ".cached_input_tokens > 0");
  // Lowers the turn's counts by what this row added to them. The list row is corrected afterwards
  // from the lowered counts.
  std::string sql = std::string("UPDATE ") + kSessionTurns + " SET n = n - 1, n_injected = n_injected - " + injected +
                    ", n_cached = n_cached - " + cached + " FROM " + flags + " AND " + keyed_turn_row("f") +
                    " AND " + turn_entry(a, "f") + ";\n";
  std::string sets;
  for (const auto& fig : session_figures())
    sets += std::string(", ") + fig.column + " = " + fig.column + " - " + fig.of(a, "f");
  // A turn id no row holds any more takes its turn away.
  const std::string keyed = keyed_turn_row("f");
  // Takes a turn off when its entry has just run out, corrects the times and subtracts the row's
  // figures in a single update. The provider is worked out again for kind 2 alone: a chat session
  // shows the provider of its own table, and within a kind 3 row the provider is part of the key
  // and cannot vary.
  sql += std::string("UPDATE ") + kSessionUsage + " SET keyed_turns = keyed_turns - " +
         flag_of(keyed + " AND " + exists_turn_entry(a, "f", " AND n <= 0")) +
         ", keyed_injected = keyed_injected - " +
         flag_of(keyed + " AND " + a + ".injected = 1 AND " + exists_turn_entry(a, "f", " AND n_injected <= 0")) +
         ", keyed_cached = keyed_cached - " +
         flag_of(keyed + " AND " + a + ".cached_input_tokens > 0 AND " +
                 exists_turn_entry(a, "f", " AND n_cached <= 0")) +
         ", first_seen = CASE WHEN " + keep_first + " THEN first_seen ELSE " +
         recomputed(a, "f", "MIN(x.recorded_at)") + " END, last_seen = CASE WHEN " + keep_last +
         " THEN last_seen ELSE " + recomputed(a, "f", "MAX(x.recorded_at)") + " END, provider = CASE WHEN f.k != 2 OR " +
         keep_provider + " THEN provider ELSE " + recomputed(a, "f", "MAX(x.provider)") + " END" + sets + " FROM " +
         flags + " AND f.k > 0 AND " + list_row_of("f") + ";\n";
  // Needs no flag test, since n <= 0 protects the entries that other rows still hold; a NULL turn
  // id matches no entry.
  sql += std::string("DELETE FROM ") + kSessionTurns +
         " WHERE n <= 0 AND (kind, group_id, provider_key, user_turn_id) IN (SELECT f.k, f.g, f.p, " + a +
         ".user_turn_id FROM " + flags + ");\n";
  // Drops a list row that has lost its last telemetry row. Its times may have become NULL a moment
  // earlier, which the columns allow.
  sql += std::string("DELETE FROM ") + kSessionUsage + " WHERE n <= 0 AND (kind, group_id, provider_key) IN (SELECT f.k, f.g, f.p FROM " +
         flags + ");\n";
  return sql;
}

// Makes the two tables and fills them from the rows present (in the
// install's transaction).
void fill_session_usage(Connection& conn) {
  // These columns stand beside the figures of session_figures because they cannot be summed up row
  // by row: the times and the provider are extremes, and the keyed counts depend on distinct turn
  // ids.
  std::string columns =
      "kind INTEGER NOT NULL, group_id TEXT NOT NULL, provider_key TEXT NOT NULL, provider TEXT, first_seen TEXT,"
      " last_seen TEXT, keyed_turns INTEGER NOT NULL DEFAULT 0, keyed_injected INTEGER NOT NULL DEFAULT 0,"
      " keyed_cached INTEGER NOT NULL DEFAULT 0";
  std::string names = "kind, group_id, provider_key, provider, first_seen, last_seen", sums;
  for (const auto& fig : session_figures()) {
    // Token figures keep whatever type the rows hold (no column affinity).
    const bool usd = std::string_view(fig.column).ends_with("_usd");
    columns += std::string(", ") + fig.column + (usd ? " REAL" : "") + " NOT NULL DEFAULT 0";
    names += std::string(", ") + fig.column;
    // Row columns and flags come out of the same subquery here, so r serves as both aliases.
    // COALESCE answers for a group in which a sum is NULL, as the column forbids it.
    sums += ", COALESCE(SUM(" + fig.of("r", "r") + "), 0)";
  }
  conn.execute(std::string("CREATE TABLE ") + kSessionUsage + " (" + columns +
               ", PRIMARY KEY (kind, group_id, provider_key)) WITHOUT ROWID");
  // Lets the readers of kinds 2 and 3 take the newest rows of one kind in order and stop at the
  // limit instead of sorting.
  conn.execute(std::string("CREATE INDEX idx_") + kSessionUsage + "_recent ON " + kSessionUsage + " (kind, last_seen)");
  conn.execute(std::string("CREATE TABLE ") + kSessionTurns +
               " (kind INTEGER NOT NULL, group_id TEXT NOT NULL, provider_key TEXT NOT NULL, user_turn_id TEXT NOT NULL,"
               " n INTEGER NOT NULL, n_injected INTEGER NOT NULL, n_cached INTEGER NOT NULL,"
               " PRIMARY KEY (kind, group_id, provider_key, user_turn_id)) WITHOUT ROWID");
  // Three levels, because each set of flags builds on the last: the innermost adds k, g, m and b
  // to the telemetry columns, the middle one derives p, tr and mm from them, and the outer
  // statements filter and group.
  const std::string rows = "(SELECT s.*, " + session_derived("s", "s") + " FROM (SELECT t.*, " + session_flags("t") +
                           " FROM telemetry_session_timeline t) AS s) AS r";
  // Groups by the table's primary key, so each list row is inserted once. Kind 0 is left out here
  // just as the trigger leaves it out.
  conn.execute(std::string("INSERT INTO ") + kSessionUsage + " (" + names +
               ") SELECT r.k, r.g, r.p, MAX(r.provider), MIN(r.recorded_at), MAX(r.recorded_at)" + sums + " FROM " +
               rows + " WHERE r.k > 0 GROUP BY r.k, r.g, r.p");
  // The group numbers refer to the first four selected columns, which form the primary key of the
  // turn table.
  conn.execute(std::string("INSERT INTO ") + kSessionTurns +
               " (kind, group_id, provider_key, user_turn_id, n, n_injected, n_cached) SELECT r.k, r.g, r.p,"
               " r.user_turn_id, COUNT(*), SUM(" + flag_of("r.injected = 1") + "), SUM(" +
               flag_of("r.cached_input_tokens > 0") + ") FROM " + rows + " WHERE " + keyed_turn_row("r") +
               " GROUP BY 1, 2, 3, 4");
  // The subquery stays open at its end so that the two narrower counts can add their condition
  // before the bracket is closed.
  const std::string entries = std::string("(SELECT COUNT(*) FROM ") + kSessionTurns + " x WHERE x.kind = " +
                              kSessionUsage + ".kind AND x.group_id = " + kSessionUsage +
                              ".group_id AND x.provider_key = " + kSessionUsage + ".provider_key";
  // Derives the keyed counts from the stored turn entries, hence after both inserts. From here on
  // the triggers move them by one at a time.
  conn.execute(std::string("UPDATE ") + kSessionUsage + " SET keyed_turns = " + entries + "), keyed_injected = " +
               entries + " AND x.n_injected > 0), keyed_cached = " + entries + " AND x.n_cached > 0)");
}

// The list columns of a list row under alias s (zeros without one).
std::string session_usage_columns() {
  // Gives the summary the same column names as session_columns gives the scan. Where the outer
  // join found no list row both parts of a sum are NULL, so one COALESCE around the sum is enough
  // to show zero.
  return "COALESCE(s.keyed_turns + s.blank_turns, 0) AS turn_count, COALESCE(s.invocations, 0) AS model_invocations,"
         " COALESCE(s.mcp_calls, 0) AS mcp_tool_calls, COALESCE(s.mcp_tokens, 0) AS mcp_context_tokens,"
         " COALESCE(s.input_tokens, 0) AS total_input_tokens, COALESCE(s.output_tokens, 0) AS total_output_tokens,"
         " COALESCE(s.keyed_injected + s.blank_injected, 0) AS injected_turns,"
         " COALESCE(s.keyed_cached + s.blank_cached, 0) AS cache_hit_turns,"
         " COALESCE(s.measured + s.cached_tokens, 0) AS tokens_saved_est, COALESCE(s.input_usd, 0.0) AS input_saved_usd,"
         " COALESCE(s.cache_usd, 0.0) AS cache_saved_usd, COALESCE(s.output_usd, 0.0) AS output_saved_usd";
}

// The columns of a telemetry row that the summary reads.
constexpr const char* kSummaryRowColumns[] = {
    "session_id",          "incomplete",          "provider",           "client_source",
    "chat_session_id",     "user_turn_id",        "is_user_turn_start", "injected",
    "cached_input_tokens", "actual_input_tokens", "actual_output_tokens", "counterfactual_input_tokens",
    "saved_input_cost_usd", "saved_cache_cost_usd", "saved_output_cost_usd", "project_id", "recorded_at"};

// The flag columns of kSummaryRows after side: u, m, mo and b of
// flag_columns; the key of the row's session and user turn (sk, tk) and
// whether it was injected or cached (inj, cac); the context counts' rules
// (cx: counted at all, ci, cm, cbs, cky, and the key ckey); the overlay's
// rules (os: state row, om: money row, oss: session row), its saved
// architecture tokens and its chat and provider keys (arch, chk, pk); the
// session list's k, g, p, tr and mm.
constexpr const char* kSummaryRowFlags[] = {"u",  "m",   "mo", "b",  "sk",  "tk",   "inj", "cac", "cx",
                                            "ci", "cm",  "cbs", "cky", "ckey", "os",  "om",  "oss", "arch",
                                            "chk", "pk", "k",   "g",  "p",   "tr",  "mm"};

// A trigger copies the columns of its rows that the summary reads into
// kSummaryRaw, and the flags of kSummaryFlags (a view over it) into
// kSummaryRows: the rules stand once in the schema, and each is worked out
// once per row.
constexpr const char* kSummaryRaw = "timeline_summary_raw";
// A trigger fills the raw table, then reads its flags through this view, so the view's text is
// part of the installed schema. A changed rule takes effect in a file when the summary is made
// again.
constexpr const char* kSummaryFlags = "timeline_summary_flags";

// Applies each row rule to the raw row under alias r. A rule that reads a further telemetry column
// needs that column in kSummaryRowColumns as well, because the raw table holds nothing else.
std::string summary_flags_view() {
  const std::string r = "r";
  const std::string base =
      "SELECT r.*, " + flag_columns(r) + ", " + session_key(r) + " AS sk, " + turn_key(r) + " AS tk, " +
      flag_of(r + ".injected = 1") + " AS inj, " + flag_of(r + ".cached_input_tokens > 0") + " AS cac, (" +
      context_invocation(r) + " OR " + context_mcp(r) + ") AS cx, " + context_invocation(r) + " AS ci, " +
      context_mcp(r) + " AS cm, " + context_blank_start(r) + " AS cbs, " + context_keyed(r) + " AS cky, " +
      context_key(r) + " AS ckey, " + overlay_state_row(r) + " AS os, " + overlay_money_row(r) + " AS om, " +
      overlay_session_row(r) + " AS oss, " + architecture_saved(r) + " AS arch, " + key_of(r + ".chat_session_id") +
      " AS chk, " + key_of(r + ".provider") + " AS pk, " + session_kind(r) + " AS k, COALESCE(r.chat_session_id, " +
      "r.session_id) AS g FROM " + kSummaryRaw + " AS r";
  // p, tr and mm follow from k and m.
  std::string picked = "s.side";
  // Passes the flags of the inner SELECT through by name. The three left out do not exist there
  // yet; session_derived adds them on this level, where k and m can be referred to.
  for (const std::string_view flag : kSummaryRowFlags)
    if (flag != "p" && flag != "tr" && flag != "mm") picked += ", s." + std::string(flag);
  return std::string("CREATE VIEW ") + kSummaryFlags + " AS SELECT " + picked + ", " + session_derived("s", "s") +
         " FROM (" + base + ") AS s";
}

// The statements that work out the flags of a trigger's rows into
// kSummaryRows: `sides` pairs each side with its row alias (OLD or NEW).
std::string store_row_flags(const std::vector<std::pair<int, std::string>>& sides) {
  // Writes a side number and the raw columns for each row the trigger handles. An update hands
  // over OLD and NEW together, so both sets of flags are worked out before any sum is touched.
  std::string names = "side", values;
  for (const char* column : kSummaryRowColumns) names += std::string(", ") + column;
  for (const auto& [side, a] : sides) {
    values += (values.empty() ? "(" : ", (") + std::to_string(side);
    for (const char* column : kSummaryRowColumns) values += ", " + a + "." + column;
    values += ")";
  }
  std::string flags = "side";
  for (const char* flag : kSummaryRowFlags) flags += std::string(", ") + flag;
  // Empties both tables first, so that the side numbers, which are their primary keys, are free.
  // The flag names appear in the same text on both sides of the last insert, so their order cannot
  // differ.
  return std::string("DELETE FROM ") + kSummaryRows + ";\nDELETE FROM " + kSummaryRaw + ";\nINSERT INTO " +
         kSummaryRaw + " (" + names + ") VALUES " + values + ";\nINSERT INTO " + kSummaryRows + " (" + flags +
         ") SELECT " + flags + " FROM " + kSummaryFlags + ";\n";
}

// A COUNT query returns a row in any case, which is why the result is read without a test. The
// number compared with must equal the number of names in the list; a table added to the list
// raises it.
bool context_summary_present(Connection& conn) {
  // The table of a trigger's row flags marks the summary's present form:
  // one made before it is made again.
  return conn.scalar(std::string("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN ('") +
                     kContextSummary + "', '" + kOverlaySummary + "', '" + kSessionUsage + "', '" + kSessionTurns +
                     "', '" + kSummaryRows + "', '" + kSummaryRaw + "')")
             ->as_int() == 6;
}

}  // namespace

// Looking for one trigger is enough: the install creates all three in a single transaction, and
// timeline_mend_impossible_figures drops all three in one.
bool timeline_summary_installed(Connection& conn) {
  return conn.query_one("SELECT 1 FROM sqlite_master WHERE type = 'trigger' AND name = 'timeline_summary_insert'")
      .has_value();
}

// Builds all summary tables from the rows present and then sets the triggers that keep them up to
// date. With a complete summary in place it returns at once and leaves the caller's transaction
// alone; otherwise it commits that transaction, since SQLite cannot begin one inside another, and
// does its own work in a new one.
void timeline_summary_install(Connection& conn) {
  // A summary made before the context counts existed is made again.
  if (timeline_summary_installed(conn) && context_summary_present(conn)) return;
  if (conn.in_transaction()) conn.commit();
  // Under the write lock: no row may arrive between the fill and the
  // triggers.
  Transaction tx(conn, TransactionMode::immediate);
  // Asked again under the lock, because another connection may have finished the same install
  // between the first look and the lock. Without it that summary would be built a second time.
  if (timeline_summary_installed(conn) && context_summary_present(conn)) return;
  // Clears away what an older or partly present summary left behind. Dropping with IF EXISTS makes
  // the same code serve a first install and a rebuild.
  for (const char* trigger : {"timeline_summary_insert", "timeline_summary_delete", "timeline_summary_update"})
    conn.execute(std::string("DROP TRIGGER IF EXISTS ") + trigger);
  for (const char* table : {kSummary, kSessionSummary, kTurnSummary, kSummaryHold, kContextSummary, kContextTurns,
                            kOverlaySummary, kOverlaySessions, kSessionUsage, kSessionTurns, kSummaryRows, kSummaryRaw})
    conn.execute(std::string("DROP TABLE IF EXISTS ") + table);
  for (const char* view : {kSummaryFlags, kSessionKinds}) conn.execute(std::string("DROP VIEW IF EXISTS ") + view);
  conn.execute(std::string("CREATE TABLE ") + kSummaryHold + " (id INTEGER PRIMARY KEY)");
  // The CHECK keeps the table to a single row, which the triggers and the readers address by id 1.
  std::string columns = "id INTEGER PRIMARY KEY CHECK (id = 1)";
  std::string names = "id", sums = "1";
  for (const auto& fig : figures()) {
    columns += std::string(", ") + fig.column + (*fig.type ? std::string(" ") + fig.type : std::string()) +
               " NOT NULL DEFAULT 0";
    names += std::string(", ") + fig.column;
    // The aliases for row and flags are the same here, as the subquery in rows below delivers
    // both. The triggers later call the same function with NEW or OLD and f, so fill and upkeep
    // cannot differ in their rule.
    sums += ", COALESCE(SUM(" + fig.of("r", "r") + "), 0)";
  }
  for (const char* counter : kKeyCounters) columns += std::string(", ") + counter + " INTEGER NOT NULL DEFAULT 0";
  conn.execute(std::string("CREATE TABLE ") + kSummary + " (" + columns + ")");
  conn.execute(std::string("CREATE TABLE ") + kSessionSummary +
               " (session_key TEXT PRIMARY KEY, n INTEGER NOT NULL) WITHOUT ROWID");
  conn.execute(std::string("CREATE TABLE ") + kTurnSummary +
               " (turn_key TEXT PRIMARY KEY, n INTEGER NOT NULL, n_injected INTEGER NOT NULL,"
               " n_cached INTEGER NOT NULL) WITHOUT ROWID");
  const std::string rows = "(SELECT t.*, " + flag_columns("t") + " FROM telemetry_session_timeline t) r";
  // An aggregate without GROUP BY gives one row even for an empty table, so the totals row exists
  // from the start; the COALESCE turns its empty sums into zeros.
  conn.execute(std::string("INSERT INTO ") + kSummary + " (" + names + ") SELECT " + sums + " FROM " + rows);
  // Takes the rows counted as invocations, the same condition under which apply_row stores a
  // session key.
  conn.execute(std::string("INSERT INTO ") + kSessionSummary + " (session_key, n) SELECT " + session_key("r") +
               ", COUNT(*) FROM " + rows + " WHERE r.u AND NOT r.m GROUP BY 1");
  conn.execute(std::string("INSERT INTO ") + kTurnSummary + " (turn_key, n, n_injected, n_cached) SELECT " +
               turn_key("r") + ", COUNT(*), SUM(" + flag_of("r.injected = 1") + "), SUM(" +
               flag_of("r.cached_input_tokens > 0") + ") FROM " + rows + " WHERE r.u AND NOT r.m AND NOT r.b GROUP BY 1");
  // Counts the keys once, after both key tables are filled. Later changes arrive through the
  // triggers in steps of one.
  conn.execute(std::string("UPDATE ") + kSummary + " SET session_keys = (SELECT COUNT(*) FROM " + kSessionSummary +
               "), turn_keys = (SELECT COUNT(*) FROM " + kTurnSummary + "), injected_keys = (SELECT COUNT(*) FROM " +
               kTurnSummary + " WHERE n_injected > 0), cached_keys = (SELECT COUNT(*) FROM " + kTurnSummary +
               " WHERE n_cached > 0)");
  conn.execute(std::string("CREATE TABLE ") + kContextSummary +
               " (scope INTEGER NOT NULL, project_id TEXT NOT NULL, invocations INTEGER NOT NULL DEFAULT 0,"
               " mcp_calls INTEGER NOT NULL DEFAULT 0, blank_starts INTEGER NOT NULL DEFAULT 0,"
               " turns INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (scope, project_id)) WITHOUT ROWID");
  conn.execute(std::string("CREATE TABLE ") + kContextTurns +
               " (scope INTEGER NOT NULL, project_id TEXT NOT NULL, turn_key TEXT NOT NULL, n INTEGER NOT NULL,"
               " PRIMARY KEY (scope, project_id, turn_key)) WITHOUT ROWID");
  // Ends inside its WHERE clause on purpose: the statement for all projects uses it as it stands,
  // the one per project appends another condition and the grouping.
  const std::string context_sums =
      "COALESCE(SUM(" + flag_of(context_invocation("t")) + "), 0), COALESCE(SUM(" + flag_of(context_mcp("t")) +
      "), 0), COALESCE(SUM(" + flag_of(context_blank_start("t")) + "), 0), COUNT(DISTINCT CASE WHEN " +
      context_keyed("t") + " THEN " + context_key("t") + " END) FROM telemetry_session_timeline t WHERE (" +
      context_invocation("t") + " OR " + context_mcp("t") + ")";
  const std::string context_columns = " (scope, project_id, invocations, mcp_calls, blank_starts, turns) ";
  conn.execute(std::string("INSERT INTO ") + kContextSummary + context_columns + "SELECT 0, '', " + context_sums);
  // Makes one row per project that has context rows. A project that gets its first one later
  // receives its row from the insert trigger.
  conn.execute(std::string("INSERT INTO ") + kContextSummary + context_columns + "SELECT 1, t.project_id, " +
               context_sums + " AND t.project_id IS NOT NULL GROUP BY t.project_id");
  // Column 3 is the turn key, so the grouping counts the rows behind each turn; the fixed scope
  // and project need no part in it.
  conn.execute(std::string("INSERT INTO ") + kContextTurns + " (scope, project_id, turn_key, n) SELECT 0, '', " +
               context_key("t") + ", COUNT(*) FROM telemetry_session_timeline t WHERE " + context_keyed("t") +
               " GROUP BY 3");
  conn.execute(std::string("INSERT INTO ") + kContextTurns + " (scope, project_id, turn_key, n) SELECT 1, t.project_id, " +
               context_key("t") + ", COUNT(*) FROM telemetry_session_timeline t WHERE " + context_keyed("t") +
               " AND t.project_id IS NOT NULL GROUP BY 2, 3");
  std::string overlay_columns = "id INTEGER PRIMARY KEY CHECK (id = 1)", overlay_names = "id", overlay_sums = "1";
  for (const auto& fig : overlay_figures()) {
    // Token figures keep whatever type the rows hold (no column affinity).
    overlay_columns += std::string(", ") + fig.column + " NOT NULL DEFAULT 0";
    overlay_names += std::string(", ") + fig.column;
    overlay_sums += ", COALESCE(SUM(" + overlay_figure_of(fig, "t") + "), 0)";
  }
  conn.execute(std::string("CREATE TABLE ") + kOverlaySummary + " (" + overlay_columns + ")");
  // Sums over the whole table without a WHERE, since each figure brings its own row condition
  // along.
  conn.execute(std::string("INSERT INTO ") + kOverlaySummary + " (" + overlay_names + ") SELECT " + overlay_sums +
               " FROM telemetry_session_timeline t");
  conn.execute(std::string("CREATE TABLE ") + kOverlaySessions +
               " (chat_key TEXT NOT NULL, session_id TEXT NOT NULL, provider_key TEXT NOT NULL, n INTEGER NOT NULL,"
               " architecture_saved NOT NULL, cache_saved NOT NULL, PRIMARY KEY (chat_key, session_id, provider_key))"
               " WITHOUT ROWID");
  // Selects by the rule behind the flag oss and groups by the encoded keys, so the groups match
  // those the triggers address later.
  conn.execute(std::string("INSERT INTO ") + kOverlaySessions +
               " (chat_key, session_id, provider_key, n, architecture_saved, cache_saved) SELECT " +
               key_of("t.chat_session_id") + ", t.session_id, " + key_of("t.provider") + ", COUNT(*), SUM(" +
               architecture_saved("t") + "), SUM(COALESCE(t.cached_input_tokens, 0)) FROM telemetry_session_timeline t"
               " WHERE " + overlay_session_row("t") + " GROUP BY 1, 2, 3");
  fill_session_usage(conn);
  // The flag columns have no declared type, so numbers and text keep the form in which the view
  // delivers them. side is the primary key: a trigger holds one row for OLD and one for NEW at
  // most.
  std::string row_columns = "side INTEGER PRIMARY KEY";
  for (const char* flag : kSummaryRowFlags) row_columns += std::string(", ") + flag;
  conn.execute(std::string("CREATE TABLE ") + kSummaryRows + " (" + row_columns + ")");
  std::string raw_columns = "side INTEGER PRIMARY KEY";
  for (const char* column : kSummaryRowColumns) raw_columns += std::string(", ") + column;
  conn.execute(std::string("CREATE TABLE ") + kSummaryRaw + " (" + raw_columns + ")");
  conn.execute(summary_flags_view());
  conn.execute(session_kinds_view());
  // While the hold table has a row, a trigger's condition fails and its body is skipped as a
  // whole, so the deletion of all rows pays for this one test per row and not for the statements
  // behind it.
  const std::string unless_held = std::string(" WHEN NOT EXISTS (SELECT 1 FROM ") + kSummaryHold + ") BEGIN\n";
  const std::string clear = std::string("DELETE FROM ") + kSummaryRows + ";\nDELETE FROM " + kSummaryRaw + ";\n";
  // Flags come first, as the statements after them all read the flag table; clear comes last and
  // leaves both helper tables empty for the next row.
  conn.execute("CREATE TRIGGER timeline_summary_insert AFTER INSERT ON telemetry_session_timeline" + unless_held +
               store_row_flags({{1, "NEW"}}) + apply_row("NEW", 1, "+") + apply_context_row("NEW", 1, true) +
               apply_overlay_row("NEW", 1, true) + add_session_row("NEW", 1) + clear + "END");
  conn.execute("CREATE TRIGGER timeline_summary_delete AFTER DELETE ON telemetry_session_timeline" + unless_held +
               store_row_flags({{0, "OLD"}}) + apply_row("OLD", 0, "-") + apply_context_row("OLD", 0, false) +
               apply_overlay_row("OLD", 0, false) + remove_session_row("OLD", 0, std::nullopt) + clear + "END");
  // The old row is taken away before the new one is added, in each group of tables. When both
  // share a turn key held by no other row, the key falls to 0, is deleted and counted off, then is
  // inserted and counted again, which leaves the counters where they were.
  conn.execute("CREATE TRIGGER timeline_summary_update AFTER UPDATE ON telemetry_session_timeline" + unless_held +
               store_row_flags({{0, "OLD"}, {1, "NEW"}}) + apply_row("OLD", 0, "-") + apply_row("NEW", 1, "+") +
               apply_context_row("OLD", 0, false) + apply_context_row("NEW", 1, true) +
               apply_overlay_row("OLD", 0, false) + apply_overlay_row("NEW", 1, true) +
               remove_session_row("OLD", 0, "NEW") + add_session_row("NEW", 1) + clear + "END");
  // Until this commit other connections see the former state, so tables without triggers, or
  // triggers without filled tables, are not visible to them.
  tx.commit();
}

// Replaces figures beyond the limits in the telemetry table and returns how many rows it changed.
// When it changed something the summary is no longer kept up, and the readers scan until
// timeline_summary_install has run again.
std::int64_t timeline_mend_impossible_figures(Connection& conn) {
  const std::string limit = std::to_string(TOKEN_COUNT_LIMIT);
  const std::string money = common::float_repr(COST_USD_LIMIT);
  std::string bad, sets;
  // Compared, not abs(): abs() of the smallest integer fails with an
  // overflow, the very thing being mended.
  auto out_of = [](const std::string& column, const std::string& bound) {
    // Both bounds are strict, so a figure that equals the limit, or its negative, is left alone. A
    // NULL satisfies neither comparison and stays as it is.
    return "(" + column + " > " + bound + " OR " + column + " < -" + bound + ")";
  };
  for (const char* column : TIMELINE_TOKEN_COLUMNS) {
    bad += (bad.empty() ? "" : " OR ") + out_of(column, limit);
    // Each column is judged by itself: a row with one impossible token count loses that count to
    // NULL and keeps its other values.
    sets += std::string(sets.empty() ? "" : ", ") + column + " = CASE WHEN " + out_of(column, limit) + " THEN NULL ELSE " +
            column + " END";
  }
  for (const char* column : {"saved_input_cost_usd", "saved_cache_cost_usd", "saved_output_cost_usd"}) {
    bad += " OR " + out_of(column, money);
    // Money goes to 0.0, not NULL, so that a mended row reads as one without a saving.
    sets += std::string(", ") + column + " = CASE WHEN " + out_of(column, money) + " THEN 0.0 ELSE " + column + " END";
  }
  // The usual case ends here: nothing is out of range, no lock is taken, and the caller's
  // transaction and the triggers are left alone.
  if (!conn.query_one("SELECT 1 FROM telemetry_session_timeline WHERE " + bad + " LIMIT 1")) return 0;
  if (conn.in_transaction()) conn.commit();
  Transaction tx(conn, TransactionMode::immediate);
  // The summary holds sums of the impossible figures: it goes, and is
  // rebuilt from the mended rows.
  for (const char* trigger : {"timeline_summary_insert", "timeline_summary_delete", "timeline_summary_update"})
    conn.execute(std::string("DROP TRIGGER IF EXISTS ") + trigger);
  // Runs with the triggers gone, so the impossible values are not subtracted from the running
  // sums, where they could overflow. The tables they filled remain until the next install replaces
  // them.
  const auto mended = conn.execute("UPDATE telemetry_session_timeline SET " + sets + " WHERE " + bad).rowcount();
  tx.commit();
  return mended;
}

// Reads the usage totals from the one summary row, or scans the table when the summary is missing
// or of an earlier form.
TimelineUsageTotals timeline_usage_totals(Connection& conn) {
  if (!timeline_summary_installed(conn) || !context_summary_present(conn)) return timeline_usage_totals_scan(conn);
  TimelineUsageTotals out;
  const auto s = conn.query_one(std::string("SELECT * FROM ") + kSummary + " WHERE id = 1");
  if (!s) return out;
  out.session_count = int_of(*s, "session_keys");
  out.model_invocation_count = int_of(*s, "invocations");
  out.mcp_tool_call_count = int_of(*s, "mcp_calls");
  out.total_input = int_of(*s, "input_tokens");
  out.total_output = int_of(*s, "output_tokens");
  out.mcp_context_tokens = int_of(*s, "mcp_tokens");
  out.cache_invocations = int_of(*s, "cache_invocations");
  // A turn is either a blank start or a distinct key, so the two counts add up without overlap, as
  // the two halves of turn_count do. The injected and cached turns below are put together in the
  // same way.
  out.turn_count = int_of(*s, "blank_turns") + int_of(*s, "turn_keys");
  out.injected_turns = int_of(*s, "blank_injected") + int_of(*s, "injected_keys");
  out.cache_turns = int_of(*s, "blank_cached") + int_of(*s, "cached_keys");
  return out;
}

// Needs nothing beyond the totals row, so it asks for the triggers alone and not for the newer
// tables.
TimelineSavingsTotals timeline_savings_totals(Connection& conn) {
  if (!timeline_summary_installed(conn)) return timeline_savings_totals_scan(conn);
  TimelineSavingsTotals out;
  auto s = conn.query_one(std::string("SELECT * FROM ") + kSummary + " WHERE id = 1");
  if (!s) return out;
  out.input_usd = real_of(*s, "input_usd");
  out.cache_usd = real_of(*s, "cache_usd");
  out.output_usd = real_of(*s, "output_usd");
  out.chat_input_usd = real_of(*s, "chat_input_usd");
  out.chat_cache_usd = real_of(*s, "chat_cache_usd");
  out.chat_output_usd = real_of(*s, "chat_output_usd");
  out.coding_input_usd = real_of(*s, "coding_input_usd");
  out.coding_cache_usd = real_of(*s, "coding_cache_usd");
  out.coding_output_usd = real_of(*s, "coding_output_usd");
  out.tokens_saved = static_cast<std::int64_t>(real_of(*s, "measured") + real_of(*s, "cached_tokens"));
  return out;
}

// Counts turns, invocations and MCP calls among injected rows, optionally for one project and one
// period. since is an SQLite date modifier such as -7 days, applied to the present time; both
// optional conditions add their parameter in the order in which their question marks appear.
TimelineContextCounts timeline_context_counts_scan(Connection& conn, const std::optional<std::string>& project_id,
                                                   const std::optional<std::string>& since) {
  // The context condition stands alone (not only inside the two cases) so
  // that a window is read through idx_telemetry_context_time.
  std::string where = context_row("t") + " AND (" + context_invocation("t") + " OR " + context_mcp("t") + ")";
  std::vector<Value> params;
  if (project_id) {
    where += " AND t.project_id = ?";
    params.emplace_back(*project_id);
  }
  if (since) {
    where += " AND datetime(t.recorded_at) >= datetime('now', ?)";
    params.emplace_back(*since);
  }
  const auto row = conn.query_one(
      "SELECT COUNT(DISTINCT CASE WHEN " + context_keyed("t") + " THEN " + context_key("t") + " END) + COALESCE(SUM(" +
          flag_of(context_blank_start("t")) + "), 0), COALESCE(SUM(" + flag_of(context_invocation("t")) +
          "), 0), COALESCE(SUM(" + flag_of(context_mcp("t")) + "), 0) FROM telemetry_session_timeline t WHERE " + where,
      Params(std::move(params)));
  TimelineContextCounts out;
  if (row) {
    // Reads by position: turns, invocations, MCP calls. The NULL test keeps an aggregate without a
    // value from being read as a number.
    const auto at = [&](std::size_t i) { return (*row)[i].is_null() ? std::int64_t{0} : (*row)[i].as_int(); };
    out = {at(0), at(1), at(2)};
  }
  return out;
}

// The summary has no notion of time, so any period leads to the scan. Without one, the answer is a
// single row looked up by its primary key.
TimelineContextCounts timeline_context_counts(Connection& conn, const std::optional<std::string>& project_id,
                                              const std::optional<std::string>& since) {
  if (since || !timeline_summary_installed(conn) || !context_summary_present(conn))
    return timeline_context_counts_scan(conn, project_id, since);
  // Scope 0 is stored under an empty project id, scope 1 under the project's own. A project that
  // was given as an empty string is therefore still told apart from no project by the scope
  // number. No row means no context rows, and the counts stay at their defaults.
  const auto row = conn.query_one(std::string("SELECT turns + blank_starts, invocations, mcp_calls FROM ") +
                                      kContextSummary + " WHERE scope = ? AND project_id = ?",
                                  {project_id ? 1 : 0, project_id ? *project_id : std::string()});
  TimelineContextCounts out;
  if (row) out = {(*row)[0].as_int(), (*row)[1].as_int(), (*row)[2].as_int()};
  return out;
}

// Titles, times and order come from chat_sessions, the figures from the list row. The join names
// the empty provider key that kind 1 uses, so the whole primary key is known and at most one list
// row fits each session.
std::vector<TimelineSessionUsage> timeline_chat_session_usage(Connection& conn, int limit) {
  if (!timeline_summary_installed(conn) || !context_summary_present(conn))
    return timeline_chat_session_usage_scan(conn, limit);
  // A chat session whose rows all fall outside the counted ones is left
  // out, one without rows is listed with zeros (as the grouping does).
  return chat_usage_of(conn,
                       "SELECT c.id AS chat_session_id, c.provider_id, c.external_session_id, c.title, c.first_seen,"
                       " c.last_seen, " + session_usage_columns() + " FROM chat_sessions c LEFT JOIN " +
                           kSessionUsage + " s ON s.kind = 1 AND s.group_id = c.id AND s.provider_key = ''"
                           " WHERE s.kind IS NOT NULL OR NOT EXISTS (SELECT 1 FROM telemetry_session_timeline t"
                           " WHERE t.chat_session_id = c.id) ORDER BY c.last_seen DESC LIMIT ?",
                       limit);
}

// The ids of chat sessions are excluded now and not in the triggers, so a chat session registered
// after the coding rows were written hides them at once.
std::vector<TimelineSessionUsage> timeline_coding_session_usage(Connection& conn, int limit) {
  if (!timeline_summary_installed(conn) || !context_summary_present(conn))
    return timeline_coding_session_usage_scan(conn, limit);
  return unlinked_usage_of(conn,
                           "SELECT s.group_id AS session_id, s.provider, s.first_seen, s.last_seen, " +
                               session_usage_columns() + " FROM " + kSessionUsage + " s WHERE s.kind = 2 AND s.group_id" +
                               kNotAChatSession + " ORDER BY s.last_seen DESC LIMIT ?",
                           limit, "harness");
}

// Each list row stands for one session and provider. The provider column is shown as stored, not
// the encoded key, and a group without one appears as unknown.
std::vector<TimelineSessionUsage> timeline_unlinked_chat_usage(Connection& conn, int limit) {
  if (!timeline_summary_installed(conn) || !context_summary_present(conn))
    return timeline_unlinked_chat_usage_scan(conn, limit);
  return unlinked_usage_of(conn,
                           "SELECT s.group_id AS session_id, s.provider, s.first_seen, s.last_seen, " +
                               session_usage_columns() + " FROM " + kSessionUsage +
                               " s WHERE s.kind = 3 ORDER BY s.last_seen DESC LIMIT ?",
                           limit, "unknown");
}

// ---------------------------------------------------------------------------
// Chat history

namespace {

// The rows of a project's own history: those of coding clients.
constexpr const char* kCodingHistoryRows = "(client_source = 'coding' OR client_source IS NULL)";

// Expects role, text and time in this order. Its queries leave out rows without text, which is why
// the text alone is read as a plain value.
std::vector<HistoryEntry> history_of(Connection& conn, std::string_view sql, const Params& params) {
  std::vector<HistoryEntry> out;
  for (const auto& r : conn.query(sql, params)) {
    out.push_back({r[0].opt_text(), r[1].as_text(), r[2].opt_text()});
  }
  return out;
}

std::vector<ChatTurn> turns_of(Connection& conn, std::string_view sql, const Params& params) {
  std::vector<ChatTurn> out;
  for (const auto& r : conn.query(sql, params)) {
    // The positions follow kTurnColumns; a column added or moved there has to be matched here.
    out.push_back({r[0].as_int(), r[1].as_int(), r[2].opt_text(), r[3].opt_text(), r[4].opt_text(),
                   r[5].as_text(), r[6].opt_text()});
  }
  return out;
}

// Written for the table alias t, which the three queries using it have to provide.
constexpr const char* kTurnColumns =
    "t.id, t.turn_id, t.role, t.text, t.recorded_at, t.session_id, t.chat_session_id";

}  // namespace

// Gives each distinct text once, with the time it was last recorded. When the same text was stored
// under several roles MIN picks one by byte order: assistant comes before user. Rows of the client
// source web are not part of this history.
std::vector<HistoryEntry> timeline_chat_history(Connection& conn, const std::string& provider_id,
                                                const std::string& external_session_id, int limit) {
  return history_of(conn,
                    "SELECT MIN(t.role), t.text, MAX(t.recorded_at) AS last_at"
                    " FROM telemetry_session_timeline t JOIN chat_sessions c ON c.id = t.chat_session_id"
                    " WHERE c.provider_id = ? AND c.external_session_id = ?"
                    " AND t.client_source IN ('chat', 'browser_ext') AND t.text IS NOT NULL AND t.text != ''"
                    " GROUP BY t.text ORDER BY last_at DESC LIMIT ?",
                    {provider_id, external_session_id, limit});
}

// Does the same for a project's coding rows by sorting and grouping them all.
// timeline_project_history falls back on it while the text indexes are missing.
std::vector<HistoryEntry> timeline_project_history_grouped(Connection& conn, const std::string& project_id,
                                                           int limit) {
  return history_of(conn,
                    std::string("SELECT MIN(role), text, MAX(recorded_at) AS last_at FROM telemetry_session_timeline"
                                " WHERE project_id = ? AND ") +
                        kCodingHistoryRows + " AND text IS NOT NULL AND text != ''"
                        " GROUP BY text ORDER BY last_at DESC LIMIT ?",
                    {project_id, limit});
}

// Returns the newest turns first, so the limit keeps the latest ones. Empty texts are let through
// here, as the query excludes just NULL.
std::vector<ChatTurn> timeline_chat_turns(Connection& conn, const std::string& chat_session_id, int limit) {
  return turns_of(conn,
                  std::string("SELECT ") + kTurnColumns +
                      " FROM telemetry_session_timeline t WHERE t.chat_session_id = ? AND t.text IS NOT NULL"
                      " ORDER BY t.recorded_at DESC LIMIT ?",
                  {chat_session_id, limit});
}

std::vector<ChatTurn> timeline_provider_turns(Connection& conn, const std::string& provider_id, int limit) {
  return turns_of(conn,
                  std::string("SELECT ") + kTurnColumns +
                      " FROM telemetry_session_timeline t JOIN chat_sessions c ON c.id = t.chat_session_id"
                      " WHERE c.provider_id = ? AND t.text IS NOT NULL ORDER BY t.recorded_at DESC LIMIT ?",
                  {provider_id, limit});
}

// length() counts characters of a text, not bytes, so min_chars means the same for any script.
std::vector<ChatTurn> timeline_recent_long_turns(Connection& conn, const std::string& chat_session_id,
                                                 int min_chars, int limit) {
  return turns_of(conn,
                  std::string("SELECT ") + kTurnColumns +
                      " FROM telemetry_session_timeline t WHERE t.chat_session_id = ? AND t.text IS NOT NULL"
                      " AND length(t.text) >= ? ORDER BY t.recorded_at DESC LIMIT ?",
                  {chat_session_id, min_chars, limit});
}

// The delete trigger takes each row out of the summary. To do so it asks whether the chat session
// exists, so the rows have to go before the chat session itself is removed.
std::int64_t timeline_delete_chat_session(Connection& conn, const std::string& chat_session_id) {
  return conn.execute("DELETE FROM telemetry_session_timeline WHERE chat_session_id = ?", {chat_session_id})
      .rowcount();
}

// Empties the telemetry table and returns the number of rows removed. It opens no transaction of
// its own: hold, deletion and reset are meant to run inside one of the caller's, so that no other
// connection finds an emptied table beside full totals.
std::int64_t timeline_delete_all(Connection& conn) {
  if (!timeline_summary_installed(conn)) return conn.execute("DELETE FROM telemetry_session_timeline").rowcount();
  // Row by row the triggers would take the summary down to zero; it is
  // reset at once instead, in the same transaction.
  conn.execute(std::string("INSERT INTO ") + kSummaryHold + " (id) VALUES (1)");
  // With the hold row in place the delete trigger does nothing for these rows, so the summary
  // still shows the old figures until the statements below have run.
  const std::int64_t removed = conn.execute("DELETE FROM telemetry_session_timeline").rowcount();
  conn.execute(std::string("DELETE FROM ") + kSessionSummary);
  conn.execute(std::string("DELETE FROM ") + kTurnSummary);
  conn.execute(std::string("DELETE FROM ") + kContextSummary);
  conn.execute(std::string("DELETE FROM ") + kContextTurns);
  conn.execute(std::string("DELETE FROM ") + kOverlaySessions);
  conn.execute(std::string("DELETE FROM ") + kSessionUsage);
  conn.execute(std::string("DELETE FROM ") + kSessionTurns);
  // The overlay's totals row is set to zero and not deleted: the triggers update id 1 and would
  // find nothing to add to if it were gone. The same holds for the totals row below.
  std::string overlay_zero;
  for (const auto& fig : overlay_figures())
    overlay_zero += (overlay_zero.empty() ? "" : ", ") + std::string(fig.column) + " = 0";
  conn.execute(std::string("UPDATE ") + kOverlaySummary + " SET " + overlay_zero);
  std::string zero;
  // Both lists are needed, because the distinct-key counters are not among the figures but have to
  // return to zero together with the key tables.
  for (const auto& fig : figures()) zero += (zero.empty() ? "" : ", ") + std::string(fig.column) + " = 0";
  for (const char* counter : kKeyCounters) zero += std::string(", ") + counter + " = 0";
  conn.execute(std::string("UPDATE ") + kSummary + " SET " + zero);
  // Released last. While the hold remains, new rows would enter the table without being counted.
  conn.execute(std::string("DELETE FROM ") + kSummaryHold);
  return removed;
}

// ---------------------------------------------------------------------------
// The overlay's savings figures
// ---------------------------------------------------------------------------

namespace {

// Produces one question mark per local provider, to be filled by local_provider_params in the same
// order. With three names the list reads ?,?,? between its brackets.
std::string local_provider_condition() {
  std::string out = "LOWER(COALESCE(provider, '')) NOT IN (";
  for (std::size_t i = 0; i < std::size(LOCAL_ZERO_DOLLAR_PROVIDERS); ++i) out += i ? ",?" : "?";
  return out + ")";
}

std::vector<Value> local_provider_params() {
  return std::vector<Value>(std::begin(LOCAL_ZERO_DOLLAR_PROVIDERS), std::end(LOCAL_ZERO_DOLLAR_PROVIDERS));
}

// The test-session patterns depend on the session id alone, so they are
// matched once per distinct id (read from the (session_id, user_turn_id)
// index) instead of once per row; a row is then kept or dropped by a lookup
// of its id. Ids are never NULL (the column is NOT NULL).
constexpr const char* TEST_SESSION_SETS =
    "WITH sids AS (SELECT DISTINCT session_id AS s FROM telemetry_session_timeline),"
    " lower_test AS (SELECT s FROM sids WHERE LOWER(COALESCE(s, '')) LIKE 'e2e-%'"
    " OR LOWER(COALESCE(s, '')) LIKE 'test-%' OR LOWER(COALESCE(s, '')) LIKE 'demo-%'),"
    " upper_test AS (SELECT s FROM sids WHERE UPPER(COALESCE(s, '')) LIKE '%PRICING_TEST%'"
    " OR UPPER(COALESCE(s, '')) LIKE '%FINAL_E2E%' OR UPPER(COALESCE(s, '')) LIKE '%E2E_TURN%') ";
// The rule of architecture_saved without a row alias, for queries that read the telemetry table
// alone. The two must stay alike.
constexpr const char* ARCHITECTURE_SAVED =
    "CASE WHEN injected = 1 AND counterfactual_input_tokens IS NOT NULL AND actual_input_tokens IS NOT NULL"
    " THEN MAX(0, counterfactual_input_tokens - actual_input_tokens) ELSE 0 END";

std::int64_t int_or_zero(const Value& v) { return v.is_null() ? 0 : v.as_int(); }

}  // namespace

// Computes the overlay's figures in one pass over the table. The shared conditions stand in the
// WHERE clause and equal overlay_state_row.
TimelineOverlayFigures timeline_overlay_figures_scan(Connection& conn) {
  // The money, architecture, cache and count figures share the provider,
  // completeness, lowercase-session and client conditions; the rest of each
  // figure's conditions sit inside its own aggregate, so one scan serves all.
  const std::string money_rows = "(session_id NOT IN upper_test AND chat_session_id IS NULL)";
  const std::string cache_rows = "(session_id NOT IN upper_test)";
  // The three money sums have no ELSE, so they are NULL when no money row exists, and the result
  // then leaves those figures absent. The token sums and counts are wrapped to give 0 instead.
  const std::string sql =
      std::string(TEST_SESSION_SETS) +
      "SELECT SUM(CASE WHEN " + money_rows + " THEN COALESCE(saved_input_cost_usd, 0.0) END) AS input_usd,"
      " SUM(CASE WHEN " + money_rows + " THEN COALESCE(saved_cache_cost_usd, 0.0) END) AS cache_usd,"
      " SUM(CASE WHEN " + money_rows + " THEN COALESCE(saved_output_cost_usd, 0.0) END) AS output_usd,"
      " COALESCE(SUM(" + ARCHITECTURE_SAVED + "), 0) AS architecture_saved,"
      " COALESCE(SUM(CASE WHEN " + cache_rows + " THEN COALESCE(cached_input_tokens,0) ELSE 0 END),0) AS total_saved,"
      " COALESCE(SUM(COALESCE(injected, 0)), 0) AS injected,"
      " COALESCE(SUM(CASE WHEN COALESCE(cached_input_tokens,0)>0 THEN 1 ELSE 0 END), 0) AS cached"
      " FROM telemetry_session_timeline WHERE " + local_provider_condition() +
      " AND COALESCE(incomplete,0)=0 AND session_id NOT IN lower_test"
      " AND COALESCE(client_source, 'coding') IN ('coding', 'harness')";
  auto row = conn.query_one(sql, Params(local_provider_params()));
  TimelineOverlayFigures f;
  if (!row) return f;
  // Read as optional values, to carry the difference between no money rows and a sum of zero
  // through to the caller.
  f.input_usd = (*row)[0].opt_double();
  f.cache_usd = (*row)[1].opt_double();
  f.output_usd = (*row)[2].opt_double();
  f.architecture_saved = int_or_zero((*row)[3]);
  f.cache_saved = int_or_zero((*row)[4]);
  f.injected = int_or_zero((*row)[5]);
  f.cached = int_or_zero((*row)[6]);
  return f;
}

// Groups by the stored values themselves; GROUP BY puts NULLs into one group, which the summary
// reaches through its encoded keys. No order is asked for in either form, so callers should not
// depend on one.
std::vector<TimelineSessionTokens> timeline_session_tokens_scan(Connection& conn) {
  const std::string sql = std::string(TEST_SESSION_SETS) + "SELECT chat_session_id, session_id, provider, SUM(" +
                          ARCHITECTURE_SAVED +
                          ") AS architecture_saved, SUM(COALESCE(cached_input_tokens,0)) AS cache_saved"
                          // Always true; it lets the query use the partial index
                          // idx_telemetry_session_savings.
                          " FROM telemetry_session_timeline WHERE session_id IS NOT NULL"
                          " AND session_id NOT IN lower_test"
                          " AND COALESCE(incomplete,0)=0 AND session_id NOT IN upper_test"
                          " GROUP BY chat_session_id, session_id, provider";
  std::vector<TimelineSessionTokens> out;
  for (const auto& row : conn.query(sql)) {
    out.push_back({row[0].opt_text(), row[1].opt_text(), row[2].opt_text(), int_or_zero(row[3]),
                   int_or_zero(row[4])});
  }
  return out;
}

// Gives the same figures from the overlay's totals row. Its sums start at 0, so the row count
// money_rows has to stand in for the NULL that the scan would return.
TimelineOverlayFigures timeline_overlay_figures(Connection& conn) {
  if (!timeline_summary_installed(conn) || !context_summary_present(conn)) return timeline_overlay_figures_scan(conn);
  TimelineOverlayFigures f;
  const auto row = conn.query_one(std::string("SELECT * FROM ") + kOverlaySummary + " WHERE id = 1");
  if (!row) return f;
  // No money row: no money figures (as the scan's SUMs over no value).
  if (int_of(*row, "money_rows") > 0) {
    f.input_usd = real_of(*row, "input_usd");
    f.cache_usd = real_of(*row, "cache_usd");
    f.output_usd = real_of(*row, "output_usd");
  }
  f.architecture_saved = int_of(*row, "architecture_saved");
  f.cache_saved = int_of(*row, "cache_saved");
  f.injected = int_of(*row, "injected");
  f.cached = int_of(*row, "cached");
  return f;
}

std::vector<TimelineSessionTokens> timeline_session_tokens(Connection& conn) {
  if (!timeline_summary_installed(conn) || !context_summary_present(conn)) return timeline_session_tokens_scan(conn);
  std::vector<TimelineSessionTokens> out;
  // Undoes key_of: an empty key was NULL, anything else loses its leading v. A key of v alone
  // turns back into the empty string.
  for (const auto& row : conn.query(std::string("SELECT CASE WHEN chat_key = '' THEN NULL ELSE substr(chat_key, 2) END,"
                                                " session_id, CASE WHEN provider_key = '' THEN NULL ELSE"
                                                " substr(provider_key, 2) END, architecture_saved, cache_saved FROM ") +
                                    kOverlaySessions)) {
    out.push_back({row[0].opt_text(), row[1].opt_text(), row[2].opt_text(), int_or_zero(row[3]),
                   int_or_zero(row[4])});
  }
  return out;
}

// Returns turns and average output length for each session of a project in the baseline period,
// over complete rows. Both ends of the time range are included. A turn with several invocations
// counts once, and the average takes just its primary output rows; a session without such a row,
// or without output counts, has no average. Session ids are not returned.
std::vector<TimelineCohortSession> timeline_cohort_sessions(Connection& conn, const std::string& project_id,
                                                            const std::string& from, const std::string& to) {
  std::vector<TimelineCohortSession> out;
  for (const auto& row : conn.query(
           "SELECT session_id,"
           " COUNT(DISTINCT CASE WHEN TRIM(COALESCE(user_turn_id,'')) <> '' THEN user_turn_id END)"
           " + SUM(CASE WHEN TRIM(COALESCE(user_turn_id,'')) = '' AND COALESCE(is_user_turn_start,1)=1"
           " THEN 1 ELSE 0 END) AS turns,"
           " AVG(CASE WHEN COALESCE(primary_output_invocation,1)=1 THEN actual_output_tokens END) AS avg_out"
           " FROM telemetry_session_timeline WHERE project_id = ? AND recorded_at BETWEEN ? AND ?"
           " AND baseline_period = 1 AND COALESCE(incomplete,0)=0 GROUP BY session_id",
           {project_id, from, to})) {
    out.push_back({int_or_zero(row[1]), row[2].opt_double()});
  }
  return out;
}

}  // namespace core::storage

namespace core::storage {

namespace {

// A text's identity as GROUP BY sees it: its storage class and its bytes.
std::pair<bool, std::string> text_key(const Value& text) {
  // A BLOB and a TEXT of equal bytes are different groups to SQLite, so the storage class is part
  // of the key. Pairs compare the flag first, which puts blobs after texts in ascending order, as
  // SQLite sorts them.
  return {text.type() == Value::Type::blob, text.as_text()};
}

// Same figures as grouping every text of the project, read newest first: a
// text's latest time is the time of its first row in that order, so the scan
// stops as soon as `limit` texts are known and the next row is older than the
// last of them. Texts whose latest times tie come in descending byte order,
// as the grouping's sort gives them. Each text's smallest role is then read through the
// index on its length and first characters.
// `only` narrows the rows read (an SQL condition on them, or empty).
std::vector<Row> recent_distinct_turns_newest_first(Connection& conn, const std::string& project_id,
                                                    std::int64_t limit, const std::string& only = {}) {
  // One distinct text with the time of its newest row. The role is looked up later, when it is
  // known which texts remain.
  struct Seen {
    Value text;
    Value recorded_at;
  };
  std::vector<Seen> seen;
  std::set<std::pair<bool, std::string>> known;
  // A negative limit is taken as 0 before the cast, which would otherwise make a huge unsigned
  // number of it. Zero then returns early, and the stop test below can rely on wanted - 1 being a
  // valid index.
  const auto wanted = static_cast<std::size_t>(std::max<std::int64_t>(limit, 0));
  if (wanted == 0) return {};
  std::string texts_sql = kRecentTextsSql, role_sql = kTextRoleSql;
  if (!only.empty()) {
    // The extra condition goes in front of the sorting, so the base query must contain ORDER BY;
    // the role query ends in its conditions and can simply be extended. Both get the same
    // condition, or the role could come from a row that the text list had left out.
    texts_sql.insert(texts_sql.find(" ORDER BY"), " AND " + only);
    role_sql += " AND " + only;
  }
  auto cursor = conn.execute(texts_sql, {project_id});
  while (auto row = cursor.fetchone()) {
    const Value& recorded_at = (*row)[1];
    // Equal times must still be collected, as the tie is settled by text afterwards. With a limit
    // of 2 and rows A 10:05, B 10:03, C 10:03, D 10:01, C is taken although two texts are known,
    // and D ends the loop.
    if (seen.size() >= wanted && !(recorded_at == seen[wanted - 1].recorded_at)) break;
    // The rows come newest first, so the first sighting of a text carries its latest time; later
    // rows with the same text fail the insert and are passed over.
    if (known.insert(text_key((*row)[0])).second) seen.push_back({(*row)[0], recorded_at});
  }
  // The loop may leave the statement half read. Replacing the cursor lets go of it before the role
  // lookups start.
  cursor = Cursor{};
  // Sorts each run of equal times by itself in descending text order, leaving the runs in place.
  // In the example above C moves ahead of B.
  for (auto first = seen.begin(); first != seen.end();) {
    auto last = std::find_if(first, seen.end(), [&](const Seen& s) { return !(s.recorded_at == first->recorded_at); });
    std::sort(first, last, [](const Seen& a, const Seen& b) { return text_key(b.text) < text_key(a.text); });
    first = last;
  }
  // The cut has to wait until the ties are sorted: A and C remain and B is dropped, where cutting
  // first would have kept B.
  if (seen.size() > wanted) seen.resize(wanted);

  // The column names are made once and shared by the result rows, so that callers can read them by
  // name as they do with rows of the grouped query.
  static const auto names = std::make_shared<const std::vector<std::string>>(
      std::vector<std::string>{"role", "text", "recorded_at"});
  std::vector<Row> out;
  out.reserve(seen.size());
  for (Seen& s : seen) {
    // The lookup binds the text, so it must come before the line below moves the text into the
    // result row. A text whose roles are all NULL gets a NULL role.
    auto role = conn.scalar(role_sql, {project_id, s.text});
    out.emplace_back(names, std::vector<Value>{role.value_or(Value{}), std::move(s.text), std::move(s.recorded_at)});
  }
  return out;
}

// Both indexes are required: one serves the reading in time order, the other the role lookup for
// each text. With either missing, the callers group the project's texts instead.
bool recent_text_indexes_present(Connection& conn) {
  return conn.query_one("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?", {kRecentTextIndex}) &&
         conn.query_one("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?", {kTextKeyIndex});
}

}  // namespace

// Chooses between two ways to the same result: reading newest first until enough texts are known,
// or grouping the whole project.
std::vector<Row> timeline_recent_distinct_turns(Connection& conn, const std::string& project_id,
                                                std::int64_t limit) {
  if (recent_text_indexes_present(conn)) return recent_distinct_turns_newest_first(conn, project_id, limit);
  return timeline_recent_distinct_turns_grouped(conn, project_id, limit);
}

// Narrows the fast form to the rows of coding clients, the condition that the grouped form has in
// its own query, so the choice of path does not change the answer.
std::vector<HistoryEntry> timeline_project_history(Connection& conn, const std::string& project_id, int limit) {
  if (!recent_text_indexes_present(conn)) return timeline_project_history_grouped(conn, project_id, limit);
  std::vector<HistoryEntry> out;
  for (const Row& r : recent_distinct_turns_newest_first(conn, project_id, limit, kCodingHistoryRows))
    out.push_back({r[0].opt_text(), r[1].as_text(), r[2].opt_text()});
  return out;
}

// Works on any file, with or without the indexes. It has to read all texts of the project before
// it knows which are the latest, whatever the limit.
std::vector<Row> timeline_recent_distinct_turns_grouped(Connection& conn, const std::string& project_id,
                                                        std::int64_t limit) {
  return conn.query(
      "SELECT MIN(role) AS role, text, MAX(recorded_at) AS recorded_at FROM telemetry_session_timeline"
      " WHERE project_id = ? AND text IS NOT NULL AND text != '' GROUP BY text ORDER BY MAX(recorded_at) DESC"
      " LIMIT ?",
      {project_id, limit});
}

// The test for complete rows belongs to the join condition. In a WHERE clause it would have to let
// the all-NULL row pass separately, and sessions with none but incomplete rows would vanish from
// the list. Test sessions and MCP rows are not filtered out here, so the figures can differ from
// those of timeline_chat_session_usage.
std::vector<Row> timeline_chat_session_summaries(Connection& conn, std::int64_t limit) {
  // The outer join gives a session without complete rows one all-NULL row:
  // "tst.chat_session_id IS NOT NULL" keeps it from counting as a turn.
  return conn.query(
      "SELECT cs.id AS chat_session_id, cs.provider_id, cs.external_session_id, cs.title, cs.first_seen,"
      " cs.last_seen,"
      " COUNT(DISTINCT CASE WHEN TRIM(COALESCE(tst.user_turn_id,'')) <> '' THEN tst.user_turn_id END)"
      " + SUM(CASE WHEN tst.chat_session_id IS NOT NULL AND TRIM(COALESCE(tst.user_turn_id,'')) = ''"
      " AND COALESCE(tst.is_user_turn_start,1)=1 THEN 1 ELSE 0 END) AS turn_count,"
      " SUM(COALESCE(tst.actual_input_tokens, 0)) AS total_input_tokens,"
      " SUM(COALESCE(tst.actual_output_tokens, 0)) AS total_output_tokens,"
      " SUM(COALESCE(tst.saved_input_cost_usd, 0.0)) AS input_saved_usd,"
      " SUM(COALESCE(tst.saved_cache_cost_usd, 0.0)) AS cache_saved_usd,"
      " SUM(COALESCE(tst.saved_output_cost_usd, 0.0)) AS output_saved_usd"
      " FROM chat_sessions cs LEFT JOIN telemetry_session_timeline tst ON tst.chat_session_id = cs.id"
      " AND COALESCE(tst.incomplete,0)=0 GROUP BY cs.id ORDER BY cs.last_seen DESC LIMIT ?",
      {limit});
}

// Reads in the order of the conversation, oldest first, so the limit keeps the beginning of a long
// session and not its end.
std::vector<Row> timeline_chat_session_turns(Connection& conn, const std::string& chat_session_id,
                                             std::int64_t limit) {
  return conn.query(
      "SELECT turn_id, role, text, recorded_at FROM telemetry_session_timeline WHERE chat_session_id = ?"
      " AND text IS NOT NULL AND text != '' ORDER BY recorded_at ASC LIMIT ?",
      {chat_session_id, limit});
}

// Returns where the matches are but not their text; timeline_turn_text_slices can then fetch the
// parts of a turn by its id. The project condition is a separate query, which keeps the general
// one free of a parameter it does not use.
std::vector<Row> timeline_search_turns(Connection& conn, const std::string& needle,
                                       const std::optional<std::string>& project_id, std::int64_t limit) {
  // instr() rather than LIKE: LIKE would read "%" and "_" in the needle as
  // wildcards and stop at a NUL (so "\0" matched every turn). lower() folds
  // ASCII only, as LIKE did.
  if (project_id)
    return conn.query(
        "SELECT tst.id, tst.chat_session_id, tst.provider, tst.role, tst.recorded_at"
        " FROM telemetry_session_timeline tst WHERE tst.project_id = ? AND tst.text IS NOT NULL"
        " AND tst.text != '' AND instr(lower(tst.text), lower(?)) > 0 ORDER BY tst.recorded_at DESC LIMIT ?",
        {*project_id, needle, limit});
  return conn.query(
      "SELECT tst.id, tst.chat_session_id, tst.provider, tst.role, tst.recorded_at"
      " FROM telemetry_session_timeline tst WHERE tst.text IS NOT NULL AND tst.text != ''"
      " AND instr(lower(tst.text), lower(?)) > 0 ORDER BY tst.recorded_at DESC LIMIT ?",
      {needle, limit});
}

// Fetches the beginning of a turn's text and the surroundings of the first match without loading a
// long text whole. When positions cannot be trusted to mean single bytes it returns the whole text
// instead. An unknown id gives no result.
std::optional<TurnTextSlices> timeline_turn_text_slices(Connection& conn, std::int64_t id, const std::string& needle,
                                                        bool plain_needle, std::int64_t head_bytes,
                                                        std::int64_t before, std::int64_t after) {
  // Byte positions come from the text as a BLOB (substr() of a TEXT value
  // counts characters and stops at a NUL); lower() keeps every byte length.
  const auto found = conn.query_one(
      "SELECT typeof(text) = 'text', length(CAST(text AS BLOB)), instr(lower(text), lower(?)),"
      " instr(CAST(lower(text) AS BLOB), CAST(lower(?) AS BLOB)) FROM telemetry_session_timeline WHERE id = ?",
      {needle, needle, id});
  if (!found) return std::nullopt;
  TurnTextSlices out;
  // A text stored as a BLOB, or a NULL, is not text here. A NULL also leaves length and positions
  // NULL, which become 0.
  out.is_text = (*found)[0].as_int() != 0;
  out.bytes = (*found)[1].opt_int().value_or(0);
  out.match_char = (*found)[2].opt_int().value_or(0);
  out.match_byte = (*found)[3].opt_int().value_or(0);
  // Character and byte position agree when everything before the match is made of one-byte
  // characters. With an accented letter of two bytes ahead of it a match may stand at character 10
  // but byte 11; then, as with no match or a needle that is not plain, the caller receives the
  // whole text and has to search it itself.
  if (!plain_needle || !out.is_text || out.match_byte == 0 || out.match_char != out.match_byte) {
    out.whole = conn.scalar("SELECT text FROM telemetry_session_timeline WHERE id = ?", {id});
    // The row may be deleted between the two queries when no transaction surrounds them, so a
    // missing row is answered like an unknown id.
    if (!out.whole) return std::nullopt;
    return out;
  }
  // Positions count from 1. With a match at byte 500, before 100 and after 200 the slice starts at
  // 400 and is 300 bytes long, so after is measured from the first byte of the match. With a match
  // at byte 30 the start is held at 1 and the length becomes 229.
  const std::int64_t from = std::max<std::int64_t>(1, out.match_byte - before);
  const auto row = conn.query_one(
      "SELECT substr(CAST(text AS BLOB), 1, ?), substr(CAST(text AS BLOB), ?, ?) FROM telemetry_session_timeline"
      " WHERE id = ?",
      {head_bytes, from, out.match_byte - from + after, id});
  if (!row) return std::nullopt;
  out.head = (*row)[0].opt_text().value_or("");
  out.around = (*row)[1].opt_text().value_or("");
  return out;
}

// Records a context pack handed out through MCP as a telemetry row. Invocation index 0, no turn
// start and provider mcp keep it out of the turn and invocation counts, while its tokens enter the
// MCP figures. No message id is given, so repeated deliveries of the same block each add a row.
void timeline_record_mcp_delivery(Connection& conn, const std::string& project_id, const std::string& block_hash,
                                  std::int64_t pack_tokens, std::optional<std::int64_t> raw_tokens, bool injected,
                                  const std::string& measurement_basis) {
  // All deliveries of a project share this one session id, and their turn numbers run on within
  // it: the query takes the highest turn_id and adds 1. As an aggregate it returns a row even when
  // the session has none yet, so the first delivery gets turn 1.
  const std::string session = "mcp:" + project_id;
  conn.execute(
      "INSERT INTO telemetry_session_timeline (session_id, client_source, turn_id, project_id,"
      " model_invocation_index, is_user_turn_start, provider, model, actual_input_tokens, actual_output_tokens,"
      " baseline_full_repo, tokens_estimated, block_hash, injected, measurement_basis)"
      " SELECT ?, 'coding', COALESCE(MAX(turn_id), 0) + 1, ?, 0, 0, 'mcp', 'private-ide-agent', ?, 0, ?, 1, ?, ?, ?"
      " FROM telemetry_session_timeline WHERE session_id = ?",
      {session, project_id, pack_tokens, raw_tokens, block_hash, injected ? 1 : 0, measurement_basis, session});
}

// Returns the three saved amounts of each matching row unsummed and with their stored types,
// leaving rounding and addition to the caller. Both ends of the time range are included.
std::vector<std::vector<Value>> timeline_user_savings(Connection& conn, const std::string& user_id,
                                                      const std::string& from, const std::string& to,
                                                      const std::vector<std::string>& bases) {
  std::string markers;
  // The first three parameters match the fixed question marks; the loop then appends one marker
  // and one value per basis, so that both grow in the same order.
  std::vector<Value> params{user_id, from, to};
  for (const std::string& basis : bases) {
    markers += markers.empty() ? "?" : ",?";
    params.emplace_back(basis);
  }
  // With no basis nothing can match, so the query is not run at all.
  if (markers.empty()) return {};
  const std::string sql =
      "SELECT saved_input_cost_usd, saved_cache_cost_usd, saved_output_cost_usd"
      " FROM telemetry_session_timeline"
      " WHERE user_id = ? AND recorded_at BETWEEN ? AND ? AND measurement_basis IN (" + markers + ")";
  std::vector<std::vector<Value>> rows;
  for (const Row& row : conn.query(sql, Params(std::move(params)))) rows.push_back(row.values());
  return rows;
}

// Adds to the stored counter in a single statement, so two writers cannot both read the same old
// value. A stored 12 and 3 more rows give 15; a stored text without a number, or a negative one,
// gives 3.
void timeline_add_lost_rows(Connection& conn, std::int64_t rows) {
  // The value is text in that table: a stored count that does not read as a
  // number starts again from 0 rather than failing the intake.
  conn.execute(
      "INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = "
      "CAST(MAX(0, CAST(value AS INTEGER)) + CAST(excluded.value AS INTEGER) AS TEXT)",
      {std::string(LOST_TURN_ROWS_KEY), std::to_string(rows)});
}

// Reads the counter with the same leniency as it is written: a missing key gives 0, text without a
// number casts to 0, and a negative value is raised to 0.
std::int64_t timeline_lost_rows(Connection& conn) {
  const auto value = conn.scalar("SELECT CAST(value AS INTEGER) FROM settings WHERE key = ?",
                                 {std::string(LOST_TURN_ROWS_KEY)});
  return value && !value->is_null() ? std::max<std::int64_t>(0, value->as_int()) : 0;
}

}  // namespace core::storage
