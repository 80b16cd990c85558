#include "quillmere/test_pricing_fakes.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace pricing_test {

namespace {
std::string hex_of(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}
}  // namespace

ScriptedServer::ScriptedServer() {
  write_routes();
  int in_pipe[2], out_pipe[2];
  if (pipe(in_pipe) || pipe(out_pipe)) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]}) posix_spawn_file_actions_addclose(&actions, fd);
  std::string python = "python3";
  std::string script = (testsupport::source_dir() / "tests/fakes/fake_price_services.py").string();
  std::string routes = (dir_.path() / "routes.json").string();
  std::string log = (dir_.path() / "requests.jsonl").string();
  std::vector<char*> argv{python.data(), script.data(), routes.data(), log.data(), nullptr};
  int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in_pipe[0]);
  close(out_pipe[1]);
  if (rc != 0) throw std::runtime_error("cannot start the fake price services");
  stdin_fd_ = in_pipe[1];
  std::string line;
  char c;
  while (read(out_pipe[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(out_pipe[0]);
  if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("fake price services did not start: " + line);
  port_ = std::stoi(line.substr(5));
}

ScriptedServer::~ScriptedServer() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

std::string ScriptedServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void ScriptedServer::route(const std::string& target, int status, const std::string& body,
                           const nlohmann::json& headers) {
  routes_[target] = {{"status", status}, {"body", body}, {"headers", headers}};
  write_routes();
}

void ScriptedServer::route_bytes(const std::string& target, int status, const std::string& bytes) {
  routes_[target] = {{"status", status}, {"body_hex", hex_of(bytes)}};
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
