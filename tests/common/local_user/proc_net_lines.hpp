// The pieces of a /proc/net/tcp{,6} table the look-up tests write: a client
// 127.0.0.1:40000 (or [::1]:40000) talking to 127.0.0.1:8000 ([::1]:8000),
// the table's title line, and a line in the kernel's own layout.
#pragma once

#include <string>

#include "common/local_user/peer_credentials.hpp"

namespace testsupport {

struct ProcNetLines {
  common::local_user::ConnectionTuple v4, v6;
  const std::string title =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

  ProcNetLines() {
    v4.client.address[0] = v4.server.address[0] = 127;
    v4.client.address[3] = v4.server.address[3] = 1;
    v4.client.port = 40000;  // 9C40
    v4.server.port = 8000;   // 1F40
    v6.client.v6 = v6.server.v6 = true;
    v6.client.address[15] = v6.server.address[15] = 1;
    v6.client.port = 40000;
    v6.server.port = 8000;
  }

  static std::string line(const std::string& local, const std::string& remote, const std::string& state,
                          const std::string& uid, const std::string& inode) {
    return "   0: " + local + " " + remote + " " + state + " 00000000:00000000 00:00000000 00000000  " + uid +
           "        0 " + inode + " 1 0000000000000000 20 4 30 10 -1\n";
  }
};

}  // namespace testsupport
