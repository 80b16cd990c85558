#include "quillmere/test_pricing_fakes.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/hashing.hpp"

namespace pricing_test {

ScriptedServer::ScriptedServer() {
  write_routes();
  child_ = std::make_unique<testsupport::ChildProcess>(std::vector<std::string>{
      "python3", (testsupport::source_dir() / "tests/fakes/fake_price_services.py").string(),
      (dir_.path() / "routes.json").string(), (dir_.path() / "requests.jsonl").string()});
  const std::string line = child_->read_line();
  if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("fake price services did not start: " + line);
  port_ = std::stoi(line.substr(5));
}

ScriptedServer::~ScriptedServer() = default;

std::string ScriptedServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void ScriptedServer::route(const std::string& target, int status, const std::string& body,
                           const nlohmann::json& headers) {
  routes_[target] = {{"status", status}, {"body", body}, {"headers", headers}};
  write_routes();
}

void ScriptedServer::route_bytes(const std::string& target, int status, const std::string& bytes) {
  routes_[target] = {{"status", status}, {"body_hex", common::to_hex(bytes)}};
  write_routes();
}

void ScriptedServer::clear_routes() {
  routes_ = nlohmann::json::object();
  write_routes();
}

void ScriptedServer::write_routes() {
  // Written beside and renamed, so the fake never reads half a file.
  auto tmp = dir_.path() / "routes.json.tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << routes_.dump();
  }
  std::filesystem::rename(tmp, dir_.path() / "routes.json");
}

std::vector<nlohmann::json> ScriptedServer::requests() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(dir_.path() / "requests.jsonl");
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  return out;
}

std::string closed_port_url() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

}  // namespace pricing_test
