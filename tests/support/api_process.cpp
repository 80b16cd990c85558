/*
 * Starts the real server as a child process in a home of its own and gives tests its address, log,
 * output, exit status and resource use. The constructor fills the home, then tries to start the
 * server until `serves_pid` confirms that this very child answers on the port. `wait` records the
 * exit status once, and `stop` and the destructor go through it, so a child that has been reaped
 * is not signalled again.
 */
#include "support/api_process.hpp"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/net/http.hpp"
#include "common/net/page_key.hpp"
#include "support/other_user.hpp"
#include "support/proxy_process.hpp"

namespace testsupport {

namespace {

// Asks the server for its pid and compares it with the expected one. A reply without a pid reads
// as -1, which no child has. A refused connection or malformed JSON throws and counts as "not
// yet", so the caller can simply ask again.
bool serves_pid(std::uint16_t port, int pid, bool as_other_user) {
  try {
    if (as_other_user) {
      // The server serves only its own user: asked as that user.
      const std::string reply = raw_exchange_as_other_user(port, raw_get("/system/daemon-info"));
      return raw_status(reply) == 200 && nlohmann::json::parse(raw_body(reply)).value("pid", -1) == pid;
    }
    common::net::ClientRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/system/daemon-info";
    auto reply = common::net::fetch_blocking(std::move(req));
    return reply.status == 200 && nlohmann::json::parse(reply.body).value("pid", -1) == pid;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

ApiProcess::ApiProcess(Options options) {
  if (options.consent) record_consent_in(home_.path());
  if (options.prepare) {
    std::filesystem::create_directories(db_path().parent_path());
    options.prepare(db_path());
  }
  std::vector<std::string> env{"HOME=" + home_.path().string(),
                               "TY_DATA_DIR=" + (home_.path() / "data").string(),
                               "TY_DB_PATH=",
                               "QUILLMERE_DISABLE_PRICING_SYNC=1",
                               "QUILLMERE_OPENROUTER_BASE_URL=http://127.0.0.1:9",
                               "TY_OLLAMA_URL=http://127.0.0.1:9",
                               "OLLAMA_BASE_URL=",
                               "PYTEST_CURRENT_TEST=",
                               "TY_HARNESS_SKIP_USER_CONFIG=",
                               "QUILLMERE_PRODUCT=",
                               "DBUS_SESSION_BUS_ADDRESS=disabled:"};
  // The extra entries come after the defaults that they may replace.
  env.insert(env.end(), options.extra_env.begin(), options.extra_env.end());
  std::vector<std::string> command;
  if (options.as_other_user) {
    // Done after the consent and the prepared database are written, so that they are already in
    // the home when it changes hands.
    give_to_other_user(home_.path());
    command = as_other_user_prefix();
  }
  // A free port can be taken by another process before the child binds it, so a failed start is
  // tried again, up to three times in all. A port fixed in the options stays the same in each
  // attempt.
  for (int attempt = 0; attempt < 3 && !process_; ++attempt) {
    port_ = options.port ? options.port : free_loopback_port();
    // Taken anew for each attempt, so that time lost in a failed one is not counted.
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::string> argv = command;
    for (std::string word : {binary_path().string(), std::string("api"), std::string("--port"), std::to_string(port_)})
      argv.push_back(word);
    auto child = std::make_unique<ChildProcess>(argv, env, home_.path() / "api.log");
    // Without waiting, a failed start is not noticed here and `start_to_ready_` stays zero.
    if (!options.wait_ready) {
      process_ = std::move(child);
      break;
    }
    // Ready when the port answers with this child's pid: a port picked by
    // a test running at the same time may be served by another process.
    for (int i = 0; i < 2500; ++i) {
      if (child->wait(std::chrono::milliseconds(0)) >= 0) break;  // ended (port taken, or a start failure)
      if (port_open(port_) && serves_pid(port_, child->pid(), options.as_other_user)) {
        start_to_ready_ = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
        process_ = std::move(child);
        break;
      }
      // 2500 rounds of 2 ms give a child that keeps running at least 5 seconds to become ready.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  if (!process_) throw std::runtime_error("the core API did not start; log:\n" + log());
}

ApiProcess::~ApiProcess() {
  // After reaping, the system may give the pid to another process, so no signal may be sent then.
  if (process_ && !reaped_) stop(SIGTERM);
}

std::string ApiProcess::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// The file is named after the port: port 4711 reads `core-4711`. A missing file leaves the key
// empty.
std::string ApiProcess::page_key() const {
  std::ifstream in(home_.path() / ".quillmere-orvo" / "page-keys" / ("core-" + std::to_string(port_)));
  std::string key;
  std::getline(in, key);
  return key;
}

std::string ApiProcess::page_url(const std::string& path) const {
  return common::net::with_page_key(url(path), page_key());
}

std::string ApiProcess::log() const {
  std::ifstream in(home_.path() / "api.log", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string ApiProcess::output(std::chrono::milliseconds timeout) { return process_->read_rest(timeout); }

// Only a real exit status is stored. A timeout returns -1 and leaves the state alone, so the
// caller can wait again.
int ApiProcess::wait(std::chrono::milliseconds timeout) {
  if (reaped_) return status_;
  int status = process_->wait(timeout);
  if (status >= 0) {
    reaped_ = true;
    status_ = status;
  }
  return status;
}

int ApiProcess::stop(int sig, std::chrono::milliseconds timeout) {
  if (reaped_) return status_;
  process_->signal(sig);
  return wait(timeout);
}

long ApiProcess::rss_kib() const {
  auto fields = proc_stat_fields(process_->pid());
  // Field 24 (rss, in pages) is the 22nd after the command name.
  if (fields.size() < 22) return -1;
  // The page size is turned into KiB first: 512 pages of 4096 bytes give 512 * 4 = 2048.
  return std::stol(fields[21]) * (sysconf(_SC_PAGESIZE) / 1024);
}

long ApiProcess::cpu_ticks() const {
  auto fields = proc_stat_fields(process_->pid());
  // utime and stime are fields 14 and 15: the 12th and 13th after the name.
  if (fields.size() < 13) return -1;
  // The sum is in clock ticks; dividing by `sysconf(_SC_CLK_TCK)` gives seconds.
  return std::stol(fields[11]) + std::stol(fields[12]);
}

}  // namespace testsupport
