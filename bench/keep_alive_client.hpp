// One keep-alive loopback HTTP client for benchmark programs: sends a
// request and reads one whole reply (Content-Length framed).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "native_peers.hpp"

namespace benchsupport {

class KeepAliveClient {
 public:
  explicit KeepAliveClient(std::uint16_t port) : fd_(connect_loopback(port)) {
    if (fd_ < 0) throw std::runtime_error("connect");
  }
  ~KeepAliveClient() { ::close(fd_); }
  KeepAliveClient(const KeepAliveClient&) = delete;
  KeepAliveClient& operator=(const KeepAliveClient&) = delete;

  /// The reply's status, or 0 when the exchange failed. `headers`: more
  /// header lines, each ending in CRLF.
  int call(const std::string& method, const std::string& path, const std::string& body = {},
           const std::string& headers = {}) {
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers;
    if (!body.empty())
      request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n" + body;
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return 0;
    std::size_t need = std::string::npos;
    std::string got;
    char buf[8192];
    while (need == std::string::npos || got.size() < need) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return 0;
      got.append(buf, static_cast<std::size_t>(n));
      const auto end = got.find("\r\n\r\n");
      if (end != std::string::npos && need == std::string::npos) {
        const auto cl = got.find("Content-Length: ");
        if (cl == std::string::npos) return 0;
        need = end + 4 + std::stoul(got.substr(cl + 16));
      }
    }
    last_response_ = std::move(got);
    return std::stoi(last_response_.substr(9, 3));
  }
  bool get(const std::string& path) { return call("GET", path) == 200; }
  /// Head and body of the last complete answer.
  const std::string& last_response() const { return last_response_; }

 private:
  int fd_;
  std::string last_response_;
};

}  // namespace benchsupport
