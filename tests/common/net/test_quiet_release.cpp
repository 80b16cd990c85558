// The one release after the last piece of work: never while a request or
// work off the loop is in progress, one per quiet spell (counted from the
// last end), and again after the next burst. The quiet time is the test's
// to end.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "support/quiet_script.hpp"

using namespace std::chrono_literals;
using testsupport::QuietScript;

TEST(QuietRelease, OneReleasePerQuietSpellAndNoneWhileARequestRuns) {
  QuietScript script;
  EXPECT_EQ(script.waits(), 0) << "nothing is waited for before the first request";

  // The end of the last request starts the wait; a request that comes
  // meanwhile calls it off, and its own end starts the next.
  script.end(script.begin());
  EXPECT_EQ(script.waits(), 1);
  const auto long_one = script.begin();
  script.quiet_time_passes();
  EXPECT_EQ(script.releases(), 0);
  EXPECT_EQ(script.waits(), 1) << "nothing is waited for while a request runs";
  script.end(long_one);
  EXPECT_EQ(script.waits(), 2);
  script.quiet_time_passes();
  EXPECT_TRUE(script.released_times(1));
  EXPECT_EQ(script.waits(), 2) << "once given back, an idle server waits for nothing";

  // Overlapping requests arm one wait; requests that came and went during
  // it make the quiet count again from the last one.
  const auto a = script.begin();
  const auto b = script.begin();
  script.end(a);
  EXPECT_EQ(script.waits(), 2);
  script.end(b);
  EXPECT_EQ(script.waits(), 3);
  script.end(script.begin());
  script.quiet_time_passes();
  EXPECT_EQ(script.releases(), 1);
  EXPECT_EQ(script.waits(), 4);
  script.quiet_time_passes();
  EXPECT_TRUE(script.released_times(2));
  EXPECT_EQ(script.waits(), 4);
}

// A pass on a thread of its own (a first index after the request that
// started it has been answered) is work in progress: nothing is given back
// while it runs, and its end arms the release with no request after it.
TEST(QuietRelease, WorkOnAnotherThreadHoldsTheReleaseAndItsEndArmsIt) {
  QuietScript script;
  std::optional<common::net::QuietRelease::Hold> pass;
  std::thread([&] { pass.emplace(script.quiet().hold()); }).join();
  script.end(script.begin());
  EXPECT_EQ(script.waits(), 0) << "the pass still runs";

  std::thread([&] { pass.reset(); }).join();
  script.settle();
  EXPECT_EQ(script.waits(), 1);
  script.quiet_time_passes();
  EXPECT_TRUE(script.released_times(1));

  // A pass that began during the wait calls the release off.
  std::thread([&] {
    common::net::QuietRelease::Hold brief = script.quiet().hold();
  }).join();
  script.settle();
  EXPECT_EQ(script.waits(), 2);
  pass.emplace(script.quiet().hold());
  script.quiet_time_passes();
  EXPECT_EQ(script.releases(), 1);
  pass.reset();
  script.settle();
  EXPECT_EQ(script.waits(), 3);
  script.quiet_time_passes();
  EXPECT_TRUE(script.released_times(2));
}

// A pass that outlives the server ends without starting anything on the
// server's loop.
TEST(QuietRelease, WorkThatEndsAfterTheReleaseIsGoneArmsNothing) {
  boost::asio::io_context ioc;
  int releases = 0;
  std::optional<common::net::QuietRelease::Hold> pass;
  {
    common::net::QuietRelease quiet(ioc.get_executor(), 1ms, [&] { ++releases; });
    pass.emplace(quiet.hold());
  }
  pass.reset();
  EXPECT_EQ(ioc.poll(), 0u);
  EXPECT_EQ(releases, 0);
}
