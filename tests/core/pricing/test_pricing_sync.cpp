/*
 * Exercises the price import in three layers: the parsing functions on literal JSON, a whole sync
 * from a scripted HTTP server into a temporary SQLite database, and the periodic loop that repeats
 * such a sync. The fixture tests compare complete table rows as text, so the model list, the
 * expected rows and the fixed clock have to change together. The loop tests replace the sleeper,
 * which records the requested delays and finally throws to get out of the loop. The last test runs
 * the real task on a separate thread and has to end it before joining.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "common/json_text.hpp"
#include "common/timefmt.hpp"
#include "core/storage/db.hpp"
#include "core/pricing/lookup.hpp"
#include "core/pricing/openrouter_sync.hpp"
#include "core/sqlite_compat.hpp"
#include "core/pricing/test_pricing_fakes.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace pricing = core::pricing;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// A core database with the real schema.
void init_core(const std::string& path) {
  core::Connection conn(path);
  core::storage::init_db(conn);
}

// The same instant as kStamp: the 123456us become the ".123456" there. A change to one needs the
// same change to the other, since the fixture's clock stamps rows with this value.
const common::UtcTime kNow =
    common::UtcTime(std::chrono::sys_days{std::chrono::year{2026} / 6 / 7}) + 4h + 32min + 11s + 123456us;
constexpr const char* kStamp = "2026-06-07T04:32:11.123456+00:00";

// One row as text, for exact comparison: every column, NULL shown as "NULL".
std::vector<std::string> table_rows(core::Connection& conn) {
  std::vector<std::string> out;
  // The ORDER BY makes the result independent of insertion order, and SELECT * means that a column
  // added to the table changes every expected string.
  for (const auto& row : conn.query("SELECT * FROM provider_pricing ORDER BY provider, model")) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      const auto& v = row[i];
      if (i) line += " | ";
      if (v.is_null()) line += "NULL";
      else if (v.type() == core::Value::Type::real) line += common::float_repr(v.as_double());
      else if (v.type() == core::Value::Type::integer) line += std::to_string(v.as_int());
      else line += v.as_text();
    }
    out.push_back(line);
  }
  return out;
}

// Fourteen entries, of which six become rows. The others drop out through a zero, negative,
// non-numeric or missing price, null pricing, an unmapped slug, an id without a slash or no id at
// all. Of the eight overrides on the gemini entry two survive, 200000 and 128000, because a step
// needs a positive whole threshold and a usable prompt price. The cohere entry has an object where
// the override list belongs and still gives a row, without steps.
const char* kModelList = R"({"data": [
  {"id": "anthropic/claude-sonnet-4-6", "pricing": {"prompt": "0.000003", "completion": "0.000015"}},
  {"id": "google/gemini-2.5-pro", "pricing": {"prompt": "0.00000125", "completion": "0.00001",
     "input_cache_read": "0.00000031", "input_cache_write": "0.000001625",
     "overrides": [{"min_prompt_tokens": 200000, "prompt": "0.0000025", "input_cache_read": "0.000000625"},
                   {"min_prompt_tokens": 128000, "prompt": "0.000002"},
                   {"min_prompt_tokens": 0, "prompt": "0.1"},
                   {"min_prompt_tokens": -3, "prompt": "0.1"},
                   {"min_prompt_tokens": null, "prompt": "0.1"},
                   {"min_prompt_tokens": "1.5", "prompt": "0.1"},
                   {"min_prompt_tokens": 5000, "prompt": "0"},
                   "junk"]}},
  {"id": "mistralai/mistral-large", "pricing": {"prompt": 0.000002, "completion": "0.000006", "input_cache_read": "0"}},
  {"id": "meta-llama/llama-4/Maverick", "pricing": {"prompt": "0.00000015", "completion": " 6e-7 "}},
  {"id": "x-ai/grok-4", "pricing": {"prompt": "0.000003", "completion": "0.000015", "input_cache_read": "-1",
     "input_cache_write": "n/a"}},
  {"id": "openai/gpt-free", "pricing": {"prompt": "0", "completion": "0"}},
  {"id": "openai/gpt-neg", "pricing": {"prompt": "-1", "completion": "0.00001"}},
  {"id": "openai/gpt-text", "pricing": {"prompt": "abc", "completion": "0.00001"}},
  {"id": "openai/gpt-missing", "pricing": {"completion": "0.00001"}},
  {"id": "openai/o3", "pricing": null},
  {"id": "qwen/qwen3-coder", "pricing": {"prompt": "0.000001", "completion": "0.000001"}},
  {"id": "noslash", "pricing": {"prompt": "0.000001", "completion": "0.000001"}},
  {"name": "no id at all"},
  {"id": "cohere/command-a", "pricing": {"prompt": "0.0000025", "completion": "0.00001",
     "overrides": {"min_prompt_tokens": 1, "prompt": "0.1"}}}
]})";

// Prices are per million tokens: "0.00000125" per token becomes 1.25. Cache write stands before
// cache read, hence 1.625 before 0.31. Steps are sorted by threshold although the input lists
// 200000 first, and a step without its own cache price stores null. Unusable cache prices ("0",
// "-1", "n/a") turn into NULL without costing the row. The id is split at its first slash, so
// "llama-4/Maverick" keeps the second one and its capital.
const std::vector<std::string> kExpectedRows = {
    std::string("anthropic | claude-sonnet-4-6 | 3.0 | 15.0 | NULL | NULL | [] | ") + kStamp,
    std::string("cohere | command-a | 2.5 | 10.0 | NULL | NULL | [] | ") + kStamp,
    std::string("google | gemini-2.5-pro | 1.25 | 10.0 | 1.625 | 0.31 | "
                "[{\"min_prompt_tokens\":128000,\"input_per_m\":2.0,\"cache_read_per_m\":null},"
                "{\"min_prompt_tokens\":200000,\"input_per_m\":2.5,\"cache_read_per_m\":0.625}] | ") + kStamp,
    std::string("meta | llama-4/Maverick | 0.15 | 0.6 | NULL | NULL | [] | ") + kStamp,
    std::string("mistral | mistral-large | 2.0 | 6.0 | NULL | NULL | [] | ") + kStamp,
    std::string("xai | grok-4 | 3.0 | 15.0 | NULL | NULL | [] | ") + kStamp,
};

// Member order matters: dir has to exist before db_path and conn are initialised from it, and
// destruction in reverse order closes conn before dir goes away.
class PricingSync : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  std::string db_path = (dir.path() / "core.db").string();
  core::Connection conn{db_path};
  pricing_test::ScriptedServer fake;
  common::FixedClock clock{kNow};

  void SetUp() override { core::storage::init_db(conn); }
  // The options hold a pointer to the fixture's clock, so they must not outlive the test.
  pricing::SyncOptions options() { return {fake.base_url() + "/api/v1/models", &clock}; }
  int sync() { return pricing::sync_from_openrouter_sync(conn, options()); }
};

}  // namespace

// The comparison is exact, so the result has to be rounded after scaling. "1e-13" gives 1e-7 per
// million and comes out as 0.0, which is still a price, while an input of zero gives no price at
// all. Blanks around a number are accepted, and true is not read as 1.
TEST(PricingSyncParse, PerTokenToPerMillion) {
  struct Case {
    json in;
    std::optional<double> out;
  } cases[] = {
      {"0.000003", 3.0},  {"0.000015", 15.0}, {0.00000015, 0.15}, {" 1e-6 ", 1.0},   {"1e-13", 0.0},
      {"0", std::nullopt}, {0, std::nullopt}, {"-0.5", std::nullopt}, {"nan", std::nullopt},
      {nullptr, std::nullopt}, {"", std::nullopt}, {"abc", std::nullopt}, {json::object(), std::nullopt},
      {json::array(), std::nullopt}, {true, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pricing::to_per_m(c.in), c.out) << c.in.dump();
}

// The lookup is exact and case-sensitive: "Anthropic" finds nothing although "anthropic" does. An
// unmapped slug yields nullopt instead of being passed on as a provider name.
TEST(PricingSyncParse, SlugsAreMappedNotCopied) {
  EXPECT_EQ(pricing::provider_for_slug("mistralai"), "mistral");
  EXPECT_EQ(pricing::provider_for_slug("meta-llama"), "meta");
  EXPECT_EQ(pricing::provider_for_slug("x-ai"), "xai");
  EXPECT_EQ(pricing::provider_for_slug("anthropic"), "anthropic");
  EXPECT_EQ(pricing::provider_for_slug("Anthropic"), std::nullopt);
  EXPECT_EQ(pricing::provider_for_slug("qwen"), std::nullopt);
}

// A wrong structure throws and ends the whole parse, unlike a bad price value, which costs just
// its own entry. The first case shows that this function wants the bare list; taking it out of the
// "data" object is done before the call.
TEST(PricingSyncParse, UnreadableShapesStopTheParse) {
  const char* bad[] = {
      R"({"data": []})",                                   // not a list
      R"([1])",                                            // entry not an object
      R"([{"id": null}])",                                 // id not text
      R"([{"id": 5}])",
      R"([{"id": "openai/x", "pricing": "cheap"}])",       // pricing not an object
      R"([{"id": "openai/x", "pricing": [1]}])",
      R"([{"id": "openai/x", "pricing": true}])",
  };
  // Every text here is valid JSON, and nlohmann's own parse errors do not derive from
  // std::invalid_argument, so a typo in a literal would fail the test rather than satisfy it.
  for (const char* text : bad)
    EXPECT_THROW(pricing::parse_openrouter_models(json::parse(text), kNow), std::invalid_argument) << text;
  // Skipped before the pricing is looked at: an unknown slug.
  EXPECT_TRUE(pricing::parse_openrouter_models(json::parse(R"([{"id": "other/x", "pricing": "cheap"}])"), kNow).empty());
  // Falsy pricing reads as no prices: the entry is skipped.
  EXPECT_TRUE(pricing::parse_openrouter_models(json::parse(R"([{"id": "openai/x", "pricing": 0}])"), kNow).empty());
}

TEST(PricingSyncParse, TimestampWithoutMicroseconds) {
  // The time has whole seconds, so the fraction is left out altogether instead of being written as
  // ".000000".
  auto rows = pricing::parse_openrouter_models(
      json::parse(R"([{"id": "openai/x", "pricing": {"prompt": "0.000001", "completion": "0.000002"}}])"),
      common::UtcTime(std::chrono::sys_days{std::chrono::year{2026} / 1 / 2}) + 3s);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].fetched_at, "2026-01-02T00:00:03+00:00");
}

TEST_F(PricingSync, WritesTheExactRowsAndStepText) {
  fake.route("/api/v1/models", 200, kModelList);
  // The return value counts the entries written, 6 of the 14 served.
  EXPECT_EQ(sync(), 6);
  EXPECT_EQ(table_rows(conn), kExpectedRows);
  // A fatal check, because the next lines index the first request.
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests()[0]["target"], "/api/v1/models");
  EXPECT_FALSE(fake.requests()[0]["headers"].contains("authorization"));

  // The stored steps are what the lookup reads back.
  auto rates = pricing::get_rates("google", "gemini-2.5-pro", &conn);
  ASSERT_TRUE(rates);
  // Reads the stored JSON back through the lookup: the null cache price of the 128000 step returns
  // as nullopt, not as 0.
  EXPECT_EQ(rates->input_tiers,
            (std::vector<pricing::InputPriceTier>{{128000, 2.0, std::nullopt}, {200000, 2.5, 0.625}}));
}

TEST_F(PricingSync, UpsertReplacesPresentModelsAndKeepsTheOthers) {
  // The seeded row carries cache prices and a step that the served entry lacks. They have to end
  // up as NULL and [], so the upsert replaces the whole row and does not merge into it.
  conn.execute("INSERT INTO provider_pricing VALUES ('anthropic', 'claude-sonnet-4-6', 9, 9, 1, 1, "
               "'[{\"min_prompt_tokens\":5,\"input_per_m\":1.0,\"cache_read_per_m\":null}]', 'old')");
  conn.execute("INSERT INTO provider_pricing VALUES ('openai', 'gpt-gone', 1, 2, NULL, NULL, '[]', 'old')");
  conn.commit();
  // The same model twice in one answer: the later entry wins, both count.
  fake.route("/api/v1/models", 200, R"([
    {"id": "anthropic/claude-sonnet-4-6", "pricing": {"prompt": "0.000001", "completion": "0.000002"}},
    {"id": "anthropic/claude-sonnet-4-6", "pricing": {"prompt": "0.000003", "completion": "0.000015"}}])");
  // Two entries were written to one row, so the count is 2 while the table gains nothing.
  EXPECT_EQ(sync(), 2);
  EXPECT_EQ(table_rows(conn), (std::vector<std::string>{
                                  std::string("anthropic | claude-sonnet-4-6 | 3.0 | 15.0 | NULL | NULL | [] | ") + kStamp,
                                  "openai | gpt-gone | 1.0 | 2.0 | NULL | NULL | [] | old"}));
}

TEST_F(PricingSync, FailedCyclesLeaveTheTableAsItWas) {
  conn.execute("INSERT INTO provider_pricing VALUES ('openai', 'gpt-4o', 1, 2, NULL, NULL, '[]', 'old')");
  // Without this commit the rollback after the first case would remove the seeded row, and the
  // comparison with the earlier state would fail.
  conn.commit();
  const auto before = table_rows(conn);
  // The 500 case sends a perfectly good list, so the status has to be judged before the body. The
  // 302 case points to a path that serves a good list too: a client that followed it would succeed
  // and be reported below.
  struct Case {
    int status;
    std::string body;
    json headers;
    std::string message_part;
  } cases[] = {
      {404, "nope", json::object(), "404"},
      {500, kModelList, json::object(), "500"},
      {302, "", {{"Location", "/api/v1/models2"}}, "302"},  // redirects are not followed
      {200, "not json", json::object(), "parse"},
      {200, R"({"models": []})", json::object(), "not a list"},  // object without "data"
      {200, R"([{"id": "openai/free", "pricing": {"prompt": "0", "completion": "0"}}])", json::object(),
       "OpenRouter returned 0 usable pricing rows"},
  };
  for (const auto& c : cases) {
    fake.route("/api/v1/models", c.status, c.body, c.headers);
    fake.route("/api/v1/models2", 200, kModelList);
    try {
      sync();
      // A non-fatal failure, so the remaining cases still run.
      ADD_FAILURE() << "status " << c.status << " body " << c.body << " did not fail";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    }
    // The sync works on the caller's connection and may leave a transaction open when it throws.
    // Rolling back first means the comparison looks at what was committed.
    conn.rollback();
    EXPECT_EQ(table_rows(conn), before) << c.body;
  }
}

TEST_F(PricingSync, ZeroRowsMessageIsExact) {
  fake.route("/api/v1/models", 200, "[]");
  try {
    sync();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "OpenRouter returned 0 usable pricing rows");
  }
}

TEST_F(PricingSync, BareArrayIsTheModelList) {
  // Serves the inner list of kModelList without its wrapper; the same entries must give the same
  // six rows.
  fake.route("/api/v1/models", 200, json::parse(kModelList)["data"].dump());
  EXPECT_EQ(sync(), 6);
}

// The response body is capped while it is read.
TEST_F(PricingSync, OversizedBodyFailsTheCycle) {
  fake.route("/api/v1/models", 200, kModelList);
  auto opts = options();
  // The list is much longer than 256 bytes and would import without trouble otherwise, so the
  // limit is the one reason left for the failure.
  opts.body_limit = 256;
  EXPECT_THROW(pricing::sync_from_openrouter_sync(conn, opts), std::exception);
  EXPECT_TRUE(table_rows(conn).empty());
}

TEST_F(PricingSync, UnreachableServiceFails) {
  auto opts = options();
  opts.url = pricing_test::closed_port_url() + "/api/v1/models";
  EXPECT_THROW(pricing::sync_from_openrouter_sync(conn, opts), std::exception);
}

TEST(PricingSyncSettings, SwitchAndAddress) {
  testsupport::ScopedEnv env;
  env.unset("QUILLMERE_DISABLE_PRICING_SYNC");
  EXPECT_TRUE(pricing::pricing_sync_enabled());
  env.set("QUILLMERE_DISABLE_PRICING_SYNC", "true");
  EXPECT_TRUE(pricing::pricing_sync_enabled());
  env.set("QUILLMERE_DISABLE_PRICING_SYNC", "1");
  EXPECT_FALSE(pricing::pricing_sync_enabled());

  env.unset("QUILLMERE_OPENROUTER_BASE_URL");
  EXPECT_EQ(pricing::openrouter_url(), "https://openrouter.ai/api/v1/models");
  env.set("QUILLMERE_OPENROUTER_BASE_URL", "http://127.0.0.1:9//");
  EXPECT_EQ(pricing::openrouter_url(), "http://127.0.0.1:9/api/v1/models");
}

// ---------------------------------------------------------------------------
// The periodic loop, with its sleeper, cycle and worker injected.

namespace {

// A type of its own lets run_loop tell the planned end from an unexpected error. The loop has to
// let it through from the sleeper, although it absorbs a std::runtime_error thrown by a cycle.
struct LoopStopped : std::runtime_error {
  LoopStopped() : std::runtime_error("stopped") {}
};

// Runs sync_loop until the sleeper has been called `sleeps` times; returns
// the requested delays in seconds.
std::vector<long long> run_loop(pricing::ConnectionFactory factory, std::function<int(core::Connection&)> cycle,
                                std::size_t sleeps, std::function<void(std::size_t)> between = {},
                                bool inline_worker = true) {
  std::vector<long long> delays;
  pricing::SyncLoopHooks hooks;
  hooks.cycle = std::move(cycle);
  hooks.sleep = [&](std::chrono::seconds d) -> common::net::Task<void> {
    // Recorded before the callback runs, so the callback receives the number of this sleep counted
    // from 1. No real time passes: the coroutine returns at once and the next cycle follows.
    delays.push_back(d.count());
    if (between) between(delays.size());
    if (delays.size() >= sleeps) throw LoopStopped();
    co_return;
  };
  // Inline work runs on the thread that drives the io_context, so the counters captured by a test
  // need no lock. Without this hook the loop uses its own worker.
  if (inline_worker)
    hooks.run_blocking = [](std::function<void()> fn) -> common::net::Task<void> {
      fn();
      co_return;
    };
  boost::asio::io_context ioc;
  std::exception_ptr ended;
  boost::asio::co_spawn(ioc, pricing::sync_loop(std::move(factory), std::move(hooks)),
                        [&](std::exception_ptr e) { ended = e; });
  ioc.run();
  // The loop has to end through an exception here; a normal return would leave this pointer empty
  // and fail.
  EXPECT_TRUE(ended);
  if (ended) {
    EXPECT_THROW(std::rethrow_exception(ended), LoopStopped);
  }
  return delays;
}

}  // namespace

TEST(PricingSyncLoop, IntervalAfterSuccessRetryAfterFailure) {
  testsupport::TempDir dir;
  const std::string db = (dir.path() / "core.db").string();
  init_core(db);
  int opened = 0;
  // Outcomes per cycle: success, failure, failure, success, factory failure, success.
  std::vector<int> outcomes = {5, -1, -1, 7, -2, 1};
  std::size_t cycle_no = 0;
  auto factory = [&]() -> core::Connection {
    ++opened;
    // A failing factory means that no cycle runs, so the outcome has to be consumed here;
    // otherwise the next attempt would meet the same -2 again.
    if (outcomes[cycle_no] == -2) {
      ++cycle_no;
      throw core::OperationalError("unable to open database file");
    }
    return core::Connection(db, 10.0);
  };
  auto cycle = [&](core::Connection& conn) -> int {
    // The index is advanced first, so the model name written below is the cycle number counted
    // from 1: the first cycle writes '1'.
    int outcome = outcomes[cycle_no++];
    // A failing cycle leaves an uncommitted write behind: it must not stay.
    conn.execute("INSERT INTO provider_pricing VALUES ('p', ?, 1, 1, NULL, NULL, '[]', 't')",
                 {std::to_string(cycle_no)});
    if (outcome < 0) throw std::runtime_error("OpenRouter returned 0 usable pricing rows");
    conn.commit();
    return outcome;
  };
  auto delays = run_loop(factory, cycle, 6);
  // 86400 s is the day after a success and 900 s the quarter hour after a failure. A connection
  // that cannot be opened counts as a failure too, which gives the fifth value.
  EXPECT_EQ(delays, (std::vector<long long>{86400, 900, 900, 86400, 900, 86400}));
  // One connection per cycle, the failed attempt included.
  EXPECT_EQ(opened, 6);
  core::Connection check(db);
  std::vector<std::string> models;
  for (const auto& row : check.query("SELECT model FROM provider_pricing ORDER BY model")) models.push_back(row[0].as_text());
  // Cycles 2 and 3 wrote without committing and attempt 5 never reached the cycle, so 1, 4 and 6
  // remain.
  EXPECT_EQ(models, (std::vector<std::string>{"1", "4", "6"}));
}

// The default cycle against the fake list: the first answer fails, the
// retry 900 s later succeeds, then the daily interval follows.
TEST(PricingSyncLoop, RetriesAgainstTheFakeListOnTheWorkerPool) {
  testsupport::TempDir dir;
  const std::string db = (dir.path() / "core.db").string();
  init_core(db);
  pricing_test::ScriptedServer fake;
  testsupport::ScopedEnv env;
  env.set("QUILLMERE_OPENROUTER_BASE_URL", fake.base_url() + "/");
  fake.route("/api/v1/models", 500, "busy");
  auto delays = run_loop([&] { return core::Connection(db, 10.0); },
                         [](core::Connection& c) { return pricing::sync_from_openrouter_sync(c); }, 3,
                         [&](std::size_t n) {
                           // Runs during the first sleep, after the 500 answer and before the
                           // retry, so the second request already gets the list.
                           if (n == 1) fake.route("/api/v1/models", 200, kModelList);
                         },
                         /*inline_worker=*/false);
  EXPECT_EQ(delays, (std::vector<long long>{900, 86400, 86400}));
  EXPECT_EQ(fake.requests().size(), 3u);
  core::Connection check(db);
  // Two successful cycles wrote the same six models, and the second one updated rows instead of
  // adding any.
  EXPECT_EQ(check.scalar("SELECT COUNT(*) FROM provider_pricing")->as_int(), 6);
}

TEST(PricingSyncTask, FirstCycleAtOnceAndStopEndsTheSleep) {
  testsupport::TempDir dir;
  const std::string db = (dir.path() / "core.db").string();
  init_core(db);
  pricing_test::ScriptedServer fake;
  fake.route("/api/v1/models", 200, kModelList);
  testsupport::ScopedEnv env;
  env.set("QUILLMERE_OPENROUTER_BASE_URL", fake.base_url());

  boost::asio::io_context ioc;
  pricing::PricingSyncTask task;
  task.start(ioc.get_executor(), [&] { return core::Connection(db, 10.0); });
  // The io_context needs a thread of its own because the test thread polls the task below.
  std::thread runner([&] { ioc.run(); });
  auto within = [](std::chrono::milliseconds limit, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    // Asks once more after the deadline, so a condition that came true during the last pause still
    // counts.
    return done();
  };
  // The first cycle ran and the loop sleeps towards the next one (24 hours).
  const bool sleeping = within(20s, [&] { return task.sleeping(); });
  // Must stay non-fatal: returning here would destroy a joinable std::thread, which terminates the
  // program.
  EXPECT_TRUE(sleeping);
  core::Connection check(db);
  EXPECT_EQ(check.scalar("SELECT COUNT(*) FROM provider_pricing")->as_int(), 6);
  // Stop cuts that sleep short: the loop ends at once.
  task.stop();
  const bool ended = within(5s, [&] { return task.finished(); });
  // If the loop did not end, its pending sleep would keep run() busy and the join would hang;
  // stopping the context releases the thread.
  if (!ended) ioc.stop();
  runner.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(fake.requests().size(), 1u);
}
