#include "support/table_server.hpp"

namespace testsupport {

TableServer::TableServer()
    : server_([this](common::net::Request& req, common::net::ResponseWriter& w) -> common::net::Task<void> {
        std::string body;
        if (req.body_source) body = (co_await req.read_body(1 << 20)).body;
        std::pair<int, std::string> answer;
        {
          std::lock_guard lock(mutex_);
          requests_.push_back(req.method + " " + req.path + " " + body);
          answer = answer_for(req.method, req.path);
        }
        common::net::Response r;
        r.status = answer.first;
        r.headers.set("content-type", "application/json");
        r.body = std::move(answer.second);
        co_await w.send(std::move(r));
      }) {}

TableServer& TableServer::set(const std::string& key, int status, std::string body) {
  std::lock_guard lock(mutex_);
  answers_[key] = {status, std::move(body)};
  return *this;
}

std::vector<std::string> TableServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::pair<int, std::string> TableServer::answer_for(const std::string& method, const std::string& path) const {
  if (auto it = answers_.find(method + " " + path); it != answers_.end()) return it->second;
  if (auto it = answers_.find(path); it != answers_.end()) return it->second;
  return {404, "{}"};
}

}  // namespace testsupport
