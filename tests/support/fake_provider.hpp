// Starts tests/fakes/fake_provider.py on a free loopback port for one test:
// a scripted HTTP peer (model providers of every protocol, or the core) that
// records what it receives. See the script's header for the response format.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/python_fake.hpp"

namespace testsupport {

class FakeProvider {
 public:
  FakeProvider();
  std::uint16_t port() const { return fake_.port(); }
  /// "http://127.0.0.1:<port>".
  std::string base_url() const { return fake_.base_url(); }

  /// Scripts `path` with responses used in order (the last one repeats).
  /// `method` empty: any method. Throws when the fake refuses the script.
  void script(const std::string& path, const nlohmann::json& responses, const std::string& method = {});
  /// Shorthand for one response.
  void script_one(const std::string& path, const nlohmann::json& response, const std::string& method = {});
  /// Forgets scripts and records.
  void reset();
  /// The recorded requests, optionally of one path only.
  std::vector<nlohmann::json> requests(const std::string& path = {}) const;
  /// Polls until at least `count` requests of `path` were recorded (and,
  /// with `ended`, every one of them has finished its answer); returns them.
  std::vector<nlohmann::json> wait_requests(const std::string& path, std::size_t count, bool ended = false,
                                            std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) const;

  /// The recorded body parsed as JSON (null when it is not JSON).
  static nlohmann::json body_json(const nlohmann::json& record);
  /// A recorded header (first of the name, ASCII case ignored).
  static std::optional<std::string> header(const nlohmann::json& record, const std::string& name);

 private:
  PythonFake fake_;
};

/// A chat-completions answer as a provider writes it (for scripting).
nlohmann::json openai_completion(const std::string& content, int prompt_tokens, int completion_tokens,
                                 std::optional<int> cached_tokens = std::nullopt);

}  // namespace testsupport
