#include "common/net/early_stop.hpp"

#include <csignal>

namespace common::net {
namespace {

volatile std::sig_atomic_t g_early_signal = 0;

extern "C" void keep_early_stop_signal(int sig) {
  if (g_early_signal) {  // asked twice while starting: end at once
    std::signal(sig, SIG_DFL);
    std::raise(sig);
    return;
  }
  g_early_signal = sig;
}

}  // namespace

void hold_early_stop_signals() {
  g_early_signal = 0;
  for (int sig : {SIGINT, SIGTERM}) std::signal(sig, keep_early_stop_signal);
}

Task<void> replay_early_stop_signal() {
  if (const int sig = g_early_signal) {
    g_early_signal = 0;
    std::raise(sig);  // the loop's own handler is in place by now
  }
  co_return;
}

}  // namespace common::net
