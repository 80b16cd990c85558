/*
 * Controls the fake model server and reads its counters and log over the same HTTP port that
 * serves the code under test.
 */
#include "support/fake_ollama.hpp"

#include <stdexcept>

namespace testsupport {

FakeOllama::FakeOllama(const std::vector<std::string>& flags) : fake_("fake_ollama.py", flags) {}

void FakeOllama::control(const nlohmann::json& body) const {
  auto r = fake_.call("POST", "/_control", body.dump());
  if (r.status != 200) throw std::runtime_error("fake_ollama control failed");
}

// An empty mode or a negative delay is left out of the body, so set_mode("", 2) sends only
// {"delay": 2.0}; a delay of 0 is sent.
void FakeOllama::set_mode(const std::string& mode, double delay_seconds) {
  nlohmann::json body;
  if (!mode.empty()) body["mode"] = mode;
  if (delay_seconds >= 0) body["delay"] = delay_seconds;
  control(body);
}

nlohmann::json FakeOllama::stats() const {
  return nlohmann::json::parse(fake_.call("GET", "/_stats").body);
}

nlohmann::json FakeOllama::request_log() const {
  return nlohmann::json::parse(fake_.call("GET", "/_log").body).at("requests");
}

// Each logged body is a JSON string holding JSON text, hence the second parse; the ordered type
// keeps the members as the client wrote them.
std::vector<nlohmann::ordered_json> FakeOllama::bodies(const std::string& path) const {
  std::vector<nlohmann::ordered_json> out;
  for (const auto& entry : request_log())
    if (entry.at("path") == path) out.push_back(nlohmann::ordered_json::parse(entry.at("body").get<std::string>()));
  return out;
}

}  // namespace testsupport
