#include "support/other_user_server.hpp"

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
#include <cstring>
#include <stdexcept>

#include "support/other_user.hpp"

namespace testsupport {

namespace {

// What the child tells the parent on the data pipe: 'C' for a connection it
// accepted, 'D' followed by a 4-byte length and the bytes for data received.
constexpr char kConnection = 'C';
constexpr char kData = 'D';

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The child's life: only system calls (the parent has other threads).
[[noreturn]] void serve(int family, const sockaddr_storage& address, socklen_t length, const std::string& reply,
                        bool accepts, const Squatter& squatter, int status_fd, int data_fd) {
  if (::setgroups(0, nullptr) != 0 || ::setgid(OTHER_GID) != 0 || ::setuid(squatter.uid) != 0) ::_exit(3);
  const int listener = ::socket(family, SOCK_STREAM, 0);
  const int v6_only = squatter.v6_only ? 1 : 0;
  if (family == AF_INET6) ::setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &v6_only, sizeof(v6_only));
  // The connections it closed must not keep the user's server off the port
  // once it has quit (they wait in TIME_WAIT, bound as this socket was).
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_storage bound = address;
  socklen_t bound_length = length;
  std::uint16_t port = 0;
  if (listener >= 0 && ::bind(listener, reinterpret_cast<const sockaddr*>(&address), length) == 0 &&
      ::listen(listener, 64) == 0 && ::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &bound_length) == 0)
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(bound).sin_port
                                   : reinterpret_cast<sockaddr_in6&>(bound).sin6_port);
  write_all(status_fd, reinterpret_cast<const char*>(&port), sizeof(port));
  ::close(status_fd);
  if (port == 0) ::_exit(4);
  if (!accepts)
    for (;;) ::pause();

  constexpr int kMax = 64;
  pollfd fds[kMax];
  fds[0] = {listener, POLLIN, 0};
  int count = 1;
  char buffer[65536];
  for (;;) {
    if (::poll(fds, static_cast<nfds_t>(count), -1) < 0) {
      if (errno == EINTR) continue;
      ::_exit(5);
    }
    for (int i = count - 1; i >= 1; --i) {
      if (!fds[i].revents) continue;
      const ssize_t n = ::recv(fds[i].fd, buffer, sizeof(buffer), 0);
      bool done = n <= 0;
      if (n > 0) {
        const std::uint32_t size = static_cast<std::uint32_t>(n);
        if (!write_all(data_fd, &kData, 1) || !write_all(data_fd, reinterpret_cast<const char*>(&size), 4) ||
            !write_all(data_fd, buffer, size))
          ::_exit(6);
        if (!reply.empty()) {
          ::send(fds[i].fd, reply.data(), reply.size(), MSG_NOSIGNAL);
          done = true;
        }
      }
      if (done) {
        ::close(fds[i].fd);
        fds[i] = fds[--count];
      }
    }
    if (fds[0].revents & POLLIN) {
      const int client = ::accept(listener, nullptr, nullptr);
      if (client >= 0) {
        if (!write_all(data_fd, &kConnection, 1)) ::_exit(6);
        if (count < kMax) fds[count++] = {client, POLLIN, 0};
        else ::close(client);
      }
    }
  }
}

}  // namespace

OtherUserServer::OtherUserServer(const std::string& address, std::uint16_t port, std::string reply, bool accepts,
                                 Squatter squatter) {
  sockaddr_storage where{};
  socklen_t length = 0;
  int family = AF_INET;
  if (address.find(':') != std::string::npos) {
    family = AF_INET6;
    auto& in6 = reinterpret_cast<sockaddr_in6&>(where);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    if (::inet_pton(AF_INET6, address.c_str(), &in6.sin6_addr) != 1) throw std::invalid_argument(address);
    length = sizeof(in6);
  } else {
    auto& in = reinterpret_cast<sockaddr_in&>(where);
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &in.sin_addr) != 1) throw std::invalid_argument(address);
    length = sizeof(in);
  }
  int status[2], data[2];
  if (::pipe2(status, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(data, O_CLOEXEC) != 0) {
    ::close(status[0]);
    ::close(status[1]);
    throw std::runtime_error("pipe failed");
  }
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::close(status[0]);
    ::close(data[0]);
    serve(family, where, length, reply, accepts, squatter, status[1], data[1]);
  }
  ::close(status[1]);
  ::close(data[1]);
  data_fd_ = data[0];
  std::uint16_t bound = 0;
  ssize_t n;
  do n = ::read(status[0], &bound, sizeof(bound));
  while (n < 0 && errno == EINTR);
  ::close(status[0]);
  if (n != sizeof(bound) || bound == 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(data_fd_);
    throw std::runtime_error("the other user's server cannot listen on " + address + ":" + std::to_string(port));
  }
  port_ = bound;
}

OtherUserServer::~OtherUserServer() {
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  ::close(data_fd_);
}

std::string OtherUserServer::received(std::chrono::milliseconds wait) {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    pollfd ready{data_fd_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(wait.count())) <= 0) break;
    const ssize_t n = ::read(data_fd_, buffer, sizeof(buffer));
    if (n <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    wait = std::chrono::milliseconds(50);
  }
  pending_frames_ += bytes;
  std::size_t at = 0;
  while (at < pending_frames_.size()) {
    if (pending_frames_[at] == kConnection) {
      ++connections_;
      ++at;
      continue;
    }
    if (pending_frames_.size() - at < 5) break;
    std::uint32_t size = 0;
    std::memcpy(&size, pending_frames_.data() + at + 1, 4);
    if (pending_frames_.size() - at - 5 < size) break;
    received_.append(pending_frames_, at + 5, size);
    at += 5 + size;
  }
  pending_frames_.erase(0, at);
  return received_;
}

std::string json_reply(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace testsupport
