/*
 * Checks the retrieval helpers: scoring a stored turn by similarity and age, estimating its token
 * cost, packing turns into a token budget, formatting times and fetching embeddings. The pure
 * functions run through tables of inputs and expected results, with ages taken from one fixed
 * instant so that they do not depend on the clock. Embedding is tested first with an injected
 * transport that dictates the reply, then over HTTP against a fake server, and last with a request
 * stopped from another thread.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/storage/retrieval.hpp"
#include "support/log_capture.hpp"
#include "support/fake_ollama.hpp"
#include "support/scoped_env.hpp"

using namespace core::storage;
using namespace std::chrono;
using common::UtcTime;
using nlohmann::json;

namespace {
// Noon UTC, which lets the offset case below, 14:00+02:00, have an age of exactly zero.
const UtcTime kNow = sys_days(2026y / 6 / 5) + 12h;
std::string sqlite_text(UtcTime t) { return common::sqlite_utc(t); }
}  // namespace

// The expected scores follow 0.7 * similarity + 0.3 * recency, where recency halves every 259200 s
// (three days). One half-life at similarity 1.0 gives 0.7 + 0.3 * 0.5 = 0.85. A time in the future
// is held at recency 1.0 instead of rising above it, while a negative similarity is not clamped:
// -0.2 contributes -0.14.
TEST(ComputeFinalScore, Cases) {
  struct Case {
    const char* name;
    double similarity;
    std::string recorded_at;
    double final_score, recency;
  } cases[] = {
      {"now", 0.9, sqlite_text(kNow), 0.93, 1.0},
      {"one half-life", 1.0, sqlite_text(kNow - 259200s), 0.85, 0.5},
      {"two half-lives", 0.0, sqlite_text(kNow - 2 * 259200s), 0.075, 0.25},
      {"future counts as now", 0.5, common::iso_utc_z(kNow + 1h), 0.65, 1.0},
      {"negative similarity passes through", -0.2, sqlite_text(kNow), -0.14 + 0.3, 1.0},
      {"offset applied", 0.0, "2026-06-05T14:00:00+02:00", 0.3, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = compute_final_score(c.similarity, c.recorded_at, kNow);
    EXPECT_NEAR(s.final_score, c.final_score, 1e-12);
    EXPECT_NEAR(s.recency, c.recency, 1e-12);
    // Exact comparison, unlike the two above: the similarity must be handed back without any
    // arithmetic on it.
    EXPECT_EQ(s.similarity, c.similarity);
  }
  // Similarity and recency are both 1 here, so the result stays 1.0 only while the two weights add
  // up to 1.
  EXPECT_NEAR(compute_final_score(1.0, sqlite_text(kNow), kNow, 0.5).final_score, 1.0, 1e-12);
  EXPECT_THROW(compute_final_score(0.5, "not a time", kNow), std::invalid_argument);
}

// Four code points make one token, rounded down, so 7 characters cost 1 and 3 cost nothing. The
// four two-byte characters tell code points from bytes: counting their 8 bytes would give 2.
TEST(EstimateTokens, CountsCodePoints) {
  struct Case {
    std::string text;
    std::int64_t tokens;
  } cases[] = {{"", 0}, {"abc", 0}, {"1234567", 1}, {"12345678", 2}, {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 1},
               {"\xf0\x9f\x98\x80xyz", 1}};
  for (const auto& c : cases) EXPECT_EQ(estimate_tokens(c.text), c.tokens) << c.text;
}

// Turns are taken by descending score, and one that does not fit is skipped without ending the
// search. In the first case the costs are 80, 30 and 20 tokens: 80 fits, 30 would make 110, and 20
// fills the budget of 100 exactly. A turn of no cost still fits when nothing is left, but not
// under a negative budget.
TEST(FitToBudget, GreedyWholeTurns) {
  auto turn = [](int id, std::size_t chars, json score) {
    json t = {{"timeline_id", id}, {"text", std::string(chars, 'x')}};
    if (!score.is_discarded()) t["final_score"] = score;
    return t;
  };
  auto ids = [](const std::vector<json>& turns) {
    std::vector<int> out;
    for (const auto& t : turns) out.push_back(t["timeline_id"].get<int>());
    return out;
  };
  struct Case {
    const char* name;
    std::vector<json> turns;
    std::int64_t budget;
    // Ids in the order returned, which is score order and not input order.
    std::vector<int> kept;
  } cases[] = {
      {"a cheaper later turn still fits", {turn(1, 320, 0.9), turn(2, 120, 0.8), turn(3, 80, 0.7)}, 100, {1, 3}},
      {"ordered by score, not input", {turn(1, 4, 0.1), turn(2, 4, 0.9), turn(3, 4, 0.5)}, 100, {2, 3, 1}},
      {"ties keep input order; missing/null/zero rank as 0",
       {turn(1, 4, json()), turn(2, 4, 0.0), turn(3, 4, nullptr), turn(4, 4, 0.2), turn(5, 4, 0.2)},
       100,
       {4, 5, 1, 2, 3}},
      {"zero-cost turns enter an exhausted budget", {turn(1, 40, 0.9), turn(2, 3, 0.1)}, 10, {1, 2}},
      {"negative budget keeps nothing", {turn(1, 0, 0.9)}, -1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto copy = c.turns;
    EXPECT_EQ(ids(fit_to_budget(c.turns, c.budget)), c.kept);
    EXPECT_EQ(copy, c.turns);  // input untouched
  }
  // Records come back unchanged (ordered_json keeps the route's key order).
  std::vector<nlohmann::ordered_json> ordered{{{"z", 1}, {"text", "abcd"}, {"final_score", 0.5}}};
  EXPECT_EQ(fit_to_budget(ordered, 5).at(0).dump(), ordered[0].dump());
  // A record without text is an error, not a turn of zero cost.
  EXPECT_THROW(fit_to_budget(std::vector<json>{{{"final_score", 1.0}}}, 10), json::out_of_range);
}

// Ages are cut down to whole units, never rounded up: 119.99 s is still 1 minute. Days are the
// largest unit, and a negative age reads as "just now".
TEST(AgeHuman, Table) {
  struct Case {
    microseconds age;
    const char* text;
  } cases[] = {
      {0s, "just now"},
      {59990ms, "just now"},
      {60s, "1 minute ago"},
      {119990ms, "1 minute ago"},
      {120s, "2 minutes ago"},
      {3599s, "59 minutes ago"},
      {3600s, "1 hour ago"},
      {86399s, "23 hours ago"},
      {86400s, "1 day ago"},
      {400 * 86400s, "400 days ago"},
      {-5s, "just now"},
  };
  for (const auto& c : cases) EXPECT_EQ(age_human(kNow - c.age, kNow), c.text) << c.age.count();
}

// Fractions of a second are dropped and a bare date means midnight. The -05:00 case also moves the
// result into the next day.
TEST(RecordedAtToIso, UtcText) {
  struct Case {
    const char* stored;
    const char* iso;
  } cases[] = {
      {"2025-01-02 03:04:05", "2025-01-02T03:04:05Z"},
      {"2025-01-02T03:04:05.999999", "2025-01-02T03:04:05Z"},
      {"2025-01-02", "2025-01-02T00:00:00Z"},
      // An offset is converted before formatting, so the "Z" is true.
      {"2025-01-02T05:04:05+02:00", "2025-01-02T03:04:05Z"},
      {"2025-01-01T22:04:05-05:00", "2025-01-02T03:04:05Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(recorded_at_to_iso(c.stored), c.iso) << c.stored;
  EXPECT_THROW(recorded_at_to_iso("soon"), std::invalid_argument);
}

TEST(EmbedText, AnswersAndFailures) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool throws;
    bool expect_vector;
    const char* warning;
  } cases[] = {
      {"vector", 200, R"({"embeddings": [[0.5, -1, 2e-3]]})", false, true, nullptr},
      {"server unreachable", 0, "", true, false, "embed_text: request failed: ConnectError: refused"},
      {"error status", 500, std::string(300, 'e'), false, false, "embed_text: Ollama 500: "},
      {"empty embeddings", 200, R"({"embeddings": []})", false, false,
       "embed_text: unexpected response shape: {'embeddings': []}"},
      {"missing member", 200, R"({"other": 1})", false, false, "embed_text: unexpected response shape: "},
      {"empty first vector", 200, R"({"embeddings": [[]]})", false, false, "embed_text: unexpected response shape"},
      {"null first vector", 200, R"({"embeddings": [null]})", false, false, "embed_text: unexpected response shape"},
      {"not JSON", 200, "<html>", false, false, "embed_text: parse error: "},
      {"JSON but not an object", 200, "[1, 2]", false, false, "embed_text: parse error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created anew for each case, so the line counts below cover a single call.
    testsupport::LogCapture log("quillmere.layer3.retrieval");
    std::string sent;
    EmbedTransport transport = [&](const std::string&, const std::string& body, milliseconds timeout,
                                   const std::function<bool()>&) -> EmbedHttpReply {
      // Recorded before the possible throw, so the request body is checked in the unreachable case
      // too.
      sent = body;
      EXPECT_EQ(timeout, 10s);
      if (c.throws) throw std::runtime_error("ConnectError: refused");
      return {c.status, c.body};
    };
    auto v = embed_text("hello", transport);
    // Compared as text, so key order and the spaces after colons and commas count.
    EXPECT_EQ(sent, R"({"model": "nomic-embed-text", "input": ["hello"]})");
    EXPECT_EQ(v.has_value(), c.expect_vector);
    if (c.expect_vector) {
      EXPECT_EQ(*v, (std::vector<double>{0.5, -1, 0.002}));
      EXPECT_EQ(log.text(), "");
    } else {
      // The expected warning is matched as a fragment, so a table entry may stop before the
      // variable part, such as the body of the 500 reply.
      EXPECT_EQ(log.count("warning " + std::string(c.warning)), 1) << log.text();
      EXPECT_EQ(log.count("\n"), 1);  // exactly one line
    }
  }
}

TEST(EmbedText, AgainstTheFakeOllama) {
  testsupport::FakeOllama fake;
  testsupport::ScopedEnv env;
  // The trailing slash must not break the endpoint path that gets appended. The other variable is
  // cleared so that the address can come from this one alone.
  env.set("TY_OLLAMA_URL", fake.base_url() + "/").unset("OLLAMA_BASE_URL");
  auto v = embed_text("a turn of the chat");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->size(), 768u);
  EXPECT_EQ(embed_text("a turn of the chat"), v);  // deterministic
  // An HTTP error from a live server ends in an empty result, not an exception.
  fake.set_mode("error500");
  EXPECT_FALSE(embed_text("x"));
  // OLLAMA_BASE_URL is the fallback; nothing listening gives no result.
  env.unset("TY_OLLAMA_URL").set("OLLAMA_BASE_URL", "http://127.0.0.1:1");
  EXPECT_EQ(ollama_embed_url(), "http://127.0.0.1:1/api/embed");
  EXPECT_FALSE(embed_text("x"));
  // With neither variable set, the local default address is used.
  env.unset("OLLAMA_BASE_URL");
  EXPECT_EQ(ollama_embed_url(), "http://127.0.0.1:11434/api/embed");
}

// The stop predicate has to be polled while the reply is still pending. The flag is raised after
// 200 ms, and the call must end within 2 s although its own timeout is 60 s.
TEST(EmbedTransport, StopInterruptsAnInFlightRequest) {
  testsupport::FakeOllama fake({"--delay", "30"});
  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop = true;
  });
  auto start = steady_clock::now();
  EXPECT_THROW(http_post_json(fake.base_url() + "/api/embed", embed_request_body({"x"}), 60s, [&] { return stop.load(); }),
               EmbedInterrupted);
  // The thread writes to the local flag and must finish before it goes out of scope; destroying a
  // thread that is still joinable would terminate the program.
  stopper.join();
  EXPECT_LT(steady_clock::now() - start, 2s);
}
