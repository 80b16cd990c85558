// The fake Ollama of the tests (tests/fakes/fake_ollama.py) as a child
// process of a benchmark program, on a free loopback port.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

// POSIX leaves this declaration to the program; it is passed on so that the child inherits the
// parent's environment.
extern char** environ;

namespace benchsupport {

inline std::filesystem::path source_dir() {
  if (const char* dir = std::getenv("QS_SOURCE_DIR")) return dir;
  // Strips the program's name and two directories, so /src/build/bench/prog gives /src. A
  // different build depth needs QS_SOURCE_DIR.
  return std::filesystem::canonical("/proc/self/exe").parent_path().parent_path().parent_path();
}

// Owns one child process: the constructor returns once the child has printed its port, and the
// destructor ends it.
class FakeOllamaProcess {
 public:
  FakeOllamaProcess() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> args{"python3", (source_dir() / "tests/fakes/fake_ollama.py").string(), "--model",
                                  "nomic-embed-text"};
    std::vector<char*> argv;
    // argv points into the strings of args, which must stay unchanged until the spawn call
    // returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int rc = ::posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) throw std::runtime_error("cannot start python3");
    // The parent has closed its own write end, so a child that exits without printing ends the
    // read loop with an empty line instead of blocking it.
    std::string line;
    char ch;
    while (::read(fds[0], &ch, 1) == 1 && ch != '\n') line += ch;
    ::close(fds[0]);
    if (line.empty()) throw std::runtime_error("the fake Ollama did not start");
    base_url = "http://127.0.0.1:" + line;
  }
  // waitpid reaps the child after the signal, so no zombie is left, and blocks until it has
  // exited.
  ~FakeOllamaProcess() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  // A copy would signal and reap the same pid twice.
  FakeOllamaProcess(const FakeOllamaProcess&) = delete;
  FakeOllamaProcess& operator=(const FakeOllamaProcess&) = delete;

  std::string base_url;

 private:
  pid_t pid_ = -1;
};

/// The q-quantile (0..1) of the samples, in the samples' unit.
inline double quantile(std::vector<double> samples, double q) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  // Rounds to the nearest rank without interpolating: for four samples and q = 0.5, 1.5 + 0.5
  // gives index 2, the third smallest.
  const auto i = static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[std::min(i, samples.size() - 1)];
}

}  // namespace benchsupport
