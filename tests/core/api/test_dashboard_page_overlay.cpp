// GET /dashboard with the overlay mounted: the seven markers filled once,
// the tab labels in order ahead of the core's, and the Money tab's goal as
// the rate service gives it (a live rate, the fallback when the service is
// down, the static block when the service's date is not a plain date).
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "../pricing/test_pricing_fakes.hpp"
#include "core_db_server.hpp"
#include "core/pricing/fx.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"
#include "support/user_home.hpp"
#include "engine/overlay/dashboard/dashboard_extras.hpp"
#include "engine/overlay/mount.hpp"

namespace {

namespace pricing = core::pricing;

// Matches may overlap, because the search moves on by one character after each hit: "aa" is found
// twice in "aaa". A result of 1 therefore means present and not repeated.
std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The rate is sent as a JSON string, not a number. Both arguments go in unescaped, so a date may
// hold single quotes or semicolons, but a double quote or backslash would change the JSON itself.
std::string boc_answer(const std::string& date, const std::string& rate) {
  return R"({"terms": {}, "observations": [{"d": ")" + date + R"(", "FXUSDCAD": {"v": ")" + rate + R"("}}]})";
}

class DashboardPageOverlay : public ::testing::Test {
 protected:
  // The rate cache outlives the fixture, so it is emptied before and after each test; otherwise
  // one test's rate could answer another's. The mounted callback reads s.db when called and relies
  // on the fixture still being alive.
  void SetUp() override {
    pricing::reset_cache();
    engine::overlay::mount(s.app, {.db_path = [this] { return s.db; }});
  }
  void TearDown() override { pricing::reset_cache(); }
  // A non-void function cannot use ASSERT_EQ, so a wrong status is recorded and the body is still
  // returned to the caller.
  std::string page() {
    const auto a = s.request("GET", "/dashboard");
    EXPECT_EQ(a.status, 200);
    return a.body;
  }
  // Members are destroyed in reverse order, so the server goes before the environment and home it
  // was built under.
  testsupport::UserHome home;
  testsupport::ScopedEnv env;
  testsupport::CoreDbServer s;
};

TEST_F(DashboardPageOverlay, TabsInOrderAndTheFallbackGoal) {
  // Set after SetUp has mounted the overlay, so this works only while the address is read at
  // request time.
  env.set("QUILLMERE_BOC_BASE_URL", pricing_test::closed_port_url());
  const std::string p = page();
  EXPECT_EQ(count(p, "data-tab=\"money\""), 1u);
  EXPECT_EQ(count(p, "ORVO_"), 0u);
  std::vector<std::size_t> at;
  for (const char* label : {">Money<", ">Accuracy<", ">Projects<", ">Configure my tools<", ">Now<", ">Quality<"})
    at.push_back(p.find(label));
  // Must come before the order check: npos is the largest size_t, so a missing last label would
  // still count as sorted.
  for (std::size_t i = 0; i < at.size(); ++i) ASSERT_NE(at[i], std::string::npos) << i;
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
  for (const char* id : {"id=\"tab-money\"", "id=\"tab-accuracy\"", "id=\"tab-projects\"", "id=\"tab-tools\""})
    EXPECT_EQ(count(p, id), 1u) << id;
  EXPECT_TRUE(std::regex_search(p, std::regex(R"(SUBSCRIPTION_USD=\d+\.\d\d;)")));
  // 15.00 CAD at the fallback rate of 1.36 is 11.029, shown as 11.03.
  EXPECT_NE(p.find("SUBSCRIPTION_USD=11.03;"), std::string::npos);
  EXPECT_NE(p.find("SUBSCRIPTION_FX_SOURCE='fallback'"), std::string::npos);
}

// The README's list of tabs is the page's, in the page's order.
TEST_F(DashboardPageOverlay, TheReadmeNamesTheTabsInThePagesOrder) {
  env.set("QUILLMERE_BOC_BASE_URL", pricing_test::closed_port_url());
  const std::string p = page();
  std::vector<std::string> on_page;
  // Group 2 is the label; group 1 only lets the active tab match as well.
  const std::regex tab(R"(<div class="tab( active)?" data-tab="[a-z]+">([^<]+)</div>)");
  for (auto it = std::sregex_iterator(p.begin(), p.end(), tab); it != std::sregex_iterator(); ++it)
    on_page.push_back((*it)[2]);
  std::ifstream in(testsupport::source_dir() / "README.md");
  std::string readme((std::istreambuf_iterator<char>(in)), {});
  std::smatch listed;
  ASSERT_TRUE(std::regex_search(readme, listed, std::regex(R"(the dashboard \(tabs ([^;]+);)"))) << "no list of tabs";
  // The list may wrap across lines in the README, so each run of whitespace becomes one space
  // before splitting.
  std::string names = std::regex_replace(listed[1].str(), std::regex(R"(\s+)"), " ");
  // "A, B and C" becomes "A, B, C". A comma before "and" would leave "B," as a name and fail the
  // comparison.
  names = std::regex_replace(names, std::regex(" and "), ", ");
  std::vector<std::string> in_readme;
  for (std::size_t from = 0; from <= names.size();) {
    // The last name has no comma after it, so npos is cut down to the length; from then passes the
    // end and the loop stops.
    const auto comma = std::min(names.find(", ", from), names.size());
    in_readme.push_back(names.substr(from, comma - from));
    from = comma + 2;
  }
  EXPECT_EQ(in_readme, on_page);
  EXPECT_NE(readme.find("it opens on " + on_page.front()), std::string::npos);
}

TEST_F(DashboardPageOverlay, LiveRateAndAHostileDate) {
  pricing_test::ScriptedServer fake;
  env.set("QUILLMERE_BOC_BASE_URL", fake.base_url());
  const std::string target(pricing::BOC_PATH);
  fake.route(target, 200, boc_answer("2026-06-12", "1.3712345"));
  std::string p = page();
  // 15.00 / 1.3712345 is 10.939, shown as 10.94, while the rate itself is shown to four decimals.
  EXPECT_NE(p.find("SUBSCRIPTION_USD=10.94;"), std::string::npos);
  EXPECT_NE(p.find("SUBSCRIPTION_FX_RATE=1.3712;"), std::string::npos);
  EXPECT_NE(p.find("SUBSCRIPTION_FX_DATE='2026-06-12';"), std::string::npos);
  EXPECT_NE(p.find("SUBSCRIPTION_FX_SOURCE='BankOfCanada';"), std::string::npos);

  // Without this the rate cached by the first request could be served again and the new answer
  // never read.
  pricing::reset_cache();
  fake.route(target, 200, boc_answer("2026-06-13');alert(1);//", "1.37"));
  testsupport::LogCapture logs(engine::overlay::OVERLAY_LOGGER);
  p = page();
  EXPECT_EQ(p.find("alert(1)"), std::string::npos);
  // The rate 1.37 would have given 10.95, so 11.03 shows that the whole live goal was dropped, not
  // just its date.
  EXPECT_NE(p.find("SUBSCRIPTION_USD=11.03;"), std::string::npos) << "the static block stands";
  EXPECT_NE(p.find("SUBSCRIPTION_FX_DATE='2026-06-13';"), std::string::npos);
  EXPECT_EQ(logs.count("info FX substitution failed; falling back to static rate: "), 1) << logs.text();
}

TEST(DashboardInitScript, GoalFormsAndRefusedProvenance) {
  using Goal = pricing::SubscriptionGoal;
  // The last two goals carry 9.0 and 1.5, which differ from the static values, so finding 11.03
  // proves the goal was refused. In the second, 1.3600 rather than 1.36 tells a formatted goal
  // from the static block.
  const struct {
    Goal goal;
    std::vector<std::string> present;
  } cases[] = {
      {{10.5, 1.3712345, "2026-06-12", "BankOfCanada", 15.0},
       {"SUBSCRIPTION_USD=10.50;", "SUBSCRIPTION_FX_RATE=1.3712;", "SUBSCRIPTION_FX_DATE='2026-06-12';",
        "SUBSCRIPTION_FX_SOURCE='BankOfCanada';", "SUBSCRIPTION_CAD=15.00;"}},
      {{11.03, 1.36, "2026-06-13", "fallback", 15.0}, {"SUBSCRIPTION_USD=11.03;", "SUBSCRIPTION_FX_RATE=1.3600;"}},
      {{9.0, 1.5, "13/06/2026", "fallback", 15.0}, {"SUBSCRIPTION_USD=11.03;", "SUBSCRIPTION_FX_RATE=1.36;"}},
      {{9.0, 1.5, "2026-06-13", "fallback'; x='", 15.0}, {"SUBSCRIPTION_USD=11.03;", "SUBSCRIPTION_FX_SOURCE='fallback';"}},
  };
  for (const auto& c : cases) {
    const std::string js = engine::overlay::_js_init_with_goal([&] { return c.goal; });
    for (const auto& want : c.present) EXPECT_NE(js.find(want), std::string::npos) << want << "\n" << js;
  }
  // The return type is spelled out because a lambda that only throws would be deduced as returning
  // void.
  const std::string js = engine::overlay::_js_init_with_goal([]() -> Goal { throw std::runtime_error("down"); });
  EXPECT_NE(js.find("SUBSCRIPTION_FX_SOURCE='fallback';"), std::string::npos);
}

}  // namespace
