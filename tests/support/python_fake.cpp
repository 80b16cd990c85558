/*
 * Runs a Python script as a child and calls it over loopback HTTP. The constructor blocks until
 * the script prints its port, so a constructed object already knows the address that base_url and
 * call use.
 */
#include "support/python_fake.hpp"

#include <stdexcept>

#include "support/test_env.hpp"

namespace testsupport {

namespace {
std::vector<std::string> command(const std::string& script, const std::vector<std::string>& flags) {
  // The script is found from the source directory, so the working directory of the test does not
  // matter.
  std::vector<std::string> argv{"python3", (source_dir() / "tests" / "fakes" / script).string()};
  argv.insert(argv.end(), flags.begin(), flags.end());
  return argv;
}
}  // namespace

PythonFake::PythonFake(const std::string& script, const std::vector<std::string>& flags)
    : process_(command(script, flags)) {
  std::string line = process_.read_line();
  // An empty line means that no port was announced.
  if (line.empty()) throw std::runtime_error(script + " did not start");
  port_ = static_cast<std::uint16_t>(std::stoi(line));
}

std::string PythonFake::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

common::net::ClientResponse PythonFake::call(const std::string& method, const std::string& path_and_query,
                                             std::string body) const {
  common::net::ClientRequest req;
  req.method = method;
  req.url = base_url() + path_and_query;
  if (!body.empty()) req.headers.add("Content-Type", "application/json");
  req.body = std::move(body);
  return common::net::fetch_blocking(std::move(req));
}

}  // namespace testsupport
