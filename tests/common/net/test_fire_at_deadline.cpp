// A deadline's one timer: it fires its signal when the deadline passes, and
// a watch ended before (cancelled, destroyed, replaced) neither fires nor
// leaves the loop anything to wake for.
#include <gtest/gtest.h>

#include <utility>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/net/fire_at_deadline.hpp"

using common::net::CancelSignal;
using common::net::FireAtDeadline;
using Clock = std::chrono::steady_clock;

namespace {

TEST(FireAtDeadline, FiresOnlyWhenTheWatchOutlivesItsDeadline) {
  enum class End { kept, cancelled, destroyed, replaced };
  struct Case {
    std::string name;
    Clock::duration in;  // deadline from now
    End end;
    bool fired;
  };
  const std::vector<Case> cases = {
      {"a deadline past already", -std::chrono::seconds(1), End::kept, true},
      {"a deadline now", Clock::duration::zero(), End::kept, true},
      {"cancelled before a deadline past", -std::chrono::seconds(1), End::cancelled, false},
      {"cancelled long before", std::chrono::hours(1), End::cancelled, false},
      {"destroyed long before", std::chrono::hours(1), End::destroyed, false},
      {"replaced by an empty watch", std::chrono::hours(1), End::replaced, false},
  };
  for (const Case& c : cases) {
    boost::asio::io_context loop;
    auto signal = std::make_shared<CancelSignal>();
    std::optional<FireAtDeadline> watch(std::in_place, loop.get_executor(), Clock::now() + c.in, signal);
    EXPECT_FALSE(signal->fired()) << c.name << ": nothing fires before the loop runs";
    if (c.end == End::cancelled) {
      watch->cancel();
      watch->cancel();
    }
    if (c.end == End::destroyed) watch.reset();
    if (c.end == End::replaced) *watch = FireAtDeadline();
    // An ended watch leaves the loop nothing to do: it stops at once rather
    // than waiting out the hour.
    loop.run_for(std::chrono::seconds(5));
    EXPECT_TRUE(loop.stopped()) << c.name;
    EXPECT_EQ(signal->fired(), c.fired) << c.name;
  }
}

TEST(FireAtDeadline, AMovedWatchKeepsItsDeadlineAndTheEmptyOneCancelsNothing) {
  boost::asio::io_context loop;
  auto signal = std::make_shared<CancelSignal>();
  FireAtDeadline first(loop.get_executor(), Clock::now(), signal);
  FireAtDeadline second(std::move(first));
  first.cancel();
  loop.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(signal->fired());
}

}  // namespace
