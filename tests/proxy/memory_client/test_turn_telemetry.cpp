// Context baselines, the 28-key telemetry row (bytes equal to the
// independent generator's), and record_turn's delivery and failure events.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/hashing.hpp"
#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "common/net/background.hpp"
#include "core_test_util.hpp"
#include "proxy/memory_client/semantic_turns.hpp"
#include "proxy/memory_client/turn_telemetry.hpp"
#include "proxy/tokenizers/bpe.hpp"
#include "proxy/tokenizers/tiktoken_counter.hpp"
#include "proxy/server/app_state.hpp"
#include "support/fake_core.hpp"
#include "support/loopback.hpp"
#include "support/user_home.hpp"
#include "settings/diagnostic_events.hpp"

using coretest::config_for;
using coretest::memory_golden;
using coretest::run_sync;
using proxy::memory_client::BaselineCounter;
using proxy::memory_client::compute_baselines;
using proxy::memory_client::InjectionPayload;
using proxy::memory_client::TurnRecord;
using Json = nlohmann::ordered_json;

namespace {

struct CountingCounter {
  int calls = 0;
  std::string last_text;
  proxy::memory_client::BaselineCounter counter(bool estimated = true) {
    return proxy::memory_client::BaselineCounter{[this](std::string_view text) {
                             ++calls;
                             last_text = std::string(text);
                             return static_cast<std::int64_t>(text.size());
                           },
                           estimated};
  }
};

TEST(Baselines, NoContextTextAndCounterCalls) {
  struct Case {
    const char* messages;
    std::optional<std::string> counted;  // text given to the counter, none when not called
    const char* why;
  };
  std::vector<Case> cases = {
      {R"([{"role":"system","content":"sys"}])", std::nullopt, "system only"},
      {R"([{"role":"user","content":"  "},{"role":"assistant","content":""}])", std::nullopt, "blank texts"},
      {R"([{"role":"user","content":"a"},{"role":"assistant","content":""},{"role":"user","content":"b"}])",
       "a  b", "empty contribution keeps its separator"},
      {R"([{"role":"user","content":[{"type":"text","text":"x"}]},{"role":"user","content":"y"}])", "y",
       "list content adds nothing"},
      {R"([{"role":"user","content":null},{"role":"user","content":"y"},{"role":"tool","content":"t"}])", " y",
       "null content adds an empty contribution"},
      {R"([{"role":"user"},{"role":"assistant","content":"ok"},{"role":"User","content":"no"}])", " ok",
       "absent content; roles are exact"},
      {R"([])", std::nullopt, "no messages"},
  };
  for (const auto& c : cases) {
    CountingCounter counting;
    auto b = proxy::memory_client::compute_baselines(Json::parse(c.messages), nullptr, counting.counter());
    if (c.counted) {
      EXPECT_EQ(counting.calls, 1) << c.why;
      EXPECT_EQ(counting.last_text, *c.counted) << c.why;
      EXPECT_EQ(b.no_context, static_cast<std::int64_t>(c.counted->size())) << c.why;
    } else {
      EXPECT_EQ(counting.calls, 0) << c.why;
      EXPECT_EQ(b.no_context, 0) << c.why;
    }
    EXPECT_FALSE(b.naive_rag);
    EXPECT_FALSE(b.full_repo);
    EXPECT_TRUE(b.tokens_estimated);
  }
}

TEST(Baselines, FullRepoFromThePayload) {
  CountingCounter counting;
  proxy::memory_client::InjectionPayload payload;
  EXPECT_FALSE(proxy::memory_client::compute_baselines(Json::array(), &payload, counting.counter(false)).full_repo);
  payload.raw_codebase_tokens = 0;
  auto b = proxy::memory_client::compute_baselines(Json::array(), &payload, counting.counter(false));
  ASSERT_TRUE(b.full_repo);
  EXPECT_EQ(*b.full_repo, 0);
  EXPECT_FALSE(b.tokens_estimated);
  EXPECT_THROW(proxy::memory_client::compute_baselines(Json::parse(R"(["not a map"])"), nullptr, counting.counter()),
               std::invalid_argument);
}

// A count taken up where the last count of the same conversation stopped
// reads no message before that point: here those messages are replaced by
// values that are not even objects (reading one throws), and the count
// must still be the whole conversation's, call after call. The texts are of
// one length and each kept apart, with the tracker's digests of the user
// texts: a user message numbered wrongly after the point would take another
// text's kept count and show in the total. Blank texts before the point
// before the point must not make the rest count as text, nor texts
// before it let blank ones after it go uncounted.
TEST(Baselines, ACountTakenUpReadsNoMessageBeforeItsPoint) {
  const proxy::tokenizers::Encoding& enc = proxy::tokenizers::get_encoding("cl100k_base");
  BaselineCounter pieces{[](std::string_view) -> std::int64_t {
                           ADD_FAILURE() << "the joined text is never made";
                           return 0;
                         },
                         false};
  pieces.count_pieces = [&enc](const std::vector<std::string_view>& texts,
                               std::span<const std::optional<common::Hash128>> known,
                               const proxy::tokenizers::PiecesResume* from, proxy::tokenizers::PiecesResume* reached) {
    return static_cast<std::int64_t>(proxy::tokenizers::count_pieces(enc, texts, known, from, reached));
  };
  pieces.encoding = enc.serial();
  // The reference: the joined text, counted whole.
  const BaselineCounter whole{[&enc](std::string_view text) { return static_cast<std::int64_t>(enc.count(text)); },
                              false};
  std::vector<std::string> pool;
  for (const std::string piece : {"aaaa bbbb cccc dd ", "a1b2c3d4e5f6g7h8i", "zzzzzzzzzzzzzzzzz", "Where is main()?? ",
                                  "x y z w v u t s ! ", "0123456789abcdefg", "MAIN main Main mA ", "Grüße, 读取每一行 "}) {
    std::string text;
    while (text.size() < 80) text += piece;
    pool.push_back(text.substr(0, 80));
  }
  std::mt19937 random(20261231);
  for (int conversation = 0; conversation < 30; ++conversation) {
    Json messages = Json::array();
    if (conversation % 2) messages.push_back({{"role", "system"}, {"content", pool[0]}});
    const bool blank_start = conversation % 3 == 0;
    std::optional<proxy::memory_client::BaselineResume> from;
    for (int call = 0; call < 20; ++call) {
      const int added = 1 + static_cast<int>(random() % 3);
      for (int i = 0; i < added; ++i) {
        const std::string role = random() % 2 ? "user" : "assistant";
        if (blank_start && call < 3) {
          messages.push_back({{"role", role}, {"content", random() % 2 ? "  " : ""}});
          continue;
        }
        switch (random() % 8) {
          case 0: messages.push_back({{"role", "tool"}, {"content", pool[random() % pool.size()]}}); break;
          case 1: messages.push_back({{"role", "user"}}); break;
          case 2: messages.push_back({{"role", role}, {"content", nullptr}}); break;
          case 3:
            messages.push_back({{"role", "user"}, {"content", Json::array({{{"type", "text"}, {"text", "x"}}})}});
            break;
          case 4: messages.push_back({{"role", role}, {"content", " \n "}}); break;
          default: messages.push_back({{"role", role}, {"content", pool[random() % pool.size()]}});
        }
      }
      std::vector<proxy::memory_client::UserTextDigest> digests;
      std::size_t user_entry = 0;
      for (const Json& message : messages) {
        if (message["role"] != "user") continue;
        if (const auto content = message.find("content"); content != message.end() && content->is_string()) {
          const std::string_view text = common::strip(content->get_ref<const std::string&>());
          const auto d = proxy::memory_client::text_digest(text, common::process_hash_key());
          digests.push_back({user_entry, d.size, d.high, d.low});
        }
        ++user_entry;
      }
      const std::int64_t expected = *compute_baselines(messages, nullptr, whole).no_context;
      Json later = messages;
      if (from)
        for (std::size_t i = 0; i < from->elements; ++i) later[i] = "not read";
      std::optional<proxy::memory_client::BaselineResume> reached;
      const std::optional<std::int64_t> counted =
          compute_baselines(later, nullptr, pieces, digests, {}, from ? &*from : nullptr, &reached).no_context;
      ASSERT_EQ(counted, expected) << "conversation " << conversation << ", call " << call;
      // A blank conversation is not counted and makes no point.
      ASSERT_EQ(reached.has_value(), expected != 0) << "call " << call;
      if (reached) { ASSERT_LE(reached->elements, messages.size()); }
      from = reached;
    }
  }
}

proxy::memory_client::TurnRecord golden_record() {
  proxy::memory_client::TurnRecord r;
  r.session_id = "ses_0123456789abcdef";
  r.turn_id = 2;
  r.user_turn_id = "utr_00112233445566778899";
  r.user_turn_number = 2;
  r.model_invocation_index = 3;
  r.is_user_turn_start = false;
  r.project_id = "proj-\xC3\xBC";
  r.provider = "anthropic";
  r.model = "claude-sonnet-4";
  r.baselines.full_repo = 250000;
  r.baselines.no_context = 321;
  r.baselines.tokens_estimated = true;
  r.actual_input_tokens = 1234;
  r.block_hash = "abc123";
  r.injected = true;
  r.latency_ms_total = 987;
  r.cache_eligible = true;
  r.cached_input_tokens = -5;
  r.cache_measurement_source = "anthropic.cache_read_input_tokens";
  r.injected_context_tokens = std::nullopt;
  return r;
}

TEST(TelemetryRow, TwentyEightKeysInOrderEqualToTheGolden) {
  Json row = proxy::memory_client::telemetry_row(golden_record());
  std::vector<std::string> keys;
  for (auto& [k, v] : row.items()) keys.push_back(k);
  EXPECT_EQ(keys.size(), 28u);
  EXPECT_EQ(nlohmann::json(keys), memory_golden()["telemetry_row_keys"]);
  EXPECT_EQ(common::dumps(row), memory_golden()["telemetry_row_bytes"].get<std::string>());
}

TEST(TelemetryRow, TokenFiguresAreNeverNegative) {
  proxy::memory_client::TurnRecord r;
  for (auto [given, expected] : std::vector<std::pair<std::optional<std::int64_t>, std::int64_t>>{
           {std::nullopt, 0}, {-5, 0}, {0, 0}, {12, 12}}) {
    r.cached_input_tokens = given;
    r.injected_context_tokens = given;
    Json row = proxy::memory_client::telemetry_row(r);
    EXPECT_EQ(row["cached_input_tokens"], expected);
    EXPECT_EQ(row["injected_context_tokens"], expected);
  }
}

// The row is sent as bytes written by hand: they must be the compact dump of
// the row's JSON value for every shape of record, and refuse what it refuses.
TEST(TelemetryRow, SentBytesAreTheCompactRow) {
  const auto compact = [](const TurnRecord& r) {
    return common::dumps(proxy::memory_client::telemetry_row(r),
                         common::JsonStyle{.compact = true, .ensure_ascii = false, .allow_nan = false});
  };
  std::vector<std::pair<std::string, TurnRecord>> cases;
  cases.emplace_back("golden", golden_record());
  cases.emplace_back("defaults", TurnRecord{});
  TurnRecord extremes = golden_record();
  extremes.turn_id = std::numeric_limits<std::int64_t>::min();
  extremes.user_turn_number = std::numeric_limits<std::int64_t>::max();
  extremes.actual_output_tokens = -1;
  extremes.cached_input_tokens = std::numeric_limits<std::int64_t>::max();
  extremes.baselines.naive_rag = 0;
  extremes.latency_ms_ttft = 0;
  extremes.counterfactual_input_tokens = 77;
  extremes.incomplete = true;
  extremes.primary_output_eligible = false;
  cases.emplace_back("extremes", extremes);
  TurnRecord texts = golden_record();
  texts.session_id = "quote\" back\\slash /slash \x01\x1f\x7f tab\t nl\n";
  texts.model = "mod\u00e8le \U0001F600 \u2028";
  texts.provider = "";
  texts.user_turn_id = std::nullopt;
  texts.block_hash = std::string("nul\0inside", 10);
  cases.emplace_back("texts", texts);
  for (const auto& [name, record] : cases) EXPECT_EQ(proxy::memory_client::telemetry_row_text(record), compact(record)) << name;

  TurnRecord broken = golden_record();
  broken.project_id = "bad \xff byte";
  EXPECT_THROW(compact(broken), common::JsonEncodeError);
  EXPECT_THROW(proxy::memory_client::telemetry_row_text(broken), common::JsonEncodeError);
}

// The row's request is made once and then copied while the core's address
// and key stay the same: a configuration with another address or key, on
// the same thread, must get its own, never the one made before.
TEST(TelemetryRequest, FollowsTheAddressAndKeyOfEachConfiguration) {
  const auto fields = [](const common::net::ClientRequest& r) {
    std::vector<std::pair<std::string, std::string>> headers(r.headers.begin(), r.headers.end());
    return std::make_tuple(r.method, r.url, headers, r.body, r.timeouts.connect, r.timeouts.read, r.timeouts.write,
                           r.timeouts.pool);
  };
  const std::vector<std::pair<std::string, std::string>> configs = {
      {"http://127.0.0.1:8000", ""},
      {"http://127.0.0.1:8000", ""},
      {"http://127.0.0.1:8000", "key-one"},
      {"http://127.0.0.1:8001", "key-one"},
      {"http://127.0.0.1:8001", "key-two"},
      {"http://127.0.0.1:8000", ""},
  };
  for (const auto& [url, key] : configs) {
    const auto config = config_for(url, key);
    const auto request = proxy::memory_client::telemetry_request(config);
    EXPECT_EQ(fields(request), fields(proxy::memory_client::core_session_request(config, "/telemetry/session", true)))
        << url << " " << key;
    EXPECT_EQ(request.url, url + "/telemetry/session");
    EXPECT_EQ(request.headers.get("X-API-Key"), key.empty() ? std::nullopt : std::optional<std::string>(key)) << url;
  }
}

struct RecordTurn : ::testing::Test {
  testsupport::UserHome home;
  testsupport::FakeCore core;

  ~RecordTurn() override { common::net::wait_background(); }

  // The event is written on the worker pool: wait for it first.
  std::vector<nlohmann::json> telemetry_events() {
    common::net::wait_background();
    std::vector<nlohmann::json> out;
    for (auto& e : settings::read_recent_events())
      if (e.value("event", "") == "telemetry.write") out.push_back(e);
    return out;
  }
};

TEST_F(RecordTurn, DeliversTheRowBytesWithoutAnEvent) {
  run_sync(proxy::memory_client::record_turn(config_for(core.base_url()), golden_record()));
  auto sent = core.requests_to("POST /telemetry/session");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["body"], memory_golden()["telemetry_row_bytes"]);
  EXPECT_EQ(sent[0]["headers"]["content-type"], "application/json");
  EXPECT_FALSE(sent[0]["headers"].contains("x-api-key"));
  EXPECT_TRUE(telemetry_events().empty());
  run_sync(proxy::memory_client::record_turn(config_for(core.base_url(), "key-7"), golden_record()));
  EXPECT_EQ(core.requests_to("POST /telemetry/session")[1]["headers"]["x-api-key"], "key-7");
}

TEST_F(RecordTurn, StatusesAtOrAbove400GiveOneEvent) {
  for (int status : {302, 422, 500}) {
    core.route("POST /telemetry/session",
               {{"status", status}, {"json", {{"detail", "x"}}}, {"headers", {{"Location", "/x"}}}});
    run_sync(proxy::memory_client::record_turn(config_for(core.base_url()), golden_record()));
  }
  auto events = telemetry_events();
  ASSERT_EQ(events.size(), 2u) << "302 is accepted and not followed";
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(events[i]["status"], "failed");
    EXPECT_EQ(events[i]["component"], "core");
    EXPECT_EQ(events[i]["provider"], "anthropic");
    EXPECT_EQ(events[i]["model"], "claude-sonnet-4");
    EXPECT_EQ(events[i]["detail"], "core rejected telemetry");
  }
  EXPECT_EQ(events[0]["status_code"], 422);
  EXPECT_EQ(events[1]["status_code"], 500);
  EXPECT_EQ(core.requests_to("GET /x").size(), 0u);
}

// A record whose text is not UTF-8 cannot be written as a row: it is never
// sent (nor queued, nor weighed against the queues' limit), and its one
// event names the error; the rows after it go out as ever.
TEST_F(RecordTurn, UnwritableRowGivesOneEventAndIsNeverSent) {
  for (const bool pooled : {false, true}) {
    SCOPED_TRACE(pooled ? "through a pool" : "alone");
    const auto config = config_for(core.base_url());
    const std::size_t sent_before = core.requests_to("POST /telemetry/session").size();
    const std::size_t events_before = telemetry_events().size();
    TurnRecord broken = golden_record();
    broken.project_id = "bad \xff byte";
    {
      boost::asio::io_context ioc;
      std::shared_ptr<common::net::HttpClient> pool;
      if (pooled) pool = std::make_shared<common::net::HttpClient>(ioc.get_executor());
      boost::asio::co_spawn(
          ioc,
          [&]() -> common::net::Task<void> {
            co_await proxy::memory_client::send_turn_row(proxy::memory_client::telemetry_request(config),
                                                         broken, pool);
            EXPECT_EQ(proxy::memory_client::telemetry_queue_figures().queued_rows, 0u);
            co_await proxy::memory_client::send_turn_row(proxy::memory_client::telemetry_request(config),
                                                         golden_record(), pool);
          },
          boost::asio::detached);
      ioc.run();
      common::net::drain_offloads(ioc, std::chrono::seconds(5));
    }
    const auto sent = core.requests_to("POST /telemetry/session");
    ASSERT_EQ(sent.size(), sent_before + 1);
    EXPECT_EQ(sent.back()["body"], memory_golden()["telemetry_row_bytes"]);
    const auto events = telemetry_events();
    ASSERT_EQ(events.size(), events_before + 1);
    EXPECT_EQ(events.back()["status"], "failed");
    EXPECT_EQ(events.back()["provider"], "anthropic");
    EXPECT_EQ(events.back()["detail"].get<std::string>().rfind("JsonEncodeError: ", 0), 0u) << events.back()["detail"];
    EXPECT_EQ(proxy::memory_client::telemetry_queue_figures().queued_bytes, 0u);
  }
}

TEST_F(RecordTurn, UnreachableCoreGivesOneEventWithTheErrorType) {
  auto config = config_for("http://127.0.0.1:" + std::to_string(coretest::closed_port()));
  run_sync(proxy::memory_client::record_turn(config, golden_record()));
  auto events = telemetry_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(events[0].contains("status_code"));
  EXPECT_EQ(events[0]["detail"].get<std::string>().rfind("ConnectError: ", 0), 0u) << events[0]["detail"];
}

}  // namespace

namespace {

// Rows 1..`rows` (the golden record, turn ids in order), row i for the core
// of `config_of(i)`, started together on one loop through one pool; returns
// once every one has ended.
template <class ConfigOf>
void send_rows_together(std::int64_t rows, const common::net::ClientOptions& options, ConfigOf config_of) {
  boost::asio::io_context ioc;
  auto pool = std::make_shared<common::net::HttpClient>(ioc.get_executor(), options);
  for (std::int64_t i = 1; i <= rows; ++i) {
    TurnRecord record = golden_record();
    record.turn_id = i;
    boost::asio::co_spawn(ioc,
                          proxy::memory_client::send_turn_row(proxy::memory_client::telemetry_request(config_of(i)),
                                                              std::move(record), pool),
                          boost::asio::detached);
  }
  ioc.run();
  common::net::drain_offloads(ioc, std::chrono::seconds(5));
}

// A core for the rows of one test: answers each request in order as it
// reads it (pipelined requests included), records the turn ids in the order
// they arrive and on which connection, and after every `close_every`
// answers on a connection (0: never) answers with "Connection: close" and
// closes, leaving what else was sent unread. Rows whose turn id is a
// multiple of `reject_every` (0: none) get 500.
class RowCore {
 public:
  RowCore(std::size_t close_every, std::int64_t reject_every, bool hold = false)
      : close_every_(close_every), reject_every_(reject_every), held_(hold) {
    acceptor_.open(boost::asio::ip::tcp::v4());
    acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    thread_ = std::thread([this] { serve(); });
  }
  ~RowCore() {
    release();
    stopping_ = true;
    boost::system::error_code ec;
    // Wakes the accept with a connection that sends nothing.
    boost::asio::ip::tcp::socket poke(ioc_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  std::vector<std::int64_t> turns() {
    std::lock_guard guard(lock_);
    return turns_;
  }
  std::size_t connections() {
    std::lock_guard guard(lock_);
    return connections_;
  }
  /// Reads that brought bytes, over all connections.
  std::size_t reads() {
    std::lock_guard guard(lock_);
    return reads_;
  }
  /// The "rows" of each lost-rows report, in order.
  std::vector<std::int64_t> lost_reports() {
    std::lock_guard guard(lock_);
    return lost_reports_;
  }
  /// Lets a core made with `hold` answer what it read and what comes.
  void release() {
    {
      std::lock_guard guard(lock_);
      held_ = false;
    }
    released_.notify_all();
  }

 private:
  void serve() {
    while (!stopping_) {
      boost::asio::ip::tcp::socket socket(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stopping_) return;
      {
        std::lock_guard guard(lock_);
        ++connections_;
      }
      serve_connection(socket);
    }
  }
  void serve_connection(boost::asio::ip::tcp::socket& socket) {
    std::string in;
    std::size_t answered = 0;
    for (;;) {
      const auto head_end = in.find("\r\n\r\n");
      std::size_t length = 0;
      if (head_end != std::string::npos) {
        const auto at = in.find("Content-Length: ");
        length = std::stoul(in.substr(at + 16));
      }
      if (head_end == std::string::npos || in.size() < head_end + 4 + length) {
        char buf[65536];
        boost::system::error_code ec;
        const std::size_t n = socket.read_some(boost::asio::buffer(buf), ec);
        if (ec) return;
        in.append(buf, n);
        {
          std::lock_guard guard(lock_);
          ++reads_;
        }
        continue;
      }
      const auto row = nlohmann::json::parse(in.substr(head_end + 4, length));
      const bool lost_report = in.rfind("POST /telemetry/lost ", 0) == 0;
      in.erase(0, head_end + 4 + length);
      const std::int64_t turn = lost_report ? 0 : row["turn_id"].get<std::int64_t>();
      {
        std::unique_lock guard(lock_);
        (lost_report ? lost_reports_ : turns_).push_back(lost_report ? row["rows"].get<std::int64_t>() : turn);
        released_.wait(guard, [this] { return !held_; });
      }
      const bool reject = !lost_report && reject_every_ && turn % reject_every_ == 0;
      const bool close = close_every_ && ++answered % close_every_ == 0;
      std::string answer = std::string("HTTP/1.1 ") + (reject ? "500 Internal Server Error" : "200 OK") +
                           "\r\nContent-Type: application/json\r\nContent-Length: 11\r\n" +
                           (close ? "Connection: close\r\n" : "") + "\r\n{\"ok\":true}";
      boost::system::error_code ec;
      boost::asio::write(socket, boost::asio::buffer(answer), ec);
      if (ec || close) return;
    }
  }

  std::size_t close_every_;
  std::int64_t reject_every_;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_{ioc_};
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::mutex lock_;
  std::condition_variable released_;
  bool held_;
  std::vector<std::int64_t> turns_;
  std::vector<std::int64_t> lost_reports_;
  std::size_t connections_ = 0;
  std::size_t reads_ = 0;
};

// The project's own server as the core: it reads pipelined requests one
// after the other on a connection. Records as RowCore does.
class ServerRowCore {
 public:
  ServerRowCore()
      : server_([this](common::net::Request& request, common::net::ResponseWriter& writer) -> common::net::Task<void> {
          auto body = co_await request.read_body(1u << 20);
          {
            std::lock_guard guard(lock_);
            if (request.path == "/telemetry/session")
              turns_.push_back(nlohmann::json::parse(body.body)["turn_id"].get<std::int64_t>());
            ports_.insert(request.remote_port);
          }
          common::net::Response answer;
          answer.body = "{}";
          co_await writer.send(std::move(answer));
        }) {}
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  std::vector<std::int64_t> turns() {
    std::lock_guard guard(lock_);
    return turns_;
  }
  std::size_t connections() {
    std::lock_guard guard(lock_);
    return ports_.size();
  }

 private:
  std::mutex lock_;
  std::vector<std::int64_t> turns_;
  std::set<std::uint16_t> ports_;
  testsupport::ServerThread server_;
};

// Rows finished together on one loop go to the core once each, in the order
// they were finished, through the pooled connections (several in one write),
// also when the core closes its connection now and then; each row the core
// refuses gives its own event.
TEST_F(RecordTurn, RowsFinishedTogetherArriveOnceEachInOrder) {
  struct Case {
    const char* name;
    bool own_server;
    std::size_t close_every;
    std::int64_t reject_every;
  };
  const Case cases[] = {
      {"the project's server", true, 0, 0},
      {"kept-alive core", false, 0, 0},
      {"core closing after every 3 answers", false, 3, 0},
      {"core closing after every answer", false, 1, 0},
      {"core refusing every 7th row", false, 0, 7},
  };
  constexpr std::int64_t kRows = 200;
  for (const Case& c : cases) {
    std::optional<RowCore> raw_core;
    std::optional<ServerRowCore> server_core;
    if (c.own_server)
      server_core.emplace();
    else
      raw_core.emplace(c.close_every, c.reject_every);
    const auto config = config_for(c.own_server ? server_core->url() : raw_core->url());
    const std::size_t events_before = telemetry_events().size();
    common::net::ClientOptions options;
    options.max_idle_per_host = 8;
    options.max_connections_per_host = 64;
    options.resend_sent_requests = false;
    send_rows_together(kRows, options, [&](std::int64_t) -> const auto& { return config; });
    std::vector<std::int64_t> expected(kRows);
    std::iota(expected.begin(), expected.end(), 1);
    EXPECT_EQ(c.own_server ? server_core->turns() : raw_core->turns(), expected) << c.name;
    const std::size_t connections = c.own_server ? server_core->connections() : raw_core->connections();
    // Several rows to a write: far fewer connections than rows where the
    // core keeps them.
    if (c.close_every == 0) {
      EXPECT_LT(connections, static_cast<std::size_t>(kRows) / 4) << c.name;
    }
    const auto events = telemetry_events();
    ASSERT_GE(events.size(), events_before);
    EXPECT_EQ(events.size() - events_before, c.reject_every ? static_cast<std::size_t>(kRows / c.reject_every) : 0u)
        << c.name;
    for (std::size_t i = events_before; i < events.size(); ++i) {
      EXPECT_EQ(events[i].value("status_code", 0), 500) << c.name;
      EXPECT_EQ(events[i].value("detail", ""), "core rejected telemetry") << c.name;
    }
  }
}

// Rows bound for two cores, finished together on one loop through one pool,
// each reach their own core, in order: rows wait by their address.
TEST_F(RecordTurn, RowsForTwoCoresEachReachTheirOwn) {
  constexpr std::int64_t kRows = 60;
  RowCore first(0, 0), second(0, 0);
  const auto first_config = config_for(first.url());
  const auto second_config = config_for(second.url());
  send_rows_together(kRows, common::net::ClientOptions{},
                     [&](std::int64_t i) -> const auto& { return i % 3 == 0 ? second_config : first_config; });
  std::vector<std::int64_t> to_first, to_second;
  for (std::int64_t i = 1; i <= kRows; ++i) (i % 3 == 0 ? to_second : to_first).push_back(i);
  EXPECT_EQ(first.turns(), to_first);
  EXPECT_EQ(second.turns(), to_second);
}

// Rows of calls that end one after another, as one client's do, go to the
// core several to a write rather than one exchange each; and a shutdown that
// drains the proxy's background tasks sends every row still gathering: none
// is lost at the stop.
TEST_F(RecordTurn, RowsOfCallsOneAfterAnotherShareWritesAndTheShutdownSendsThem) {
  constexpr std::int64_t kRows = 100;
  RowCore row_core(0, 0);
  const auto config = config_for(row_core.url());
  const auto before = proxy::memory_client::telemetry_queue_figures();
  bool drained = false;
  {
    boost::asio::io_context ioc;
    common::net::ClientOptions options;
    options.max_connections_per_host = 64;
    options.resend_sent_requests = false;
    auto pool = std::make_shared<common::net::HttpClient>(ioc.get_executor(), options);
    proxy::server::BackgroundTasks tasks(ioc.get_executor());
    auto calls = [&]() -> common::net::Task<void> {
      boost::asio::steady_timer pace(ioc);
      for (std::int64_t i = 1; i <= kRows; ++i) {
        TurnRecord record = golden_record();
        record.turn_id = i;
        tasks._spawn(proxy::memory_client::send_turn_row(proxy::memory_client::telemetry_request(config),
                                                         std::move(record), pool),
                     proxy::server::TaskKind::turn_record);
        // The next call ends a little later, as a client's next one does.
        pace.expires_after(std::chrono::microseconds(100));
        co_await pace.async_wait(boost::asio::use_awaitable);
      }
      // The proxy's stop: drain the tasks, then end the loop.
      drained = co_await tasks.drain(std::chrono::seconds(10));
      ioc.stop();
    };
    boost::asio::co_spawn(ioc, calls, boost::asio::detached);
    ioc.run();
  }
  std::vector<std::int64_t> expected(kRows);
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_TRUE(drained);
  EXPECT_EQ(row_core.turns(), expected);
  EXPECT_EQ(proxy::memory_client::telemetry_queue_figures().lost_at_stop, before.lost_at_stop);
  EXPECT_LE(row_core.reads(), static_cast<std::size_t>(kRows) / 4) << "rows gathered into shared writes";
}

// Polls `done` until it holds or 10 s pass.
template <class Done>
bool eventually(Done done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// What bounds the rows waiting for the core is their bytes, not their
// number: while the core holds the first row's write, the rows behind it
// fill the queue up to three and a half first rows' bytes, and each row
// past that is lost at once, counted and given its event. Once the core
// answers, it gets the kept rows in order and then one report of every row
// lost so far.
TEST_F(RecordTurn, RowsPastTheQueuesByteLimitAreLostAndCounted) {
  struct Case {
    const char* name;
    double grow;  // the later rows are this much bigger than the first
    std::vector<std::int64_t> delivered;
  };
  const Case cases[] = {
      {"rows as big as the first", 0.0, {1, 2, 3}},
      {"rows half as big again", 0.5, {1, 2}},
  };
  constexpr std::int64_t kRows = 9;
  for (const Case& c : cases) {
    RowCore core_held(0, 0, /*hold=*/true);
    const auto config = config_for(core_held.url());
    const auto before = proxy::memory_client::telemetry_queue_figures();
    ASSERT_EQ(before.queued_rows, 0u) << c.name;
    const std::size_t events_before = telemetry_events().size();
    std::size_t former_limit = 0;
    {
      boost::asio::io_context ioc;
      common::net::ClientOptions options;
      options.max_connections_per_host = 64;
      options.resend_sent_requests = false;
      auto pool = std::make_shared<common::net::HttpClient>(ioc.get_executor(), options);
      auto send = [&](std::int64_t turn, std::size_t pad) {
        TurnRecord record = golden_record();
        record.turn_id = turn;
        record.session_id += std::string(pad, 'x');
        boost::asio::co_spawn(ioc,
                              proxy::memory_client::send_turn_row(proxy::memory_client::telemetry_request(config),
                                                                  std::move(record), pool),
                              boost::asio::detached);
      };
      send(1, 0);
      std::thread loop([&] { ioc.run(); });
      ASSERT_TRUE(eventually([] { return proxy::memory_client::telemetry_queue_figures().queued_rows == 1; }));
      const std::size_t first = proxy::memory_client::telemetry_queue_figures().queued_bytes;
      former_limit = proxy::memory_client::set_telemetry_queue_byte_limit(first * 7 / 2);
      for (std::int64_t turn = 2; turn <= kRows; ++turn) send(turn, static_cast<std::size_t>(first * c.grow));
      const std::uint64_t lost = kRows - c.delivered.size();
      EXPECT_TRUE(eventually([&] {
        const auto now = proxy::memory_client::telemetry_queue_figures();
        return now.lost_queue_full - before.lost_queue_full == lost && now.queued_rows == c.delivered.size();
      })) << c.name;
      core_held.release();
      loop.join();
      common::net::drain_offloads(ioc, std::chrono::seconds(5));
    }
    proxy::memory_client::set_telemetry_queue_byte_limit(former_limit);
    const auto after = proxy::memory_client::telemetry_queue_figures();
    const std::uint64_t lost = kRows - c.delivered.size();
    EXPECT_EQ(core_held.turns(), c.delivered) << c.name;
    EXPECT_EQ(after.lost_queue_full - before.lost_queue_full, lost) << c.name;
    EXPECT_EQ(after.queued_rows, 0u) << c.name;
    EXPECT_EQ(after.queued_bytes, 0u) << c.name;
    EXPECT_EQ(core_held.lost_reports(), std::vector<std::int64_t>{static_cast<std::int64_t>(before.lost_unreported + lost)})
        << c.name;
    EXPECT_EQ(after.lost_unreported, 0u) << c.name;
    const auto events = telemetry_events();
    ASSERT_EQ(events.size() - events_before, lost) << c.name;
    for (std::size_t i = events_before; i < events.size(); ++i)
      EXPECT_EQ(events[i].value("detail", ""), "telemetry queue full") << c.name;
  }
}

// Rows still waiting when their loop goes away (the proxy stopped past its
// grace) are counted as lost, and give their bytes back: a leak would lose
// every row once the bound is reached.
TEST_F(RecordTurn, RowsLeftWhenTheirLoopGoesAwayAreCountedAndGiveBackTheirBytes) {
  RowCore core_held(0, 0, /*hold=*/true);
  const auto config = config_for(core_held.url());
  const auto before = proxy::memory_client::telemetry_queue_figures();
  {
    boost::asio::io_context ioc;
    auto pool = std::make_shared<common::net::HttpClient>(ioc.get_executor(), common::net::ClientOptions{});
    for (std::int64_t turn = 1; turn <= 3; ++turn) {
      TurnRecord record = golden_record();
      record.turn_id = turn;
      boost::asio::co_spawn(ioc,
                            proxy::memory_client::send_turn_row(proxy::memory_client::telemetry_request(config),
                                                                std::move(record), pool),
                            boost::asio::detached);
    }
    // The first row's write reaches the core, which holds its answer.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (core_held.turns().empty() && std::chrono::steady_clock::now() < until)
      ioc.run_one_for(std::chrono::milliseconds(10));
    ASSERT_EQ(core_held.turns(), std::vector<std::int64_t>{1});
    EXPECT_EQ(proxy::memory_client::telemetry_queue_figures().queued_rows, 3u);
    pool.reset();
  }
  const auto after = proxy::memory_client::telemetry_queue_figures();
  EXPECT_EQ(after.lost_at_stop - before.lost_at_stop, 3u);
  EXPECT_EQ(after.queued_rows, 0u);
  EXPECT_EQ(after.queued_bytes, 0u);
}

// A row the core refuses with 400 or more is lost, by either way of
// sending (one exchange per row, or queued through a pool): counted among
// the rejected rows with its own event. A redirect is no refusal.
TEST_F(RecordTurn, RowsTheCoreRefusesFrom400OnAreCountedLost) {
  struct Case {
    int status;
    bool pooled;
    std::uint64_t lost;
  };
  const Case cases[] = {{400, false, 1}, {400, true, 1}, {401, true, 1}, {500, true, 1},
                        {399, false, 0}, {399, true, 0}, {302, true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + (c.pooled ? " through a pool" : " alone"));
    core.route("POST /telemetry/session", {{"status", c.status}, {"json", {{"detail", "x"}}}});
    const auto config = config_for(core.base_url());
    const auto before = proxy::memory_client::telemetry_queue_figures();
    const std::size_t events_before = telemetry_events().size();
    if (c.pooled) {
      boost::asio::io_context ioc;
      auto pool = std::make_shared<common::net::HttpClient>(ioc.get_executor(), common::net::ClientOptions{});
      boost::asio::co_spawn(ioc,
                            proxy::memory_client::send_turn_row(proxy::memory_client::telemetry_request(config),
                                                                golden_record(), pool),
                            boost::asio::detached);
      ioc.run();
      common::net::drain_offloads(ioc, std::chrono::seconds(5));
    } else {
      run_sync(proxy::memory_client::record_turn(config, golden_record()));
    }
    const auto after = proxy::memory_client::telemetry_queue_figures();
    EXPECT_EQ(after.lost_rejected - before.lost_rejected, c.lost);
    const auto events = telemetry_events();
    ASSERT_EQ(events.size() - events_before, c.lost);
    if (c.lost) {
      EXPECT_EQ(events.back().value("status_code", 0), c.status);
    }
  }
}

// A queue that has sent its rows takes the next ones: rows of a later burst
// on the same loop, through the same pool and to the same core, go out as
// the first did, each burst on its own once the one before it has ended.
TEST_F(RecordTurn, ALaterBurstOnTheSameLoopIsSentToo) {
  RowCore row_core(0, 0);
  const auto config = config_for(row_core.url());
  boost::asio::io_context ioc;
  auto pool = std::make_shared<common::net::HttpClient>(ioc.get_executor(), common::net::ClientOptions{});
  std::int64_t turn = 0;
  for (const int burst : {1, 3, 1, 2}) {
    for (int i = 0; i < burst; ++i) {
      TurnRecord record = golden_record();
      record.turn_id = ++turn;
      boost::asio::co_spawn(ioc,
                            proxy::memory_client::send_turn_row(proxy::memory_client::telemetry_request(config),
                                                                std::move(record), pool),
                            boost::asio::detached);
    }
    // The loop runs until every task of the burst has ended (its rows sent
    // and answered): nothing is left for the next burst to wait behind.
    ioc.restart();
    ioc.run();
    std::vector<std::int64_t> expected(static_cast<std::size_t>(turn));
    std::iota(expected.begin(), expected.end(), 1);
    ASSERT_EQ(row_core.turns(), expected) << "after the burst ending with row " << turn;
    EXPECT_EQ(proxy::memory_client::telemetry_queue_figures().queued_rows, 0u);
  }
  pool.reset();
  common::net::drain_offloads(ioc, std::chrono::seconds(5));
}

// Rows lost while the core could not be reached stay counted as not told
// (the report to the same missing core fails too) and are told to the core
// with the end of the next queue that reaches it, once.
TEST_F(RecordTurn, RowsLostWhileTheCoreIsDownAreToldOnceItAnswersAgain) {
  const auto before = proxy::memory_client::telemetry_queue_figures();
  const auto down = config_for("http://127.0.0.1:" + std::to_string(coretest::closed_port()));
  RowCore up(0, 0);
  const auto send_rows = [](const settings::proxy_config::Config& config, std::int64_t rows) {
    boost::asio::io_context ioc;
    auto pool = std::make_shared<common::net::HttpClient>(ioc.get_executor(), common::net::ClientOptions{});
    for (std::int64_t turn = 1; turn <= rows; ++turn) {
      TurnRecord record = golden_record();
      record.turn_id = turn;
      boost::asio::co_spawn(ioc,
                            proxy::memory_client::send_turn_row(proxy::memory_client::telemetry_request(config),
                                                                std::move(record), pool),
                            boost::asio::detached);
    }
    ioc.run();
    common::net::drain_offloads(ioc, std::chrono::seconds(5));
  };
  send_rows(down, 3);
  const auto after_down = proxy::memory_client::telemetry_queue_figures();
  EXPECT_EQ(after_down.lost_not_sent - before.lost_not_sent, 3u);
  EXPECT_EQ(after_down.lost_unreported, before.lost_unreported + 3);

  send_rows(config_for(up.url()), 2);
  EXPECT_EQ(up.turns(), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(up.lost_reports(), std::vector<std::int64_t>{static_cast<std::int64_t>(before.lost_unreported + 3)});
  EXPECT_EQ(proxy::memory_client::telemetry_queue_figures().lost_unreported, 0u);
  send_rows(config_for(up.url()), 1);
  EXPECT_EQ(up.lost_reports().size(), 1u) << "nothing more to tell";
}

}  // namespace
