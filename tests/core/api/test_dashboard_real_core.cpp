// The dashboard and the baseline route of the real core process (as `curl`
// sees them): the overlay's tabs in the page with the fallback goal while
// the rate service cannot be reached, and a first baseline status.
//
// Built into the "real_core" program.
#include <gtest/gtest.h>

#include <regex>

#include "support/api_process.hpp"

namespace {

std::string get(const testsupport::ApiProcess& api, const std::string& target, int& status) {
  const std::string raw = testsupport::raw_exchange(
      api.port(), "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(api.port()) +
                      "\r\nConnection: close\r\n\r\n",
      std::chrono::seconds(30));
  status = testsupport::raw_status(raw);
  return testsupport::raw_body(raw);
}

TEST(DashboardRealCore, PageAndBaselineStatus) {
  // Port 1 on loopback: nothing listens, so the goal uses the fallback rate.
  testsupport::ApiProcess api({.extra_env = {"QUILLMERE_BOC_BASE_URL=http://127.0.0.1:1"}});
  int status = 0;
  const std::string page = get(api, "/dashboard", status);
  ASSERT_EQ(status, 200) << api.log();
  std::size_t money = 0;
  for (auto at = page.find("data-tab=\"money\""); at != std::string::npos; at = page.find("data-tab=\"money\"", at + 1))
    ++money;
  EXPECT_EQ(money, 1u);
  EXPECT_EQ(page.find("ORVO_"), std::string::npos);
  EXPECT_TRUE(std::regex_search(page, std::regex(R"(SUBSCRIPTION_USD=\d+\.\d\d;)")));
  EXPECT_NE(page.find("SUBSCRIPTION_FX_SOURCE='fallback'"), std::string::npos);
  EXPECT_LT(page.find(">Configure my tools<"), page.find(">Now<"));

  EXPECT_EQ(get(api, "/baseline/status?project_id=c1", status), R"({"in_baseline":true,"days_remaining":6})");
  EXPECT_EQ(status, 200);
}

}  // namespace
