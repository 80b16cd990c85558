// A loopback server answering from a table: each "METHOD /path" (or a bare
// "/path", which answers every method) has a scripted status and JSON body;
// anything else gets 404 "{}". Requests are recorded as "METHOD /path body".
// Thread-safe; the table may change while the server runs.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/loopback.hpp"

namespace testsupport {

class TableServer {
 public:
  TableServer();
  TableServer(const TableServer&) = delete;
  TableServer& operator=(const TableServer&) = delete;

  /// Scripts `key` ("GET /health", or "/health" for every method).
  TableServer& set(const std::string& key, int status, std::string body);
  /// Every request so far, in order.
  std::vector<std::string> requests() const;
  std::uint16_t port() const { return server_.port(); }
  std::string url(const std::string& path = "") const { return server_.url(path); }

 private:
  std::pair<int, std::string> answer_for(const std::string& method, const std::string& path) const;

  mutable std::mutex mutex_;
  std::map<std::string, std::pair<int, std::string>> answers_;
  std::vector<std::string> requests_;
  ServerThread server_;  // last: stopped before the table goes
};

}  // namespace testsupport
