// Hostile connections rather than hostile bodies, against a real core of
// their own: clients that announce a body and never send it, with few
// descriptors to go round, and clients that announce the largest body
// allowed and send a few bytes of it. (The pace a body must keep is tested
// with short times in common/test_net_roundtrip.cpp.)
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "hostile/hostile_rig.hpp"
#include "support/loopback.hpp"

namespace hostile {
namespace {

// Opens `count` connections that each send a head announcing `length` body
// bytes and then `sent` of them; returns their descriptors (-1 for one the
// server did not take).
std::vector<int> stalled_bodies(std::uint16_t port, int count, std::size_t length, std::size_t sent) {
  const std::string head = "POST /sessions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) +
                           "\r\n\r\n" + std::string(sent, '{');
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    const int fd = testsupport::connect_loopback(port);
    if (fd >= 0 && ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) < 0) {
      ::close(fd);
      fds.push_back(-1);
      continue;
    }
    fds.push_back(fd);
  }
  return fds;
}

void close_all(const std::vector<int>& fds) {
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
}

// 300 clients announce 100 bytes and send one, while the core may hold 256
// descriptors: the stalled readers make room, and /health keeps answering.
TEST(HostileConnections, StalledBodiesDoNotStarveHealth) {
  testsupport::ApiProcess core;
  const rlimit few{256, 256};
  ASSERT_EQ(::prlimit(core.pid(), RLIMIT_NOFILE, &few, nullptr), 0);
  const auto fds = stalled_bodies(core.port(), 300, 100, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::vector<double> samples;
  for (int i = 0; i < 60; ++i) {
    samples.push_back(health_ms(core.port(), std::chrono::milliseconds(3000)));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  close_all(fds);
  const double p99 = percentile(samples, 0.99);
  std::printf("hostile | 300 stalled bodies, 256 descriptors: /health p99 %.1f ms, max %.1f ms\n", p99,
              *std::max_element(samples.begin(), samples.end()));
  EXPECT_LT(p99, 20.0);
}

// A length announced is no promise: 200 clients announcing 32 MiB and
// sending ten bytes cost the core about nothing, not 200 * 32 MiB of
// address space.
TEST(HostileConnections, AnnouncedLengthsReserveNothing) {
  testsupport::ApiProcess core;
  const long before = testsupport::proc_status_kib(core.pid(), "VmSize");
  const auto fds = stalled_bodies(core.port(), 200, 33554432, 10);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long after = testsupport::proc_status_kib(core.pid(), "VmSize");
  close_all(fds);
  std::printf("hostile | 200 bodies announcing 32 MiB: address space %ld -> %ld KiB\n", before, after);
  EXPECT_LT(after - before, 512L * 1024) << "KiB of address space grew";
}

}  // namespace
}  // namespace hostile
