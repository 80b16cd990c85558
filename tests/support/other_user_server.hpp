// A server that another local user runs on this machine: it listens where
// the user's own core or model server should be (its port while that one is
// down, or the IPv6 twin of its address), answers as a real one would, and
// tells the test everything that was sent to it. Runs in a forked child as
// the other user of support/other_user.hpp (needs root).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "support/other_user.hpp"

namespace testsupport {

/// Who runs the server, and how an IPv6 one listens.
struct Squatter {
  uid_t uid = OTHER_UID;  // with OTHER_GID and no supplementary groups
  /// An IPv6 listener takes IPv6 connections only; false makes a wildcard
  /// "::" a dual-stack one, which takes IPv4 connections too.
  bool v6_only = true;
};

class OtherUserServer {
 public:
  /// Listens on `address` ("127.0.0.1", "::1", a wildcard, or an address of
  /// one of the machine's interfaces) at `port` (0: one the kernel picks)
  /// and answers every connection that sends something with `reply` (raw
  /// HTTP; empty: never answers). Without `accepts` it takes no connection:
  /// they wait in its listening socket's queue. Throws when it cannot bind.
  explicit OtherUserServer(const std::string& address, std::uint16_t port = 0, std::string reply = {},
                           bool accepts = true, Squatter squatter = {});
  ~OtherUserServer();
  OtherUserServer(const OtherUserServer&) = delete;
  OtherUserServer& operator=(const OtherUserServer&) = delete;

  std::uint16_t port() const { return port_; }
  /// Every byte received so far on all connections, waiting up to `wait`
  /// for more to arrive.
  std::string received(std::chrono::milliseconds wait = std::chrono::milliseconds(200));
  /// Connections accepted so far (read with `received`).
  int connections() const { return connections_; }

 private:
  pid_t pid_ = -1;
  int data_fd_ = -1;
  std::uint16_t port_ = 0;
  std::string received_;
  std::string pending_frames_;  // a frame split across reads
  int connections_ = 0;
};

/// An HTTP answer with a JSON body, as the other user's server sends it.
std::string json_reply(const std::string& body);

}  // namespace testsupport
