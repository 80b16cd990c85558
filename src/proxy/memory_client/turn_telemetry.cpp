#include "proxy/memory_client/turn_telemetry.hpp"

#include <algorithm>

#include <atomic>
#include <charconv>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <tuple>

#include <boost/asio/this_coro.hpp>

#include "common/json_text.hpp"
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
                            const BaselineCounter& token_counter, std::span<const UserTextDigest> user_digests,
                            std::span<const std::optional<TextDigest>> known, const BaselineResume* from,
                            std::optional<BaselineResume>* reached) {
  // A count taken up where one of the same first messages stopped walks
  // only the messages from there on: the texts before stand as empty places
  // that the count does not read, and the figures of those messages come
  // with the point.
  const bool skips = from && token_counter.count_pieces && token_counter.encoding != 0 &&
                     from->pieces.encoding == token_counter.encoding && messages.is_array() &&
                     from->elements <= messages.size() && from->pieces.pieces <= from->elements;
  // The texts counted, in order: empty for a message without content.
  std::vector<std::string_view> texts;
  std::vector<std::optional<common::Hash128>> hashes;  // where the tracker made them
  std::vector<std::size_t> text_at;                    // each text's message
  // For each text, the figures of the messages before its own (for the
  // point this count reaches).
  struct Before {
    std::size_t user_entries;
    bool nonblank;
  };
  std::vector<Before> before;
  std::size_t user_entry = skips ? from->user_entries : 0;  // of the next user message
  // The digests are in the order of their user messages.
  auto digest = std::lower_bound(user_digests.begin(), user_digests.end(), user_entry,
                                 [](const UserTextDigest& d, std::size_t entry) { return d.user_entry < entry; });
  std::size_t bytes = 0;
  // No text yet with a character that is not white space.
  bool blank = !(skips && from->nonblank_before);
  if (messages.is_array()) {
    texts.reserve(messages.size());
    text_at.reserve(messages.size());
    if (reached) before.reserve(messages.size());
    if (!known.empty() || !user_digests.empty()) hashes.reserve(messages.size());
    if (skips) {
      texts.resize(from->pieces.pieces);
      text_at.resize(from->pieces.pieces, 0);
      if (reached) before.resize(from->pieces.pieces, Before{0, false});
    }
    for (std::size_t at = skips ? from->elements : 0; at < messages.size(); ++at) {
      const Json& message = messages[at];
      if (!message.is_object()) throw std::invalid_argument("message is not an object");
      const Json* role = common::json_member(message, "role");
      if (!role || !role->is_string()) continue;
      const auto& name = role->get_ref<const std::string&>();
      const bool user = name == "user";
      if (!user && name != "assistant") continue;
      const Before here{user_entry, !blank};
      std::optional<common::Hash128> hash;
      if (user) {
        while (digest != user_digests.end() && digest->user_entry < user_entry) ++digest;
        if (digest != user_digests.end() && digest->user_entry == user_entry) hash = common::Hash128{digest->low, digest->high};
        ++user_entry;
      }
      const Json* content = common::json_member(message, "content");
      bool text = content && content->is_string();
      if (!text && content && !content->is_null()) continue;
      const std::string_view words = text ? std::string_view(content->get_ref<const std::string&>()) : std::string_view();
      const std::size_t stripped = common::strip(words).size();
      // A digest of another length is of another text: not this one's.
      if (hash && (!text || digest->size != stripped)) hash.reset();
      if (!hash && text && at < known.size() && known[at] && known[at]->size == stripped)
        hash = common::Hash128{known[at]->low, known[at]->high};
      if (hash && hashes.size() < texts.size()) hashes.resize(texts.size());
      if (hash || !hashes.empty()) hashes.push_back(hash);
      texts.push_back(words);
      text_at.push_back(at);
      if (reached) before.push_back(here);
      bytes += 1 + words.size();
      // The joining blanks are white space: the joined text is blank exactly
      // when every text is.
      if (blank && stripped != 0) blank = false;
    }
  }
  const auto count = [&]() -> std::int64_t {
    if (token_counter.count_pieces) {
      // A point of a count of the same first messages stands for as many
      // pieces as those messages give here.
      const bool resumes =
          from && static_cast<std::size_t>(std::lower_bound(text_at.begin(), text_at.end(), from->elements) -
                                           text_at.begin()) == from->pieces.pieces;
      // Skipped texts must never be counted as the empty places they are.
      if (skips && !resumes) throw std::logic_error("a count taken up past its texts could not resume");
      tokenizers::PiecesResume point;
      const std::int64_t n = token_counter.count_pieces(texts, hashes, resumes ? &from->pieces : nullptr,
                                                        reached ? &point : nullptr);
      if (reached) {
        if (point.pieces < text_at.size())
          *reached = BaselineResume{text_at[point.pieces], point, before[point.pieces].user_entries,
                                    before[point.pieces].nonblank};
        else
          *reached = BaselineResume{messages.size(), point, user_entry, !blank};
      }
      return n;
    }
    // Joined in one block of its final size: a long conversation is copied
    // once, not into ever larger buffers.
    std::string joined;
    joined.reserve(bytes);
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (i) joined.push_back(' ');
      joined += texts[i];
    }
    return token_counter.count(joined);
  };
  Baselines out;
  out.no_context = blank ? 0 : count();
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
    // An ordinary row takes 600-700 bytes. The block (with the string's
    // terminator and the allocator's header) stays under 1 KiB: from that
    // size on, glibc first merges every small block freed so far
    // (malloc_consolidate), and the small allocations after it take the
    // slow path.
    out_.reserve(960);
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
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out_.append(digits, static_cast<std::size_t>(end - digits));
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
  // Every model call asks for it, and it depends only on the core's address
  // and key: the request made for the last of these on this thread is
  // copied, not made anew.
  struct Made {
    std::string core_url;
    std::string api_key;
    std::optional<net::ClientRequest> request;
  };
  thread_local Made made;
  if (!made.request || made.core_url != config.tessary.core_url || made.api_key != config.tessary.api_key) {
    made.request = core_session_request(config, "/telemetry/session", true);
    made.core_url = config.tessary.core_url;
    made.api_key = config.tessary.api_key;
  }
  return *made.request;
}

net::Task<void> record_turn(const settings::proxy_config::Config& config, TurnRecord record, std::shared_ptr<net::HttpClient> pool) {
  return send_turn_row(telemetry_request(config), std::move(record), std::move(pool));
}

namespace {

// Rows lost since the start, by why; `unreported` is the part the core has
// not been told of yet.
struct LostRows {
  std::atomic<std::uint64_t> queue_full{0};
  std::atomic<std::uint64_t> not_sent{0};
  std::atomic<std::uint64_t> rejected{0};
  std::atomic<std::uint64_t> at_stop{0};
  std::atomic<std::uint64_t> unreported{0};
};

LostRows& lost_rows() {
  // Never destroyed: rows may be sent while the process ends.
  static auto* lost = new LostRows;
  return *lost;
}

void count_lost(std::atomic<std::uint64_t>& reason, std::uint64_t rows = 1) {
  reason.fetch_add(rows, std::memory_order_relaxed);
  lost_rows().unreported.fetch_add(rows, std::memory_order_relaxed);
}

// What every queue holds together, against the byte limit.
std::atomic<std::size_t> g_queued_rows{0};
std::atomic<std::size_t> g_queued_bytes{0};
std::atomic<std::size_t> g_byte_limit{TELEMETRY_QUEUE_BYTE_LIMIT};

// A row's share of the limit: its bytes and what its request carries besides.
std::size_t row_weight(const net::ClientRequest& request) {
  std::size_t bytes = request.body.size() + request.url.size() + 64;
  for (const auto& [name, value] : request.headers) bytes += name.size() + value.size() + 4;
  return bytes;
}

bool reserve_row(std::size_t bytes) {
  const std::size_t limit = g_byte_limit.load(std::memory_order_relaxed);
  std::size_t queued = g_queued_bytes.load(std::memory_order_relaxed);
  do {
    if (queued + bytes > limit) return false;
  } while (!g_queued_bytes.compare_exchange_weak(queued, queued + bytes, std::memory_order_relaxed));
  g_queued_rows.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void release_row(std::size_t bytes) {
  g_queued_bytes.fetch_sub(bytes, std::memory_order_relaxed);
  g_queued_rows.fetch_sub(1, std::memory_order_relaxed);
}

// A row on its way, with what its failure event names.
struct PendingRow {
  net::ClientRequest request;
  std::string provider;
  settings::EventValue model;
  std::size_t weight = 0;  // reserved against the byte limit while queued or sent
};

void emit_failure(const PendingRow& row, settings::EventFields detail) {
  settings::EventFields fields{{"component", "core"}, {"provider", row.provider}, {"model", row.model}};
  for (auto& field : detail) fields.push_back(std::move(field));
  upstream::emit_event_off_loop("telemetry.write", "failed", std::move(fields));
}

// The failure event of a row that the core did not take, if any, and its
// count among the lost rows.
void report_row(const PendingRow& row, const std::optional<int>& rejected_status, const std::optional<std::string>& failure) {
  if (!failure && !rejected_status) return;
  if (rejected_status) {
    count_lost(lost_rows().rejected);
    emit_failure(row, {{"status_code", *rejected_status}, {"detail", "core rejected telemetry"}});
  } else {
    count_lost(lost_rows().not_sent);
    emit_failure(row, {{"detail", *failure}});
  }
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
// queue is empty; the others leave their row and end. A waiting row is no
// task: what bounds the rows is their bytes, against one limit for every
// queue, so that a burst the core absorbs a little later loses none.
struct RowQueue {
  std::mutex lock;
  std::deque<PendingRow> rows;
  bool sending = false;
};

// Rows in one write at most.
constexpr std::size_t kRowsPerWrite = 32;
// How long the row that starts a write waits for others to join it.
constexpr std::chrono::milliseconds kGatherRows{2};

using QueueKey = std::tuple<const void*, std::string, const void*>;

std::shared_ptr<RowQueue> row_queue(const void* loop, const std::string& url, const void* pool) {
  static std::mutex lock;
  // Never destroyed: rows may be sent while the process ends.
  static auto* queues = new std::map<QueueKey, std::shared_ptr<RowQueue>, std::less<>>;
  std::lock_guard guard(lock);
  // Found by a view of the address, which is copied only into a new key.
  const auto found = queues->find(std::tuple<const void*, std::string_view, const void*>{loop, url, pool});
  if (found != queues->end()) return found->second;
  auto& queue = (*queues)[QueueKey{loop, url, pool}];
  queue = std::make_shared<RowQueue>();
  return queue;
}

// Ends the sender's turn: when its coroutine is dropped before the queue is
// empty (its loop went away), the rows left are lost with it and the next
// row starts a new sender.
struct SenderTurn {
  std::shared_ptr<RowQueue> queue;
  std::vector<PendingRow>& in_flight;  // the write on its way (empty between writes)
  bool finished = false;  // set with the queue found empty, under its lock
  ~SenderTurn() {
    if (finished) return;
    std::size_t left = in_flight.size();
    for (const PendingRow& row : in_flight) release_row(row.weight);
    std::lock_guard guard(queue->lock);
    queue->sending = false;
    for (const PendingRow& row : queue->rows) release_row(row.weight);
    left += queue->rows.size();
    queue->rows.clear();
    if (left) count_lost(lost_rows().at_stop, left);
  }
};

// The request that tells the core of lost rows: the rows' own address and
// headers, at the lost-rows route beside the rows' route.
net::ClientRequest lost_rows_request(const net::ClientRequest& row, std::uint64_t rows) {
  net::ClientRequest request;
  request.method = "POST";
  request.url = row.url;
  const std::string_view route = "/telemetry/session";
  if (request.url.size() >= route.size() &&
      request.url.compare(request.url.size() - route.size(), route.size(), route) == 0)
    request.url.resize(request.url.size() - route.size());
  request.url += "/telemetry/lost";
  request.headers = row.headers;
  request.timeouts = row.timeouts;
  request.body = "{\"rows\":" + std::to_string(rows) + "}";
  return request;
}

// Tells the core how many rows it will never get, once the rows of a queue
// went out. What it did not take is told with a later queue's end; a core
// that has no such route (an older one: 404, 405) is not asked again for
// those rows.
net::Task<void> report_lost_rows(const net::ClientRequest& row, net::HttpClient& pool) {
  const std::uint64_t rows = lost_rows().unreported.exchange(0, std::memory_order_relaxed);
  if (rows == 0) co_return;
  bool told = false;
  try {
    const auto response = co_await pool.request(lost_rows_request(row, rows), 1u << 16);
    told = response.status < 400 || response.status == 404 || response.status == 405;
  } catch (const std::exception&) {
  }
  if (!told) lost_rows().unreported.fetch_add(rows, std::memory_order_relaxed);
}

}  // namespace

TelemetryQueueFigures telemetry_queue_figures() {
  const LostRows& lost = lost_rows();
  TelemetryQueueFigures f;
  f.queued_rows = g_queued_rows.load(std::memory_order_relaxed);
  f.queued_bytes = g_queued_bytes.load(std::memory_order_relaxed);
  f.byte_limit = g_byte_limit.load(std::memory_order_relaxed);
  f.lost_queue_full = lost.queue_full.load(std::memory_order_relaxed);
  f.lost_not_sent = lost.not_sent.load(std::memory_order_relaxed);
  f.lost_rejected = lost.rejected.load(std::memory_order_relaxed);
  f.lost_at_stop = lost.at_stop.load(std::memory_order_relaxed);
  f.lost_unreported = lost.unreported.load(std::memory_order_relaxed);
  return f;
}

std::size_t set_telemetry_queue_byte_limit(std::size_t bytes) {
  return g_byte_limit.exchange(bytes, std::memory_order_relaxed);
}

namespace {

// The row's one exchange when no pool is given.
net::Task<void> send_row_once(PendingRow row) {
  std::optional<std::string> failure;
  std::optional<int> rejected_status;
  try {
    auto response = co_await send_to_core_once(std::move(row.request), nullptr);
    if (response.status >= 400) rejected_status = response.status;
  } catch (const std::exception& e) {
    failure = error_type_name(e) + ": " + e.what();
  }
  report_row(row, rejected_status, failure);
}

// Sends the rows of `queue` until it is empty, then the lost-rows report.
// Runs once per write of rows, not once per row: its frame is large.
net::Task<void> send_queued_rows(std::shared_ptr<RowQueue> queue, net::ClientRequest address,
                                 std::shared_ptr<net::HttpClient> pool) {
  // Declared before the turn, which reads it when the coroutine is dropped.
  std::vector<PendingRow> batch;
  SenderTurn turn{queue, batch};
  // The rows finished in the next moment join this one's write: a client
  // whose calls come one after another then costs the core one exchange per
  // many rows, not one each. The wait is a task the shutdown drains.
  co_await net::sleep_for(kGatherRows);
  for (;;) {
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
      release_row(batch[i].weight);
      if (failure || i >= outcomes.size())
        report_row(batch[i], std::nullopt, failure.value_or("Error: no answer"));
      else
        report_outcome(batch[i], outcomes[i]);
    }
    batch.clear();
  }
  co_await report_lost_rows(address, *pool);
}

// Leaves the row in the queue of the caller's loop; the caller that finds
// no write on its way sends the queue. Kept small: every row passes here.
net::Task<void> queue_row(PendingRow row, std::shared_ptr<net::HttpClient> pool) {
  row.weight = row_weight(row.request);
  if (!reserve_row(row.weight)) {
    count_lost(lost_rows().queue_full);
    emit_failure(row, {{"detail", "telemetry queue full"}});
    co_return;
  }
  const auto executor = co_await boost::asio::this_coro::executor;
  const void* loop = &boost::asio::query(executor, boost::asio::execution::context);
  std::shared_ptr<RowQueue> queue = row_queue(loop, row.request.url, pool.get());
  // The sender's lost-rows report goes where the rows go, with their headers.
  net::ClientRequest address;
  {
    std::lock_guard guard(queue->lock);
    const bool sending = queue->sending;
    if (!sending) {
      address.url = row.request.url;
      address.headers = row.request.headers;
      address.timeouts = row.request.timeouts;
    }
    queue->rows.push_back(std::move(row));
    queue->sending = true;
    if (sending) co_return;
  }
  co_await send_queued_rows(std::move(queue), std::move(address), std::move(pool));
}

// A row whose text could not be written: its failure event, once awaited.
net::Task<void> report_unwritable(PendingRow row, std::string failure) {
  report_row(row, std::nullopt, failure);
  co_return;
}

}  // namespace

net::Task<void> send_turn_row(net::ClientRequest request, TurnRecord record, std::shared_ptr<net::HttpClient> pool) {
  // Not a coroutine itself: the record is written into the row's text here,
  // and only the row goes on into the frame of the coroutine that queues it.
  PendingRow row{std::move(request), record.provider,
                 record.model ? settings::EventValue(*record.model) : settings::EventValue()};
  try {
    row.request.body = telemetry_row_text(record);
  } catch (const std::exception& e) {
    return report_unwritable(std::move(row), error_type_name(e) + ": " + e.what());
  }
  if (!pool) return send_row_once(std::move(row));
  return queue_row(std::move(row), std::move(pool));
}

}  // namespace proxy::memory_client
