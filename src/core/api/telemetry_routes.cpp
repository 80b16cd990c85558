/*
 * Each validated request body becomes a storage row in two phases. Look-ups and side calls that
 * may commit on their own run first, then the decisions that compare the row with its neighbours
 * run inside one immediate transaction. The field list near the end feeds the body check and the
 * turn handler reads the body by the same names, so the two must change together. Both writing
 * handlers queue on one process-wide mutex before they ask SQLite for its write lock. The chat
 * link, the baseline check and the embedding queue catch their own failures, so the row can be
 * stored without them.
 */
#include "core/api/telemetry_routes.hpp"

#include <chrono>
#include <mutex>

#include "common/logging.hpp"
#include "common/pytext.hpp"
#include "core/storage/chat_sessions.hpp"
#include "core/storage/db.hpp"
#include "core/pricing/lookup.hpp"
#include "core/pricing/savings.hpp"
#include "core/storage/telemetry_timeline.hpp"

namespace core::api {
using json = nlohmann::ordered_json;

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto log = common::named_logger(LOGGER_NAME);
  return log;
}

// The function-local static gives every caller the same mutex. It is a timed one so that a post
// can give up after a bounded wait instead of blocking for good.
std::timed_mutex& intake_write_turn() {
  static std::timed_mutex turn;
  return turn;
}

// Maps a JSON null to an empty optional; a value of another type than a string makes get throw.
// Reading a const json by a key it lacks is undefined, so every name record_turn reads must be
// declared in turn_telemetry_fields.
std::optional<std::string> opt_text(const json& v) {
  return v.is_null() ? std::nullopt : std::optional<std::string>(v.get<std::string>());
}
std::optional<std::int64_t> opt_int(const json& v) {
  return v.is_null() ? std::nullopt : std::optional<std::int64_t>(v.get<std::int64_t>());
}
bool non_empty(const std::optional<std::string>& v) { return v && !v->empty(); }

// Folds whatever the client sent into two labels. For example " Browser_Ext " is stripped and
// lowered to "browser_ext" and gives "chat", while an absent, empty or unknown label gives
// "coding".
std::string normalise_client_source(const std::optional<std::string>& sent) {
  const std::string label = common::lower(common::strip(sent.value_or("")));
  return label == "chat" || label == "browser_ext" || label == "web" ? "chat" : "coding";
}

// A field is either required or nullable, never both. record_turn relies on this when it reads
// required names with a plain get and optional ones through opt_text or opt_int.
Field text_field(std::string name, bool required = false) {
  return {.name = std::move(name), .type = FieldType::String, .required = required, .nullable = !required};
}
Field int_field(std::string name, bool required = false) {
  return {.name = std::move(name), .type = FieldType::Integer, .required = required, .nullable = !required};
}
Field int_default(std::string name, int value) {
  return {.name = std::move(name), .type = FieldType::Integer, .default_value = value};
}
// A token count no model call can report is refused (422 naming the field):
// stored, it would overflow every sum the dashboards read.
Field tokens(Field field) {
  // The range is symmetric, so negative counts pass this check. record_turn raises negative cached
  // and injected counts to zero itself.
  field.ge = -static_cast<double>(storage::TOKEN_COUNT_LIMIT);
  field.le = static_cast<double>(storage::TOKEN_COUNT_LIMIT);
  return field;
}
Field flag(std::string name, bool value) {
  return {.name = std::move(name), .type = FieldType::Boolean, .default_value = value};
}

// What record_turn learns before its transaction.
struct Prepared {
  // Filled before the transaction and completed inside it, where the primary output, the
  // counterfactual and the savings are settled.
  storage::TimelineRow row;
  bool update_repeated_message = false;
  bool primary_output_eligible = true;
  // Only a proposal: the transaction stores it if the session holds no counterfactual yet.
  std::optional<std::int64_t> counterfactual_candidate;
  // Empty when no rates were found or savings do not apply; all three savings then stay zero.
  std::optional<pricing::Rates> rates;
  // Only the second number is used here, as the average output token count to compare with.
  std::optional<std::pair<double, double>> baseline_stats;
  bool savings_apply = false;
};

// Stores one model call. The order matters: the chat link and cohort calls come first because they
// may commit, then the write turn is taken, then the transaction decides ownership and writes, and
// the embedding queue follows the commit.
Reply record_turn(RouteCall& call, const common::Clock& clock) {
  const json& b = call.body;
  Connection& conn = call.db();
  const CohortApi& cohort = *call.cohort;
  Prepared p;
  storage::TimelineRow& row = p.row;
  row.session_id = b["session_id"].get<std::string>();
  // An empty message id counts as absent everywhere, storage included: stored
  // as "", a second one in the session would collide on the unique index.
  row.message_id = opt_text(b["message_id"]);
  if (row.message_id && row.message_id->empty()) row.message_id.reset();
  row.client_source = normalise_client_source(opt_text(b["client_source"]));
  row.turn_id = b["turn_id"].get<std::int64_t>();
  row.user_turn_id = opt_text(b["user_turn_id"]);
  row.user_turn_number = opt_int(b["user_turn_number"]);
  row.model_invocation_index = b["model_invocation_index"].get<std::int64_t>();
  row.is_user_turn_start = b["is_user_turn_start"].get<bool>();
  row.project_id = b["project_id"].get<std::string>();
  row.provider = opt_text(b["provider"]);
  row.model = opt_text(b["model"]);
  row.actual_input_tokens = opt_int(b["actual_input_tokens"]);
  row.actual_output_tokens = opt_int(b["actual_output_tokens"]);
  row.role = opt_text(b["role"]);
  row.text = opt_text(b["text"]);
  row.char_count = opt_int(b["char_count"]);
  row.baseline_no_context = opt_int(b["baseline_no_context"]);
  row.baseline_full_repo = opt_int(b["baseline_full_repo"]);
  row.baseline_naive_rag = opt_int(b["baseline_naive_rag"]);
  row.tokens_estimated = b["tokens_estimated"].get<bool>();
  row.block_hash = opt_text(b["block_hash"]);
  row.injected = b["injected"].get<bool>();
  row.latency_ms_total = opt_int(b["latency_ms_total"]);
  row.latency_ms_ttft = opt_int(b["latency_ms_ttft"]);
  row.cache_eligible = b["cache_eligible"].get<bool>();
  row.cache_hit_estimated = b["cache_hit_estimated"].get<bool>();
  // A negative count is stored as 0, and the later test for more than zero then skips the cache
  // saving.
  row.cached_input_tokens = std::max<std::int64_t>(0, b["cached_input_tokens"].get<std::int64_t>());
  row.cache_measurement_source = opt_text(b["cache_measurement_source"]);
  row.injected_context_tokens = std::max<std::int64_t>(0, b["injected_context_tokens"].get<std::int64_t>());
  row.incomplete = b["incomplete"].get<bool>();
  p.primary_output_eligible = b["primary_output_eligible"].get<bool>();
  // Tells the write that a row with this message id may already exist and is to be rewritten.
  // Posts without an id never ask for that.
  p.update_repeated_message = row.message_id.has_value();

  // The duplicate test decides only whether a linked chat session counts a
  // new turn; the unique index keeps one row per message id.
  bool is_new_turn = row.is_user_turn_start;
  if (row.message_id && storage::timeline_message_exists(conn, row.session_id, *row.message_id)) {
    is_new_turn = false;
  }

  const auto external = opt_text(b["external_session_id"]);
  // A post lacking either value skips the link silently and keeps its client source. If both are
  // present but unusable, for example an id of blanks only, the else branch marks the source
  // "invalid" and the row is still stored.
  if (non_empty(external) && non_empty(row.provider)) {
    const std::string ext_id(common::strip(*external));
    const std::string provider(common::strip(*row.provider));
    if (!ext_id.empty() && !provider.empty() && storage::is_valid_external_session_id(ext_id)) {
      try {
        row.chat_session_id = storage::upsert_chat_session(conn, provider, ext_id, is_new_turn);
      } catch (const std::exception& e) {
        logger()->warn("upsert_chat_session failed (provider={} ext_id={}): {} — storing turn without session link",
                       common::py_repr(provider), common::py_repr(ext_id), e.what());
        // The failed call may have left a transaction open. SQLite does not nest transactions, so
        // it must end before the next step begins its own.
        if (conn.in_transaction()) conn.rollback();
      }
    } else {
      // Replaces the "chat" or "coding" label chosen above.
      row.client_source = "invalid";
      logger()->debug("Skipping invalid external_session_id={} (provider={})", common::py_repr(*external),
                      common::py_repr(*row.provider));
    }
  }

  // Stays false when either cohort call throws, so a failed check stores the row as outside the
  // baseline window. An empty project id skips the check with the same result.
  bool in_baseline = false;
  if (!row.project_id.empty()) {
    try {
      in_baseline = cohort.is_in_baseline_window(row.project_id, conn);
      if (!in_baseline) cohort.compute_and_close_baseline(row.project_id, conn);
    } catch (const std::exception& e) {
      logger()->debug("baseline check failed for {}: {}", row.project_id, e.what());
      if (conn.in_transaction()) conn.rollback();
    }
  }
  row.baseline_period = in_baseline;

  // An unfinished call never competes for the turn's primary output, even if it reports output
  // tokens.
  const bool output_candidate = !row.incomplete && row.actual_output_tokens.has_value();
  // The view passed here points into row.provider, which outlives the call. A missing provider is
  // passed on as an empty optional.
  if (p.primary_output_eligible && row.injected && !row.incomplete &&
      pricing::is_billable_provider(row.provider ? std::optional<std::string_view>(*row.provider) : std::nullopt)) {
    p.counterfactual_candidate = opt_int(b["counterfactual_input_tokens"]);
  }
  // Provider and model are needed to find rates. The test for the input count is what allows the
  // unchecked dereference of actual_input_tokens in the savings step.
  p.savings_apply = !row.incomplete && non_empty(row.provider) && non_empty(row.model) &&
                    row.actual_input_tokens.has_value();
  if (p.savings_apply) {
    p.rates = pricing::get_rates(*row.provider, *row.model, &conn);
    // Asked ahead of the transaction (it may read what the cohort keeps);
    // used only when this body turns out to own the turn's primary output.
    if (p.rates && p.primary_output_eligible && output_candidate && !in_baseline) {
      try {
        p.baseline_stats = cohort.get_baseline_stats(row.project_id, conn);
      } catch (const std::exception&) {
        p.baseline_stats.reset();
        if (conn.in_transaction()) conn.rollback();
      }
    }
  }

  // A read above may still hold a transaction open, and the BEGIN below would fail inside it.
  if (conn.in_transaction()) conn.rollback();
  // Posts of this process queue here for their turn at the write lock
  // instead of in SQLite's busy handler, whose sleeps (up to 100 ms each)
  // leave the lock idle while dozens of posts wait for it. The wait is bound
  // by the connection's busy timeout, like a wait for the lock itself.
  std::unique_lock<std::timed_mutex> turn(intake_write_turn(), std::defer_lock);
  // On timeout the caller gets the error SQLite itself gives for a busy database, so both kinds of
  // waiting fail alike.
  if (!turn.try_lock_for(std::chrono::duration<double>(storage::CORE_BUSY_TIMEOUT_S))) {
    throw OperationalError("database is locked", 5);
  }
  // Taking the write lock at the start keeps other writers out between the probes below and the
  // commit. The object is declared after the turn, so when an exception unwinds it is destroyed
  // before the turn is released.
  Transaction tx(conn, TransactionMode::immediate);
  std::int64_t prior_max_invocation = 0;
  if (non_empty(row.user_turn_id)) {
    prior_max_invocation = storage::timeline_prior_max_invocation(conn, row.session_id, *row.user_turn_id);
  }
  // The latest invocation of a user turn wins. With a prior maximum of 3, invocation 2 does not
  // own the output, while 3 or 4 does; the equal case lets a repeated post keep its place. Without
  // a user turn id there is nothing to compare with, so an eligible candidate owns its output.
  const bool owns_primary_output =
      p.primary_output_eligible && output_candidate &&
      (!non_empty(row.user_turn_id) || row.model_invocation_index >= prior_max_invocation);
  row.primary_output_invocation = owns_primary_output;
  // Probed under the write lock, so of two parallel posts only the first to get the lock stores a
  // counterfactual for the session.
  if (p.counterfactual_candidate && !storage::timeline_has_counterfactual(conn, row.session_id)) {
    row.counterfactual_input_tokens = p.counterfactual_candidate;
  }

  double saved_input = 0.0;
  double saved_cache = 0.0;
  double saved_output = 0.0;
  // Without rates the three amounts stay at 0.0 and the row is written all the same.
  if (p.savings_apply && p.rates) {
    if (row.counterfactual_input_tokens) {
      saved_input = pricing::compute_input_savings_usd(*row.counterfactual_input_tokens, *row.actual_input_tokens,
                                                       *p.rates);
    }
    if (row.cached_input_tokens > 0) {
      saved_cache = pricing::compute_cache_savings_usd(row.cached_input_tokens, *p.rates);
      if (saved_cache > 0) row.measurement_basis = "cache_measured";
    }
    // Output is compared with the cohort average only outside the baseline window, and only for
    // the row that owns the turn's output, so one user turn is not credited once per invocation.
    if (owns_primary_output && !in_baseline && row.actual_output_tokens && p.baseline_stats) {
      const auto avg_output = common::py_round_int(p.baseline_stats->second);
      saved_output = pricing::compute_output_savings_usd(avg_output, *row.actual_output_tokens, *p.rates);
      // Set after the cache case, so this label replaces "cache_measured" when both savings are
      // positive. The two amounts are still stored separately.
      if (saved_output > 0) row.measurement_basis = "output_cohort_measured";
    }
  }
  // Amounts are kept to six decimals, so 0.00123456 is stored as 0.001235.
  row.saved_input_cost_usd = common::py_round(saved_input, 6);
  row.saved_cache_cost_usd = common::py_round(saved_cache, 6);
  row.saved_output_cost_usd = common::py_round(saved_output, 6);

  // Runs only when this row takes the primary output, and in the same transaction as the write, so
  // other connections see the hand-over and the new row together.
  if (non_empty(row.user_turn_id) && owns_primary_output) {
    storage::timeline_hand_over_primary_output(conn, row.session_id, *row.user_turn_id, row.model_invocation_index);
  }
  const std::int64_t row_id = storage::timeline_write(conn, row, p.update_repeated_message);
  tx.commit();

  // An id of 0 means there is no row to queue. Queuing comes after the commit, so its failure
  // costs the embedding but not the stored row.
  if (row_id != 0) {
    try {
      storage::enqueue_for_embedding(conn, row_id);
    } catch (const std::exception& e) {
      logger()->debug("enqueue_for_embedding failed for id={}: {}", row_id, e.what());
      if (conn.in_transaction()) conn.rollback();
    }
  }
  // Held until the embedding queue is done, so that other posts of this process do not start their
  // write in between.
  turn.unlock();
  json out;
  // The reply's "id" is the session id, not the id of the stored row.
  out["id"] = row.session_id;
  out["received_at"] = common::iso_utc_offset(clock.now());
  return out;
}

// The proxy tells how many rows it lost (its queue was full, the core did
// not answer, the core refused them): the dashboards' figures miss them.
Reply record_lost_rows(RouteCall& call) {
  Connection& conn = call.db();
  // Shares the turn and the time limit with record_turn, since both compete for the same write
  // lock.
  std::unique_lock<std::timed_mutex> turn(intake_write_turn(), std::defer_lock);
  if (!turn.try_lock_for(std::chrono::duration<double>(storage::CORE_BUSY_TIMEOUT_S))) {
    throw OperationalError("database is locked", 5);
  }
  Transaction tx(conn, TransactionMode::immediate);
  storage::timeline_add_lost_rows(conn, call.body["rows"].get<std::int64_t>());
  // Read before the commit, so the returned total includes this post and no later one.
  const std::int64_t total = storage::timeline_lost_rows(conn);
  tx.commit();
  turn.unlock();
  json out;
  out["lost_turn_rows"] = total;
  return out;
}

// Answers even when the cohort fails: the error is logged and the reply says false and null, the
// same as for a project outside its window.
Reply baseline_status(RouteCall& call) {
  const std::string project_id = call.query["project_id"].get<std::string>();
  bool in_baseline = false;
  std::optional<long long> remaining;
  try {
    in_baseline = call.cohort->is_in_baseline_window(project_id, call.db());
    if (in_baseline) remaining = call.cohort->days_remaining(project_id, call.db());
  } catch (const std::exception& e) {
    logger()->warn("baseline_status error for {}: {}", project_id, e.what());
    // days_remaining can throw after the flag was already set to true, so both values are reset
    // together.
    in_baseline = false;
    remaining.reset();
  }
  json out;
  out["in_baseline"] = in_baseline;
  out["days_remaining"] = remaining ? json(*remaining) : json(nullptr);
  return out;
}

}  // namespace

// Built once and shared by reference; the route copies it. Omitted flags and counts with a default
// reach record_turn filled in, which is why it reads them without a null check.
const std::vector<Field>& turn_telemetry_fields() {
  static const std::vector<Field> fields = {
      text_field("session_id", true),
      int_field("turn_id", true),
      text_field("user_turn_id"),
      int_field("user_turn_number"),
      int_default("model_invocation_index", 1),
      flag("is_user_turn_start", true),
      text_field("project_id", true),
      text_field("external_session_id"),
      text_field("message_id"),
      text_field("client_source"),
      text_field("role"),
      text_field("text"),
      int_field("char_count"),
      text_field("provider"),
      text_field("model"),
      tokens(int_field("actual_input_tokens")),
      tokens(int_field("actual_output_tokens")),
      tokens(int_field("baseline_full_repo")),
      tokens(int_field("baseline_naive_rag")),
      tokens(int_field("baseline_no_context")),
      flag("tokens_estimated", false),
      text_field("block_hash"),
      flag("injected", false),
      int_field("latency_ms_total"),
      int_field("latency_ms_ttft"),
      flag("cache_eligible", false),
      flag("cache_hit_estimated", false),
      tokens(int_default("cached_input_tokens", 0)),
      text_field("cache_measurement_source"),
      tokens(int_field("counterfactual_input_tokens")),
      tokens(int_default("injected_context_tokens", 0)),
      flag("primary_output_eligible", true),
      flag("incomplete", false),
  };
  return fields;
}

void register_telemetry_route(CoreApp& app, const common::Clock* clock) {
  if (clock == nullptr) clock = &common::system_clock();
  Route route{.method = "POST", .path = "/telemetry/session", .name = "record_turn", .uses_conn = true,
              .uses_cohort = true};
  route.body = turn_telemetry_fields();
  // Captures the clock pointer by value, so the clock must live as long as the route does.
  route.plain = [clock](RouteCall& call) -> Reply { return record_turn(call, *clock); };
  app.add_route(std::move(route));

  Route lost{.method = "POST", .path = "/telemetry/lost", .name = "record_lost_rows", .uses_conn = true};
  Field rows{.name = "rows", .type = FieldType::Integer, .required = true};
  // Zero and negative counts are refused, so a post can only raise the stored total.
  rows.ge = 1;
  rows.le = static_cast<double>(storage::TOKEN_COUNT_LIMIT);
  lost.body = {rows};
  lost.plain = record_lost_rows;
  app.add_route(std::move(lost));
}

void register_baseline_route(CoreApp& app) {
  Route route{.method = "GET", .path = "/baseline/status", .name = "baseline_status", .uses_conn = true,
              .uses_cohort = true};
  // A request without project_id asks about the project named "default".
  route.query = {{.name = "project_id", .type = FieldType::String, .default_value = "default"}};
  route.plain = baseline_status;
  app.add_route(std::move(route));
}

}  // namespace core::api
