/*
 * Turns telemetry aggregates into the JSON of three GET routes. Each handler passes its request's
 * connection to one compute function, which runs the storage queries and shapes their results;
 * nothing is kept between calls. Percentages go through pct and dollar amounts through usd, so
 * both are rounded alike wherever they appear. The JSON type keeps insertion order, so the order
 * of the assignments is the key order clients receive.
 */
#include "core/api/dashboard_state.hpp"

#include "common/pytext.hpp"
#include "core/storage/telemetry_timeline.hpp"

namespace core::api {

namespace {

using json = nlohmann::ordered_json;

double pct(std::int64_t part, std::int64_t whole) {
  const double rate = whole > 0 ? static_cast<double>(part) / static_cast<double>(whole) : 0.0;
  return common::py_round(rate * 100.0, 1);
}

// Four decimals keep amounts below a cent visible: 0.00126 becomes 0.0013.
double usd(double value) { return common::py_round(value, 4); }

// Builds one list entry. An absent optional becomes JSON null rather than a left-out key, so chat
// and coding records have the same shape and differ in kind only by `source`, which the caller
// supplies.
json session_record(const storage::TimelineSessionUsage& u, const char* source) {
  json r;
  r["chat_session_id"] = u.chat_session_id ? json(*u.chat_session_id) : json(nullptr);
  r["provider_id"] = u.provider_id;
  r["external_session_id"] = u.external_session_id;
  r["title"] = u.title ? json(*u.title) : json(nullptr);
  r["first_seen"] = u.first_seen ? json(*u.first_seen) : json(nullptr);
  r["last_seen"] = u.last_seen ? json(*u.last_seen) : json(nullptr);
  r["turn_count"] = u.turn_count;
  r["model_invocations"] = u.model_invocations;
  r["mcp_tool_calls"] = u.mcp_tool_calls;
  r["mcp_context_tokens"] = u.mcp_context_tokens;
  r["total_input_tokens"] = u.total_input_tokens;
  r["total_output_tokens"] = u.total_output_tokens;
  r["injected_turns"] = u.injected_turns;
  r["cache_hit_turns"] = u.cache_hit_turns;
  r["tokens_saved_est"] = u.tokens_saved_est;
  r["input_saved_usd"] = usd(u.input_saved_usd);
  r["cache_saved_usd"] = usd(u.cache_saved_usd);
  r["output_saved_usd"] = usd(u.output_saved_usd);
  r["source"] = source;
  return r;
}

}  // namespace

json _compute_dashboard_state(Connection& conn) {
  const storage::TimelineUsageTotals u = storage::timeline_usage_totals(conn);
  const storage::TimelineSavingsTotals m = storage::timeline_savings_totals(conn);

  // Written below under two keys, injection_rate_pct and recall_pct, which therefore hold the same
  // number.
  const double recall = pct(u.injected_turns, u.turn_count);
  const std::int64_t saved_tokens = m.tokens_saved;
  const char* status;
  const char* explanation;
  // The first test that holds decides, so the order matters. Positive savings win over everything
  // else; after that the chain names the earliest stage that has not happened yet, injection
  // before cache reuse. The last branch is left for turns that were injected and reused while the
  // saved tokens are zero or less. For example, 0 saved tokens, 4 injected turns and 0 cache turns
  // give pending_no_cache_hit.
  if (saved_tokens > 0) {
    status = "measured";
    explanation = "Measured once per visible user turn plus provider-reported cached input tokens.";
  } else if (u.injected_turns == 0) {
    status = "pending_no_injection";
    explanation = "Not measured yet: no routed turn received Quillmere context.";
  } else if (u.cache_turns == 0) {
    status = "pending_no_cache_hit";
    explanation = "Not measured yet: context was injected, but no later routed turn reused the cache.";
  } else {
    status = "unmeasurable_missing_baseline";
    explanation = "Not measurable for these turns: a comparable fresh-injection baseline was not recorded.";
  }

  json s;
  s["status"] = "alive";
  s["sessions"] = u.session_count;
  s["turns"] = u.turn_count;
  s["model_invocations"] = u.model_invocation_count;
  s["mcp_tool_calls"] = u.mcp_tool_call_count;
  s["mcp_context_tokens"] = u.mcp_context_tokens;
  s["total_input_tokens"] = u.total_input;
  s["total_output_tokens"] = u.total_output;
  s["injected_turns"] = u.injected_turns;
  s["cache_hit_turns"] = u.cache_turns;
  s["cache_hit_invocations"] = u.cache_invocations;
  s["injection_rate_pct"] = recall;
  // Counted per model invocation, whereas savings_pct on the next line counts per turn. With 10
  // turns, 5 of them cache turns, and 40 invocations, 30 of them cached, this is 75.0 and
  // savings_pct is 50.0.
  s["cache_hit_rate_pct"] = pct(u.cache_invocations, u.model_invocation_count);
  s["savings_pct"] = pct(u.cache_turns, u.turn_count);
  s["recall_pct"] = recall;
  s["total_tokens_saved_est"] = saved_tokens;
  s["token_savings_status"] = status;
  s["token_savings_explanation"] = explanation;
  // The parts are rounded first and the total is summed from the rounded parts, so it agrees with
  // the figures shown beside it. Three parts of 0.00004 each become 0, and the total is 0 rather
  // than 0.0001. The outer usd removes the binary residue that the addition can leave.
  const double in = usd(m.input_usd), cache = usd(m.cache_usd), out = usd(m.output_usd);
  s["total_input_saved_usd"] = in;
  s["total_cache_saved_usd"] = cache;
  s["total_output_saved_usd"] = out;
  s["total_saved_usd"] = usd(in + cache + out);
  const double ci = usd(m.chat_input_usd), cc = usd(m.chat_cache_usd), co = usd(m.chat_output_usd);
  s["chat_input_saved_usd"] = ci;
  s["chat_cache_saved_usd"] = cc;
  s["chat_output_saved_usd"] = co;
  s["chat_saved_usd"] = usd(ci + cc + co);
  const double di = usd(m.coding_input_usd), dc = usd(m.coding_cache_usd), dout = usd(m.coding_output_usd);
  s["coding_input_saved_usd"] = di;
  s["coding_cache_saved_usd"] = dc;
  s["coding_output_saved_usd"] = dout;
  s["coding_saved_usd"] = usd(di + dc + dout);
  return s;
}

json _compute_dashboard_sessions(Connection& conn) {
  // All three queries run, in this order; the list reads chat, unlinked
  // chat, then coding.
  const auto chat = storage::timeline_chat_session_usage(conn, 200);
  const auto coding = storage::timeline_coding_session_usage(conn, 50);
  const auto unlinked = storage::timeline_unlinked_chat_usage(conn, 50);
  json sessions = json::array();
  for (const auto& u : chat) sessions.push_back(session_record(u, "chat"));
  // Unlinked chat usage gets the same `source` as linked chat, so that field does not tell the two
  // apart.
  for (const auto& u : unlinked) sessions.push_back(session_record(u, "chat"));
  for (const auto& u : coding) sessions.push_back(session_record(u, "coding"));
  // Taken before the move below gives the array away. It counts the entries returned, after the
  // limits of 200, 50 and 50, not the sessions stored.
  const std::size_t count = sessions.size();
  json out;
  out["sessions"] = std::move(sessions);
  out["total_count"] = count;
  return out;
}

json _compute_dashboard_completeness(Connection& conn) {
  const std::int64_t lost = storage::timeline_lost_rows(conn);
  json c;
  c["lost_turn_rows"] = lost;
  // Exactly zero lost rows counts as complete; 3 lost rows give false beside a lost_turn_rows of
  // 3.
  c["figures_complete"] = lost == 0;
  return c;
}

void register_dashboard_state_routes(CoreApp& app) {
  // uses_conn belongs with the handler's call.db(): the compute functions open no connection of
  // their own.
  Route state{.method = "GET", .path = "/api/dashboard/state", .name = "dashboard_state", .uses_conn = true};
  state.plain = [](RouteCall& call) -> Reply { return _compute_dashboard_state(call.db()); };
  app.add_route(std::move(state));

  Route sessions{.method = "GET", .path = "/api/dashboard/sessions", .name = "dashboard_sessions",
                 .uses_conn = true};
  sessions.plain = [](RouteCall& call) -> Reply { return _compute_dashboard_sessions(call.db()); };
  app.add_route(std::move(sessions));

  Route completeness{.method = "GET", .path = "/api/dashboard/completeness", .name = "dashboard_completeness",
                     .uses_conn = true};
  completeness.plain = [](RouteCall& call) -> Reply { return _compute_dashboard_completeness(call.db()); };
  app.add_route(std::move(completeness));
}

}  // namespace core::api
