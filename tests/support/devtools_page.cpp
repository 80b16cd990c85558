/*
 * Drives one page of a headless browser over the DevTools protocol. The constructor starts the
 * browser, reads the debugging port from its error output, asks that port for the page target and
 * opens a WebSocket to it; a step that fails leaves its reason in `failure_`. `call` sends a
 * command and waits for the answer with the same id, and the other operations build on it. `close`
 * lets the browser end in order, while the destructor kills a browser that is still running.
 */
#include "support/devtools_page.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "common/net/http.hpp"
#include "support/headless_browser.hpp"
#include "support/test_env.hpp"

namespace testsupport {

namespace {

// "DevTools listening on ws://127.0.0.1:PORT/devtools/browser/..." -> PORT.
int debugging_port(const std::string& log) {
  const std::string marker = "DevTools listening on ws://127.0.0.1:";
  const auto at = log.find(marker);
  if (at == std::string::npos) return 0;
  // `atoi` stops at the slash after the number: "9222/devtools/browser/..." gives 9222. The result
  // 0 means that the address has not been printed yet.
  return std::atoi(log.c_str() + at + marker.size());
}

}  // namespace

DevToolsPage::DevToolsPage(const std::string& url) : DevToolsPage(url, std::filesystem::path()) {}

DevToolsPage::DevToolsPage(const std::string& url, const std::filesystem::path& profile) {
  const std::string program = headless_browser_program();
  if (program.empty()) {
    failure_ = "chromium-headless-shell is not installed";
    return;
  }
  const auto err_path = dir_.path() / "stderr.log";
  // Debugging port 0 lets the browser choose a free port, which is why the number has to be read
  // from its output afterwards. A profile given by the caller lies outside this object's own
  // directory.
  std::vector<std::string> words{program,
                                 "--headless",
                                 "--no-sandbox",
                                 "--disable-gpu",
                                 "--no-first-run",
                                 "--user-data-dir=" + (profile.empty() ? dir_.path() / "profile" : profile).string(),
                                 "--remote-debugging-port=0",
                                 url};
  auto argv = c_pointers(words);
  auto env = environment_with({"HOME=" + dir_.path().string()});
  auto envp = c_pointers(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // Standard error goes to a file because the browser prints its DevTools address there, and the
  // text also serves as the failure message.
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the browser the leader of a new process group whose id is its pid, so a kill of
  // `-pid_` reaches its helper processes but not the test.
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    failure_ = "could not start the browser";
    return;
  }
  pid_ = pid;
  // Both waits below share this one deadline, so a slow start leaves less time for finding the
  // page.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int port = 0;
  while (!port && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    port = debugging_port(read_file(err_path));
  }
  if (!port) {
    failure_ = "no DevTools address: " + read_file(err_path);
    return;
  }
  // The page target of the address the browser opened.
  std::string target;
  while (target.empty() && std::chrono::steady_clock::now() < deadline) {
    // The endpoint may not answer yet or may send something unusable; such errors only lead to
    // another try until the deadline.
    try {
      common::net::ClientRequest request;
      request.url = "http://127.0.0.1:" + std::to_string(port) + "/json/list";
      const auto list = nlohmann::json::parse(common::net::fetch_blocking(request).body);
      for (const auto& t : list)
        if (t.value("type", "") == "page") {
          const std::string ws = t.value("webSocketDebuggerUrl", "");
          const auto path = ws.find("/devtools/");
          if (path != std::string::npos) target = ws.substr(path);
        }
    } catch (const std::exception&) {
    }
    if (target.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (target.empty()) {
    failure_ = "no page target";
    return;
  }
  socket_ = std::make_unique<common::net::WebSocketClient>(static_cast<std::uint16_t>(port), target);
  if (!socket_->is_open()) failure_ = "DevTools handshake refused: " + std::to_string(socket_->status());
}

DevToolsPage::~DevToolsPage() {
  socket_.reset();
  // `close` sets `pid_` to -1, so a browser that was closed before is not killed or waited for
  // again. The wait after the kill keeps a zombie from staying behind.
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::optional<nlohmann::json> DevToolsPage::call(const std::string& method, const nlohmann::json& params,
                                                 std::chrono::milliseconds timeout) {
  if (!ready()) return std::nullopt;
  // A new id for each command lets a late answer to an earlier, timed-out command be recognised
  // and skipped.
  const int id = next_id_++;
  const nlohmann::json command = {{"id", id}, {"method", method}, {"params", params}};
  if (!socket_->send_text(command.dump())) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Only the remaining time is passed on, so a stream of events cannot stretch the timeout.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto message = socket_->read_text(left);
    if (!message) continue;
    // With exceptions off, malformed text gives a discarded value, which is not an object and is
    // skipped below.
    const auto reply = nlohmann::json::parse(*message, nullptr, false);
    if (!reply.is_object() || reply.value("id", -1) != id) continue;  // events and other answers
    // The protocol answers a failed command with "error" in place of "result"; callers see the
    // same empty value as after a timeout.
    if (!reply.contains("result")) return std::nullopt;
    return reply["result"];
  }
  return std::nullopt;
}

// Promises are awaited and the result comes back as plain JSON. An empty optional means that the
// call failed or the script threw, while an expression that gives `undefined` has no "value" and
// returns JSON null.
std::optional<nlohmann::json> DevToolsPage::evaluate(const std::string& expression, std::chrono::milliseconds timeout) {
  const auto result =
      call("Runtime.evaluate", {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}}, timeout);
  if (!result || result->contains("exceptionDetails")) return std::nullopt;
  const auto& value = (*result)["result"];
  return value.contains("value") ? value["value"] : nlohmann::json();
}

bool DevToolsPage::navigate(const std::string& url) {
  const auto result = call("Page.navigate", {{"url", url}, {"transitionType", "typed"}});
  // A failed navigation still arrives as a normal result, marked by `errorText`. Success does not
  // mean that the page has finished loading; `wait_until` can check for that.
  return result && !result->contains("errorText");
}

// Returns true when the browser ended by itself or was not running, and false when it had to be
// killed after 20 seconds.
bool DevToolsPage::close() {
  if (pid_ <= 0) return true;
  // The browser's own endpoint closes it; a page's session may not.
  call("Browser.close", nlohmann::json::object(), std::chrono::seconds(5));
  socket_.reset();
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    // With `WNOHANG` the call returns 0 while the browser is still running, so the loop can keep
    // to its deadline.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      ::kill(-pid_, SIGKILL);  // helpers of its group
      // Cleared only after the kill above, which still needs the group id.
      pid_ = -1;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(-pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return false;
}

bool DevToolsPage::wait_until(const std::string& expression, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto value = evaluate(expression);
    // Only the JSON value true counts, not 1 or a non-empty text. A failed evaluation means "not
    // yet", so a script error during loading does not end the wait.
    if (value && *value == true) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace testsupport
