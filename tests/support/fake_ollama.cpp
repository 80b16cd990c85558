#include "support/fake_ollama.hpp"

#include <stdexcept>

#include "common/net/http.hpp"
#include "support/test_env.hpp"

namespace testsupport {

namespace {
std::vector<std::string> command(const std::vector<std::string>& flags) {
  std::vector<std::string> argv{"python3", (source_dir() / "tests" / "fakes" / "fake_ollama.py").string()};
  argv.insert(argv.end(), flags.begin(), flags.end());
  return argv;
}
}  // namespace

FakeOllama::FakeOllama(const std::vector<std::string>& flags) : process_(command(flags)) {
  std::string line = process_.read_line();
  if (line.empty()) throw std::runtime_error("fake_ollama.py did not start");
  port_ = static_cast<std::uint16_t>(std::stoi(line));
}

std::string FakeOllama::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeOllama::set_mode(const std::string& mode, double delay_seconds) {
  nlohmann::json body;
  if (!mode.empty()) body["mode"] = mode;
  if (delay_seconds >= 0) body["delay"] = delay_seconds;
  common::net::ClientRequest req;
  req.method = "POST";
  req.url = base_url() + "/_control";
  req.headers.add("Content-Type", "application/json");
  req.body = body.dump();
  auto r = common::net::fetch_blocking(std::move(req));
  if (r.status != 200) throw std::runtime_error("fake_ollama control failed");
}

nlohmann::json FakeOllama::stats() const {
  common::net::ClientRequest req;
  req.url = base_url() + "/_stats";
  return nlohmann::json::parse(common::net::fetch_blocking(std::move(req)).body);
}

}  // namespace testsupport
