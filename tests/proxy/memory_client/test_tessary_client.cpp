// The core context client against a fake core: the cache (hits, misses,
// expiry, bounds), the request it sends, and the errors callers tell apart.
#include <gtest/gtest.h>

#include <chrono>
#include <exception>

#include "common/net/http.hpp"
#include "core_test_util.hpp"
#include "proxy/memory_client/tessary_client.hpp"
#include "support/fake_core.hpp"
#include "support/log_capture.hpp"

using namespace std::chrono_literals;
using coretest::config_for;
using coretest::run_sync;
using proxy::memory_client::CoreAuthError;
using proxy::memory_client::CoreOfflineError;
using proxy::memory_client::CoreStatusError;
using proxy::memory_client::InjectionPayload;
using proxy::memory_client::TessaryClient;
using proxy::memory_client::TessaryClientOptions;
using nlohmann::json;

namespace {

common::UtcTime at_seconds(double s) { return common::from_unix_seconds(s); }

// The clock stands still unless a test calls advance(), so cache ages are exact and no test has to
// sleep for an entry to expire. Clients made here hold a pointer to it and must not outlive the
// fixture.
struct ClientFixture : ::testing::Test {
  testsupport::FakeCore core;
  common::FixedClock clock{at_seconds(1'700'000'000)};

  // Whatever clock the caller's options carry is replaced by the fixture's. An empty key makes a
  // client that sends no Authorization header.
  proxy::memory_client::TessaryClient make(proxy::memory_client::TessaryClientOptions options = {}, const std::string& key = "") {
    options.clock = &clock;
    return proxy::memory_client::TessaryClient(config_for(core.base_url(), key), options);
  }
  // Blocks until the coroutine has finished, and a failure inside it surfaces here as an ordinary
  // exception, which the tests for errors catch.
  std::shared_ptr<const proxy::memory_client::InjectionPayload> fetch(proxy::memory_client::TessaryClient& client, const std::string& project,
                                                std::optional<std::string> query = std::nullopt) {
    return run_sync(client.fetch_context_for_injection(project, std::move(query)));
  }
  // Counts the requests that reached the fake, so a cache hit leaves the number unchanged.
  // core.reset() starts the count again, which the tests that loop over cases rely on.
  std::size_t context_requests() { return core.requests_to("GET /context/injection").size(); }
  // The product is cut to whole microseconds, not rounded: 59.9 gives 59,900,000 and 0.1 gives
  // 100,000, which together are exactly the 60 s the expiry test needs.
  void advance(double seconds) { clock.advance(std::chrono::microseconds(static_cast<long long>(seconds * 1e6))); }

  // The smallest answer the client accepts. It carries no expiry_hint_s, so a test that does not
  // add one gets the default lifetime of 3600 seconds.
  json payload(json extra = json::object()) {
    json p = {{"block_text", "B"}, {"block_hash", "h1"}, {"block_built_at", "t"}, {"token_count", 7}};
    // Assigning by key both adds fields and replaces the defaults, so a test can pass its own
    // block_text without ending up with two.
    for (auto& [k, v] : extra.items()) p[k] = v;
    return p;
  }
};

TEST_F(ClientFixture, ServesFromCacheUntilTheExpiryHintPasses) {
  core.route("GET /context/injection", {{"json", payload({{"expiry_hint_s", 60}})}});
  auto client = make();
  EXPECT_EQ(client.cached_context("p", "q"), nullptr) << "nothing fetched yet";
  auto first = fetch(client, "p", "q");
  auto second = fetch(client, "p", "q");
  EXPECT_EQ(first.get(), second.get()) << "a hit hands out the cached payload object";
  EXPECT_EQ(client.cached_context("p", "q").get(), first.get()) << "the cache is read without a fetch";
  EXPECT_EQ(client.cached_context("p", "other"), nullptr);
  EXPECT_EQ(context_requests(), 1u);
  // An entry is fresh while its age is below the hint: 59.9 < 60 still serves. The hit that
  // follows must not restart the age, or the step of 0.1 s after it would not reach the limit.
  advance(59.9);
  fetch(client, "p", "q");
  EXPECT_EQ(context_requests(), 1u);
  advance(0.1);  // age == hint: no longer fresh
  EXPECT_EQ(client.cached_context("p", "q"), nullptr);
  fetch(client, "p", "q");
  EXPECT_EQ(context_requests(), 2u);
}

// Besides the cache by key, the client remembers the last answer it read. Equal bytes under
// another key cost a request but give the same payload object, which is why this test compares
// pointers as well as fields.
TEST_F(ClientFixture, AnAnswerOfTheSameBytesAsTheLastGivesTheSamePayloadAndAChangedOneIsReadAnew) {
  // Questions the cache keys apart: each one asks the core.
  core.route("GET /context/injection", {{"json", payload({{"block_text", "B1\n\"quoted\""}})}});
  auto client = make();
  auto first = fetch(client, "p", "q1");
  auto second = fetch(client, "p", "q2");
  EXPECT_EQ(context_requests(), 2u);
  EXPECT_EQ(first.get(), second.get()) << "the same bytes are not read again";
  core.route("GET /context/injection", {{"json", payload({{"block_text", "B2"}, {"token_count", 9}})}});
  auto changed = fetch(client, "p", "q3");
  EXPECT_NE(changed.get(), first.get());
  EXPECT_EQ(changed->block_text, "B2");
  EXPECT_EQ(changed->token_count, 9);
  EXPECT_EQ(first->block_text, "B1\n\"quoted\"") << "a payload handed out stays as it was";
  core.route("GET /context/injection", {{"json", payload({{"block_text", "B1\n\"quoted\""}})}});
  auto again = fetch(client, "p", "q4");
  // Values are compared here, not pointers: the answer just before this one was B2, so these bytes
  // are not the same as the last and nothing promises the first object back.
  EXPECT_EQ(again->block_text, first->block_text);
  EXPECT_EQ(again->token_count, 7);
  // A broken answer after a good one is refused, not taken for the last.
  core.route("GET /context/injection", {{"body", "{\"block_text\": 1}"}});
  // This body has a block_text but no block_hash, among others. The answer before it was good, so
  // a client that fell back on its remembered payload would return here instead of throwing.
  EXPECT_ANY_THROW(fetch(client, "p", "q5"));
}

TEST_F(ClientFixture, ZeroOrNegativeHintIsNeverServedAndAbsentHintLastsAnHour) {
  for (int hint : {0, -5}) {
    // Without the reset the second round would count the first round's requests too and see 4
    // instead of 2.
    core.reset();
    core.route("GET /context/injection", {{"json", payload({{"expiry_hint_s", hint}})}});
    auto client = make();
    fetch(client, "p");
    fetch(client, "p");
    EXPECT_EQ(context_requests(), 2u) << "hint " << hint;
    EXPECT_EQ(client.cache_entries(), 0u);
  }
  core.reset();
  core.route("GET /context/injection", {{"json", payload()}});
  auto client = make();
  EXPECT_EQ(fetch(client, "p")->expiry_hint_s, 3600);
  // 3599 s is still below the default of 3600. One more second makes age and lifetime equal, and
  // the next fetch asks the core again.
  advance(3599);
  fetch(client, "p");
  EXPECT_EQ(context_requests(), 1u);
  advance(1);
  fetch(client, "p");
  EXPECT_EQ(context_requests(), 2u);
}

// Pins how project and query form both the cache key and the URL. No route is set, so the fake
// answers every request from its own default.
TEST_F(ClientFixture, KeysAndParameters) {
  auto client = make();
  const auto plain = fetch(client, "p", std::nullopt);
  fetch(client, "p", "");  // same key as no query
  const auto fix = fetch(client, "p", "fix it");
  const auto fix_space = fetch(client, "p", "fix it ");  // whitespace makes another key
  const auto only_query = fetch(client, "", "only query");
  const auto neither = fetch(client, "", std::nullopt);
  // Looked up one after another, longer keys before shorter ones and the
  // other way round, each key finds its own entry and no other.
  struct Lookup {
    std::string project;
    std::optional<std::string> query;
    const proxy::memory_client::InjectionPayload* expect;
  };
  // A null pointer marks a key that must miss: "fix" is a prefix of a stored query, and "fix it  "
  // has one space more than another. A lookup that matched by prefix or trimmed spaces would find
  // an entry for them.
  const std::vector<Lookup> lookups = {{"p", "fix it ", fix_space.get()}, {"p", "fix it", fix.get()},
                                       {"p", "fix", nullptr},            {"p", std::nullopt, plain.get()},
                                       {"", "only query", only_query.get()}, {"p", "", plain.get()},
                                       {"", std::nullopt, neither.get()},  {"p", "fix it  ", nullptr},
                                       {"p", "fix it", fix.get()}};
  for (const Lookup& l : lookups)
    EXPECT_EQ(client.cached_context(l.project, l.query).get(), l.expect) << l.project << " / " << l.query.value_or("-");
  auto sent = core.requests_to("GET /context/injection");
  // Six fetches but five requests: the empty query shares its key with the absent one and is
  // served from the cache.
  ASSERT_EQ(sent.size(), 5u);
  // An empty project or query leaves its parameter out altogether instead of sending it blank, so
  // the fetch with neither has an empty query string.
  EXPECT_EQ(sent[0]["query"], "project_id=p");
  EXPECT_EQ(sent[1]["query"], "project_id=p&query=fix+it");
  EXPECT_EQ(sent[2]["params"], json::parse(R"([["project_id","p"],["query","fix it "]])"));
  EXPECT_EQ(sent[3]["query"], "query=only+query");
  EXPECT_EQ(sent[4]["query"], "");
  EXPECT_EQ(client.cache_entries(), 5u);
  EXPECT_EQ(proxy::memory_client::TessaryClient::cache_key("p", std::nullopt), "p");
  EXPECT_EQ(proxy::memory_client::TessaryClient::cache_key("p", ""), "p");
  // A zero byte separates project from query. The length of 3 has to be given, because a string
  // built from the bare literal would end at that byte and hold just "p".
  EXPECT_EQ(proxy::memory_client::TessaryClient::cache_key("p", "q"), std::string("p\0q", 3));
}

// Each client has its own cache, so the second fetch of "p" reaches the core too and both requests
// can be compared.
TEST_F(ClientFixture, AuthorizationHeaderOnlyWithAKey) {
  auto bare = make();
  fetch(bare, "p");
  auto keyed = make({}, "local-key-123");
  fetch(keyed, "p");
  auto sent = core.requests_to("GET /context/injection");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_FALSE(sent[0]["headers"].contains("authorization"));
  EXPECT_EQ(sent[1]["headers"]["authorization"], "Bearer local-key-123");
}

// The client joins the base URL and its path without tidying either, so a configured trailing
// slash gives a double one. The lookup below takes all requests, since the fake records this one
// under another path than usual.
TEST_F(ClientFixture, CoreUrlIsUsedAsConfigured) {
  proxy::memory_client::TessaryClientOptions options;
  options.clock = &clock;
  proxy::memory_client::TessaryClient client(config_for(core.base_url() + "/"), options);
  EXPECT_THROW(fetch(client, "p"), proxy::memory_client::CoreStatusError) << "the fake knows no such path";
  auto all = core.requests();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["path"], "//context/injection");
}

TEST_F(ClientFixture, LongPromptIsCappedToItsEndInTheRequestAndTheKey) {
  constexpr std::size_t cap = proxy::memory_client::MAX_CORE_QUERY_BYTES;
  std::string prompt = std::string(200 * 1024, 'a') + " so which port does the API use?";
  // A multi-byte character straddling the cut is left out whole.
  prompt.replace(prompt.size() - cap - 1, 2, "\xC3\xA9");
  auto client = make();
  auto payload = fetch(client, "p", prompt);
  ASSERT_TRUE(payload);
  auto sent = core.requests_to("GET /context/injection");
  ASSERT_EQ(sent.size(), 1u);
  std::string query = sent[0]["params"][1][1];
  // The half character is dropped rather than completed, so the query starts one byte after the
  // cut and is cap - 1 bytes long. It never exceeds the cap.
  EXPECT_EQ(query, prompt.substr(prompt.size() - cap + 1));
  EXPECT_TRUE(query.ends_with(" so which port does the API use?"));
  // Another prompt with the same last 8 KiB is the same key.
  std::string other = "different head" + prompt.substr(prompt.size() - cap - 10);
  fetch(client, "p", other);
  EXPECT_EQ(context_requests(), 1u);
  // The 2 stands for the project "p" and the separator byte. Capping the key as well as the
  // request keeps long prompts from filling the cache with long keys.
  EXPECT_LE(proxy::memory_client::TessaryClient::cache_key("p", prompt).size(), 2 + cap);
}

TEST_F(ClientFixture, CacheIsBoundedByEntriesLeastRecentlyUsedFirst) {
  auto client = make({.max_cache_entries = 3});
  fetch(client, "a");
  fetch(client, "b");
  fetch(client, "c");
  fetch(client, "a");  // a is now the most recent
  fetch(client, "d");  // b goes
  EXPECT_EQ(client.cache_entries(), 3u);
  std::size_t before = context_requests();
  // These three must be hits and are checked before "b", because storing "b" again pushes out
  // another entry.
  fetch(client, "a");
  fetch(client, "c");
  fetch(client, "d");
  EXPECT_EQ(context_requests(), before);
  fetch(client, "b");
  EXPECT_EQ(context_requests(), before + 1);
}

TEST_F(ClientFixture, CacheIsBoundedByBytesAndDropsExpiredEntriesFirst) {
  // Three blocks of 10,000 bytes fit under 35,000 and four do not. The answers are the same bytes
  // each time, yet every entry counts in full, or more than three would stay.
  std::string big(10'000, 'x');
  core.route("GET /context/injection", {{"json", payload({{"block_text", big}, {"expiry_hint_s", 100}})}});
  auto client = make({.max_cache_bytes = 35'000});
  for (int i = 0; i < 20; ++i) fetch(client, "p" + std::to_string(i));
  EXPECT_LE(client.cache_bytes(), 35'000u);
  EXPECT_EQ(client.cache_entries(), 3u);
  // A payload bigger than the whole bound is returned but not kept.
  core.route("GET /context/injection", {{"json", payload({{"block_text", std::string(40'000, 'y')}})}});
  // 40,000 bytes can never fit, so the payload goes to the caller and the cache is left alone.
  // Making room for it first would have emptied the cache for nothing.
  EXPECT_EQ(fetch(client, "huge")->block_text.size(), 40'000u);
  EXPECT_EQ(client.cache_entries(), 3u);
  // Expired entries go on the next store, live or not, whatever the bounds.
  advance(101);
  core.route("GET /context/injection", {{"json", payload({{"expiry_hint_s", 1000}})}});
  fetch(client, "fresh");
  EXPECT_EQ(client.cache_entries(), 1u);
}

// Each entry expires by its own hint, counted from when it was stored: an
// entry stored again under its key (once expired) lives by its new hint,
// and a store drops exactly the entries past theirs.
TEST_F(ClientFixture, EachEntryExpiresByItsOwnHintFromItsLatestStore) {
  auto client = make();
  // Works only for a key that is not fresh in the cache: a hit would never ask the core, and the
  // new hint would go unseen. "renewed" can be stored again at t=6 because its first hint ended at
  // t=5.
  auto store = [&](const std::string& key, int hint) {
    core.route("GET /context/injection", {{"json", payload({{"expiry_hint_s", hint}})}});
    fetch(client, "p", key);
  };
  auto kept = [&](const std::string& key) { return client.cached_context("p", key) != nullptr; };
  store("short", 5);
  store("long", 50);
  store("mid", 20);
  store("renewed", 5);
  // Each step: seconds on, a store, and what it leaves (three entries each
  // time: the store's own comes in as exactly one goes).
  struct Step {
    int advance;
    std::string key;
    int hint;
    std::vector<std::string> gone, kept;
  };
  // The first hints end at t=5 for "short" and "renewed", t=20 for "mid" and t=50 for "long". The
  // advances add up to t=6, 21, 51 and 111, so each store comes just after one more entry has
  // ended.
  const std::vector<Step> steps = {
      {6, "renewed", 100, {"short"}, {"renewed", "long", "mid"}},  // "renewed" lives to t=106
      {15, "x", 1000, {"mid"}, {"renewed", "long"}},               // t=21
      {30, "y", 1000, {"long"}, {"renewed", "x"}},                  // t=51
      {60, "z", 1000, {"renewed"}, {"x", "y"}},                     // t=111
  };
  for (const Step& step : steps) {
    advance(step.advance);
    store(step.key, step.hint);
    // The count is what proves that the store dropped the entry. A lookup alone could not, since
    // an expired entry reads as null even while it is still held.
    EXPECT_EQ(client.cache_entries(), 3u) << "after storing " << step.key;
    for (const auto& key : step.gone) EXPECT_FALSE(kept(key)) << key << " after storing " << step.key;
    for (const auto& key : step.kept) EXPECT_TRUE(kept(key)) << key << " after storing " << step.key;
  }
}

TEST_F(ClientFixture, FailedRefetchOfStaleKeyServesNothingStale) {
  // An array scripts one answer per request, in order: a block that lasts 10 s, a server error,
  // then a new block.
  core.route("GET /context/injection", json::array({{{"json", payload({{"expiry_hint_s", 10}})}},
                                                   {{"status", 500}, {"json", {{"detail", "boom"}}}},
                                                   {{"json", payload({{"token_count", 42}})}}}));
  auto client = make();
  fetch(client, "p");
  advance(11);
  // A block without an ETag is not used past its hint, even when the core fails. The error reaches
  // the caller, and the next fetch asks again because a failure is not cached.
  EXPECT_THROW(fetch(client, "p"), proxy::memory_client::CoreStatusError);
  auto again = fetch(client, "p");
  EXPECT_EQ(context_requests(), 3u);
  EXPECT_EQ(again->token_count, 42);
}

// Sets the whole "headers" object, so any headers already in the script are replaced. The quotes
// inside the value are part of an ETag as it is sent.
json with_etag(json script, const std::string& etag) {
  script["headers"] = {{"ETag", etag}};
  return script;
}

// A block that came with an ETag stays in the cache but is asked about on each fetch with
// If-None-Match. A 304 hands out the kept object again, and a full answer replaces it together
// with its tag.
TEST_F(ClientFixture, ABlockWithAnETagIsConfirmedOnEveryUse) {
  const json not_modified = {{"status", 304}, {"body", ""}};
  core.route("GET /context/injection",
             json::array({with_etag({{"json", payload({{"expiry_hint_s", 60}})}}, "\"v1\""),
                          with_etag(not_modified, "\"v1\""),
                          with_etag({{"json", payload({{"block_hash", "h2"}, {"expiry_hint_s", 60}})}}, "\"v2\""),
                          not_modified}));
  auto client = make();
  auto first = fetch(client, "p", "q");
  EXPECT_EQ(client.cached_context("p", "q"), nullptr) << "a block with an ETag is never served unasked";
  auto same = fetch(client, "p", "q");
  EXPECT_EQ(same.get(), first.get()) << "304: the kept payload";
  advance(30);
  auto changed = fetch(client, "p", "q");
  EXPECT_EQ(changed->block_hash, "h2") << "the core's newer block replaces the kept one";
  auto kept = fetch(client, "p", "q");
  EXPECT_EQ(kept.get(), changed.get());
  EXPECT_EQ(client.cache_entries(), 1u);

  // Lists the tag each request asked about, in order, with null for a request that sent none.
  auto asked = [&] {
    std::vector<json> out;
    for (const auto& r : core.requests_to("GET /context/injection"))
      out.push_back(r["headers"].contains("if-none-match") ? r["headers"]["if-none-match"] : json(nullptr));
    return out;
  };
  // The third request still asks about "v1", because the answer to it is what brings "v2". The
  // last 304 carried no ETag of its own and still confirms the block.
  EXPECT_EQ(asked(), (std::vector<json>{nullptr, "\"v1\"", "\"v1\"", "\"v2\""}));

  // The expiry hint still bounds a kept block, confirmed or not: past it the
  // fetch asks for a new one outright.
  advance(60);
  core.route("GET /context/injection", with_etag({{"json", payload({{"block_hash", "h3"}})}}, "\"v3\""));
  EXPECT_EQ(fetch(client, "p", "q")->block_hash, "h3");
  EXPECT_EQ(asked().back(), nullptr);
}

TEST_F(ClientFixture, AConfirmationThatFailsServesTheKeptBlock) {
  struct Case {
    json reply;
    const char* why;
  };
  // Each reply answers the second request, the one that asks for confirmation. The same failures
  // on a first fetch raise an error, since there is no kept block to fall back on.
  const std::vector<Case> cases = {
      {{{"status", 500}, {"json", {{"detail", "x"}}}}, "server error"},
      {{{"status", 401}, {"json", {{"detail", "x"}}}}, "key refused"},
      {{{"drop", true}}, "connection dropped"},
      {{{"body", "<html>"}, {"content_type", "text/html"}}, "not JSON"},
  };
  for (const auto& c : cases) {
    core.reset();
    core.route("GET /context/injection",
               json::array({with_etag({{"json", payload({{"expiry_hint_s", 60}})}}, "\"v1\""), c.reply}));
    auto client = make();
    auto first = fetch(client, "p");
    std::shared_ptr<const InjectionPayload> again;
    EXPECT_NO_THROW(again = fetch(client, "p")) << c.why;
    EXPECT_EQ(again.get(), first.get()) << c.why;
    EXPECT_EQ(client.cache_entries(), 1u) << c.why;
    // One request for the block and one to confirm it: a failed confirmation is not retried, not
    // even after a dropped connection.
    EXPECT_EQ(context_requests(), 2u) << c.why;
    EXPECT_EQ(client.kept_unconfirmed(), 1u) << c.why;
  }
  // A core that went away altogether: the kept block, at once.
  core.reset();
  core.route("GET /context/injection", with_etag({{"json", payload({{"expiry_hint_s", 60}})}}, "\"v1\""));
  auto client = make();
  auto first = fetch(client, "p");
  core.set_mode("down");
  testsupport::LogCapture log("harness.server");
  // The clock does not move, so the block stays within its 60 s through both outages. Past the
  // hint there would be nothing left to serve.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(fetch(client, "p").get(), first.get());
  EXPECT_EQ(client.kept_unconfirmed(), 3u);
  EXPECT_EQ(log.count("warning Tessary core could not confirm the context block of project p ("), 1)
      << "once per outage: " << log.text();
  // Back: confirmed again, and the next outage is told again.
  core.set_mode("ok");
  // This answered fetch ends the first outage. Without it the next failure would belong to the
  // same outage and add no second warning.
  fetch(client, "p");
  core.set_mode("down");
  fetch(client, "p");
  EXPECT_EQ(log.count("warning Tessary core could not confirm"), 2) << log.text();
}

// Dropping entries leaves no trace a later store trips over: the stores
// after an invalidation and after a clear sweep whatever expired since,
// and only what is still kept.
TEST_F(ClientFixture, InvalidateCacheRemovesOnlyThatProject) {
  core.route("GET /context/injection", {{"json", payload({{"expiry_hint_s", 10}})}});
  auto client = make();
  // "ab" starts with the name to be dropped, and "b" has it as its query. Neither may be taken for
  // project "a", so three of the six entries stay.
  for (auto [project, query] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"a", std::nullopt}, {"a", "q1"}, {"a", "q2"}, {"ab", std::nullopt}, {"ab", "q1"}, {"b", "a"}})
    fetch(client, project, query);
  EXPECT_EQ(client.cache_entries(), 6u);
  client.invalidate_cache("a");
  EXPECT_EQ(client.cache_entries(), 3u);
  client.invalidate_cache("missing");
  EXPECT_EQ(client.cache_entries(), 3u);
  EXPECT_EQ(client.cached_context("a", std::nullopt), nullptr);
  EXPECT_NE(client.cached_context("ab", "q1"), nullptr);
  advance(11);
  fetch(client, "c");
  EXPECT_EQ(client.cache_entries(), 1u) << "the three left expired; the invalidated ones were gone already";
  fetch(client, "d");
  client.clear_cache();
  EXPECT_EQ(client.cache_entries(), 0u);
  EXPECT_EQ(client.cache_bytes(), 0u);
  // "d" was cleared but would have expired by now. The stores of "e" and "f" must not stumble over
  // what was once noted for it, nor take a live entry in its place.
  advance(11);
  fetch(client, "e");
  fetch(client, "f");
  EXPECT_EQ(client.cache_entries(), 2u);
  EXPECT_NE(client.cached_context("e", std::nullopt), nullptr);
}

TEST_F(ClientFixture, AuthFailuresCarryTheExactMessage) {
  // Both statuses give the same error class, so the number appears in the text and in status() to
  // let a caller tell them apart.
  for (int status : {401, 403}) {
    core.route("GET /context/injection", {{"status", status}, {"json", {{"detail", "nope"}}}});
    auto client = make({}, "wrong");
    try {
      fetch(client, "p");
      FAIL() << "no error for " << status;
    } catch (const proxy::memory_client::CoreAuthError& e) {
      EXPECT_EQ(std::string(e.what()), "Tessary core at " + core.base_url() + " rejected the API key (HTTP " +
                                           std::to_string(status) +
                                           "). Run `quillmere-scrivan config set tessary.api_key` and enter the "
                                           "correct local API key at the hidden prompt.");
      EXPECT_EQ(e.status(), status);
    }
    EXPECT_EQ(client.cache_entries(), 0u);
  }
}

TEST_F(ClientFixture, OtherStatusesAndBadPayloadsAreNeitherCoreError) {
  struct Case {
    json reply;
    const char* why;
  };
  // Some cases sit close to accepted input: a missing expiry hint means 3600 but a null one is
  // refused, and the string "4.2" is refused as a token count although the number 12.9 is taken.
  std::vector<Case> cases = {
      {{{"status", 500}, {"json", {{"detail", "x"}}}}, "server error"},
      {{{"status", 302}, {"headers", {{"Location", "/elsewhere"}}}, {"body", ""}}, "redirect not followed"},
      {{{"status", 304}, {"headers", {{"ETag", "\"v1\""}}}, {"body", ""}}, "304 to a fetch that asked nothing"},
      {{{"json", {{"block_text", "B"}, {"block_built_at", "t"}, {"token_count", 1}}}}, "no block_hash"},
      {{{"json", json::array({1, 2})}}, "not an object"},
      {{{"body", "<html>"}, {"content_type", "text/html"}}, "not JSON"},
      {{{"json", {{"block_text", "B"}, {"block_hash", "h"}, {"block_built_at", "t"}, {"token_count", "4.2"}}}},
       "token_count not an integer"},
      {{{"json", {{"block_text", "B"}, {"block_hash", "h"}, {"block_built_at", "t"}, {"token_count", 1},
                  {"expiry_hint_s", nullptr}}}},
       "null expiry hint"},
  };
  for (const auto& c : cases) {
    core.reset();
    core.route("GET /context/injection", c.reply);
    auto client = make();
    // Handlers are tried in order, so the two named errors must come before std::exception, which
    // would otherwise swallow them and let a wrong class pass. ADD_FAILURE, unlike FAIL, goes on
    // to the remaining cases.
    try {
      fetch(client, "p");
      ADD_FAILURE() << c.why << ": no error";
    } catch (const proxy::memory_client::CoreAuthError&) {
      ADD_FAILURE() << c.why << ": CoreAuthError";
    } catch (const proxy::memory_client::CoreOfflineError&) {
      ADD_FAILURE() << c.why << ": CoreOfflineError";
    } catch (const std::exception&) {
    }
    EXPECT_EQ(client.cache_entries(), 0u) << c.why;
  }
}

// Fields are converted leniently: a number becomes text, null becomes the text "None", 12.9 is cut
// to 12 and "60" is read as 60. A field the payload does not know does no harm.
TEST_F(ClientFixture, PayloadConversions) {
  core.route("GET /context/injection",
              {{"json",
                {{"block_text", 12}, {"block_hash", "h"}, {"block_built_at", nullptr}, {"token_count", 12.9},
                 {"expiry_hint_s", "60"}, {"raw_codebase_tokens", 0}, {"delta_text", "d"}, {"extra", true}}}});
  auto client = make();
  auto p = fetch(client, "p");
  EXPECT_EQ(p->block_text, "12");
  EXPECT_EQ(p->block_built_at, "None");
  EXPECT_EQ(p->token_count, 12);
  EXPECT_EQ(p->expiry_hint_s, 60);
  // Zero is a real value here and differs from no value, which a null gives below. The assertion
  // has to come first, as reading an empty optional is undefined.
  ASSERT_TRUE(p->raw_codebase_tokens);
  EXPECT_EQ(*p->raw_codebase_tokens, 0);
  EXPECT_EQ(p->delta_text, "d");
  core.reset();
  core.route("GET /context/injection", {{"json", payload({{"raw_codebase_tokens", nullptr}})}});
  // Resetting the fake does not touch the client. The first answer, good for 60 s on a clock that
  // stands still, would be served again and the new route never asked.
  client.clear_cache();
  p = fetch(client, "p");
  EXPECT_FALSE(p->raw_codebase_tokens);
  EXPECT_FALSE(p->delta_text);
}

TEST(TessaryClientOffline, UnreachableCoreGivesTheExactMessageWithTheCause) {
  std::string url = "http://127.0.0.1:" + std::to_string(coretest::closed_port());
  proxy::memory_client::TessaryClient client(config_for(url));
  try {
    // The exact comparison of the message below also shows that the prompt does not leak into the
    // error text.
    run_sync(client.fetch_context_for_injection("p", "secret prompt"));
    FAIL() << "no error";
  } catch (const proxy::memory_client::CoreOfflineError& e) {
    EXPECT_EQ(std::string(e.what()), "Tessary core unreachable at " + url + ". Start the core with: quillmere-scrivan api");
    try {
      // rethrow_if_nested simply returns when the error has no cause attached, so reaching the
      // line after it is the failure.
      std::rethrow_if_nested(e);
      FAIL() << "no cause attached";
    } catch (const common::net::HttpClientError& cause) {
      EXPECT_EQ(cause.kind(), "ConnectError");
    }
  }
}

TEST_F(ClientFixture, SilentCoreGivesTheTimeoutMessage) {
  // The delay passes in real time, not on the fixture's clock, and must stay well above the read
  // time-out of 1 s set below.
  core.route("GET /context/injection", {{"delay", 2.5}, {"json", payload()}});
  proxy::memory_client::TessaryClientOptions options;
  options.timeouts.read = 1s;
  auto client = make(options);
  try {
    fetch(client, "p");
    FAIL() << "no error";
  } catch (const proxy::memory_client::CoreOfflineError& e) {
    EXPECT_EQ(std::string(e.what()), "Tessary context retrieval timed out after 1 seconds at " + core.base_url() +
                                         ". Keep the core running and retry the request.");
  }
  // With the proxy's own time-outs the message names 30 seconds.
  EXPECT_EQ(std::string(proxy::memory_client::CoreOfflineError::timed_out("http://127.0.0.1:8000", 30).what()),
            "Tessary context retrieval timed out after 30 seconds at http://127.0.0.1:8000. Keep the core running "
            "and retry the request.");
  EXPECT_EQ(proxy::memory_client::_CORE_HTTP_TIMEOUT.read, 30s);
  EXPECT_EQ(proxy::memory_client::_CORE_HTTP_TIMEOUT.connect, 3s);
}

// The transport error passes through as it is. CoreOfflineError is kept for a core that cannot be
// reached or stays silent, where its advice to start the core or keep it running fits.
TEST_F(ClientFixture, DroppedConnectionIsNotCountedAsOffline) {
  core.route("GET /context/injection", {{"drop", true}});
  auto client = make();
  try {
    fetch(client, "p");
    FAIL() << "no error";
  } catch (const proxy::memory_client::CoreOfflineError&) {
    FAIL() << "a broken answer is not an offline core";
  } catch (const common::net::HttpClientError&) {
  }
}

}  // namespace
