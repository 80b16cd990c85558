/*
 * Runs an installed browser once per call and turns what it leaves behind into a BrowserPage.
 * dump_dom takes the binary from headless_browser_program, spawns it in a process group of its own
 * with both output streams sent to files, and polls until it ends or 60 seconds of real time run
 * out. Only then are the files read into dom and log, and console is filtered from log. Without a
 * binary, or when the spawn fails, the default page comes back: status -1 and empty texts.
 */
#include "support/headless_browser.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "support/test_env.hpp"

namespace testsupport {

namespace {

}  // namespace

bool BrowserPage::has_uncaught_error() const { return log.find("Uncaught") != std::string::npos; }

std::string headless_browser_program() {
  for (const char* p : {"/usr/bin/chromium-headless-shell", "/usr/lib/chromium/chromium-headless-shell"})
    if (::access(p, X_OK) == 0) return p;
  return {};
}

BrowserPage dump_dom(const std::string& url, std::chrono::milliseconds budget) {
  BrowserPage page;
  const std::string program = headless_browser_program();
  if (program.empty()) return page;
  TempDir dir;
  // Files rather than pipes: the wait loop below reads nothing, and a full pipe would block the
  // browser.
  const auto out_path = dir.path() / "dom.html";
  const auto err_path = dir.path() / "stderr.log";
  std::vector<std::string> words{program,
                                 "--headless",
                                 "--no-sandbox",
                                 "--disable-gpu",
                                 "--no-first-run",
                                 "--user-data-dir=" + (dir.path() / "profile").string(),
                                 "--dump-dom",
                                 "--virtual-time-budget=" + std::to_string(budget.count()),
                                 "--enable-logging=stderr",
                                 "--v=0",
                                 url};
  auto argv = c_pointers(words);
  auto env = environment_with({"HOME=" + dir.path().string()});
  auto envp = c_pointers(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child's pid its group id, so kill(-pid, ...) reaches the browser's helpers
  // but not the test process.
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return page;
  int wstatus = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    const pid_t done = ::waitpid(pid, &wstatus, WNOHANG);
    if (done == pid) {
      // An end by signal has no exit status and gives -1, the same as a timeout.
      page.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
      break;
    }
    // On this path status keeps its initial -1; the blocking waitpid after SIGKILL reaps the
    // child.
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &wstatus, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Helpers the browser started in its process group end with it.
  ::kill(-pid, SIGKILL);
  page.dom = read_file(out_path);
  page.log = read_file(err_path);
  std::istringstream lines(page.log);
  // A line holding both markers is kept once.
  for (std::string line; std::getline(lines, line);)
    if (line.find("INFO:CONSOLE") != std::string::npos || line.find("Uncaught") != std::string::npos)
      page.console.push_back(line);
  return page;
}

}  // namespace testsupport
