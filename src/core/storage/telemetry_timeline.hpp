// The table `telemetry_session_timeline` as the telemetry intake writes it:
// one row per model invocation or captured chat message, the probes the
// intake runs before writing, the hand-over of a user turn's primary output
// and the write itself (an insert, or the update of a repeated message id).
//
// Every function runs on the caller's connection and inside whatever
// transaction the caller holds; none commits. Database errors propagate as
// the driver's error kinds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/sqlite_compat.hpp"

namespace core::storage {

/// The written columns of one row, in table order (id, user_id and
/// recorded_at are the database's). Booleans are stored as 1/0.
struct TimelineRow {
  std::string session_id;
  std::optional<std::string> message_id;
  std::string client_source;
  std::int64_t turn_id = 0;
  std::optional<std::string> user_turn_id;
  std::optional<std::int64_t> user_turn_number;
  std::int64_t model_invocation_index = 1;
  bool is_user_turn_start = true;
  std::string project_id;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::int64_t> actual_input_tokens;
  std::optional<std::int64_t> actual_output_tokens;
  std::optional<std::string> chat_session_id;
  std::optional<std::string> role;
  std::optional<std::string> text;
  std::optional<std::int64_t> char_count;
  std::optional<std::int64_t> baseline_no_context;
  std::optional<std::int64_t> baseline_full_repo;
  std::optional<std::int64_t> baseline_naive_rag;
  bool tokens_estimated = false;
  std::optional<std::string> block_hash;
  bool injected = false;
  std::optional<std::int64_t> latency_ms_total;
  std::optional<std::int64_t> latency_ms_ttft;
  bool cache_eligible = false;
  bool cache_hit_estimated = false;
  std::int64_t cached_input_tokens = 0;
  std::optional<std::string> cache_measurement_source;
  std::optional<std::int64_t> counterfactual_input_tokens;
  std::int64_t injected_context_tokens = 0;
  bool primary_output_invocation = false;
  bool incomplete = false;
  double saved_input_cost_usd = 0.0;
  double saved_cache_cost_usd = 0.0;
  double saved_output_cost_usd = 0.0;
  std::string measurement_basis = "input_measured";
  bool baseline_period = false;
};

/// Whether the session already holds a row with this message id.
bool timeline_message_exists(Connection& conn, const std::string& session_id, const std::string& message_id);

/// The highest invocation index recorded as complete, with output, for the
/// session's user turn (a missing index counts 1); 0 when there is none.
std::int64_t timeline_prior_max_invocation(Connection& conn, const std::string& session_id,
                                           const std::string& user_turn_id);

/// Whether the session holds a complete row that carries a counterfactual.
bool timeline_has_counterfactual(Connection& conn, const std::string& session_id);

/// Takes the primary output (flag and output saving) away from the turn's
/// rows whose invocation index is at most `model_invocation_index`.
void timeline_hand_over_primary_output(Connection& conn, const std::string& session_id,
                                       const std::string& user_turn_id, std::int64_t model_invocation_index);

/// Inserts `row`. With `update_repeated_message` (the row has a non-empty
/// message id) a row of the same (session_id, message_id) is updated
/// instead: new values replace the measured columns, null keeps the stored
/// value of the identity/linkage columns, and the first call's turn_id,
/// project, provider, model, role, baseline_no_context, injected and
/// cache_hit_estimated stay. Returns the id of the row written (inserted or
/// updated).
std::int64_t timeline_write(Connection& conn, const TimelineRow& row, bool update_repeated_message);

// ---------------------------------------------------------------------------
// Chat history (read-only, nothing committed).
// ---------------------------------------------------------------------------

/// One text of a history, de-duplicated: the smallest role among the rows
/// that hold it and the time of its latest copy (the stored text).
struct HistoryEntry {
  std::optional<std::string> role;
  std::string text;
  std::optional<std::string> recorded_at;
};

/// Texts (non-empty) of the rows linked to the chat session of
/// (provider_id, external_session_id) whose client source is "chat" or
/// "browser_ext"; one entry per distinct text, latest first, at most `limit`.
std::vector<HistoryEntry> timeline_chat_history(Connection& conn, const std::string& provider_id,
                                                const std::string& external_session_id, int limit);

/// The same over the project's rows whose client source is "coding" or NULL.
/// Read newest first through the recent-text indexes below when the
/// database has them (stops after the newest texts), else by grouping every
/// text of the project; `_grouped` always groups (the reference).
std::vector<HistoryEntry> timeline_project_history(Connection& conn, const std::string& project_id, int limit);
std::vector<HistoryEntry> timeline_project_history_grouped(Connection& conn, const std::string& project_id,
                                                           int limit);

/// One stored turn, columns as stored.
struct ChatTurn {
  std::int64_t id = 0;
  std::int64_t turn_id = 0;
  std::optional<std::string> role;
  std::optional<std::string> text;
  std::optional<std::string> recorded_at;
  std::string session_id;
  std::optional<std::string> chat_session_id;
};

/// Rows of the chat session with a text (an empty one included), newest
/// first, at most `limit`.
std::vector<ChatTurn> timeline_chat_turns(Connection& conn, const std::string& chat_session_id, int limit);

/// Rows with a text of every chat session of the provider, newest first, at
/// most `limit`.
std::vector<ChatTurn> timeline_provider_turns(Connection& conn, const std::string& provider_id, int limit);

/// Rows of the chat session whose text holds at least `min_chars`
/// characters, newest first, at most `limit` (the rewrite context's recent
/// turns while embeddings are pending).
std::vector<ChatTurn> timeline_recent_long_turns(Connection& conn, const std::string& chat_session_id,
                                                 int min_chars, int limit);

/// Erasing: the rows linked to the chat session / every row. In the
/// caller's transaction (the implicit one opens at the DELETE); nothing is
/// committed. Return the number of rows removed.
std::int64_t timeline_delete_chat_session(Connection& conn, const std::string& chat_session_id);
std::int64_t timeline_delete_all(Connection& conn);

// ---------------------------------------------------------------------------
// Usage aggregates for the dashboards (read-only, nothing committed).
//
// Rows shared by every aggregate: complete rows only (`incomplete` 1 is left
// out, NULL reads 0) and no test sessions (session ids "e2e-%", "test-%",
// "demo-%" lowercased, "%PRICING_TEST%", "%FINAL_E2E%", "%E2E_TURN%"
// uppercased, as LIKE patterns). A row whose provider is "mcp" (any case)
// records an MCP tool call. A turn count is the number of distinct user-turn
// keys of rows with a non-blank user-turn id plus the rows with a blank one
// that start a turn (`is_user_turn_start` 1 or NULL).
// ---------------------------------------------------------------------------

/// The usage counts over rows linked to an existing chat session or, without
/// a chat session, of a known client source. Turn keys carry the session id,
/// so equal user-turn ids of two sessions stay apart. MCP rows are counted
/// only in `mcp_tool_calls` and `mcp_context_tokens`.
struct TimelineUsageTotals {
  std::int64_t session_count = 0;
  std::int64_t turn_count = 0;
  std::int64_t model_invocation_count = 0;
  std::int64_t mcp_tool_call_count = 0;
  std::int64_t total_input = 0;
  std::int64_t total_output = 0;
  std::int64_t mcp_context_tokens = 0;
  std::int64_t injected_turns = 0;
  std::int64_t cache_turns = 0;
  std::int64_t cache_invocations = 0;
};
/// From the running summary when the database has it (see
/// timeline_summary_install), else by scanning every row; the figures are
/// the same either way.
TimelineUsageTotals timeline_usage_totals(Connection& conn);
/// Always by scanning every row (the reference the summary is held to).
TimelineUsageTotals timeline_usage_totals_scan(Connection& conn);

/// Saved US dollars (unrounded) per class and the measured tokens saved,
/// over rows naming a chat session (existing or not) or of a known client
/// source. Chat class: "chat", "browser_ext", "web"; coding: "coding",
/// "harness".
struct TimelineSavingsTotals {
  double input_usd = 0.0, cache_usd = 0.0, output_usd = 0.0;
  double chat_input_usd = 0.0, chat_cache_usd = 0.0, chat_output_usd = 0.0;
  double coding_input_usd = 0.0, coding_cache_usd = 0.0, coding_output_usd = 0.0;
  /// Sum of max(0, counterfactual - actual) where both are known, plus the
  /// provider-reported cached input tokens.
  std::int64_t tokens_saved = 0;
};
/// From the running summary when present, else by scanning (as above).
TimelineSavingsTotals timeline_savings_totals(Connection& conn);
TimelineSavingsTotals timeline_savings_totals_scan(Connection& conn);

/// The running summary behind the two totals, the context counts and the
/// dashboard's session list: a totals row, one row per counted session key
/// and one per user-turn key (and the same for the context counts, over all
/// projects and per project, and for each listed session), kept by
/// triggers on every
/// insert, update and delete of telemetry rows (whoever writes them, in the
/// writer's transaction), so that the dashboard reads a few rows instead of
/// aggregating the whole table. Each trigger works out the rules of its
/// row once, into a scratch row the trigger empties again. Made once, filled
/// from the rows present then, under the write lock; a no-op when it exists
/// in its present form (one of an earlier form is made again). Commits.
///
/// A row counts in the usage figures when the chat session it names exists
/// as the row is written (or removed); the scan asks at read time. The two
/// differ only when a chat session is added or removed while rows name it,
/// which the enforced foreign key prevents.
void timeline_summary_install(Connection& conn);
bool timeline_summary_installed(Connection& conn);

/// The largest token count (in absolute value) one model call can report:
/// far above any context window, and small enough that no sum over the
/// table's rows can leave 64-bit integers.
inline constexpr std::int64_t TOKEN_COUNT_LIMIT = 1'000'000'000;
/// The largest saving in US dollars (in absolute value) one row can hold.
inline constexpr double COST_USD_LIMIT = 1e9;
/// The token columns a request can fill, each bounded by TOKEN_COUNT_LIMIT.
inline constexpr const char* TIMELINE_TOKEN_COLUMNS[] = {
    "actual_input_tokens", "actual_output_tokens",        "baseline_full_repo",     "baseline_naive_rag",
    "baseline_no_context", "cached_input_tokens",         "counterfactual_input_tokens", "injected_context_tokens"};
/// Rows written before the intake refused impossible figures: a token count
/// beyond TOKEN_COUNT_LIMIT becomes unknown (NULL), a saving beyond
/// COST_USD_LIMIT (or not finite) becomes 0.0, and the running summary is
/// dropped so that timeline_summary_install rebuilds it from the mended
/// rows. Returns the number of rows mended; commits when there were any.
std::int64_t timeline_mend_impossible_figures(Connection& conn);

/// The context-delivery counts of the accuracy figures over the rows that
/// carried context (`injected` 1) and are complete (`incomplete` 0, NULL
/// reads 0): user turns (distinct session/user-turn keys of non-MCP rows
/// with a non-blank user-turn id, plus the non-MCP rows with a blank one
/// that start a turn), non-MCP model invocations and MCP tool calls. Over
/// every project, or over the rows whose project id equals `project_id`.
/// `since` (a datetime() modifier such as "-7 days") keeps the rows whose
/// `recorded_at` is at least that long before now.
struct TimelineContextCounts {
  std::int64_t user_turns = 0;
  std::int64_t invocations = 0;
  std::int64_t mcp_calls = 0;
};
/// From the running summary when the database has it and no `since` is
/// given, else by scanning; the figures are the same either way.
TimelineContextCounts timeline_context_counts(Connection& conn, const std::optional<std::string>& project_id,
                                              const std::optional<std::string>& since);
/// Always by scanning (the reference the summary is held to).
TimelineContextCounts timeline_context_counts_scan(Connection& conn, const std::optional<std::string>& project_id,
                                                   const std::optional<std::string>& since);

/// One session's usage for the dashboard's session list.
struct TimelineSessionUsage {
  std::optional<std::string> chat_session_id;
  std::string provider_id;
  std::string external_session_id;
  std::optional<std::string> title;
  std::optional<std::string> first_seen;
  std::optional<std::string> last_seen;
  std::int64_t turn_count = 0;
  std::int64_t model_invocations = 0;
  std::int64_t mcp_tool_calls = 0;
  std::int64_t mcp_context_tokens = 0;
  std::int64_t total_input_tokens = 0;
  std::int64_t total_output_tokens = 0;
  std::int64_t injected_turns = 0;
  std::int64_t cache_hit_turns = 0;
  std::int64_t tokens_saved_est = 0;
  double input_saved_usd = 0.0;
  double cache_saved_usd = 0.0;
  double output_saved_usd = 0.0;
};

/// Chat sessions with their linked rows, most recently seen first. A chat
/// session without rows reports zeros (not one blank turn and invocation).
std::vector<TimelineSessionUsage> timeline_chat_session_usage(Connection& conn, int limit);
/// Unlinked rows of coding clients grouped by session id, latest first;
/// session ids that are some chat session's external id are left out.
/// `provider_id` is "harness" when the rows carry none.
std::vector<TimelineSessionUsage> timeline_coding_session_usage(Connection& conn, int limit);
/// Unlinked rows of chat clients grouped by session id and provider, latest
/// first, without an MCP split. `provider_id` is "unknown" when empty.
std::vector<TimelineSessionUsage> timeline_unlinked_chat_usage(Connection& conn, int limit);
/// The three lists read from the running summary's per-session rows when
/// the database has them (a read of the listed sessions only), else by
/// grouping every row; the `_scan` forms always group (the reference the
/// summary is held to). The figures are the same either way, but for the
/// last binary digits of the dollar sums; sessions seen at the same second
/// may come in another order.
std::vector<TimelineSessionUsage> timeline_chat_session_usage_scan(Connection& conn, int limit);
std::vector<TimelineSessionUsage> timeline_coding_session_usage_scan(Connection& conn, int limit);
std::vector<TimelineSessionUsage> timeline_unlinked_chat_usage_scan(Connection& conn, int limit);

// ---------------------------------------------------------------------------
// The overlay's savings figures (read-only, nothing committed). Local
// zero-dollar providers are compared in lower case, a NULL provider as "".
// ---------------------------------------------------------------------------

/// Providers whose calls cost nothing and save nothing, in ascending order.
inline constexpr const char* LOCAL_ZERO_DOLLAR_PROVIDERS[] = {"llama-cpp", "llamacpp", "lm-studio", "lmstudio",
                                                              "local",     "mcp",      "ollama",    "qwen"};

/// The state figures over complete rows of coding clients ("coding",
/// "harness", NULL) without local providers and without the "e2e-", "test-",
/// "demo-" sessions: money (only rows without a chat session and outside the
/// "PRICING_TEST", "FINAL_E2E", "E2E_TURN" sessions; none when no row
/// qualifies), the architecture tokens (injected rows, max(0, counterfactual
/// - actual)), the cached input tokens (outside the uppercase patterns),
/// and the injected and cached row counts. One scan of the table.
struct TimelineOverlayFigures {
  std::optional<double> input_usd, cache_usd, output_usd;
  std::int64_t architecture_saved = 0;
  std::int64_t cache_saved = 0;
  std::int64_t injected = 0;
  std::int64_t cached = 0;
};
/// From the running summary when present, else by scanning (the money sums
/// are kept as running sums, so they may differ from a fresh scan in the
/// last binary digits).
TimelineOverlayFigures timeline_overlay_figures(Connection& conn);
TimelineOverlayFigures timeline_overlay_figures_scan(Connection& conn);

/// Token savings per (chat session, session id, provider) over complete rows
/// outside every test-session pattern, of any client and provider.
struct TimelineSessionTokens {
  std::optional<std::string> chat_session_id;
  std::optional<std::string> session_id;
  std::optional<std::string> provider;
  std::int64_t architecture_saved = 0;
  std::int64_t cache_saved = 0;
};
/// From the running summary when present (groups in no particular order),
/// else by scanning.
std::vector<TimelineSessionTokens> timeline_session_tokens(Connection& conn);
std::vector<TimelineSessionTokens> timeline_session_tokens_scan(Connection& conn);

/// One session of a baseline window: its user turns and the mean output
/// tokens of its primary-output rows (none without such a row).
struct TimelineCohortSession {
  std::int64_t turns = 0;
  std::optional<double> avg_output;
};
/// The complete rows of `project_id` marked as baseline rows whose
/// `recorded_at` text lies between `from` and `to` ("YYYY-MM-DD HH:MM:SS",
/// both included), grouped by session id.
std::vector<TimelineCohortSession> timeline_cohort_sessions(Connection& conn, const std::string& project_id,
                                                            const std::string& from, const std::string& to);

}  // namespace core::storage

// ---------------------------------------------------------------------------
// Turn reads for the MCP tools (read-only; every value as the database holds
// it, NULL included).
// ---------------------------------------------------------------------------

namespace core::storage {

/// The project's most recent distinct non-empty turn texts, newest first:
/// columns role (the smallest of the text's rows), text, recorded_at (the
/// latest). At most `limit` rows.
/// Read newest first through the two indexes below when the database has
/// them (stops after the newest texts), else by grouping every text.
std::vector<Row> timeline_recent_distinct_turns(Connection& conn, const std::string& project_id,
                                                std::int64_t limit);
/// The same rows by grouping every text of the project (the reference).
std::vector<Row> timeline_recent_distinct_turns_grouped(Connection& conn, const std::string& project_id,
                                                        std::int64_t limit);

/// The project's non-empty turns by time, and by text length and first 32
/// characters (a bounded key instead of a second copy of every text).
inline constexpr const char* kRecentTextIndex = "idx_telemetry_recent_texts";
inline constexpr const char* kTextKeyIndex = "idx_telemetry_text_key";
/// The two reads of the newest-first path (each must plan through its index).
inline constexpr const char* kRecentTextsSql =
    "SELECT text, recorded_at FROM telemetry_session_timeline"
    " WHERE project_id = ? AND text IS NOT NULL AND text != '' ORDER BY recorded_at DESC";
// "text = ?" stays inside the aggregate: as a WHERE term the planner would put
// the value in place of the column in the other terms and lose the index.
inline constexpr const char* kTextRoleSql =
    "SELECT MIN(CASE WHEN text = ?2 THEN role END) FROM telemetry_session_timeline"
    " WHERE project_id = ?1 AND text IS NOT NULL AND text != ''"
    " AND length(text) = length(?2) AND substr(text, 1, 32) = substr(?2, 1, 32)";

/// Chat sessions, most recently seen first, with chat_session_id,
/// provider_id, external_session_id, title, first_seen, last_seen,
/// turn_count (distinct non-blank user-turn ids plus the joined rows with a
/// blank one that start a turn; a session without complete rows counts 0),
/// total_input_tokens, total_output_tokens, input_saved_usd,
/// cache_saved_usd, output_saved_usd (sums over the complete rows; NULL
/// when there are none).
std::vector<Row> timeline_chat_session_summaries(Connection& conn, std::int64_t limit);

/// The chat session's oldest `limit` non-empty turns, oldest first: turn_id,
/// role, text, recorded_at.
std::vector<Row> timeline_chat_session_turns(Connection& conn, const std::string& chat_session_id,
                                             std::int64_t limit);

/// Turns whose non-empty text contains `needle` literally (ASCII case
/// ignored; "%", "_" and NUL are plain characters), newest first, without
/// their texts: id, chat_session_id, provider, role, recorded_at. Only the
/// project's rows when `project_id` is given.
std::vector<Row> timeline_search_turns(Connection& conn, const std::string& needle,
                                       const std::optional<std::string>& project_id, std::int64_t limit);

/// What a reply needs of one turn's text without reading it out whole.
struct TurnTextSlices {
  bool is_text = false;  // the value is of type TEXT
  std::int64_t bytes = 0;
  /// 1-based position of the first occurrence of the needle (ASCII case
  /// ignored), counted in characters and in bytes; 0 when there is none.
  /// Equal when every character before it is a single byte.
  std::int64_t match_char = 0;
  std::int64_t match_byte = 0;
  std::string head;    // the first `head_bytes` bytes
  std::string around;  // from `before` bytes before the match to `after` bytes past its start
  /// The value as stored, unless it is text, `plain_needle` was given and
  /// every character before the match is a single byte.
  std::optional<Value> whole;
};

/// The slices of the text of turn `id` around `needle` (bytes as stored;
/// a cut may split a UTF-8 sequence), each part read once. nullopt for an
/// unknown id.
std::optional<TurnTextSlices> timeline_turn_text_slices(Connection& conn, std::int64_t id, const std::string& needle,
                                                        bool plain_needle, std::int64_t head_bytes,
                                                        std::int64_t before, std::int64_t after);

/// Appends one MCP code-context delivery to the session "mcp:<project_id>"
/// (client source "coding", provider "mcp", model "private-ide-agent",
/// invocation index 0, not a turn start, tokens estimated) with the next
/// turn number of that session, read inside the inserting statement so that
/// concurrent deliveries get distinct numbers. Does not commit.
void timeline_record_mcp_delivery(Connection& conn, const std::string& project_id, const std::string& block_hash,
                                  std::int64_t pack_tokens, std::optional<std::int64_t> raw_tokens, bool injected,
                                  const std::string& measurement_basis);

// ---------------------------------------------------------------------------
// Rows the proxy could not deliver: the figures read from the table miss them.
// Kept as one count in the `settings` table (key LOST_TURN_ROWS_KEY).
// ---------------------------------------------------------------------------

inline constexpr const char* LOST_TURN_ROWS_KEY = "telemetry.lost_turn_rows";

/// Adds `rows` (at least 1) to the count of lost rows. Does not commit.
void timeline_add_lost_rows(Connection& conn, std::int64_t rows);

/// The count of lost rows so far (0 when none was ever told).
std::int64_t timeline_lost_rows(Connection& conn);

// ---------------------------------------------------------------------------
// Savings of one user over a billing cycle (read-only, nothing committed).
// ---------------------------------------------------------------------------

/// The three savings columns (input, cache, output), as stored, of the rows
/// of `user_id` recorded between `from` and `to` (texts in the column's own
/// "YYYY-MM-DD HH:MM:SS" form, both included) whose measurement basis is one
/// of `bases`. One statement; every value is bound.
std::vector<std::vector<Value>> timeline_user_savings(Connection& conn, const std::string& user_id,
                                                      const std::string& from, const std::string& to,
                                                      const std::vector<std::string>& bases);

}  // namespace core::storage
