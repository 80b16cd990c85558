#include "support/fake_core.hpp"

#include <stdexcept>

#include "common/net/http.hpp"
#include "support/test_env.hpp"

namespace testsupport {

FakeCore::FakeCore()
    : process_(std::vector<std::string>{"python3", (source_dir() / "tests" / "fakes" / "fake_core.py").string()}) {
  std::string line = process_.read_line();
  if (line.empty()) throw std::runtime_error("fake_core.py did not start");
  port_ = static_cast<std::uint16_t>(std::stoi(line));
}

std::string FakeCore::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeCore::control(const nlohmann::json& body) const {
  common::net::ClientRequest req;
  req.method = "POST";
  req.url = base_url() + "/_control";
  req.headers.add("Content-Type", "application/json");
  req.body = body.dump();
  auto r = common::net::fetch_blocking(std::move(req));
  if (r.status != 200) throw std::runtime_error("fake_core control failed: " + r.body);
}

void FakeCore::route(const std::string& method_and_path, const nlohmann::json& script) {
  control({{"routes", {{method_and_path, script}}}});
}

void FakeCore::set_mode(const std::string& mode, double delay_seconds) {
  control({{"mode", mode}, {"delay", delay_seconds}});
}

void FakeCore::reset() { control({{"reset", true}}); }

nlohmann::json FakeCore::requests() const {
  common::net::ClientRequest req;
  req.url = base_url() + "/_requests";
  return nlohmann::json::parse(common::net::fetch_blocking(std::move(req)).body);
}

nlohmann::json FakeCore::requests_to(const std::string& method_and_path) const {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& r : requests())
    if (r["method"].get<std::string>() + " " + r["path"].get<std::string>() == method_and_path) out.push_back(r);
  return out;
}

}  // namespace testsupport
