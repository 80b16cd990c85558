// The ordered pipeline: items prepared on the pool in any order reach the
// consumer once each, in ascending order, however far the pipeline may run
// ahead and however unevenly the items take; a failing item surfaces at its
// own turn. The completion pipeline: the same limits, each item once with
// its own result, in the order they finish.
#include "core/indexing/indexing_pool.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace core::indexing;

namespace {

struct Case {
  std::string name;
  std::size_t workers;
  std::size_t count;
  PipelineLimits limits;
  std::size_t weight;  // bytes each prepared item holds (0: no weight given)
};

// The largest number of items queued or prepared and not yet consumed.
struct PipelineRun {
  std::vector<std::size_t> consumed;
  std::vector<int> values;
  std::size_t most_ahead = 0;
  std::size_t most_held = 0;
};

enum class Order { ascending, as_finished };

PipelineRun run(const Case& c, Order order = Order::ascending) {
  IndexingPool pool(c.workers);
  PipelineRun out;
  std::atomic<std::size_t> started{0};
  std::atomic<std::size_t> ready_bytes{0};
  std::function<int(std::size_t)> prepare = [&](std::size_t i) {
    started.fetch_add(1);
    // Every seventh item is slow: the head of the line waits for it while
    // later items finish.
    if (i % 7 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ready_bytes.fetch_add(c.weight);
    return static_cast<int>(i * 3);
  };
  std::function<void(std::size_t, int&&)> consume = [&](std::size_t i, int&& v) {
    out.most_ahead = std::max(out.most_ahead, started.load() - out.consumed.size());
    out.most_held = std::max(out.most_held, ready_bytes.load());
    ready_bytes.fetch_sub(c.weight);
    out.consumed.push_back(i);
    out.values.push_back(v);
  };
  std::function<std::size_t(const int&)> weight = [&](const int&) { return c.weight; };
  if (order == Order::ascending)
    ordered_pipeline<int>(pool, c.count, prepare, consume, nullptr, nullptr, c.weight ? weight : nullptr, c.limits);
  else
    completion_pipeline<int>(pool, c.count, prepare, consume, nullptr, nullptr, c.weight ? weight : nullptr, c.limits);
  return out;
}

const std::vector<Case>& limit_cases() {
  static const std::vector<Case> cases = {
      {"no items", 4, 0, {}, 0},
      {"fewer items than workers", 8, 3, {}, 0},
      {"default window", 4, 200, {}, 0},
      {"one worker", 1, 50, {}, 0},
      {"window of one", 4, 40, {.window = 1}, 0},
      {"window smaller than the pool", 8, 60, {.window = 3}, 0},
      {"held bytes cap the run-ahead", 4, 120, {.window = 64, .held_bytes = 5 * 100}, 100},
      {"one result over the held limit", 4, 30, {.window = 16, .held_bytes = 10}, 100},
  };
  return cases;
}

// What both pipelines promise beyond the order: the run-ahead stays within
// the window, and what waits within the held bytes.
void expect_within_limits(const Case& c, const PipelineRun& r) {
  const std::size_t window = c.limits.window ? c.limits.window : c.workers * 16;
  EXPECT_LE(r.most_ahead, window + 1);  // the one in the consumer's hands besides
  // Items are queued only while the results held and the queued items at
  // the mean weight fit the limit (the first batch, one item per worker
  // at most, before any weight is known; one item when nothing is queued).
  const std::size_t first_batch = std::max<std::size_t>(1, std::min(window / 4, c.workers));
  if (c.weight) {
    EXPECT_LE(r.most_held, std::max(c.limits.held_bytes, first_batch * c.weight) + c.weight);
  }
}

TEST(OrderedPipeline, ConsumesEveryItemOnceInOrderWithinItsLimits) {
  for (const auto& c : limit_cases()) {
    SCOPED_TRACE(c.name);
    PipelineRun r = run(c);
    std::vector<std::size_t> want(c.count);
    for (std::size_t i = 0; i < c.count; ++i) want[i] = i;
    EXPECT_EQ(r.consumed, want);
    for (std::size_t i = 0; i < r.values.size(); ++i) EXPECT_EQ(r.values[i], static_cast<int>(i * 3));
    expect_within_limits(c, r);
  }
}

TEST(CompletionPipeline, ConsumesEveryItemOnceWithItsOwnResultWithinItsLimits) {
  for (const auto& c : limit_cases()) {
    SCOPED_TRACE(c.name);
    PipelineRun r = run(c, Order::as_finished);
    ASSERT_EQ(r.consumed.size(), r.values.size());
    for (std::size_t k = 0; k < r.consumed.size(); ++k) EXPECT_EQ(r.values[k], static_cast<int>(r.consumed[k] * 3));
    std::vector<std::size_t> seen = r.consumed, want(c.count);
    std::sort(seen.begin(), seen.end());
    for (std::size_t i = 0; i < c.count; ++i) want[i] = i;
    EXPECT_EQ(seen, want);
    expect_within_limits(c, r);
  }
}

TEST(CompletionPipeline, ASlowItemHoldsUpNoOtherItem) {
  // The first item ends only once every other item has been consumed: an
  // ordered consumer would wait for it for ever (here: until the bound).
  IndexingPool pool(4);
  constexpr std::size_t count = 40;
  std::mutex mutex;
  std::condition_variable others_done;
  std::vector<std::size_t> consumed;
  std::function<int(std::size_t)> prepare = [&](std::size_t i) {
    if (i == 0) {
      std::unique_lock lock(mutex);
      others_done.wait_for(lock, std::chrono::seconds(20), [&] { return consumed.size() == count - 1; });
    }
    return 0;
  };
  std::function<void(std::size_t, int&&)> consume = [&](std::size_t i, int&&) {
    std::lock_guard lock(mutex);
    consumed.push_back(i);
    others_done.notify_all();
  };
  completion_pipeline<int>(pool, count, prepare, consume, nullptr, nullptr, nullptr, {.window = count});
  ASSERT_EQ(consumed.size(), count);
  EXPECT_EQ(consumed.back(), 0u);
}

TEST(OrderedPipeline, HeldBytesBoundWhatWaitsWhenTheHeadIsSlow) {
  // The first item takes long; without a byte limit the other workers would
  // fill the whole window with finished results meanwhile.
  IndexingPool pool(4);
  std::atomic<std::size_t> finished{0};
  std::size_t most_finished_ahead = 0, consumed = 0;
  std::function<int(std::size_t)> prepare = [&](std::size_t i) {
    if (i == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    finished.fetch_add(1);
    return 0;
  };
  std::function<void(std::size_t, int&&)> consume = [&](std::size_t, int&&) {
    most_finished_ahead = std::max(most_finished_ahead, finished.load() - consumed);
    ++consumed;
  };
  std::function<std::size_t(const int&)> weight = [](const int&) { return std::size_t{1000}; };
  ordered_pipeline<int>(pool, 100, prepare, consume, nullptr, nullptr, weight, {.window = 100, .held_bytes = 10'000});
  EXPECT_EQ(consumed, 100u);
  // Ten results reach the limit; the workers may each finish one more.
  EXPECT_LE(most_finished_ahead, 10u + pool.size() + 1);
}

// Runs `pipeline` over 100 items of which item 17 fails: the error that
// reached the caller, the items consumed, and how many were still running
// when it did.
struct FailedRun {
  std::string error;
  std::vector<std::size_t> consumed;
  int running = 0;
};

template <class Pipeline>
FailedRun run_with_a_failing_item(Pipeline pipeline) {
  IndexingPool pool(4);
  FailedRun out;
  std::atomic<int> running{0};
  std::function<int(std::size_t)> prepare = [&](std::size_t i) {
    if (i == 17) throw std::runtime_error("item 17");
    running.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    running.fetch_sub(1);
    return 0;
  };
  std::function<void(std::size_t, int&&)> consume = [&](std::size_t i, int&&) { out.consumed.push_back(i); };
  try {
    pipeline(pool, prepare, consume);
  } catch (const std::runtime_error& e) {
    out.error = e.what();
  }
  out.running = running.load();
  return out;
}

TEST(OrderedPipeline, AFailingItemSurfacesAtItsTurnAfterTheItemsBeforeIt) {
  const FailedRun run = run_with_a_failing_item([](IndexingPool& pool, const auto& prepare, const auto& consume) {
    ordered_pipeline<int>(pool, 100, prepare, consume);
  });
  EXPECT_EQ(run.error, "item 17");
  // The items queued behind it refer to the caller's frame: none may still run.
  EXPECT_EQ(run.running, 0);
  ASSERT_EQ(run.consumed.size(), 17u);
  EXPECT_EQ(run.consumed.back(), 16u);
}

TEST(CompletionPipeline, AFailingItemSurfacesWithNoItemLeftRunning) {
  const FailedRun run = run_with_a_failing_item([](IndexingPool& pool, const auto& prepare, const auto& consume) {
    completion_pipeline<int>(pool, 100, prepare, consume);
  });
  EXPECT_EQ(run.error, "item 17");
  // The items queued beside it refer to the caller's frame: none may still run.
  EXPECT_EQ(run.running, 0);
  EXPECT_LT(run.consumed.size(), 100u);
  EXPECT_EQ(std::count(run.consumed.begin(), run.consumed.end(), 17u), 0);
}

// The workers run below the thread that made the pool (the writer of a
// pass and the request threads keep their priority), each worker on its
// own: the caller's priority is left as it was.
TEST(IndexingPool, WorkersRunTheGivenStepsBelowTheirMaker) {
  auto own_nice = [] {
    errno = 0;
    return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
  };
  const int maker = own_nice();
  ASSERT_LE(maker, 10) << "the test runs too low already";
  for (const int steps : {0, 3, WORKER_NICENESS}) {
    SCOPED_TRACE(steps);
    IndexingPool pool(4, steps);
    std::vector<std::future<int>> seen;
    for (int i = 0; i < 16; ++i) seen.push_back(pool.submit([&] { return own_nice(); }));
    for (auto& f : seen) EXPECT_EQ(f.get(), maker + steps);
    EXPECT_EQ(own_nice(), maker);
  }
}

}  // namespace

namespace {

// Every index of [0, count) is visited once, over at most one slice per
// worker, whatever the count against the slice size.
TEST(ParallelSlices, VisitsEveryItemOnceOverAtMostOneSlicePerWorker) {
  struct SliceCase {
    std::size_t workers;
    std::size_t count;
    std::size_t min_slice;
  };
  for (const SliceCase& c : {SliceCase{4, 0, 256}, SliceCase{4, 1, 256}, SliceCase{4, 255, 256},
                             SliceCase{4, 257, 256}, SliceCase{4, 1025, 256}, SliceCase{3, 10000, 7},
                             SliceCase{1, 500, 1}}) {
    SCOPED_TRACE("workers " + std::to_string(c.workers) + ", count " + std::to_string(c.count));
    IndexingPool pool(c.workers);
    std::vector<std::atomic<int>> visits(c.count);
    std::atomic<std::size_t> slices{0};
    parallel_slices(
        pool, c.count,
        [&](std::size_t begin, std::size_t end) {
          ++slices;
          for (std::size_t i = begin; i < end; ++i) ++visits[i];
        },
        c.min_slice);
    for (std::size_t i = 0; i < c.count; ++i) ASSERT_EQ(visits[i].load(), 1) << "item " << i;
    EXPECT_LE(slices.load(), std::max<std::size_t>(1, c.workers));
  }
}

// A failing slice surfaces once every slice has ended: none still runs over
// what the caller frees next.
TEST(ParallelSlices, AFailingSliceSurfacesAfterEverySliceEnded) {
  IndexingPool pool(4);
  std::atomic<int> running{0};
  std::atomic<int> ended{0};
  std::atomic<bool> thrown{false};
  EXPECT_THROW(parallel_slices(
                   pool, 4000,
                   [&](std::size_t begin, std::size_t) {
                     ++running;
                     if (begin == 0) {
                       thrown = true;
                       throw std::runtime_error("refused");
                     }
                     // The other slices end only after the failing one.
                     while (!thrown) std::this_thread::yield();
                     ++ended;
                   },
                   1000),
               std::runtime_error);
  EXPECT_EQ(ended.load(), running.load() - 1);
}

}  // namespace
