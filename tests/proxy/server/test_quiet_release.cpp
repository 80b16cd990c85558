// The proxy's background work (turn records, shadow calls) counts for its
// quiet release as its requests do.
#include <gtest/gtest.h>

#include "proxy/server/app.hpp"
#include "proxy/server/app_state.hpp"
#include "support/quiet_script.hpp"

using common::net::Task;
using testsupport::QuietScript;

// Memory a request's background work frees after the request has ended is
// given back too: the quiet time counts from the end of that work.
TEST(QuietRelease, BackgroundWorkLeftByARequestHoldsTheReleaseUntilItEnds) {
  QuietScript script;
  proxy::server::BackgroundTasks tasks(script.executor());
  const auto request = script.begin();
  tasks.set_tracker([&](Task<void> task) { return script.quiet().track(std::move(task)); });
  const auto record = script.gate();
  tasks._spawn(QuietScript::until_opened(record), script.executor());
  script.settle();
  script.end(request);
  EXPECT_EQ(script.waits(), 0) << "the record still runs";
  script.quiet_time_passes();
  EXPECT_EQ(script.releases(), 0);
  script.end(record);
  EXPECT_EQ(script.waits(), 1);
  script.quiet_time_passes();
  EXPECT_TRUE(script.released_times(1));
  EXPECT_EQ(tasks.size(), 0u);
}
