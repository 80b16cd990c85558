// What the proxy benchmarks add to the tests' loopback helpers
// (testsupport::ServerThread, free_loopback_port): a loopback connection with
// Nagle's delay off, and a process's resident size.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>

#include "support/loopback.hpp"
#include "support/proxy_process.hpp"

namespace benchsupport {

/// A connection to 127.0.0.1:`port` with Nagle's delay off; -1 when the
/// connect fails.
inline int connect_loopback(std::uint16_t port) {
  const int fd = testsupport::connect_loopback(port);
  if (fd < 0) return fd;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

/// Resident size of process `pid` in KiB (VmRSS), -1 when unreadable.
inline long rss_kib(pid_t pid) { return testsupport::proc_status_kib(pid, "VmRSS"); }

}  // namespace benchsupport
