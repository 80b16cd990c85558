// A loopback stand-in for the core API as the tray sees it (each path
// answers a scripted status and body; requests are recorded), and what the
// tests that run the real `tray` executable on a virtual display share.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/table_server.hpp"

namespace traytest {

using FakeTrayCore = testsupport::TableServer;

/// How many of `lines` start with `prefix`.
inline int count_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
  int n = 0;
  for (const auto& line : lines) n += line.rfind(prefix, 0) == 0;
  return n;
}

/// Waits (30 s at most) until the fake has seen `n` requests starting with
/// `prefix`; returns how many it saw.
inline int wait_for_requests(const FakeTrayCore& core, const std::string& prefix, int n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (count_prefix(core.requests(), prefix) < n && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return count_prefix(core.requests(), prefix);
}

/// The environment of a real tray on X display `display`, with its own home
/// and runtime folders and the session bus at `bus` (none by default), plus
/// `extra`.
inline std::vector<std::string> tray_env(const std::filesystem::path& home, const std::filesystem::path& runtime,
                                         const std::string& display, const std::vector<std::string>& extra,
                                         const std::string& bus = "disabled:") {
  std::vector<std::string> env{"HOME=" + home.string(),
                               "XDG_RUNTIME_DIR=" + runtime.string(),
                               "DISPLAY=:" + display,
                               "WAYLAND_DISPLAY=",
                               "DBUS_SESSION_BUS_ADDRESS=" + bus,
                               "NO_AT_BRIDGE=1"};
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

}  // namespace traytest
