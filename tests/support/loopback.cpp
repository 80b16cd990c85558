/*
 * Gives tests both ends of a loopback conversation: a server on a thread, raw sockets with small
 * parsers for what comes back, ports that are found or held, and child processes read through a
 * pipe. Waiting is bounded by poll timeouts or by deadlines on the steady clock, with short sleeps
 * where the system offers only a yes-or-no check. Descriptors and children belong to the object
 * that opened them, and constructors that throw close their descriptors first, since no destructor
 * runs then.
 */
#include "support/loopback.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "support/test_env.hpp"

namespace testsupport {

// The members are initialized in their declared order: listen() yields the port before the thread
// starts run(), so url() is usable as soon as the constructor returns.
ServerThread::ServerThread(common::net::Handler handler, common::net::ServerOptions options)
    : server_(std::move(options), std::move(handler)), port_(server_.listen()),
      thread_([this] { server_.run(); }) {}

ServerThread::~ServerThread() { stop(); }

void ServerThread::stop() {
  // After join() the thread is no longer joinable, which makes the destructor's second call do
  // nothing.
  if (!thread_.joinable()) return;
  server_.stop();
  thread_.join();
}

std::string ServerThread::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// A failure to create the socket throws, while a failed connect is an ordinary answer, -1, that
// port_open builds on.
int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool port_open(std::uint16_t port) {
  int fd = connect_loopback(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool wait_for_port(std::uint16_t port, bool open, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Checked before the deadline, so even a zero timeout gets one look at the port.
    if (port_open(port) == open) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

namespace {

// A socket bound to the loopback address of one family at `port` (0: the
// kernel picks), or -1. The IPv6 one is bound to [::1] alone.
int bound_loopback_socket(bool v6, std::uint16_t port) {
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc = -1;
  if (v6) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    addr.sin6_port = htons(port);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Asks the kernel which port it chose for a socket bound to port 0.
std::uint16_t bound_port(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(reinterpret_cast<sockaddr_in&>(addr).sin_port);
}

bool machine_has_ipv6_loopback() {
  static const bool has = [] {
    // With port 0 no busy port can make the bind fail, so a failure speaks for the machine, and
    // the answer is kept for the life of the process.
    const int fd = bound_loopback_socket(true, 0);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  }();
  return has;
}

}  // namespace

std::uint16_t free_loopback_port() {
  // Every server holds 127.0.0.1 and [::1] at one port, so a port is free
  // only when both are: a port free on 127.0.0.1 alone may be held on [::1]
  // by a test running beside this one.
  for (int attempt = 0; attempt < 64; ++attempt) {
    const int v4 = bound_loopback_socket(false, 0);
    if (v4 < 0) continue;
    const std::uint16_t port = bound_port(v4);
    // The IPv4 socket is still open here and holds the port while [::1] is tried. -2 means there
    // is no IPv6 to check and the port will do; -1 means the port could not be bound there, so
    // another is drawn.
    const int v6 = machine_has_ipv6_loopback() ? bound_loopback_socket(true, port) : -2;
    ::close(v4);
    if (v6 == -1) continue;
    if (v6 >= 0) ::close(v6);
    // Both sockets are closed by now, so another process can take the port before the caller does.
    return port;
  }
  throw std::runtime_error("no TCP port is free on both loopback addresses");
}

HeldPort::HeldPort(bool listening, bool v6, std::uint16_t port)
    : fd_(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (v6) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(addr);
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = in6addr_loopback;
    in6.sin6_port = htons(port);
    len = sizeof in6;
    const int one = 1;
    if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  } else {
    auto& in = reinterpret_cast<sockaddr_in&>(addr);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in.sin_port = htons(port);
    len = sizeof in;
  }
  // The order matters: getsockname comes last and overwrites addr with the bound address, from
  // which the port is read when the kernel picked it.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || (listening && ::listen(fd_, 16) != 0) ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error(std::string("cannot hold a port on ") + (v6 ? "[::1]" : "127.0.0.1"));
  }
  port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6&>(addr).sin6_port : reinterpret_cast<sockaddr_in&>(addr).sin_port);
}

HeldPort::~HeldPort() { ::close(fd_); }

bool HeldPort::has_waiting_connection() const {
  // On a listening socket POLLIN means a connection is ready to be accepted; the zero timeout
  // makes this a look, not a wait.
  pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, 0) > 0;
}

std::string raw_exchange(std::uint16_t port, const std::string& bytes, std::chrono::milliseconds timeout) {
  int fd = connect_loopback(port);
  if (fd < 0) throw std::runtime_error("connect failed");
  std::string out;
  std::size_t sent = 0;
  char buf[65536];
  bool can_send = true;
  for (;;) {
    // POLLOUT is requested only while bytes remain. An idle socket is nearly always writable, so
    // poll would otherwise return at once and the timeout would never measure silence. The timeout
    // starts anew with each poll and does not limit the whole exchange.
    pollfd p{fd, static_cast<short>(POLLIN | (can_send && sent < bytes.size() ? POLLOUT : 0)), 0};
    int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (ready <= 0) break;
    // Data is taken before a hang-up is considered, so what the peer sent before closing is still
    // collected.
    if (p.revents & POLLIN) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    } else if (p.revents & (POLLHUP | POLLERR)) {
      break;
    }
    if (can_send && sent < bytes.size() && (p.revents & POLLOUT)) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
      // end the test. After such an error, reading goes on.
      ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) can_send = false;
      else sent += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  return out;
}

int raw_status(const std::string& response) {
  // In "HTTP/1.1 200" the code sits at index 9 to 11, hence at least 12 characters.
  if (response.rfind("HTTP/1.", 0) != 0 || response.size() < 12) return 0;
  return std::stoi(response.substr(9, 3));
}

std::vector<std::string> policy_sources(const std::string& policy, const std::string& directive) {
  std::size_t from = 0;
  while (from <= policy.size()) {
    // Without a further ';' the part runs to the end of the policy, and from then becomes size +
    // 1, which ends the loop.
    const std::size_t end = std::min(policy.find(';', from), policy.size());
    std::vector<std::string> tokens;
    std::size_t at = from;
    while (at < end) {
      while (at < end && policy[at] == ' ') ++at;
      const std::size_t stop = std::min(policy.find(' ', at), end);
      if (stop > at) tokens.emplace_back(policy, at, stop - at);
      at = stop;
    }
    // The whole first token must match, so "script-src" does not find "script-src-elem". For
    // "default-src 'self'; img-src data:" the directive "img-src" gives {"data:"}. A directive
    // without sources looks the same as an absent one.
    if (!tokens.empty() && tokens.front() == directive) return {tokens.begin() + 1, tokens.end()};
    from = end + 1;
  }
  return {};
}

std::string raw_body(const std::string& response) {
  auto end = response.find("\r\n\r\n");
  if (end == std::string::npos) return {};
  std::string head = response.substr(0, end);
  std::string body = response.substr(end + 4);
  // Lowered one character at a time, so an offset found in lower is valid in head too.
  std::string lower;
  for (char c : head) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower.find("transfer-encoding: chunked") == std::string::npos) {
    auto cl = lower.find("content-length: ");
    // 16 is the length of "content-length: ". The cut drops whatever follows the first response;
    // with no such header the whole rest is returned.
    if (cl != std::string::npos) body = body.substr(0, std::stoul(head.substr(cl + 16)));
    return body;
  }
  std::string out;
  std::size_t pos = 0;
  while (pos < body.size()) {
    auto eol = body.find("\r\n", pos);
    if (eol == std::string::npos) break;
    // The size is hexadecimal, and stoul stops at a ';', which skips chunk extensions.
    std::size_t size = std::stoul(body.substr(pos, eol - pos), nullptr, 16);
    if (size == 0) break;
    out += body.substr(eol + 2, size);
    // Steps over the size line, the data and the break after it. In "5\r\nhello\r\n0\r\n\r\n" eol
    // is 1, the data starts at 3 and pos becomes 10, where the size 0 ends the loop. A cut-off
    // last chunk contributes what arrived.
    pos = eol + 2 + size + 2;
  }
  return out;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                           const std::filesystem::path& stderr_file) {
  int out_pipe[2];
  // Both ends close on exec; the copy that dup2 makes at descriptor 1 does not, so the child keeps
  // just its standard output.
  if (pipe2(out_pipe, O_CLOEXEC)) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!stderr_file.empty())
    posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> args = argv;
  auto cargv = c_pointers(args);
  auto env = environment_with(extra_env);
  auto cenv = c_pointers(env);
  int rc = posix_spawnp(&pid_, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  // The parent's write end had to be closed first: while it is open, reading the pipe never
  // reaches an end.
  out_fd_ = out_pipe[0];
  if (rc != 0) {
    ::close(out_fd_);
    throw std::runtime_error("cannot start " + argv.front());
  }
}

ChildProcess::~ChildProcess() {
  // A child that wait() has already reaped must not be signalled, as the kernel may have given its
  // pid to another process. The second wait() reaps the child after SIGKILL.
  if (!reaped_) {
    ::kill(pid_, SIGTERM);
    if (wait(std::chrono::milliseconds(3000)) == -1) {
      ::kill(pid_, SIGKILL);
      wait(std::chrono::milliseconds(3000));
    }
  }
  if (out_fd_ >= 0) ::close(out_fd_);
}

// Bytes read beyond the first newline stay in pending_ for the next call: after "a\nb" arrives,
// "a" is returned and "b" kept. A timeout also leaves a partial line there. An empty result can be
// a blank line, a timeout or the end.
std::string ChildProcess::read_line(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd p{out_fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
    char buf[4096];
    ssize_t n = ::read(out_fd_, buf, sizeof buf);
    // At the end of output an unterminated last line is handed out once.
    if (n <= 0) {
      std::string line = std::move(pending_);
      pending_.clear();
      return line;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

std::string ChildProcess::read_rest(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Starts with what read_line had read ahead, which would otherwise be lost.
  std::string out = std::move(pending_);
  pending_.clear();
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The deadline covers the whole call, so a child that keeps writing is cut off too, and the
    // text so far is returned.
    if (left.count() <= 0) break;
    pollfd p{out_fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

void ChildProcess::signal(int sig) {
  if (!reaped_) ::kill(pid_, sig);
}

// waitpid has no timeout, so it is polled. The status can be fetched once; later calls return -1.
// Output is not drained here, so a child blocked on a full pipe does not end until someone reads.
int ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (reaped_) return -1;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      // A child ended by SIGTERM (15) gives 143, as in a shell.
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return -1;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace testsupport
