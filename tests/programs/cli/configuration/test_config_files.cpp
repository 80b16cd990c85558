// The command line with an unusual harness.toml: names that point at a
// device, a pipe or a directory, an oversized file, very many provider
// tables, and a file that does not parse. Every command ends promptly with a
// clear error; `stop --port` needs no configuration; port 0 is reported as
// the port actually bound.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "support/loopback.hpp"
#include "support/proxy_process.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
  std::chrono::milliseconds took{0};
};

// Runs the executable in `home`; a run that takes longer than `limit` is
// killed (status -1 then).
Outcome run_in(const fs::path& home, const std::vector<std::string>& args, std::chrono::milliseconds limit = 5000ms) {
  std::vector<std::string> argv{testsupport::binary_path().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto err_file = home / "stderr.txt";
  const auto started = std::chrono::steady_clock::now();
  Outcome o;
  {
    testsupport::ChildProcess child(argv,
                                    // A core address where nothing listens: `stop` ends the core it names.
                                    {"HOME=" + home.string(), "PYTEST_CURRENT_TEST=", "TY_HARNESS_SKIP_USER_CONFIG=",
                                     "QUILLMERE_PRODUCT=", "DBUS_SESSION_BUS_ADDRESS=disabled:", "DISPLAY=",
                                     "QS_TEST_CORE_URL=http://127.0.0.1:9"},
                                    err_file);
    o.out = child.read_rest(limit);
    o.status = child.wait(limit);
  }
  o.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::ifstream in(err_file);
  o.err.assign(std::istreambuf_iterator<char>(in), {});
  return o;
}

fs::path config_file(const fs::path& home) { return home / ".quillmere-orvo" / "harness.toml"; }

TEST(UnusualConfiguration, FilesThatAreNotSmallRegularFilesGiveAClearErrorAtOnce) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, "not a regular file"},
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
      {"directory", [](const fs::path& p) { fs::create_directory(p); }, "Is a directory"},
      {"two MiB of comments",
       [](const fs::path& p) {
         std::ofstream out(p);
         for (int i = 0; i < 2 * 1024 * 16; ++i) out << "# " << std::string(61, 'x') << "\n";
       },
       "larger than 1048576 bytes"},
  };
  const std::vector<std::vector<std::string>> commands = {
      {"status"}, {"config", "get", "harness.listen_port"}, {"stop"}, {"logs"}};
  for (const auto& c : cases) {
    testsupport::TempDir home;
    fs::create_directories(home.path() / ".quillmere-orvo");
    c.make(config_file(home.path()));
    for (const auto& command : commands) {
      SCOPED_TRACE(std::string(c.name) + ": " + command[0]);
      const Outcome o = run_in(home.path(), command);
      EXPECT_EQ(o.status, 1) << o.err;
      EXPECT_LT(o.took, 3000ms);
      EXPECT_NE(o.err.find("quillmere-scrivan: error: "), std::string::npos) << o.err;
      EXPECT_NE(o.err.find(c.reason), std::string::npos) << o.err;
      EXPECT_NE(o.err.find("harness.toml"), std::string::npos) << o.err;
      EXPECT_LT(o.out.size(), 4096u);
    }
  }
}

TEST(UnusualConfiguration, ManyProviderTablesLoadInLinearTime) {
  // As many tables as fit under the size cap, each with its own name.
  testsupport::TempDir home;
  fs::create_directories(home.path() / ".quillmere-orvo");
  std::string text = "[harness]\nlisten_port = 8123\n";
  for (int i = 0; text.size() < (1u << 20) - 64; ++i) text += "[provider.p" + std::to_string(i) + "]\n";
  std::ofstream(config_file(home.path())) << text;
  const Outcome o = run_in(home.path(), {"config", "get", "harness.listen_port"}, 20000ms);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "8123\n");
  // Quadratic insertion of ~70,000 names takes many seconds here.
  EXPECT_LT(o.took, 2500ms);
}

TEST(UnusualConfiguration, StopWithAPortNeedsNoConfiguration) {
  testsupport::TempDir home;
  testsupport::record_consent_in(home.path());
  const auto port = testsupport::free_loopback_port();
  testsupport::ChildProcess proxy(
      {testsupport::binary_path().string(), "start", "--port", std::to_string(port), "--detached"},
      {"HOME=" + home.path().string(), "PYTEST_CURRENT_TEST=", "TY_HARNESS_SKIP_USER_CONFIG=", "QUILLMERE_PRODUCT="});
  ASSERT_TRUE(testsupport::wait_for_port(port, true));
  // The proxy reads its configuration once more after it listens, before it
  // answers: the file is broken only once it has answered.
  const std::string liveness =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(testsupport::raw_status(testsupport::raw_exchange(port, liveness, 30000ms)), 200);
  std::ofstream(config_file(home.path())) << "[harness\nlisten_port = ";

  const Outcome without_port = run_in(home.path(), {"stop"});
  EXPECT_EQ(without_port.status, 1);
  EXPECT_NE(without_port.err.find("quillmere-scrivan: error: "), std::string::npos) << without_port.err;
  EXPECT_TRUE(testsupport::port_open(port));

  const Outcome with_port = run_in(home.path(), {"stop", "--port", std::to_string(port)}, 10000ms);
  EXPECT_EQ(with_port.status, 0) << with_port.err;
  EXPECT_EQ(with_port.out.rfind("Proxy stopped.\n", 0), 0u) << with_port.out;
  EXPECT_EQ(proxy.wait(2000ms), 0);
}

TEST(UnusualConfiguration, PortZeroPrintsThePortActuallyBound) {
  testsupport::TempDir home;
  testsupport::record_consent_in(home.path());
  std::ofstream(config_file(home.path())) << "[harness]\nlisten_port = 0\n";
  testsupport::ChildProcess proxy({testsupport::binary_path().string(), "start"},
                                  {"HOME=" + home.path().string(), "PYTEST_CURRENT_TEST=",
                                   "TY_HARNESS_SKIP_USER_CONFIG=", "QUILLMERE_PRODUCT=",
                                   "QUILLMERE_STARTUP_TRACE_SECONDS="},
                                  home.path() / "stderr.txt");
  const std::string banner = proxy.read_line();
  const std::string prefix = "Starting the Quillmere Scrivan proxy on http://localhost:";
  ASSERT_EQ(banner.rfind(prefix, 0), 0u) << banner;
  const int port = std::stoi(banner.substr(prefix.size()));
  EXPECT_GT(port, 0);
  EXPECT_TRUE(testsupport::port_open(static_cast<std::uint16_t>(port)));
  proxy.signal(SIGTERM);
  EXPECT_EQ(proxy.wait(5000ms), 0);
}

}  // namespace
