// The tests' own way of starting the real executable: a port that another
// server took first is never mistaken for the proxy's, and the consent each
// started server needs lands in its own home whatever other threads start.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <vector>

#include "support/loopback.hpp"
#include "support/proxy_process.hpp"

namespace {

TEST(StartedProxy, APortAnotherServerHoldsIsNotTakenForTheProxys) {
  testsupport::HeldPort other_server;
  try {
    testsupport::ProxyProcess proxy(testsupport::harness_toml("http://127.0.0.1:9", {}), {}, false, {},
                                    other_server.port());
    ADD_FAILURE() << "the proxy was taken to serve port " << other_server.port() << "; its log:\n" << proxy.log();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("Address already in use"), std::string::npos) << e.what();
  }
}

TEST(StartedProxy, ConsentRecordedFromManyThreadsLandsInEachHome) {
  std::vector<std::future<std::vector<std::filesystem::path>>> threads;
  std::vector<std::unique_ptr<testsupport::TempDir>> homes(8 * 25);
  for (auto& home : homes) home = std::make_unique<testsupport::TempDir>();
  for (std::size_t t = 0; t < 8; ++t)
    threads.push_back(std::async(std::launch::async, [&, t] {
      std::vector<std::filesystem::path> missing;
      for (std::size_t i = t * 25; i < (t + 1) * 25; ++i) testsupport::record_consent_in(homes[i]->path());
      for (std::size_t i = t * 25; i < (t + 1) * 25; ++i)
        if (!std::filesystem::exists(homes[i]->path() / ".quillmere-orvo" / "consent.json"))
          missing.push_back(homes[i]->path());
      return missing;
    }));
  for (auto& thread : threads) EXPECT_EQ(thread.get(), std::vector<std::filesystem::path>{});
}

}  // namespace
