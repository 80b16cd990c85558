// A scripted loopback HTTP fake (tests/fakes/fake_price_services.py) for the
// pricing tests: routes are written to a file that the fake re-reads on every
// request, and every request is logged.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/loopback.hpp"
#include "support/python_fake.hpp"
#include "support/test_env.hpp"

namespace pricing_test {

class ScriptedServer {
 public:
  ScriptedServer();
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  /// "http://127.0.0.1:<port>"
  std::string base_url() const;
  /// Answers GET `target` with `status`, `body` and extra `headers`.
  void route(const std::string& target, int status, const std::string& body,
             const nlohmann::json& headers = nlohmann::json::object());
  /// Same, with raw bytes.
  void route_bytes(const std::string& target, int status, const std::string& bytes);
  void clear_routes();
  /// The requests received so far: {"method", "target", "headers"} each.
  std::vector<nlohmann::json> requests() const;

 private:
  void write_routes();

  testsupport::TempDir dir_;
  nlohmann::json routes_ = nlohmann::json::object();
  std::unique_ptr<testsupport::PythonFake> fake_;  // started once the routes file exists
};

/// A loopback address on which nothing listens (a port that was just free).
std::string closed_port_url();

}  // namespace pricing_test
