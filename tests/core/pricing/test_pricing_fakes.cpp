/*
 * Runs a Python HTTP fake and steers it through two files in a temporary directory. Route changes
 * go into a JSON object in memory, which is written out whole after each change; the request log
 * is read back on demand. No restart is needed between changes.
 */
#include "core/pricing/test_pricing_fakes.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/hashing.hpp"

namespace pricing_test {

ScriptedServer::ScriptedServer() {
  // The routes file has to exist before the process starts.
  write_routes();
  fake_ = std::make_unique<testsupport::PythonFake>(
      "fake_price_services.py",
      std::vector<std::string>{(dir_.path() / "routes.json").string(), (dir_.path() / "requests.jsonl").string()});
}

ScriptedServer::~ScriptedServer() = default;

std::string ScriptedServer::base_url() const { return fake_->base_url(); }

void ScriptedServer::route(const std::string& target, int status, const std::string& body,
                           const nlohmann::json& headers) {
  routes_[target] = {{"status", status}, {"body", body}, {"headers", headers}};
  write_routes();
}

void ScriptedServer::route_bytes(const std::string& target, int status, const std::string& bytes) {
  // Hex keeps bytes that are not valid UTF-8 out of dump(), which would throw on them.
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
    // The inner block closes the stream, and so flushes it, before the rename.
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

std::string closed_port_url() { return "http://127.0.0.1:" + std::to_string(testsupport::free_loopback_port()); }

}  // namespace pricing_test
