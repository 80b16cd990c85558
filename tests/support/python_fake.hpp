// A loopback fake written as a Python script under tests/fakes/, run as a
// child process for one test. The script binds 127.0.0.1 (port 0 unless its
// flags say otherwise) and prints the bound port as its first line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/net/http.hpp"
#include "support/loopback.hpp"

namespace testsupport {

class PythonFake {
 public:
  /// Starts tests/fakes/`script` with `flags`; throws std::runtime_error when
  /// it does not announce its port. The process ends with the object.
  explicit PythonFake(const std::string& script, const std::vector<std::string>& flags = {});
  std::uint16_t port() const { return port_; }
  /// "http://127.0.0.1:<port>".
  std::string base_url() const;
  /// A blocking call to `path_and_query` on the fake; a non-empty `body` is
  /// sent as JSON. Network failures throw as common::net::fetch_blocking does.
  common::net::ClientResponse call(const std::string& method, const std::string& path_and_query,
                                   std::string body = {}) const;

 private:
  ChildProcess process_;
  std::uint16_t port_ = 0;
};

}  // namespace testsupport
