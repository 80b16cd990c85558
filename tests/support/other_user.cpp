#include "support/other_user.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "support/loopback.hpp"

namespace testsupport {

bool can_act_as_other_user() { return ::geteuid() == 0; }

std::string raw_exchange_as_other_user(std::uint16_t port, const std::string& bytes, std::chrono::milliseconds timeout) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Only system calls from here on: the parent has other threads.
    ::close(out[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(OTHER_GID) != 0 || ::setuid(OTHER_UID) != 0) ::_exit(3);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) ::_exit(4);
    std::size_t sent = 0;
    char buffer[65536];
    for (;;) {
      const bool more = sent < bytes.size();
      pollfd p{fd, static_cast<short>(POLLIN | (more ? POLLOUT : 0)), 0};
      if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) break;
      if (p.revents & POLLIN) {
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) break;
        if (::write(out[1], buffer, static_cast<std::size_t>(n)) != n) ::_exit(5);
      } else if (p.revents & (POLLHUP | POLLERR)) {
        break;
      }
      if (more && (p.revents & POLLOUT)) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) sent = bytes.size();
        else sent += static_cast<std::size_t>(n);
      }
    }
    ::_exit(0);
  }
  ::close(out[1]);
  std::string reply;
  char buffer[65536];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof(buffer))) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("the client as another user failed (status " + std::to_string(status) + ")");
  return reply;
}

std::vector<std::string> as_other_user_prefix() {
  return {"setpriv", "--reuid=" + std::to_string(OTHER_UID), "--regid=" + std::to_string(OTHER_GID),
          "--clear-groups", "--"};
}

void give_to_other_user(const std::filesystem::path& root) {
  if (::lchown(root.c_str(), OTHER_UID, OTHER_GID) != 0) throw std::runtime_error("cannot chown " + root.string());
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(root))) return;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
    if (::lchown(entry.path().c_str(), OTHER_UID, OTHER_GID) != 0)
      throw std::runtime_error("cannot chown " + entry.path().string());
}

ListeningChild::ListeningChild(bool v6, std::uint16_t port, bool as_other_user, std::string reply)
    : reply_(std::move(reply)) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Only system calls from here on: the parent has other threads.
    // Holds nothing of the parent's (its listeners least of all).
    for (int fd = 3; fd < 4096; ++fd)
      if (fd != ready[1]) ::close(fd);
    if (as_other_user && (::setgroups(0, nullptr) != 0 || ::setgid(OTHER_GID) != 0 || ::setuid(OTHER_UID) != 0))
      ::_exit(3);
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (fd < 0) ::_exit(4);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int bound = -1;
    if (v6) {
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      sockaddr_in6 at{};
      at.sin6_family = AF_INET6;
      at.sin6_port = htons(port);
      at.sin6_addr = in6addr_loopback;
      bound = ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
    } else {
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_port = htons(port);
      at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bound = ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
    }
    if (bound != 0 || ::listen(fd, 64) != 0) ::_exit(5);
    sockaddr_storage self{};
    socklen_t length = sizeof self;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &length);
    const std::uint16_t actual = ntohs(v6 ? reinterpret_cast<sockaddr_in6&>(self).sin6_port
                                          : reinterpret_cast<sockaddr_in&>(self).sin_port);
    if (::write(ready[1], &actual, sizeof actual) != sizeof actual) ::_exit(6);
    ::close(ready[1]);
    char buffer[16384];
    for (;;) {
      const int client = ::accept(fd, nullptr, nullptr);
      if (client < 0) continue;
      // Reads up to the end of the request head (or a pause), then answers.
      std::size_t seen = 0;
      for (;;) {
        pollfd p{client, POLLIN, 0};
        if (::poll(&p, 1, 2000) <= 0) break;
        const ssize_t n = ::recv(client, buffer + seen, sizeof(buffer) - seen, 0);
        if (n <= 0) break;
        seen += static_cast<std::size_t>(n);
        bool head_done = false;
        for (std::size_t i = 3; i < seen && !head_done; ++i)
          head_done = buffer[i - 3] == '\r' && buffer[i - 2] == '\n' && buffer[i - 1] == '\r' && buffer[i] == '\n';
        if (head_done || seen == sizeof(buffer)) break;
      }
      std::size_t sent = 0;
      while (sent < reply_.size()) {
        const ssize_t n = ::send(client, reply_.data() + sent, reply_.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::shutdown(client, SHUT_WR);
      ::close(client);
    }
  }
  ::close(ready[1]);
  pid_ = pid;
  std::uint16_t actual = 0;
  pollfd p{ready[0], POLLIN, 0};
  const bool told = ::poll(&p, 1, 5000) == 1 && ::read(ready[0], &actual, sizeof actual) == sizeof actual;
  ::close(ready[0]);
  if (!told) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    throw std::runtime_error("the listening child could not bind " + std::string(v6 ? "[::1]:" : "127.0.0.1:") +
                             std::to_string(port));
  }
  port_ = actual;
}

ListeningChild::~ListeningChild() {
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

std::string raw_get(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

std::string raw_post_json(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string raw_websocket_upgrade(const std::string& path) {
  return "GET " + path +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
}

}  // namespace testsupport
