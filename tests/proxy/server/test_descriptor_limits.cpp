// Many idle connections against the real executable at a low open-file
// limit: the proxy raises its soft limit to the hard one at start, and when
// descriptors still run out it closes the oldest idle connections so that a
// new client is served, logging one warning rather than one per attempt.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/loopback.hpp"
#include "support/proxy_process.hpp"

using namespace std::chrono_literals;

namespace {

constexpr int kIdle = 2000;

// Sets this process's soft open-file limit for the object's lifetime (child
// processes started meanwhile inherit it).
class SoftLimit {
 public:
  explicit SoftLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~SoftLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

std::vector<int> idle_connections(std::uint16_t port, int count) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (fd >= 0) ::close(fd);
      break;
    }
    fds.push_back(fd);
  }
  return fds;
}

long open_file_limit(int pid, bool soft) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(14));
    std::string s, h;
    fields >> s >> h;
    return std::stol(soft ? s : h);
  }
  return -1;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

TEST(DescriptorLimits, ANewClientIsServedBesideTwoThousandIdleConnections) {
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  if (own.rlim_max < 2 * kIdle + 512) GTEST_SKIP() << "the hard open-file limit is too low for this test";
  own.rlim_cur = own.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &own);  // this process holds the 2,000 client ends

  struct Case {
    const char* name;
    bool hard_limit_too;  // the hard limit is 1,024 as well: room must be made
  };
  for (const Case& c : {Case{"soft limit 1,024", false}, Case{"soft and hard limit 1,024", true}}) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<testsupport::ProxyProcess> proxy;
    {
      SoftLimit low(1024);
      proxy = std::make_unique<testsupport::ProxyProcess>(testsupport::harness_toml("http://127.0.0.1:9", {}));
    }
    if (c.hard_limit_too) {
      const rlimit both{1024, 1024};
      ASSERT_EQ(::prlimit(proxy->pid(), RLIMIT_NOFILE, &both, nullptr), 0);
    } else {
      EXPECT_EQ(open_file_limit(proxy->pid(), true), open_file_limit(proxy->pid(), false));
    }
    std::vector<int> idle = idle_connections(proxy->port(), kIdle);
    EXPECT_EQ(idle.size(), static_cast<std::size_t>(kIdle));

    const auto started = std::chrono::steady_clock::now();
    const std::string raw =
        testsupport::raw_exchange(proxy->port(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 10s);
    EXPECT_EQ(testsupport::raw_status(raw), 200) << proxy->log().substr(0, 2000);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    for (int fd : idle) ::close(fd);
    const std::string log = proxy->log() + proxy->output();
    // Room was made once (one warning), or never needed.
    EXPECT_EQ(occurrences(log, "accept failed"), c.hard_limit_too ? 1u : 0u) << log.substr(0, 2000);
  }
}

}  // namespace
