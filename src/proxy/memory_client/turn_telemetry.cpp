#include "proxy/memory_client/turn_telemetry.hpp"

#include <deque>
#include <map>
#include <mutex>
#include <tuple>

#include <boost/asio/this_coro.hpp>

#include "common/json_text.hpp"
#include "common/net/notifier.hpp"
#include "common/pytext.hpp"
#include "proxy/memory_client/session_state.hpp"
#include "proxy/upstream/operator_warnings.hpp"
#include "settings/diagnostic_events.hpp"

namespace proxy::memory_client {

namespace net = common::net;
using Json = nlohmann::ordered_json;

namespace {

template <class T>
Json optional_json(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

std::int64_t non_negative(const std::optional<std::int64_t>& value) {
  return value && *value > 0 ? *value : 0;
}

/// The class name of an error as the event detail shows it.
std::string error_type_name(const std::exception& e) {
  if (dynamic_cast<const net::HttpClientError*>(&e)) return static_cast<const net::HttpClientError&>(e).kind();
  if (dynamic_cast<const common::JsonEncodeError*>(&e)) return "JsonEncodeError";
  return "Error";
}

}  // namespace

Baselines compute_baselines(const Json& messages, const InjectionPayload* injection_payload,
                            const BaselineCounter& token_counter) {
  std::string joined;
  std::vector<std::size_t> blanks;  // the joining ones
  bool first = true;
  if (messages.is_array()) {
    for (const auto& message : messages) {
      if (!message.is_object()) throw std::invalid_argument("message is not an object");
      auto role = message.find("role");
      if (role == message.end() || !role->is_string()) continue;
      const auto& name = role->get_ref<const std::string&>();
      if (name != "user" && name != "assistant") continue;
      auto content = message.find("content");
      bool text = content != message.end() && content->is_string();
      if (!text && content != message.end() && !content->is_null()) continue;
      if (!first) {
        blanks.push_back(joined.size());
        joined.push_back(' ');
      }
      first = false;
      if (text) joined += content->get_ref<const std::string&>();
    }
  }
  Baselines out;
  out.no_context = common::strip(joined).empty() ? 0
                    : token_counter.count_parted ? token_counter.count_parted(joined, blanks)
                                                 : token_counter.count(joined);
  out.tokens_estimated = token_counter.estimated;
  if (injection_payload && injection_payload->raw_codebase_tokens) out.full_repo = *injection_payload->raw_codebase_tokens;
  return out;
}

namespace {

// The row's fields in their order, given to `w`: the one list behind both
// the JSON value and the bytes sent.
template <class Writer>
void write_row(const TurnRecord& r, Writer& w) {
  w.text("session_id", std::string_view(r.session_id));
  w.integer("turn_id", r.turn_id);
  w.text("user_turn_id", r.user_turn_id);
  w.integer("user_turn_number", r.user_turn_number);
  w.integer("model_invocation_index", r.model_invocation_index);
  w.boolean("is_user_turn_start", r.is_user_turn_start);
  w.text("project_id", std::string_view(r.project_id));
  w.text("client_source", std::string_view("coding"));
  w.text("provider", std::string_view(r.provider));
  w.text("model", r.model);
  w.integer("actual_input_tokens", r.actual_input_tokens);
  w.integer("actual_output_tokens", r.actual_output_tokens);
  w.integer("baseline_full_repo", r.baselines.full_repo);
  w.integer("baseline_naive_rag", r.baselines.naive_rag);
  w.integer("baseline_no_context", r.baselines.no_context);
  w.boolean("tokens_estimated", r.baselines.tokens_estimated);
  w.text("block_hash", r.block_hash);
  w.boolean("injected", r.injected);
  w.integer("latency_ms_total", r.latency_ms_total);
  w.integer("latency_ms_ttft", r.latency_ms_ttft);
  w.boolean("cache_eligible", r.cache_eligible);
  w.boolean("cache_hit_estimated", r.cache_hit_estimated);
  w.integer("cached_input_tokens", non_negative(r.cached_input_tokens));
  w.text("cache_measurement_source", r.cache_measurement_source);
  w.integer("counterfactual_input_tokens", r.counterfactual_input_tokens);
  w.integer("injected_context_tokens", non_negative(r.injected_context_tokens));
  w.boolean("primary_output_eligible", r.primary_output_eligible);
  w.boolean("incomplete", r.incomplete);
}

// The row as a JSON value.
class JsonRow {
 public:
  void text(std::string_view key, std::string_view value) { row_[std::string(key)] = std::string(value); }
  void text(std::string_view key, const std::optional<std::string>& value) { row_[std::string(key)] = optional_json(value); }
  void integer(std::string_view key, std::int64_t value) { row_[std::string(key)] = value; }
  void integer(std::string_view key, const std::optional<std::int64_t>& value) {
    row_[std::string(key)] = optional_json(value);
  }
  void boolean(std::string_view key, bool value) { row_[std::string(key)] = value; }
  Json finish() { return std::move(row_); }

 private:
  Json row_;
};

// The row's bytes, written straight into one string: "," + `"key":` + value.
class RowWriter {
 public:
  RowWriter() {
    out_.reserve(1024);
    out_.push_back('{');
  }
  void text(std::string_view key, std::string_view value) {
    open(key);
    common::append_json_string(out_, value, false);
  }
  void text(std::string_view key, const std::optional<std::string>& value) {
    if (value)
      text(key, std::string_view(*value));
    else
      null(key);
  }
  void integer(std::string_view key, std::int64_t value) {
    open(key);
    out_ += std::to_string(value);
  }
  void integer(std::string_view key, const std::optional<std::int64_t>& value) {
    if (value)
      integer(key, *value);
    else
      null(key);
  }
  void boolean(std::string_view key, bool value) {
    open(key);
    out_ += value ? "true" : "false";
  }
  std::string finish() {
    out_.push_back('}');
    return std::move(out_);
  }

 private:
  void null(std::string_view key) {
    open(key);
    out_ += "null";
  }
  // Keys are this file's ASCII literals: no escaping needed.
  void open(std::string_view key) {
    if (out_.size() > 1) out_.push_back(',');
    out_.push_back('"');
    out_ += key;
    out_ += "\":";
  }
  std::string out_;
};

}  // namespace

Json telemetry_row(const TurnRecord& r) {
  JsonRow w;
  write_row(r, w);
  return w.finish();
}

std::string telemetry_row_text(const TurnRecord& r) {
  RowWriter w;
  write_row(r, w);
  return w.finish();
}

net::ClientRequest telemetry_request(const settings::proxy_config::Config& config) {
  return core_session_request(config, "/telemetry/session", true);
}

net::Task<void> record_turn(const settings::proxy_config::Config& config, TurnRecord record, std::shared_ptr<net::HttpClient> pool) {
  return send_turn_row(telemetry_request(config), std::move(record), std::move(pool));
}

namespace {

// A row on its way, with what its failure event names.
struct PendingRow {
  net::ClientRequest request;
  std::string provider;
  settings::EventValue model;
  // Told once the row is sent (or dropped), for the coroutine that left it.
  std::shared_ptr<net::Notifier> done;
};

// The failure event of a row that the core did not take, if any.
void report_row(const PendingRow& row, const std::optional<int>& rejected_status, const std::optional<std::string>& failure) {
  if (!failure && !rejected_status) return;
  settings::EventFields fields{{"component", "core"}, {"provider", row.provider}, {"model", row.model}};
  if (rejected_status) {
    fields.emplace_back("status_code", *rejected_status);
    fields.emplace_back("detail", "core rejected telemetry");
  } else {
    fields.emplace_back("detail", *failure);
  }
  upstream::emit_event_off_loop("telemetry.write", "failed", std::move(fields));
}

void report_outcome(const PendingRow& row, const net::HttpClient::Outcome& outcome) {
  if (outcome.response) {
    std::optional<int> rejected;
    if (outcome.response->status >= 400) rejected = outcome.response->status;
    report_row(row, rejected, std::nullopt);
  } else if (outcome.error) {
    report_row(row, std::nullopt, error_type_name(*outcome.error) + ": " + outcome.error->what());
  } else {
    report_row(row, std::nullopt, "Error: no answer");
  }
}

// Rows for one address through one pool, from the coroutines of one loop.
// While a write of rows is on its way to the core, rows finished meanwhile
// wait here and go out together in the next write, in the order they came.
// The coroutine that found no write on its way sends them all until the
// queue is empty; the others leave their row and wait until it is sent, so
// each row stays one background task of its caller as long as it waits (the
// bound on pending tasks and a stop's grace hold for rows as for any task).
struct RowQueue {
  std::mutex lock;
  std::deque<PendingRow> rows;
  bool sending = false;
};

// Rows in one write at most.
constexpr std::size_t kRowsPerWrite = 32;
// Longest wait of a row's coroutine for its row to be sent: far past every
// time-out of the exchange, so it only ends a wait whose loop went quiet.
constexpr std::chrono::minutes kRowWait{10};

using QueueKey = std::tuple<const void*, std::string, const void*>;

std::shared_ptr<RowQueue> row_queue(const void* loop, const std::string& url, const void* pool) {
  static std::mutex lock;
  // Never destroyed: rows may be sent while the process ends.
  static auto* queues = new std::map<QueueKey, std::shared_ptr<RowQueue>>;
  std::lock_guard guard(lock);
  auto& queue = (*queues)[QueueKey{loop, url, pool}];
  if (!queue) queue = std::make_shared<RowQueue>();
  return queue;
}

// Ends the sender's turn: when its coroutine is dropped before the queue is
// empty (its loop went away), the rows left are dropped with it and the next
// row starts a new sender.
struct SenderTurn {
  std::shared_ptr<RowQueue> queue;
  bool finished = false;  // set with the queue found empty, under its lock
  ~SenderTurn() {
    if (finished) return;
    std::lock_guard guard(queue->lock);
    queue->sending = false;
    for (const PendingRow& row : queue->rows)
      if (row.done) row.done->notify();
    queue->rows.clear();
  }
};

}  // namespace

net::Task<void> send_turn_row(net::ClientRequest request, TurnRecord record, std::shared_ptr<net::HttpClient> pool) {
  PendingRow row{std::move(request), record.provider,
                 record.model ? settings::EventValue(*record.model) : settings::EventValue()};
  try {
    row.request.body = telemetry_row_text(record);
  } catch (const std::exception& e) {
    report_row(row, std::nullopt, error_type_name(e) + ": " + e.what());
    co_return;
  }
  if (!pool) {
    std::optional<std::string> failure;
    std::optional<int> rejected_status;
    try {
      auto response = co_await send_to_core_once(std::move(row.request), nullptr);
      if (response.status >= 400) rejected_status = response.status;
    } catch (const std::exception& e) {
      failure = error_type_name(e) + ": " + e.what();
    }
    report_row(row, rejected_status, failure);
    co_return;
  }

  const auto executor = co_await boost::asio::this_coro::executor;
  const void* loop = &boost::asio::query(executor, boost::asio::execution::context);
  const std::shared_ptr<RowQueue> queue = row_queue(loop, row.request.url, pool.get());
  std::shared_ptr<net::Notifier> done;
  {
    std::lock_guard guard(queue->lock);
    if (queue->sending) {
      done = std::make_shared<net::Notifier>();
      row.done = done;
    }
    queue->rows.push_back(std::move(row));
    queue->sending = true;
  }
  if (done) {
    co_await done->wait_for(kRowWait);
    co_return;
  }
  SenderTurn turn{queue};
  for (;;) {
    std::vector<PendingRow> batch;
    {
      std::lock_guard guard(queue->lock);
      if (queue->rows.empty()) {
        queue->sending = false;
        turn.finished = true;
        break;
      }
      while (!queue->rows.empty() && batch.size() < kRowsPerWrite) {
        batch.push_back(std::move(queue->rows.front()));
        queue->rows.pop_front();
      }
    }
    std::vector<net::ClientRequest> requests;
    requests.reserve(batch.size());
    for (PendingRow& pending : batch) requests.push_back(std::move(pending.request));
    std::vector<net::HttpClient::Outcome> outcomes;
    std::optional<std::string> failure;
    try {
      outcomes = co_await pool->request_pipelined(std::move(requests), 1u << 20);
    } catch (const std::exception& e) {
      failure = error_type_name(e) + ": " + e.what();
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (failure || i >= outcomes.size())
        report_row(batch[i], std::nullopt, failure.value_or("Error: no answer"));
      else
        report_outcome(batch[i], outcomes[i]);
      if (batch[i].done) batch[i].done->notify();
    }
  }
}

}  // namespace proxy::memory_client
