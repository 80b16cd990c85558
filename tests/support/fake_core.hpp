// Starts tests/fakes/fake_core.py (a scripted stand-in for the core API) on a
// free loopback port for one test, scripts its answers and reads back what
// it received. See the script's docstring for routes and script members.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "support/python_fake.hpp"

namespace testsupport {

class FakeCore {
 public:
  FakeCore();
  std::uint16_t port() const { return fake_.port(); }
  /// "http://127.0.0.1:<port>" (what tessary.core_url holds).
  std::string base_url() const { return fake_.base_url(); }
  /// Scripts one route, e.g. route("GET /api/projects", {{"json", ...}});
  /// an array of scripts is answered in turn (the last one stays).
  void route(const std::string& method_and_path, const nlohmann::json& script);
  /// "ok" or "down" (every connection dropped), and a delay for every answer.
  void set_mode(const std::string& mode, double delay_seconds = 0);
  /// Clears scripts, mode and the request log.
  void reset();
  /// The recorded requests, oldest first: [{"method", "path", "query",
  /// "headers", "body"}].
  nlohmann::json requests() const;
  /// The recorded requests of one "METHOD /path".
  nlohmann::json requests_to(const std::string& method_and_path) const;

 private:
  void control(const nlohmann::json& body) const;
  PythonFake fake_;
};

}  // namespace testsupport
