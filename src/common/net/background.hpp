// Fire-and-forget jobs on the shared worker pool, for short best-effort work
// (the diagnostic event log) that an event loop must not block on and need
// not wait for.
#pragma once

#include <functional>

namespace common::net {

/// Runs `fn` later on the worker pool without waiting for it. Jobs run one at
/// a time in the order posted; an exception from `fn` is dropped.
/// Thread-safe.
void post_background(std::function<void()> fn);

/// Runs `fn` later on the shared worker pool, beside the request handlers
/// and other jobs (no ordering, no serialisation); an exception from `fn` is
/// dropped. For blocking work whose caller bounds how much it posts.
/// Thread-safe.
void post_work(std::function<void()> fn);

/// Blocks until every job posted by `post_background` before this call has
/// run. For tests and shutdown only: never call it on an event loop.
void wait_background();

}  // namespace common::net
