// The session table: one record per id, idle expiry, the size cap with its
// tie rule, and the claim-and-finish registration (a failed registration is
// retried by a later request).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <random>

#include "common/timefmt.hpp"
#include "proxy/server/session_table.hpp"
#include "proxy/server/app.hpp"
#include "proxy/server/app_state.hpp"
#include "support/fake_core.hpp"

using namespace proxy;
using namespace proxy::memory_client;
using namespace proxy::server;
using common::net::Task;

namespace {

// A fixed time handed to the calls below, so that expiry sums do not depend on the machine's
// clock. A double of this size still holds half seconds exactly, which the 21600.5 case relies on.
constexpr double T0 = 1'700'000'000.0;

// A table of `count` sessions "s0".. whose last_turn_at is T0 + i.
void fill(server::AppState& state, std::size_t count, double base = T0) {
  // The times differ by one second each, so "s0" is the single oldest record and no tie arises.
  for (std::size_t i = 0; i < count; ++i) _get_or_create_session(state, "s" + std::to_string(i), base + double(i));
}

// Runs a coroutine to its end on a private io_context and blocks until then. `body` is a
// parameter, so the callable and whatever it captured outlive the coroutine it makes. An exception
// thrown inside reaches the caller as if the call had been an ordinary one.
template <class T>
T run(std::function<Task<T>()> body) {
  boost::asio::io_context ioc;
  std::optional<T> out;
  std::exception_ptr error;
  boost::asio::co_spawn(
      ioc, [&]() -> Task<void> { out.emplace(co_await body()); }, [&](std::exception_ptr e) { error = e; });
  ioc.run();
  // Must come before `out` is read: a body that threw never filled it.
  if (error) std::rethrow_exception(error);
  return *out;
}

}  // namespace

TEST(SessionTable, SameIdSameRecordAndFreshDefaults) {
  server::AppState state;
  auto a = _get_or_create_session(state, "ses_a");
  auto b = _get_or_create_session(state, "ses_a");
  EXPECT_EQ(a.get(), b.get());
  EXPECT_FALSE(a->registered);
  EXPECT_FALSE(a->registering);
  EXPECT_FALSE(a->watcher_session_id);
  EXPECT_EQ(a->turn_id, 0);
  // No time was passed, so the record is stamped from the system clock. The five seconds leave
  // room for a slow machine.
  EXPECT_NEAR(a->last_turn_at, common::to_unix_seconds(common::system_clock().now()), 5.0);
  EXPECT_EQ(a->started_at, a->last_turn_at);
  auto c = _get_or_create_session(state, "ses_c");
  EXPECT_NE(a.get(), c.get());
  EXPECT_EQ(session_count(state), 2u);
}

// The limit is 6 * 3600 = 21600 s, and a record idle for exactly that long stays. A negative idle
// time, where the clock reads earlier than the last turn, also keeps the record.
TEST(SessionTable, IdleExpiryIsStrictlyOverSixHours) {
  struct Case {
    double idle;
    bool kept;
  };
  for (const auto& c : std::vector<Case>{{21600.0, true}, {21600.5, false}, {-50.0, true}, {0.0, true}}) {
    server::AppState state;
    _get_or_create_session(state, "old", T0);
    // The eviction is called with sessions_lock already held by the caller.
    std::lock_guard lock(state.sessions_lock);
    _evict_stale_sessions(state, T0 + c.idle);
    EXPECT_EQ(state.sessions.contains("old"), c.kept) << c.idle;
  }
}

TEST(SessionTable, SizeCapDropsTheOldestOnTheNextCall) {
  server::AppState state;
  fill(state, SESSION_MAX);
  const double now = T0 + 100;
  // The table is exactly at the cap here, so the clean-up before this insertion finds nothing to
  // drop and the table ends one over.
  _get_or_create_session(state, "new-1", now);
  EXPECT_EQ(state.sessions.size(), SESSION_MAX + 1);  // cleaned only before the insertion
  // "s5" is already in the table, so the call adds nothing and the fall in size is the clean-up's
  // alone. At T0 + 100 "s0" has been idle for only 100 s: the cap removes it, not the idle limit.
  _get_or_create_session(state, "s5", now);           // any id: the clean-up runs first
  EXPECT_EQ(state.sessions.size(), SESSION_MAX);
  EXPECT_FALSE(state.sessions.contains("s0"));  // smallest last_turn_at
  EXPECT_TRUE(state.sessions.contains("s1"));
  EXPECT_TRUE(state.sessions.contains("new-1"));
}

TEST(SessionTable, EqualTimesDropTheEarlierInsertedFirst) {
  server::AppState state;
  // Inserted in the order z, a, m, ... all with the same time: insertion
  // order, not id order, decides.
  std::vector<std::string> ids = {"z", "a", "m"};
  // With the three ids above this makes SESSION_MAX + 2 records, so exactly two must go. By id
  // order they would be "a" and "m"; by insertion order they are "z" and "a".
  for (std::size_t i = 0; i < SESSION_MAX - 1; ++i) ids.push_back("x" + std::to_string(i));
  std::lock_guard lock(state.sessions_lock);
  for (const auto& id : ids) {
    auto record = std::make_shared<memory_client::SessionState>();
    record->last_turn_at = T0;
    // Inserted directly, because _get_or_create_session would clean up on the way and the table
    // would never be two over.
    state.sessions.insert(id, record);
  }
  ASSERT_EQ(state.sessions.size(), SESSION_MAX + 2);
  _evict_stale_sessions(state, T0);
  EXPECT_EQ(state.sessions.size(), SESSION_MAX);
  EXPECT_FALSE(state.sessions.contains("z"));
  EXPECT_FALSE(state.sessions.contains("a"));
  EXPECT_TRUE(state.sessions.contains("m"));
}

// Each request's clean-up skips its walk while nothing can be idle yet. On
// one injected clock (steady steps, jumps past the idle limit, steps back,
// turns stamped earlier than the table's oldest, more ids than the cap), the
// table must hold after every call exactly what it holds when every call
// walks the whole table.
TEST(SessionTable, SkippedCleanUpRemovesWhatTheFullWalkRemoves) {
  server::AppState fast, full;
  std::mt19937 random(125);
  // The seed is fixed and the generator's sequence is set by the standard, so a failing step
  // number can be reproduced. `n` must not be zero.
  const auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(random() % n); };
  std::size_t removed = 0;  // by the full walks
  // The model to compare with: it evicts on every call, then looks up or inserts. Evicting first
  // matters, since an idle record under the same id must be replaced and not found again.
  const auto full_get = [&](const std::string& id, double at) {
    std::lock_guard lock(full.sessions_lock);
    const std::size_t before = full.sessions.size();
    _evict_stale_sessions(full, at);
    removed += before - full.sessions.size();
    if (auto existing = full.sessions.find(id)) return existing;
    auto record = std::make_shared<memory_client::SessionState>();
    record->started_at = record->last_turn_at = at;
    return full.sessions.insert(id, std::move(record));
  };
  // Pairs come in the table's own iteration order, so tables holding the same records in a
  // different order also compare unequal.
  const auto listing = [](server::AppState& state) {
    std::vector<std::pair<std::string, double>> out;
    std::lock_guard lock(state.sessions_lock);
    for (const auto& [id, record] : state.sessions) out.emplace_back(id, record->last_turn_at);
    return out;
  };
  double now = T0;
  for (int step = 0; step < 4000; ++step) {
    switch (pick(20)) {
      // One second past the limit makes idle every record stamped at or before the time until now.
      case 0: now += SESSION_TTL_S + 1; break;      // a night away
      case 1: now -= 600; break;                    // the clock set back
      case 2: now += SESSION_TTL_S / 2; break;
      default: now += pick(50); break;
    }
    // The first 2000 steps draw from 60 ids, so the same ids keep coming back; the later ones draw
    // from more ids than the cap allows.
    const std::string id = "s" + std::to_string(pick(step < 2000 ? 60 : SESSION_MAX + 200));
    auto a = _get_or_create_session(fast, id, now);
    auto b = full_get(id, now);
    // A turn stamped a while back (a slow request finishing late).
    const double turn_at = pick(4) == 0 ? now - pick(static_cast<std::uint32_t>(SESSION_TTL_S)) : now;
    // The stamp may lie up to SESSION_TTL_S - 1 seconds back. Such a record falls idle two seconds
    // later, so a skip that still went by the former oldest time would keep it too long.
    _touch_session(fast, *a, turn_at);
    _touch_session(full, *b, turn_at);
    // Stops at the first difference, since later ones would only follow from it.
    ASSERT_EQ(listing(fast), listing(full)) << "step " << step;
  }
  // Without this the comparison could pass on tables from which nothing was ever evicted.
  EXPECT_GT(removed, 100u);  // the walks did remove records on the way
}

TEST(SessionTable, IdleSessionComesBackAsANewUnregisteredRecord) {
  server::AppState state;
  auto old = _get_or_create_session(state, "ses_x", T0);
  ASSERT_TRUE(_claim_session_register(*old, state.sessions_lock));
  _finish_session_register(*old, state.sessions_lock, true, "ws_1");
  // Set on the old record only to show below that it is not carried over.
  old->repo_counterfactual_claimed = true;
  // Seven hours is 25200 s, past the 21600 s limit, so this call's clean-up drops the old record
  // before the lookup.
  auto fresh = _get_or_create_session(state, "ses_x", T0 + 7 * 3600);
  // `old` still owns its record, so that address cannot have been reused and comparing the
  // pointers is meaningful.
  EXPECT_NE(fresh.get(), old.get());
  EXPECT_FALSE(fresh->registered);
  EXPECT_FALSE(fresh->watcher_session_id);
  EXPECT_FALSE(fresh->repo_counterfactual_claimed);
  EXPECT_TRUE(_claim_session_register(*fresh, state.sessions_lock));
}

// A claim succeeds only while the session is neither registering nor registered. A failed finish
// returns it to the claimable state; a successful one closes it for good.
TEST(SessionTable, ClaimAndFinishStates) {
  std::mutex lock;
  memory_client::SessionState s;
  EXPECT_TRUE(_claim_session_register(s, lock));
  EXPECT_FALSE(_claim_session_register(s, lock));  // registering
  s.watcher_session_id = "kept";
  _finish_session_register(s, lock, false, "ignored");
  EXPECT_FALSE(s.registering);
  EXPECT_FALSE(s.registered);
  EXPECT_EQ(s.watcher_session_id, "kept");  // a failed finish changes no id
  EXPECT_TRUE(_claim_session_register(s, lock));
  _finish_session_register(s, lock, true, "ws_2");
  EXPECT_TRUE(s.registered);
  EXPECT_EQ(s.watcher_session_id, "ws_2");
  EXPECT_FALSE(_claim_session_register(s, lock));

  memory_client::SessionState t;
  ASSERT_TRUE(_claim_session_register(t, lock));
  // Success without an id still counts as registered, so a missing id must not be read as a reason
  // to register again.
  _finish_session_register(t, lock, true);
  EXPECT_TRUE(t.registered);
  EXPECT_FALSE(t.watcher_session_id);
  EXPECT_FALSE(_claim_session_register(t, lock));
}

TEST(SessionTable, RegistrationOutcomes) {
  struct Case {
    std::string name;
    std::function<Task<memory_client::SessionRegistration>()> attempt;
    bool throws;
    bool registered;
    std::optional<std::string> watcher;
  };
  auto answer = [](memory_client::SessionRegistration r) {
    // The coroutine reads `r` from the closure, not from its own frame, so the closure must
    // outlive it; `cases` holds it until the test ends.
    return [r]() -> Task<memory_client::SessionRegistration> { co_return r; };
  };
  // In the last case the co_return after the throw is never reached, but it makes the lambda a
  // coroutine, so the exception arises when the task is awaited and not at the call.
  const std::vector<Case> cases = {
      {"accepted with id", answer({true, "ws_9"}), false, true, "ws_9"},
      {"accepted without id", answer({true, std::nullopt}), false, true, std::nullopt},
      {"core unreachable or refusing: retried later", answer({false, std::nullopt}), false, false, std::nullopt},
      {"attempt raised", []() -> Task<memory_client::SessionRegistration> { throw std::runtime_error("boom"); co_return memory_client::SessionRegistration{}; }, true,
       false, std::nullopt},
  };
  for (const auto& c : cases) {
    std::mutex lock;
    memory_client::SessionState s;
    bool threw = false;
    try {
      run<bool>([&]() { return register_session_once(s, lock, c.attempt); });
    } catch (const std::runtime_error&) {
      threw = true;
    }
    EXPECT_EQ(threw, c.throws) << c.name;
    // This must hold after a throw too: a session left registering would refuse each later claim
    // and never be registered.
    EXPECT_FALSE(s.registering) << c.name;
    EXPECT_EQ(s.registered, c.registered) << c.name;
    EXPECT_EQ(s.watcher_session_id, c.watcher) << c.name;
    // A later request claims again exactly when the session is not registered.
    int attempts = 0;
    run<bool>([&]() {
      return register_session_once(s, lock, [&]() -> Task<memory_client::SessionRegistration> {
        ++attempts;
        co_return memory_client::SessionRegistration{true, "ws_later"};
      });
    });
    EXPECT_EQ(attempts, c.registered ? 0 : 1) << c.name;
    EXPECT_TRUE(s.registered) << c.name;
  }
}

// One thread runs all fifty coroutines, so the plain counter needs no lock. The first to run
// claims the session and the others must return without an attempt of their own.
TEST(SessionTable, ConcurrentFirstRequestsRegisterOnce) {
  boost::asio::io_context ioc;
  std::mutex lock;
  memory_client::SessionState s;
  int attempts = 0;
  for (int i = 0; i < 50; ++i)
    boost::asio::co_spawn(
        ioc,
        [&]() -> Task<void> {
          co_await register_session_once(s, lock, [&]() -> Task<memory_client::SessionRegistration> {
            ++attempts;
            // Suspends the attempt so that the other coroutines run while the session is still
            // registering; otherwise they might only ever meet it registered.
            co_await common::net::sleep_for(std::chrono::milliseconds(20));
            co_return memory_client::SessionRegistration{true, "ws_once"};
          });
        },
        boost::asio::detached);
  ioc.run();
  EXPECT_EQ(attempts, 1);
  EXPECT_TRUE(s.registered);
}

TEST(SessionTable, CoreRegistrationThatFailsIsRetriedByALaterRequest) {
  testsupport::FakeCore core;
  settings::proxy_config::Config config;
  config.tessary.core_url = core.base_url();
  struct Case {
    std::string name;
    nlohmann::json script;
    bool registered;
    std::optional<std::string> watcher;
  };
  // An accepted answer may lack the id, but a 201 is a failure even with one, as is a body that is
  // not an object.
  for (const auto& c : std::vector<Case>{
           {"accepted", {{"json", {{"watcher_session_id", "ws_abc"}}}}, true, "ws_abc"},
           {"accepted without id", {{"json", nlohmann::json::object()}}, true, std::nullopt},
           {"status 201", {{"status", 201}, {"json", {{"watcher_session_id", "ws_abc"}}}}, false, std::nullopt},
           {"status 500", {{"status", 500}, {"json", {{"detail", "x"}}}}, false, std::nullopt},
           {"not an object", {{"json", {1, 2}}}, false, std::nullopt},
           {"connection dropped", {{"drop", true}}, false, std::nullopt},
       }) {
    // Requests are counted per case below, so those of the case before must be gone.
    core.reset();
    core.route("POST /sessions", c.script);
    std::mutex lock;
    memory_client::SessionState s;
    auto attempt = [&]() { return register_session_attempt(config, "ses_0123456789abcdef", "p1", "h1"); };
    run<bool>([&]() { return register_session_once(s, lock, attempt); });
    EXPECT_EQ(s.registered, c.registered) << c.name;
    EXPECT_EQ(s.watcher_session_id, c.watcher) << c.name;
    // The next request of the session registers again only after a failure.
    core.route("POST /sessions", {{"json", {{"watcher_session_id", "ws_retry"}}}});
    run<bool>([&]() { return register_session_once(s, lock, attempt); });
    // The first call always sends one request. The second sends another only after a failure,
    // which gives 1 or 2.
    EXPECT_EQ(core.requests_to("POST /sessions").size(), c.registered ? 1u : 2u) << c.name;
    EXPECT_TRUE(s.registered) << c.name;
    // For "accepted without id" the id stays empty and does not become "ws_retry", because no
    // second attempt is made.
    EXPECT_EQ(s.watcher_session_id, c.registered ? c.watcher : std::optional<std::string>("ws_retry")) << c.name;
  }
}
