// A loopback stand-in for the core API as the tray sees it: each path
// answers a scripted status and body; requests are recorded.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/loopback.hpp"

namespace traytest {

class FakeTrayCore {
 public:
  FakeTrayCore()
      : server_([this](common::net::Request& req, common::net::ResponseWriter& w) -> common::net::Task<void> {
          // A path with no script gets this 404 with an empty JSON object, and its request is
          // still recorded.
          std::pair<int, std::string> answer{404, "{}"};
          std::string body;
          // The body is awaited before the lock is taken, so the mutex is never held across a
          // suspension.
          if (req.body_source) {
            auto read = co_await req.body_source->read(1 << 20);
            body = read.body;
          }
          {
            std::lock_guard lock(mutex_);
            // The body is part of the record but not of the lookup key: a GET without one is
            // stored as "GET /system/daemon-info " with a trailing space.
            requests_.push_back(req.method + " " + req.path + " " + body);
            if (auto it = answers_.find(req.method + " " + req.path); it != answers_.end()) answer = it->second;
          }
          common::net::Response r;
          r.status = answer.first;
          r.headers.set("content-type", "application/json");
          r.body = answer.second;
          co_await w.send(std::move(r));
        }) {}
  void set(const std::string& method_and_path, int status, std::string body) {
    std::lock_guard lock(mutex_);
    answers_[method_and_path] = {status, std::move(body)};
  }
  // Returns a copy made under the lock, so a test can walk it while the server keeps recording.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int port() const { return server_.port(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::pair<int, std::string>> answers_;
  std::vector<std::string> requests_;
  // Declared last, so it is built after the mutex, map and vector its handler uses, and destroyed
  // before them.
  testsupport::ServerThread server_;
};

}  // namespace traytest
