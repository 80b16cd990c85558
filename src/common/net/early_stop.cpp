#include "common/net/early_stop.hpp"

#include <atomic>
#include <csignal>

namespace common::net {
namespace {

// Written by the signal handler on whatever thread the signal lands on and
// read by the server's loop: a lock-free atomic is both async-signal-safe and
// free of a data race between those threads.
std::atomic<int> g_early_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void keep_early_stop_signal(int sig) {
  int none = 0;
  if (!g_early_signal.compare_exchange_strong(none, sig)) {  // asked twice while starting: end at once
    std::signal(sig, SIG_DFL);
    std::raise(sig);
  }
}

}  // namespace

void hold_early_stop_signals() {
  g_early_signal.store(0);
  for (int sig : {SIGINT, SIGTERM}) std::signal(sig, keep_early_stop_signal);
}

Task<void> replay_early_stop_signal() {
  if (const int sig = g_early_signal.exchange(0)) {
    std::raise(sig);  // the loop's own handler is in place by now
  }
  co_return;
}

}  // namespace common::net
