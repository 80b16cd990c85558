// What the programs share about processes: a detached start really leaves
// the caller behind (its own session, no inherited descriptor, quiet
// streams, the asked-for folder), the loopback port probe tells a listener
// from a closed or impossible port, and an exception's type is named
// without its namespaces.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "programs/process/process.hpp"

namespace fs = std::filesystem;
namespace process = programs::process;

namespace {

struct TempDir {
  fs::path path = fs::temp_directory_path() / ("qs-process-" + std::to_string(::getpid()));
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
};

std::string read_when_written(const fs::path& file) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    if (text.str().find("end\n") != std::string::npos) return text.str();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

// A listening socket on 127.0.0.1 at a port the kernel picks.
struct Listener {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  Listener() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) return;
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd); }
};

}  // namespace

TEST(SpawnDetached, TheChildHasItsOwnSessionQuietStreamsNoInheritedDescriptorAndTheFolder) {
  TempDir dir;
  // A descriptor the caller holds without close-on-exec must not reach the child.
  const int opened = ::open("/dev/null", O_RDONLY);
  const int leaked = ::dup2(opened, 57);
  ::close(opened);
  ASSERT_EQ(leaked, 57);
  const fs::path report = dir.path / "report";
  // The child (the shell replaced by Python, which opens nothing first) lists
  // its own descriptors; the one the listing itself used is closed by the
  // time it is named, and is left out.
  const std::string python =
      "import os\n"
      "fds = os.listdir('/proc/self/fd')\n"
      "lines = ['sid %d pid %d' % (os.getsid(0), os.getpid()), 'cwd ' + os.getcwd()]\n"
      "for fd in fds:\n"
      "    try: lines.append('fd %s %s' % (fd, os.readlink('/proc/self/fd/' + fd)))\n"
      "    except OSError: pass\n"
      "open('" + report.string() + ".tmp', 'w').write('\\n'.join(lines) + '\\nend\\n')\n"
      "os.rename('" + report.string() + ".tmp', '" + report.string() + "')\n";
  process::spawn_detached("/bin/sh", {"-c", "exec python3 -c \"$0\"", python}, dir.path);
  const std::string text = read_when_written(report);
  ::close(leaked);
  ASSERT_FALSE(text.empty()) << "the detached child wrote nothing";

  std::istringstream lines(text);
  std::string sid, pid, cwd;
  std::map<std::string, std::string> fds;
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    if (word == "sid") in >> sid >> word >> pid;
    if (word == "cwd") in >> cwd;
    if (word == "fd") {
      std::string number, target;
      in >> number >> target;
      fds[number] = target;
    }
  }
  EXPECT_EQ(sid, pid) << "the child leads a session of its own";
  EXPECT_EQ(fs::path(cwd), fs::canonical(dir.path));
  const std::map<std::string, std::string> expected{{"0", "/dev/null"}, {"1", "/dev/null"}, {"2", "/dev/null"}};
  EXPECT_EQ(fds, expected) << text;
}

TEST(SpawnDetached, AProgramThatCannotStartIsAnError) {
  TempDir dir;
  EXPECT_THROW(process::spawn_detached(dir.path / "no-such-program", {}, dir.path), std::system_error);
}

TEST(PortProbe, ALoopbackListenerIsOpenAndAClosedOrImpossiblePortIsNot) {
  Listener open;
  ASSERT_GT(open.port, 0);
  int closed_port = 0;
  {
    Listener gone;
    closed_port = gone.port;
  }
  struct Case {
    const char* name;
    std::int64_t port;
    bool open;
  };
  for (const Case& c : {Case{"a listener", open.port, true}, Case{"a port nobody holds", closed_port, false},
                        Case{"port 0", 0, false}, Case{"a negative port", -1, false},
                        Case{"past 65535", 65536 + open.port, false}}) {
    EXPECT_EQ(process::_port_open(c.port), c.open) << c.name;
  }
  EXPECT_TRUE(process::_loopback_port_open(open.port));
  EXPECT_FALSE(process::_loopback_port_open(closed_port));
}

namespace outer::inner {
struct SetupWindowUnavailable : std::runtime_error {
  using std::runtime_error::runtime_error;
};
}  // namespace outer::inner

TEST(ErrorTypeName, TheTypeIsNamedWithoutItsNamespaces) {
  EXPECT_EQ(process::error_type_name(outer::inner::SetupWindowUnavailable("x")), "SetupWindowUnavailable");
  EXPECT_EQ(process::error_type_name(std::invalid_argument("x")), "invalid_argument");
  EXPECT_EQ(process::error_type_name(std::system_error(std::make_error_code(std::errc::io_error))), "system_error");
}
