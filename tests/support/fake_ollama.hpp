// Starts tests/fakes/fake_ollama.py on a free loopback port for one test and
// steers it through its control route.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/python_fake.hpp"

namespace testsupport {

class FakeOllama {
 public:
  /// Extra command-line flags, e.g. {"--mode", "short"} or {"--delay", "2"}.
  explicit FakeOllama(const std::vector<std::string>& flags = {});
  std::uint16_t port() const { return fake_.port(); }
  /// "http://127.0.0.1:<port>" (what TY_OLLAMA_URL / OLLAMA_BASE_URL hold).
  std::string base_url() const { return fake_.base_url(); }
  /// Switches the mode ("ok", "wrong_dim", "short", "error500", "down",
  /// "not_json", "hang", "trickle") and/or the delay in seconds (negative: unchanged).
  void set_mode(const std::string& mode, double delay_seconds = -1);
  /// Sends `body` to the control route as it stands (members in the
  /// script's docstring, e.g. the /api/tags answer); throws
  /// std::runtime_error when the fake refuses it.
  void control(const nlohmann::json& body) const;
  /// {"requests", "embed_requests", "inputs", "mode", "delay"}.
  nlohmann::json stats() const;
  /// Every request to the model routes so far, oldest first:
  /// [{"method", "path", "body"}], the body as the raw text that arrived.
  nlohmann::json request_log() const;
  /// The bodies of the logged requests to `path`, each parsed keeping its
  /// key order.
  std::vector<nlohmann::ordered_json> bodies(const std::string& path) const;

 private:
  PythonFake fake_;
};

}  // namespace testsupport
