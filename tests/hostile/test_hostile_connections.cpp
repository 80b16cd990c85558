// Hostile connections rather than hostile bodies, against a real core of
// their own: clients that announce a body and never send it, with few
// descriptors to go round, and clients that announce the largest body
// allowed and send a few bytes of it. (The pace a body must keep is tested
// with short times in common/test_net_roundtrip.cpp.)
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "hostile/hostile_rig.hpp"
#include "support/loopback.hpp"
#include "support/proxy_process.hpp"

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

// Whether every listening socket at `port` (the kernel's socket tables,
// both families) has no connection waiting to be accepted, waiting up to
// `wait` for it. A listening socket's receive queue there is its accept
// queue.
bool accept_queues_drained(std::uint16_t port, std::chrono::milliseconds wait) {
  char local_port[8];
  std::snprintf(local_port, sizeof local_port, ":%04X", static_cast<unsigned>(port));
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    bool waiting = false;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      std::ifstream in(table);
      std::string line;
      std::getline(in, line);  // the heading
      while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        const bool listening = state == "0A";
        const bool ours = local.size() >= 5 && local.compare(local.size() - 5, 5, local_port) == 0;
        if (listening && ours && queues.substr(queues.find(':') + 1) != "00000000") waiting = true;
      }
    }
    if (!waiting) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Whether the server closed `fd` (end of stream or reset), waiting up to
// `wait` for it to do so.
bool closed_by_server(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
  char byte;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// The proxy serves on several loops, each with its own idle connections:
// when 300 clients connect and send nothing while it may hold 256
// descriptors, the connections that waited longest make room, whichever
// loop holds them, and a new client is served.
TEST(HostileConnections, LongestIdleConnectionsOfEveryLoopMakeRoom) {
  testsupport::ApiProcess core;
  testsupport::ProxyProcess proxy(testsupport::harness_toml(core.url(""), {{"openai", "http://127.0.0.1:9"}}));
  const rlimit few{256, 256};
  ASSERT_EQ(::prlimit(proxy.pid(), RLIMIT_NOFILE, &few, nullptr), 0);
  std::vector<int> fds;
  for (int i = 0; i < 300; ++i) {
    fds.push_back(testsupport::connect_loopback(proxy.port()));
    // Apart in time, so that which waited longest is plain: each of the
    // first is taken from the kernel's queue before the next comes (a
    // loaded machine may leave a loop's queue unread for longer than any
    // fixed pause).
    if (i < 32) {
      EXPECT_TRUE(accept_queues_drained(proxy.port(), std::chrono::milliseconds(10000)));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LT(health_ms(proxy.port(), std::chrono::milliseconds(10000)), 1e9) << "a new client was not served";
  int oldest_closed = 0;
  for (std::size_t i = 0; i < 32; ++i)
    if (fds[i] >= 0 && closed_by_server(fds[i], std::chrono::milliseconds(500))) ++oldest_closed;
  close_all(fds);
  EXPECT_EQ(oldest_closed, 32) << "of the 32 connections that waited longest, only these were closed";
}

}  // namespace
}  // namespace hostile
