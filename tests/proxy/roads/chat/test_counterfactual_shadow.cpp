// The shadow request against a loopback stand-in provider: what is sent, what
// is stored for each kind of answer, and the proxy-side start after a real
// answer (the client's bytes and timing untouched, nothing sent when off).
#include <utility>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/json_text.hpp"
#include "proxy/roads/chat/counterfactual.hpp"
#include "proxy/providers/injection.hpp"
#include "proxy/server/app.hpp"
#include "core/sqlite_compat.hpp"
#include "support/log_capture.hpp"
#include "support/loopback.hpp"
#include "support/served_app.hpp"
#include "support/user_home.hpp"

namespace cf = proxy::memory_client::counterfactual;
namespace fs = std::filesystem;
namespace net = common::net;
using namespace std::chrono_literals;
using nlohmann::ordered_json;

namespace {

// Stands at the top of the shadow's block and not in the real one, so a scripted provider can tell
// the two requests apart by their bodies.
constexpr std::string_view SHADOW_HEADER = "PROJECT STATE [shadow: counterfactual]";

// What the provider does with one request. The delay runs first and the hold after it, so a reply
// with both waits at least the delay even if it was released early.
struct Reply {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};
  // Also held back until the test calls `release()` (at most 10 s).
  bool held = false;
};

// A provider on loopback: records every request and answers from `script`.
class FakeProvider {
 public:
  struct Seen {
    std::string body;
    net::Headers headers;
  };
  using Script = std::function<Reply(const std::string& body)>;

  // The server's handler captures `this`, so the object must stay where it was built. Its mutex
  // already rules out copying and moving.
  explicit FakeProvider(Script script)
      : script_(std::move(script)), server_([this](net::Request& r, net::ResponseWriter& w) { return serve(r, w); }) {}

  std::string url() const { return server_.url("/v1/chat/completions"); }
  // Returns a copy taken under the lock, since the server's thread may append while a test reads.
  // References into the result stay good for as long as the caller keeps it.
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  /// Waits until `n` requests arrived (or 20 s passed).
  std::vector<Seen> wait_for(std::size_t n) {
    // On timeout the requests seen so far are returned without an error, so callers assert the
    // size before using an index.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (seen().size() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return seen();
  }
  /// Lets held replies go.
  void release() { released_ = true; }

 private:
  // The request is recorded before any delay or hold. A test can therefore see that a shadow has
  // arrived while its answer is still being kept back.
  net::Task<void> serve(net::Request& request, net::ResponseWriter& writer) {
    auto read = co_await request.read_body(1 << 20);
    Reply reply = script_(read.body);
    {
      // The lock lives in its own block so that it is gone before the next co_await. Held across a
      // suspension, it would make `seen()` wait for as long as the reply is delayed.
      std::lock_guard lock(mutex_);
      seen_.push_back({read.body, request.headers});
    }
    if (reply.delay.count() > 0) co_await net::sleep_for(reply.delay);
    // The hold's limit starts after the delay: a reply with 1500 ms of delay that is never
    // released leaves after about 11.5 s. The limit keeps a test that fails before `release()`
    // from hanging.
    const auto hold_until = std::chrono::steady_clock::now() + 10s;
    while (reply.held && !released_ && std::chrono::steady_clock::now() < hold_until) co_await net::sleep_for(5ms);
    net::Response response;
    response.status = reply.status;
    response.headers.add("Content-Type", "application/json");
    response.body = reply.body;
    co_await writer.send(std::move(response));
  }

  Script script_;
  std::mutex mutex_;
  std::vector<Seen> seen_;
  // Set by the test and read by the server, hence atomic. It stays set, so after one `release()`
  // later held replies wait for their delay alone.
  std::atomic<bool> released_{false};
  // Must stay the last member: it is then built after the script, mutex and list its handler uses,
  // and destroyed before them.
  testsupport::ServerThread server_;
};

// Runs a coroutine to its end on the calling thread. `run()` returns when no work is left, so the
// callback has filled `error` by then and its references to the locals are still valid. An
// exception from the task is thrown on to the test.
void run_to_end(net::Task<void> task) {
  boost::asio::io_context ioc;
  std::exception_ptr error;
  net::spawn(ioc.get_executor(), std::move(task), [&](std::exception_ptr e) { error = e; });
  ioc.run();
  if (error) std::rethrow_exception(error);
}

// A complete request with a different value in nearly every field, so a value stored in the wrong
// column shows up. Tests change just the fields they are about, such as the time-out.
cf::ShadowRequest shadow_request(const std::string& url, const fs::path& db) {
  cf::ShadowRequest r;
  r.upstream_url = url;
  r.original_messages = common::parse_json(R"([{"role":"system","content":"Be terse."},{"role":"user","content":"q"}])");
  r.model = "m-1";
  r.forward_headers.add("Authorization", "Bearer sk-test");
  r.forward_headers.add("Content-Length", "99999");  // the real body's: must not leak
  r.shadow_block_text = "PROJECT STATE [shadow: counterfactual]\n\n[src/a.py] DEF x | DEP [src/b.py] ACT";
  r.shadow_block_hash = "abcdefabcdef";
  r.session_id = "ses_x";
  r.project_id = "p";
  r.request_id = "0123456789abcdef0123456789abcdef";
  r.prompt_hash = "111111111111";
  r.real_context_hash = "realrealrealreal";
  r.real_output = "real";
  r.real_tokens = 4;
  r.db_path = db;
  return r;
}

// Looks once and does not wait. An empty result can mean no file, no table or no row, so a caller
// that races the writer has to poll.
std::vector<core::Row> rows_of(const fs::path& db) {
  if (!fs::exists(db)) return {};
  core::Connection conn(db.string());
  // The writer may have created the file but not yet its table.
  if (conn.query("SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'shadow_outputs'").empty()) return {};
  return conn.query("SELECT * FROM shadow_outputs ORDER BY id");
}

TEST(CounterfactualShadowRequest, SendsTheThreeKeysAndStoresBothAnswers) {
  FakeProvider provider([](const std::string&) {
    return Reply{200, R"({"choices":[{"message":{"content":"shadow says"}}],"usage":{"completion_tokens":6}})"};
  });
  testsupport::TempDir dir;
  // The task has ended when this returns, so the sent request and the stored row can be read below
  // without polling.
  run_to_end(cf::run_shadow_request(shadow_request(provider.url(), dir.path() / "s.db")));

  auto seen = provider.seen();
  ASSERT_EQ(seen.size(), 1u);
  auto body = common::parse_json(seen[0].body);
  std::vector<std::string> keys;
  for (auto& [k, v] : body.items()) keys.push_back(k);
  // Compares the order as well as the set of keys; sorted by name, "messages" would come first.
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "messages", "stream"}));
  EXPECT_EQ(body["model"], "m-1");
  EXPECT_EQ(body["stream"], false);
  ASSERT_EQ(body["messages"].size(), 2u);
  const std::string system = body["messages"][0]["content"];
  // The check stops at "ts=" because the time that follows changes from run to run.
  EXPECT_TRUE(system.starts_with("<!-- ty:hash=abcdefabcdef ts=")) << system;
  EXPECT_TRUE(system.ends_with("<!-- /ty -->\n\nBe terse.")) << system;
  EXPECT_EQ(body["messages"][1], common::parse_json(R"({"role":"user","content":"q"})"));
  EXPECT_EQ(seen[0].headers.get("Authorization"), "Bearer sk-test");
  // The length must be that of the body really sent, which proves that the 99999 among the
  // forwarded headers was dropped.
  EXPECT_EQ(seen[0].headers.get("Content-Length"), std::to_string(seen[0].body.size()));

  auto rows = rows_of(dir.path() / "s.db");
  ASSERT_EQ(rows.size(), 1u);
  const auto& row = rows[0];
  EXPECT_EQ(row["session_id"].as_text(), "ses_x");
  EXPECT_EQ(row["request_id"].as_text(), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(row["real_context_hash"].as_text(), "realrealrealreal");
  EXPECT_EQ(row["shadow_context_hash"].as_text(), "abcdefabcdef");
  EXPECT_EQ(row["real_output"].as_text(), "real");
  EXPECT_EQ(row["shadow_output"].as_text(), "shadow says");
  EXPECT_EQ(row["real_tokens"].as_int(), 4);
  EXPECT_EQ(row["shadow_tokens"].as_int(), 6);
  EXPECT_GE(row["shadow_latency_ms"].as_int(), 0);
}

// Runs the request against answers with no usable text and against no server. In each case one row
// must remain, with the real output intact and what is unknown about the shadow left null.
TEST(CounterfactualShadowRequest, EveryOutcomeStillStoresARow) {
  struct Case {
    std::string name;
    Reply reply;
    bool provider_up;
    // An empty optional stands for a null column, which the comparison keeps apart from an empty
    // text.
    std::optional<std::string> output;
    std::optional<std::int64_t> tokens;
    std::int64_t min_latency_ms;
    // Whether the log must have the "swallowed" line. A refusal and an empty list of choices are
    // answers that were read and leave no such line; a parse error, a time-out and a failed
    // connection do.
    bool debug_line;
  };
  // Output and tokens are judged separately: empty choices with a usage of 5 store a null output
  // and 5 tokens. The reply delayed by 3000 ms runs into the 300 ms time-out, so its latency is at
  // least 300, while the 429 after 50 ms fits inside it.
  const std::vector<Case> cases = {
      {"refused with 429", {429, R"({"error":"slow down"})", 50ms}, true, std::nullopt, std::nullopt, 50, false},
      {"empty choices with usage", {200, R"({"choices":[],"usage":{"completion_tokens":5}})"}, true,
       std::nullopt, 5, 0, false},
      {"not JSON", {200, "<html>"}, true, std::nullopt, std::nullopt, 0, true},
      {"no answer within the time-out", {200, "{}", 3000ms}, true, std::nullopt, std::nullopt, 300, true},
      {"provider down", {}, false, std::nullopt, std::nullopt, 0, true},
  };
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    testsupport::LogCapture log(std::string(cf::LOGGER_NAME));
    auto request = shadow_request("", dir.path() / "s.db");
    request.timeout = 300ms;
    // Optional because one case has no provider. It is built in place, as the class cannot be
    // moved.
    std::optional<FakeProvider> provider;
    if (c.provider_up) {
      provider.emplace([reply = c.reply](const std::string&) { return reply; });
      request.upstream_url = provider->url();
    } else {
      // A port that was free a moment ago.
      std::uint16_t port;
      {
        // Takes a free port and gives it up when the block ends, so the request below finds nobody
        // listening.
        testsupport::ServerThread probe([](net::Request&, net::ResponseWriter&) -> net::Task<void> { co_return; });
        port = probe.port();
      }
      request.upstream_url = "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions";
    }
    // Also checks that failures stay inside the request: an exception leaving the task would be
    // thrown again here and fail the test.
    run_to_end(cf::run_shadow_request(std::move(request)));

    auto rows = rows_of(dir.path() / "s.db");
    ASSERT_EQ(rows.size(), 1u) << c.name;
    EXPECT_EQ(rows[0]["shadow_output"].opt_text(), c.output) << c.name;
    EXPECT_EQ(rows[0]["shadow_tokens"].opt_int(), c.tokens) << c.name;
    EXPECT_GE(rows[0]["shadow_latency_ms"].as_int(), c.min_latency_ms) << c.name;
    EXPECT_EQ(rows[0]["real_output"].as_text(), "real") << c.name;
    // Compares two truth values, so the line must be present where it is expected and absent where
    // it is not.
    EXPECT_EQ(log.text().find("counterfactual shadow request failed (swallowed): ") != std::string::npos,
              c.debug_line)
        << c.name << ": " << log.text();
  }
}

// --- the start after a real answer -------------------------------------------------

// A proxy whose chat handler stands in for the real one: it forwards the
// client's body (with the block placed) to the provider, sends the answer
// back, then makes the shadow call the way the real handler does.
struct Proxy {
  // The handler is installed after the server is up but before `chat` can send anything. It
  // captures `this`, so the object must outlive the requests it serves.
  Proxy(double sample_rate, std::string upstream)
      : upstream_url(std::move(upstream)), server(sampling(sample_rate)) {
    app->set_handler("chat_completions", [this](proxy::server::RouteCall& call) -> net::Task<void> {
      proxy::server::_init_app_state(call.app);
      auto read = co_await call.request.read_body(1 << 20);
      auto body = common::parse_json(read.body);
      const std::string block_hash = "feedfacefeedface";
      // The block goes into a copy. `body` keeps the client's own messages, and the shadow is
      // built from those further down; placing the block in `body` itself would leak it into the
      // shadow.
      ordered_json forwarded = body;
      forwarded["messages"] = proxy::providers::inject_into_openai_messages(body["messages"], "REAL CONTEXT", block_hash);
      net::ClientRequest upstream_call;
      upstream_call.method = "POST";
      upstream_call.url = upstream_url;
      upstream_call.headers.add("Authorization", "Bearer sk-real");
      upstream_call.headers.add("Content-Type", "application/json");
      upstream_call.body = common::dumps(forwarded);
      // Copied now because the call, headers included, is moved away when it is sent. The client
      // sends no key of its own, so "sk-real" in a shadow can have come from here alone.
      net::Headers forward_headers = upstream_call.headers;
      auto executor = co_await boost::asio::this_coro::executor;
      net::HttpClient client(executor);
      auto answer = co_await client.request(std::move(upstream_call));
      net::Response response;
      response.status = answer.status;
      response.headers.add("Content-Type", "application/json");
      response.body = answer.body;
      // The client's answer is sent before the shadow is considered, so nothing the shadow does
      // can delay or change it.
      co_await call.writer.send(std::move(response));

      cf::ChatAnswer real;
      cf::_read_chat_answer(common::parse_json(answer.body), real);
      // Counts the calls that did start a shadow. This is the handler's last step, so the count is
      // settled once the connection has closed.
      started += cf::maybe_start_shadow(
                     call.app, cf::ShadowCandidate{.upstream_url = upstream_url,
                                                   .original_messages = body["messages"],
                                                   .model = body.value("model", ""),
                                                   .forward_headers = forward_headers,
                                                   .real_context_hash = block_hash,
                                                   .real_context_tokens = 100,
                                                   .real_output = real.output,
                                                   .real_tokens = real.completion_tokens,
                                                   .session_id = "ses_e2e",
                                                   .project_id = "default"})
                     ? 1
                     : 0;
    });
  }

  // Static because it runs while the members are still being initialised. The loader captures the
  // rate by value, since it is called after this function has returned.
  static proxy::server::AppOptions sampling(double sample_rate) {
    proxy::server::AppOptions options;
    options.state_sources.load_config = [sample_rate] {
      settings::proxy_config::Config c;
      c.counterfactual.sample_rate = sample_rate;
      return c;
    };
    return options;
  }

  std::string chat(const std::string& body) {
    return testsupport::raw_exchange(server.port(), "POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\n"
                                                    "Content-Type: application/json\r\nContent-Length: " +
                                                        std::to_string(body.size()) +
                                                        "\r\nConnection: close\r\n\r\n" + body);
  }

  std::string upstream_url;
  std::atomic<int> started{0};
  testsupport::ServedApp<proxy::server::ProxyApp> server;
  // Taken from `server`, so it has to be declared after it.
  proxy::server::ProxyApp* const app = &server.app();
};

const std::string REAL_ANSWER = R"({"id":"c1","choices":[{"message":{"role":"assistant","content":"real says"}}],)"
                                R"("usage":{"completion_tokens":3}})";

// Picks the reply by what the body holds, not by order: the shadow header gets the slow, held
// answer and anything else gets the real one at once. A test that expects a shadow must call
// `release()`, or its answer waits for the hold to run out.
FakeProvider::Script slow_shadow_script() {
  return [](const std::string& body) {
    if (body.find(SHADOW_HEADER) != std::string::npos)
      return Reply{200, R"({"choices":[{"message":{"content":"shadow says"}}],"usage":{"completion_tokens":8}})",
                   1500ms, true};
    return Reply{200, REAL_ANSWER};
  };
}

TEST(CounterfactualProxy, SampledRequestGetsAShadowWithoutTheBlockAndTheClientWaitsForNothing) {
  // The private home comes first, because the toggle and the store both belong under it.
  testsupport::UserHome home;
  cf::enable();
  FakeProvider provider(slow_shadow_script());
  Proxy proxy(1.0, provider.url());
  const std::string client_body =
      R"({"model":"m-1","messages":[{"role":"system","content":"Be terse."},{"role":"user","content":"q?"}],"temperature":0.2})";

  // The shadow's answer is held until the client has its own: a client that
  // waited for the shadow would get its answer only when the hold runs out.
  const auto started = std::chrono::steady_clock::now();
  const std::string raw = proxy.chat(client_body);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  provider.release();
  EXPECT_EQ(testsupport::raw_status(raw), 200);
  EXPECT_EQ(testsupport::raw_body(raw), REAL_ANSWER);  // the client's bytes are the provider's
  // The bound lies between a prompt answer and the hold of 10 s plus 1.5 s delay. It leaves room
  // for a slow machine but fails if the client had to wait for the shadow.
  EXPECT_LT(elapsed, 8s);
  EXPECT_EQ(proxy.started.load(), 1);

  auto seen = provider.wait_for(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].body.find("REAL CONTEXT"), std::string::npos);
  const std::string& shadow = seen[1].body;
  EXPECT_EQ(shadow.find("REAL CONTEXT"), std::string::npos) << shadow;
  EXPECT_EQ(shadow.find("feedfacefeedface"), std::string::npos) << shadow;
  EXPECT_NE(shadow.find(SHADOW_HEADER), std::string::npos);
  auto shadow_body = common::parse_json(shadow);
  EXPECT_FALSE(shadow_body.contains("temperature"));
  EXPECT_TRUE(shadow_body["messages"][0]["content"].get<std::string>().ends_with("\n\nBe terse."));
  EXPECT_EQ(seen[1].headers.get("Authorization"), "Bearer sk-real");

  const fs::path db = home.config_dir() / "shadow_outputs.db";
  std::vector<core::Row> rows;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // The row is written some time after the shadow's answer, so the store is polled. The assignment
  // inside the condition leaves the last result in `rows`, empty if the deadline passed.
  while ((rows = rows_of(db)).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["session_id"].as_text(), "ses_e2e");
  EXPECT_EQ(rows[0]["real_context_hash"].as_text(), "feedfacefeedface");
  EXPECT_EQ(rows[0]["real_output"].as_text(), "real says");
  EXPECT_EQ(rows[0]["real_tokens"].as_int(), 3);
  EXPECT_EQ(rows[0]["shadow_output"].as_text(), "shadow says");
  EXPECT_EQ(rows[0]["shadow_tokens"].as_int(), 8);
  // The 1500 ms delay is the sure lower bound; the hold can add to it but not shorten it.
  EXPECT_GE(rows[0]["shadow_latency_ms"].as_int(), 1500);
  // Hashing the client's messages here gives the stored value only if the proxy hashed them as
  // they were before the block was placed.
  EXPECT_EQ(rows[0]["prompt_hash"].as_text(), cf::_hash_prompt(common::parse_json(client_body)["messages"]));
  // The candidate carries no request id, so the 32 characters were made on the proxy's side.
  EXPECT_EQ(rows[0]["request_id"].as_text().size(), 32u);
}

TEST(CounterfactualProxy, NothingIsSentWhenOffOrNotSampled) {
  struct Case {
    std::string name;
    bool enabled;
    double rate;
  };
  for (const Case& c : std::vector<Case>{{"disabled", false, 1.0}, {"rate zero", true, 0.0}}) {
    testsupport::UserHome home;
    if (c.enabled) cf::enable();
    // `release()` is not called in this test. A shadow sent by mistake would be held for seconds
    // and still show as a pending task in the checks below.
    FakeProvider provider(slow_shadow_script());
    Proxy proxy(c.rate, provider.url());
    const std::string raw = proxy.chat(R"({"model":"m","messages":[{"role":"user","content":"q"}]})");
    EXPECT_EQ(testsupport::raw_body(raw), REAL_ANSWER) << c.name;
    // The connection closes when the handler has returned: the sampling
    // decision is made, and a shadow, had one started, would be a task.
    EXPECT_EQ(proxy.started.load(), 0) << c.name;
    EXPECT_EQ(provider.seen().size(), 1u) << c.name;
    EXPECT_EQ(proxy.app->pending_tasks().size(), 0u) << c.name;
    EXPECT_FALSE(fs::exists(home.config_dir() / "shadow_outputs.db")) << c.name;
  }
}

// The toggle is on and the rate is 1.0, so neither can be the reason for the refusal; the
// candidate names an upstream and no block.
TEST(CounterfactualProxy, NoBlockNoShadow) {
  testsupport::UserHome home;
  cf::enable();
  // This context is never run. A shadow started by mistake could not finish and would stay in the
  // list of pending tasks, and no request could go out.
  boost::asio::io_context ioc;
  proxy::server::AppOptions options;
  options.state_sources.load_config = [] {
    settings::proxy_config::Config c;
    c.counterfactual.sample_rate = 1.0;
    return c;
  };
  proxy::server::ProxyApp app(ioc.get_executor(), std::move(options));
  proxy::server::_init_app_state(app);
  EXPECT_FALSE(cf::maybe_start_shadow(app, cf::ShadowCandidate{.upstream_url = "http://127.0.0.1:1/x"}));
  EXPECT_EQ(app.pending_tasks().size(), 0u);
}

}  // namespace
