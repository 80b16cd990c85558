/*
 * Steers the scripted core through its own HTTP port: setters post JSON to the control route, and
 * readers fetch the request log anew on each call. The log lives in the fake's process, so nothing
 * is cached here.
 */
#include "support/fake_core.hpp"

#include <stdexcept>

namespace testsupport {

FakeCore::FakeCore() : fake_("fake_core.py") {}

void FakeCore::control(const nlohmann::json& body) const {
  auto r = fake_.call("POST", "/_control", body.dump());
  if (r.status != 200) throw std::runtime_error("fake_core control failed: " + r.body);
}

// With "GET /api/projects" the body sent is {"routes": {"GET /api/projects": script}}, the same
// "METHOD /path" key that requests_to rebuilds from each record.
void FakeCore::route(const std::string& method_and_path, const nlohmann::json& script) {
  control({{"routes", {{method_and_path, script}}}});
}

void FakeCore::set_mode(const std::string& mode, double delay_seconds) {
  control({{"mode", mode}, {"delay", delay_seconds}});
}

void FakeCore::reset() { control({{"reset", true}}); }

nlohmann::json FakeCore::requests() const {
  return nlohmann::json::parse(fake_.call("GET", "/_requests").body);
}

nlohmann::json FakeCore::requests_to(const std::string& method_and_path) const {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& r : requests())
    if (r["method"].get<std::string>() + " " + r["path"].get<std::string>() == method_and_path) out.push_back(r);
  return out;
}

}  // namespace testsupport
