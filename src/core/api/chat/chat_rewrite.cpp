/*
 * Picks earlier turns of a chat that fit a draft prompt, and stores telemetry about such rewrites.
 * The rewrite route runs in three steps: a first database job resolves the session and may settle
 * the answer early, the draft is then embedded with no connection held, and a second job ranks the
 * turns by similarity or falls back to recent ones. Both outcomes go through turn_record and
 * answer_of, so they share one reply shape. The telemetry route is a plain handler that maps its
 * bound body to one record and inserts it.
 */
#include "core/api/chat/chat_rewrite.hpp"

#include <algorithm>
#include <functional>

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "core/storage/chat_sessions.hpp"
#include "core/storage/retrieval.hpp"
#include "core/storage/rewrite_telemetry.hpp"
#include "core/storage/telemetry_timeline.hpp"
#include "core/storage/timeline_vectors.hpp"

namespace core::api::chat {
using json = nlohmann::ordered_json;
namespace net = common::net;

namespace {

// Only null becomes nullopt; an empty string stays a present value, so callers that care test for
// it themselves.
std::optional<std::string> opt_text(const json& v) {
  return v.is_null() ? std::nullopt : std::optional<std::string>(v.get<std::string>());
}
json opt_json(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// Runs `fn` with a request connection on the database pool; the connection
// goes back (what was not committed discarded) also when `fn` throws.
net::Task<void> with_conn(CoreApp& app, const std::function<void(Connection&)>& fn) {
  // The job captures by reference, so `app` and `fn` must stay alive until the awaited offload is
  // done.
  std::function<void()> job = [&] {
    ConnPool::Lease lease = app.open_conn();
    try {
      fn(lease.conn);
    } catch (...) {
      // Returned before rethrowing; the normal path has its own close_conn below, so the lease is
      // moved out exactly once.
      app.close_conn(std::move(lease));
      throw;
    }
    app.close_conn(std::move(lease));
  };
  co_await net::offload_database(std::move(job));
}

// Used in two cases: the external id leads to no chat session, or the session was found but holds
// no turns.
json no_history() {
  json out;
  out["retrieved_turns"] = json::array();
  out["total_session_turns"] = 0;
  out["degraded"] = false;
  out["reason"] = "no_history";
  return out;
}

// Carries no total_session_turns, because this answer is settled before the session's statistics
// are read.
json draft_too_short() {
  json out;
  out["retrieved_turns"] = json::array();
  out["degraded"] = false;
  out["reason"] = "draft_too_short";
  return out;
}

// Kept unrounded; turn_record picks the members through pointers and rounds them for output.
struct Scores {
  double similarity, recency, final_score;
};

// Without `scores` the three score keys are still present, as null, so clients see the same keys
// in both modes. With them, each is rounded to 4 places: 0.81234 becomes 0.8123. `now` is passed
// in so that all ages in one reply are measured from the same instant.
json turn_record(std::int64_t id, const std::optional<std::string>& role, const std::string& text,
                 const std::string& recorded_at, const std::optional<Scores>& scores, common::UtcTime now) {
  auto score = [&](double Scores::*field) { return scores ? json(common::py_round((*scores).*field, 4)) : json(nullptr); };
  json r;
  r["timeline_id"] = id;
  r["role"] = opt_json(role);
  r["text"] = text;
  r["captured_at"] = storage::recorded_at_to_iso(recorded_at);
  r["similarity_score"] = score(&Scores::similarity);
  r["recency_score"] = score(&Scores::recency);
  r["final_score"] = score(&Scores::final_score);
  r["age_human"] = storage::age_human(storage::parse_recorded_at(recorded_at), now);
  return r;
}

// `considered` counts the candidates before any budget cut, and turns_returned those left: 12
// candidates cut to 5 report 12 and 5. The tokens used are summed over the returned turns only.
json answer_of(const std::vector<json>& turns, std::int64_t budget_total, const storage::ChatEmbeddingStats& stats,
               std::size_t considered, bool degraded) {
  std::int64_t used = 0;
  for (const auto& t : turns) used += storage::estimate_tokens(t["text"].get_ref<const std::string&>());
  json out;
  out["retrieved_turns"] = turns;
  out["token_budget_used"] = used;
  out["token_budget_total"] = budget_total;
  out["total_session_turns"] = stats.total_turns;
  out["turns_with_embeddings"] = stats.with_embeddings;
  out["turns_pending_embedding"] = stats.pending;
  out["turns_considered"] = considered;
  out["turns_returned"] = turns.size();
  out["degraded"] = degraded;
  // The same reason is given for both causes of the fallback, a draft without an embedding and a
  // session without embedded turns.
  if (degraded) out["reason"] = "embeddings_pending";
  return out;
}

// The fallback needs no vectors: it takes recent turns of at least MIN_CANDIDATE_CHARS and
// reverses their order. The budget is reported but does not shorten the list.
json degraded_answer(Connection& conn, const std::string& chat_session_id, std::int64_t budget,
                     const storage::ChatEmbeddingStats& stats, common::UtcTime now) {
  auto rows = storage::timeline_recent_long_turns(conn, chat_session_id, MIN_CANDIDATE_CHARS, storage::CANDIDATE_K);
  std::vector<json> turns;
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    turns.push_back(turn_record(it->id, it->role, it->text.value_or(""), it->recorded_at.value_or(""), std::nullopt,
                                now));
  }
  return answer_of(turns, budget, stats, rows.size(), true);
}

json ranked_answer(Connection& conn, const std::string& chat_session_id, const std::string& provider_id,
                   const std::vector<double>& query, std::int64_t budget, const storage::ChatEmbeddingStats& stats,
                   common::UtcTime now) {
  auto candidates = storage::rank_chat_turns(conn, chat_session_id, provider_id, query, MIN_CANDIDATE_CHARS,
                                            storage::CANDIDATE_K);
  std::vector<json> scored;
  for (const auto& c : candidates) {
    const std::string recorded_at = c.recorded_at.value_or("");
    // Storage gives a distance, where smaller is closer, so it is turned round: a distance of 0.25
    // scores as a similarity of 0.75.
    auto s = storage::compute_final_score(1.0 - c.distance, recorded_at, now);
    scored.push_back(turn_record(c.id, c.role, c.text, recorded_at, Scores{s.similarity, s.recency, s.final_score},
                                 now));
  }
  // The budget cut must come before the sort, since it is given the candidates in the order of
  // their ranking; sorting first would hand it the turns by age instead.
  auto selected = storage::fit_to_budget(scored, budget);
  // Puts the chosen turns back into conversation order. The timestamps are compared as text, which
  // matches time order as long as they share one ISO form; equal ones keep their selected order.
  std::stable_sort(selected.begin(), selected.end(), [](const json& a, const json& b) {
    return a["captured_at"].get_ref<const std::string&>() < b["captured_at"].get_ref<const std::string&>();
  });
  return answer_of(selected, budget, stats, candidates.size(), false);
}

// A coroutine that holds `call` and `clock` by reference across its suspensions, so both must
// outlive the returned task.
net::Task<Reply> context_for_chat_rewrite(RouteCall& call, const common::Clock& clock) {
  // Read once, so that waiting for the embedding does not shift recency scores or ages.
  const common::UtcTime now = clock.now();
  const json& b = call.body;
  const std::string draft = b["draft_prompt"].get<std::string>();
  const std::string provider_id = b["provider_id"].get<std::string>();
  const std::int64_t budget = b["target_token_budget"].get<std::int64_t>();
  std::optional<std::string> chat_session_id = opt_text(b["chat_session_id"]);
  const std::optional<std::string> external = opt_text(b["external_session_id"]);
  // The binder cannot express "one of these two", so the rule is checked here, before any
  // connection is taken.
  if (!chat_session_id && !external) {
    throw HTTPException(422, "Either chat_session_id or external_session_id must be provided");
  }

  std::optional<json> early;
  storage::ChatEmbeddingStats stats;
  // The steps are built as locals: g++ 12 mishandles temporaries inside a
  // co_await expression.
  const std::function<void(Connection&)> prepare = [&](Connection& conn) {
    // A given chat_session_id wins and the external id is then not looked up. Otherwise the id
    // found is written to the outer variable, which the second step dereferences.
    if (!chat_session_id) {
      chat_session_id = storage::find_chat_session_id(conn, *external, provider_id);
      if (!chat_session_id) {
        early = no_history();
        return;
      }
    }
    // Surrounding blanks do not count towards the minimum, and length is in code points, not
    // bytes. Checking here spares short drafts the statistics query and the embedding.
    if (common::cp_len(common::strip(draft)) < static_cast<std::size_t>(MIN_DRAFT_CHARS)) {
      early = draft_too_short();
      return;
    }
    stats = storage::chat_embedding_stats(conn, *chat_session_id);
    if (stats.total_turns == 0) early = no_history();
  };
  co_await with_conn(call.app, prepare);
  // `early` set means the answer is complete; past this point chat_session_id is known to hold a
  // value and the session to have turns.
  if (early) co_return std::move(*early);

  // Runs between the two leases, so a slow embedding does not tie up a pooled connection.
  auto embedding = co_await storage::embed_text_async(draft, call.client_gone);
  // Nobody is left to answer.
  if (call.client_gone && call.client_gone->fired()) co_return json::object();

  json answer;
  const std::function<void(Connection&)> answer_step = [&](Connection& conn) {
    // Ranking needs a vector on both sides, one for the draft and at least one for the session's
    // turns.
    if (!embedding || stats.with_embeddings == 0) {
      answer = degraded_answer(conn, *chat_session_id, budget, stats, now);
    } else {
      answer = ranked_answer(conn, *chat_session_id, provider_id, *embedding, budget, stats, now);
    }
  };
  co_await with_conn(call.app, answer_step);
  co_return answer;
}

Reply record_rewrite_telemetry(RouteCall& call) {
  const json& b = call.body;
  Connection& conn = call.db();
  storage::RewriteRecord r;
  r.rewrite_id = b["rewrite_id"].get<std::string>();
  r.external_session_id = opt_text(b["external_session_id"]);
  r.provider_id = b["provider_id"].get<std::string>();
  // An empty external id is treated as none and skips the lookup. The record is written even when
  // no chat session is found.
  if (r.external_session_id && !r.external_session_id->empty()) {
    r.chat_session_id = storage::find_chat_session_id(conn, *r.external_session_id, r.provider_id);
  }
  r.draft_prompt_chars = b["draft_prompt_chars"].get<std::int64_t>();
  r.retrieved_turn_count = b["retrieved_turn_count"].get<std::int64_t>();
  if (!b["retrieved_turn_avg_similarity"].is_null())
    r.retrieved_turn_avg_similarity = b["retrieved_turn_avg_similarity"].get<double>();
  const json& ages = b["retrieved_turn_age_dist_hours"];
  // Null and an empty list both leave the field unset, so "[]" is not stored.
  if (ages.is_array() && !ages.empty()) {
    json as_floats = json::array();
    // The binder has checked that the items are numbers but lets integers through; each becomes a
    // double, so 3 is written out as a float.
    for (const auto& a : ages) as_floats.push_back(a.get<double>());
    r.retrieved_turn_age_dist_hours = common::dumps(as_floats, common::json_style::standard);
  }
  r.user_confirmed = b["user_confirmed"].get<bool>();
  r.delimiter_format = b["delimiter_format"].get<std::string>();
  // Unset and 0 stay distinct: null leaves the member as it was, while a sent 0 is stored.
  if (!b["token_budget_used"].is_null()) r.token_budget_used = b["token_budget_used"].get<std::int64_t>();
  if (!b["token_budget_total"].is_null()) r.token_budget_total = b["token_budget_total"].get<std::int64_t>();
  r.degraded = b["degraded"].get<bool>();
  r.degraded_reason = opt_text(b["degraded_reason"]);
  storage::insert_rewrite_record(conn, r);
  json out;
  out["status"] = "ok";
  return out;
}

// Required and nullable are opposites here: a required field refuses null, and an optional one
// defaults to null, which opt_text reads as nullopt.
Field text_field(std::string name, bool required) {
  return {.name = std::move(name), .type = FieldType::String, .required = required, .nullable = !required};
}
// For an optional field the handler has to test for null before reading the integer.
Field int_field(std::string name, bool required) {
  return {.name = std::move(name), .type = FieldType::Integer, .required = required, .nullable = !required};
}
// Required and not nullable, so the handler can read a bool without a check.
Field flag(std::string name) { return {.name = std::move(name), .type = FieldType::Boolean, .required = true}; }

}  // namespace

// The route keeps the pointer, not a copy, so a clock passed in must live as long as the routes
// can be called.
void register_chat_rewrite_routes(CoreApp& app, const common::Clock* clock) {
  if (clock == nullptr) clock = &common::system_clock();
  // Leaves uses_conn unset, because the handler leases its own connections through with_conn.
  Route rewrite{.method = "POST", .path = "/context/for-chat-rewrite", .name = "context_for_chat_rewrite"};
  rewrite.body = std::vector<Field>{
      text_field("chat_session_id", false),
      text_field("external_session_id", false),
      text_field("draft_prompt", true),
      {.name = "target_token_budget", .type = FieldType::Integer, .default_value = 1500},
      text_field("provider_id", true),
  };
  rewrite.async = [clock](RouteCall& call) { return context_for_chat_rewrite(call, *clock); };
  app.add_route(std::move(rewrite));

  // This handler is synchronous and works through call.db(), hence uses_conn.
  Route telemetry{.method = "POST", .path = "/telemetry/rewrite", .name = "record_rewrite_telemetry",
                  .uses_conn = true};
  telemetry.body = std::vector<Field>{
      text_field("rewrite_id", true),
      text_field("external_session_id", false),
      text_field("provider_id", true),
      int_field("draft_prompt_chars", true),
      int_field("retrieved_turn_count", true),
      {.name = "retrieved_turn_avg_similarity", .type = FieldType::Number, .nullable = true},
      {.name = "retrieved_turn_age_dist_hours", .type = FieldType::Array, .nullable = true,
       .item_type = FieldType::Number},
      flag("user_confirmed"),
      {.name = "delimiter_format", .type = FieldType::String, .default_value = "xml_tags"},
      int_field("token_budget_used", false),
      int_field("token_budget_total", false),
      flag("degraded"),
      text_field("degraded_reason", false),
  };
  telemetry.plain = record_rewrite_telemetry;
  app.add_route(std::move(telemetry));
}

}  // namespace core::api::chat
