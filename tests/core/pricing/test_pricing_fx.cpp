/*
 * Tests how the USD/CAD rate is parsed, fetched, cached and turned into a subscription goal in
 * dollars. The parsing, rounding and cache tests work on plain values, with a hand-moved clock and
 * a counted fetch function. The last two tests go over loopback HTTP to a scripted server. The
 * final one also uses the process-wide cache, which outlives a test, so it resets that cache
 * before and after its work.
 */
#include <gtest/gtest.h>

#include "core/pricing/fx.hpp"
#include "support/log_capture.hpp"
#include "core/pricing/test_pricing_fakes.hpp"
#include "support/scoped_env.hpp"

namespace pricing = core::pricing;
using pricing::FxRate;

namespace {

const std::string kTarget(pricing::BOC_PATH);

// The value is pasted in as raw JSON: "\"1.25\"" makes it a string and "1.25" a number. The older
// observation holds 1.4000, so a parser that took the first entry instead of the last would be
// noticed.
std::string answer(const std::string& v) {
  return R"({"terms": {}, "observations": [{"d": "2026-06-11", "FXUSDCAD": {"v": "1.4000"}},
                                         {"d": "2026-06-12", "FXUSDCAD": {"v": )" + v + "}}]}";
}

}  // namespace

// An answer that is well formed but has no usable rate gives nullopt, and zero or a negative rate
// counts as such. A missing date becomes an empty string, while a null date becomes the text
// "None".
TEST(PricingFxParse, AnswersWithAndWithoutARate) {
  struct Case {
    std::string body;
    std::optional<FxRate> rate;
  } cases[] = {
      {answer("\"1.3612\""), FxRate{1.3612, "2026-06-12", "BankOfCanada"}},
      {answer("1.25"), FxRate{1.25, "2026-06-12", "BankOfCanada"}},
      {answer("\" 1.3 \""), FxRate{1.3, "2026-06-12", "BankOfCanada"}},
      {R"({"observations": [{"FXUSDCAD": {"v": "1.5"}}]})", FxRate{1.5, "", "BankOfCanada"}},
      {R"({"observations": [{"d": null, "FXUSDCAD": {"v": "1.5"}}]})", FxRate{1.5, "None", "BankOfCanada"}},
      {R"({"observations": []})", std::nullopt},
      {R"({"observations": null})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"observations": [{"d": "2026-06-12"}]})", std::nullopt},
      {R"({"observations": [{"d": "2026-06-12", "FXUSDCAD": {}}]})", std::nullopt},
      {R"({"observations": [{"d": "2026-06-12", "FXUSDCAD": {"v": null}}]})", std::nullopt},
      {answer("\"0\""), std::nullopt},
      {answer("-1.2"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pricing::parse_boc_answer(c.body), c.rate) << c.body;
  // These have the wrong shape or a value that is no number, and must throw instead of giving
  // nullopt. fetch_boc logs a line for the one kind and stays silent for the other.
  for (const char* bad : {"not json", "[1]", R"({"observations": [{"FXUSDCAD": {"v": "abc"}}]})",
                          R"({"observations": [{"FXUSDCAD": {"v": true}}]})", R"({"observations": [5]})",
                          R"({"observations": {"a": 1}})", R"({"observations": [{"FXUSDCAD": "x"}]})"})
    EXPECT_THROW(pricing::parse_boc_answer(bad), std::exception) << bad;
}

TEST(PricingFxGoal, RoundingOfTheGoal) {
  EXPECT_EQ(pricing::goal_for_rate(pricing::fallback_rate()),
            (pricing::SubscriptionGoal{11.03, 1.36, "2026-06-13", "fallback", 15.0}));
  EXPECT_EQ(pricing::goal_for_rate(FxRate{1.3612, "d", "BankOfCanada"}).goal_usd, 11.02);
  EXPECT_EQ(pricing::goal_for_rate(FxRate{1.2, "d", "BankOfCanada"}).goal_usd, 12.5);
}

TEST(PricingFxCache, ReuseExpiryResetAndCachedFallback) {
  double now = 1000.0;
  int fetches = 0;
  std::optional<FxRate> next = FxRate{1.3612, "2026-06-12", "BankOfCanada"};
  // Both lambdas capture by reference, so changing now or next steers the cache without waiting or
  // network.
  pricing::FxRateCache cache([&] { return now; }, [&] {
    ++fetches;
    return next;
  });
  EXPECT_EQ(cache.get().rate, 1.3612);
  now += 86399.0;
  // The next rate is changed before the cache is asked, so an early fetch would show in the rate
  // as well as in the count.
  next = FxRate{1.5, "x", "BankOfCanada"};
  EXPECT_EQ(cache.get().rate, 1.3612);  // still within 24 h
  EXPECT_EQ(fetches, 1);
  now = 1000.0 + 86400.0;  // exactly at the expiry: fetch again
  EXPECT_EQ(cache.get().rate, 1.5);
  EXPECT_EQ(fetches, 2);

  next = std::nullopt;
  // The clock has not moved, so only the reset can cause the third fetch.
  cache.reset();
  EXPECT_EQ(cache.get(), pricing::fallback_rate());
  EXPECT_EQ(fetches, 3);
  next = FxRate{1.1, "y", "BankOfCanada"};
  now += 3600.0;
  EXPECT_EQ(cache.get(), pricing::fallback_rate()) << "a failed fetch is not repeated within 24 h";
  EXPECT_EQ(fetches, 3);
}

TEST(PricingFxFetch, AgainstTheFakeRateService) {
  pricing_test::ScriptedServer fake;
  const std::string url = fake.base_url() + kTarget;
  testsupport::LogCapture capture("quillmere.layer3.pricing.fx");

  fake.route(kTarget, 200, answer("\"1.3612\""));
  EXPECT_EQ(pricing::fetch_boc(url), (FxRate{1.3612, "2026-06-12", "BankOfCanada"}));
  auto request = fake.requests().back();
  EXPECT_EQ(request["target"], "/valet/observations/FXUSDCAD/json?recent=1");
  EXPECT_EQ(request["headers"]["accept"], "application/json");
  // rfind from position 0 tests for a prefix, which leaves the rest of the header open.
  EXPECT_EQ(request["headers"]["user-agent"].get<std::string>().rfind("quillmere-orvo/0.6.0 (+", 0), 0u);

  // Redirects are followed to the final answer.
  fake.route("/moved", 301, "", {{"Location", kTarget}});
  EXPECT_EQ(pricing::fetch_boc(fake.base_url() + "/moved")->rate, 1.3612);
  EXPECT_EQ(capture.text(), "");

  // Answers without a rate fall back silently; errors fall back with a line.
  fake.route(kTarget, 200, R"({"observations": []})");
  EXPECT_EQ(pricing::fetch_boc(url), std::nullopt);
  EXPECT_EQ(capture.text(), "");

  struct Bad {
    int status;
    std::string body;
  } bad[] = {{200, answer("\"abc\"")}, {500, "oops"}, {200, "not json"}, {200, "\xff\xfe{}"}};
  for (const auto& b : bad) {
    // Raw bytes are needed for the last case, which is not valid UTF-8.
    fake.route_bytes(kTarget, b.status, b.body);
    EXPECT_EQ(pricing::fetch_boc(url), std::nullopt) << b.body;
  }
  EXPECT_EQ(pricing::fetch_boc(pricing_test::closed_port_url() + kTarget), std::nullopt);
  // The body is capped while it is read.
  fake.route(kTarget, 200, answer("\"1.3612\""));
  // The same body was accepted above, so the 64-byte limit alone makes this call fail.
  EXPECT_EQ(pricing::fetch_boc(url, 64), std::nullopt);

  // Four bad answers, the closed port and the capped body make six. The empty observations list
  // adds none.
  EXPECT_EQ(capture.count("info BoC USDCAD fetch failed (using fallback): "), 6) << capture.text();
}

TEST(PricingFxProcessCache, UnreachableServiceGivesTheFallbackGoal) {
  testsupport::ScopedEnv env;
  env.set("QUILLMERE_BOC_BASE_URL", pricing_test::closed_port_url());
  // An earlier test in the same process may have left a rate behind.
  pricing::reset_cache();
  EXPECT_EQ(pricing::compute_subscription_goal_usd(),
            (pricing::SubscriptionGoal{11.03, 1.36, "2026-06-13", "fallback", 15.0}));

  // A second call within 24 hours does not contact the service, even a live one.
  pricing_test::ScriptedServer fake;
  fake.route(kTarget, 200, answer("\"1.3612\""));
  // The live address is set without a reset, so the cached fallback must still answer and the
  // request log must stay empty.
  env.set("QUILLMERE_BOC_BASE_URL", fake.base_url());
  EXPECT_EQ(pricing::get_usd_cad_rate().source, "fallback");
  EXPECT_TRUE(fake.requests().empty());
  pricing::reset_cache();
  EXPECT_EQ(pricing::compute_subscription_goal_usd().goal_usd, 11.02);
  EXPECT_EQ(fake.requests().size(), 1u);
  // Keeps the rate from this fake out of whatever runs next in the process.
  pricing::reset_cache();
}
