/*
 * Gets a second answer to a sampled conversation, this time with made-up context, and stores it
 * beside the real answer in SQLite. maybe_start_shadow checks the toggle and the sample rate, then
 * spawns a coroutine that builds the filler block, hashes the prompt and awaits
 * run_shadow_request. That sends the altered conversation upstream, reads the answer and passes a
 * ShadowPair to _write_pair, which inserts it and trims old rows. Failures on this path are
 * swallowed, and heavy or blocking work is offloaded to keep the event loop free. The toggle
 * reading and the random source are shared by the process, each behind its own mutex.
 */
#include "proxy/roads/chat/counterfactual.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cmath>
#include <mutex>
#include <random>
#include <system_error>
#include <tuple>

#include <spdlog/spdlog.h>

#include "common/hashing.hpp"
#include "common/json_text.hpp"
#include "common/logging.hpp"
#include "proxy/providers/injection.hpp"
#include "proxy/server/app.hpp"
#include "core/sqlite_compat.hpp"
#include "settings/paths.hpp"

namespace proxy::memory_client::counterfactual {

namespace fs = std::filesystem;
namespace net = common::net;

namespace {
std::shared_ptr<spdlog::logger> logger() { return common::named_logger(std::string(LOGGER_NAME)); }
}  // namespace

// ---------------------------------------------------------------------------
// Toggle and sampling
// ---------------------------------------------------------------------------

namespace {

// One instance serves the whole process, and each draw changes the engine's state, so both draws
// take the mutex.
class ProcessRandom final : public Random {
 public:
  ProcessRandom() {
    std::random_device device;
    // Eight device values are mixed into the seed, since a single one would allow far fewer
    // starting states than the engine has.
    std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
    engine_.seed(seed);
  }
  double uniform() override {
    std::lock_guard lock(mutex_);
    // Dropping 11 of 64 bits leaves 53, which a double holds exactly. Scaling by 2^-53 gives
    // values from 0 up to 1 - 2^-53, so 1.0 is not reached.
    return static_cast<double>(engine_() >> 11) * 0x1.0p-53;
  }
  // Gives an index from 0 to n - 1. The caller must pass n of at least 1, because n - 1 wraps
  // around for zero.
  std::size_t below(std::size_t n) override {
    std::lock_guard lock(mutex_);
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(engine_);
  }

 private:
  std::mutex mutex_;
  std::mt19937_64 engine_;
};

[[noreturn]] void throw_fs_error(const std::string& what, const fs::path& path, int err) {
  throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

// Creates `path` empty with mode 0600 when it is missing; true when this call
// created it.
bool create_private_file(const fs::path& path) {
  // O_EXCL makes the existence check and the creation one atomic step, so of two racing callers
  // just one gets true. A file that already exists keeps its content and its mode.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    throw_fs_error("cannot create file", path, errno);
  }
  ::close(fd);
  return true;
}

}  // namespace

Random& process_random() {
  // A function-local static is built on first use, and the language guarantees that this happens
  // once even when threads race.
  static ProcessRandom random;
  return random;
}

// Rates at or below 0 and NaN give false, rates from 1 up give true, and neither case uses up a
// random draw. Between them, a rate of 0.25 accepts draws from 0 to just under 0.25.
bool should_sample(double sample_rate, Random& random) {
  if (std::isnan(sample_rate) || sample_rate <= 0.0) return false;
  if (sample_rate >= 1.0) return true;
  return random.uniform() < sample_rate;
}

fs::path _state_file() { return settings::config_write_path(STATE_FILENAME); }

fs::path _db_path() { return settings::config_write_path(DB_FILENAME); }

// With a given file just that one counts; otherwise a toggle in any candidate directory switches
// the feature on. The error_code overload keeps a failing file lookup from throwing, so such a
// place counts as not having the file.
bool is_enabled(const std::optional<fs::path>& state_file) {
  std::error_code ec;
  if (state_file) return fs::exists(*state_file, ec);
  for (const auto& candidate : settings::all_config_candidates(STATE_FILENAME))
    if (fs::exists(candidate, ec)) return true;
  return false;
}

namespace {

// The last look at the toggle files (see is_enabled_recently).
struct ToggleReading {
  // Guards the fields below. It is not held while the file system is asked.
  std::mutex mutex;
  std::string places;  // the candidate paths it was read from
  std::string home;    // the HOME they followed from; empty when unset
  common::UtcTime at;
  bool enabled = false;
  bool valid = false;
};

ToggleReading& toggle_reading() {
  static ToggleReading reading;
  return reading;
}

// Clears just the valid flag, which is enough to send the next is_enabled_recently call back to
// the disk.
void forget_toggle_reading() {
  auto& reading = toggle_reading();
  std::lock_guard lock(reading.mutex);
  reading.valid = false;
}

// Joins the candidate paths with newlines into one string, so two sets of places can be compared
// by a single string comparison.
std::string toggle_places() {
  std::string places;
  for (const auto& candidate : settings::all_config_candidates(STATE_FILENAME)) places += candidate.string() + '\n';
  return places;
}

}  // namespace

// Answers from the last reading while it is under one second old, and otherwise looks at the files
// and stores the result. A change made by another process can thus go unseen for up to a second.
// Threads that find the reading stale together may each look at the disk; the last to finish sets
// what is kept.
bool is_enabled_recently(const common::Clock& clock) {
  constexpr auto kFreshFor = std::chrono::seconds(1);
  const auto now = clock.now();
  auto& reading = toggle_reading();
  // The caller must hold the mutex. A reading taken at 10.0 s serves until just before 11.0 s. If
  // the clock was set back, now lies before the reading's time and the reading is refused, as it
  // could otherwise stay fresh for too long.
  auto fresh = [&] { return reading.valid && now >= reading.at && now - reading.at < kFreshFor; };
  // The candidate places are the configuration directories under HOME: while
  // HOME is set, the same HOME means the same places, and they are not
  // worked out again (paths and their parts, on every request).
  const char* home_env = std::getenv("HOME");
  const std::string_view home = home_env ? std::string_view(home_env) : std::string_view();
  if (!home.empty()) {
    std::lock_guard lock(reading.mutex);
    if (fresh() && reading.home == home) return reading.enabled;
  }
  // Reached when HOME is unset, has changed or the reading is stale. A fresh reading is still good
  // if the candidate paths come out the same.
  std::string places = toggle_places();
  {
    std::lock_guard lock(reading.mutex);
    if (fresh() && reading.places == places) return reading.enabled;
  }
  const bool enabled = is_enabled();
  std::lock_guard lock(reading.mutex);
  reading.places = std::move(places);
  reading.home = std::string(home);
  reading.at = now;
  reading.enabled = enabled;
  reading.valid = true;
  return enabled;
}

// Switches the feature on by making sure the toggle file exists, creating its directory if needed.
// Its presence is the whole signal; the content is not read.
void enable(const std::optional<fs::path>& state_file) {
  forget_toggle_reading();
  const fs::path path = state_file ? *state_file : _state_file();
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  if (!create_private_file(path)) {
    // An existing file is touched: a null times argument sets both its access and modification
    // time to now.
    if (::utimensat(AT_FDCWD, path.c_str(), nullptr, 0) != 0) throw_fs_error("cannot touch file", path, errno);
  }
}

void disable(const std::optional<fs::path>& state_file) {
  forget_toggle_reading();
  if (state_file) {
    fs::remove(*state_file);
    return;
  }
  // is_enabled accepts a toggle in any candidate place, so one file left behind would keep the
  // feature on. Removing a file that does not exist is no error.
  for (const auto& candidate : settings::all_config_candidates(STATE_FILENAME)) fs::remove(candidate);
}

// ---------------------------------------------------------------------------
// Store
// ---------------------------------------------------------------------------

const std::string_view _CREATE_SQL = R"sql(
CREATE TABLE IF NOT EXISTS shadow_outputs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id TEXT NOT NULL,
    project_id TEXT NOT NULL,
    request_id TEXT NOT NULL,
    prompt_hash TEXT NOT NULL,
    real_context_hash TEXT,
    shadow_context_hash TEXT NOT NULL,
    real_output TEXT,
    shadow_output TEXT,
    real_tokens INTEGER,
    shadow_tokens INTEGER,
    shadow_latency_ms INTEGER,
    judge_preference TEXT,
    judged_at TIMESTAMP,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_shadow_session ON shadow_outputs(session_id);
CREATE INDEX IF NOT EXISTS idx_shadow_unjudged ON shadow_outputs(id) WHERE judge_preference IS NULL;
)sql";

namespace {

// The judge columns are left out and so start as NULL, which puts a new row under the index of
// unjudged pairs. The order of columns must match the parameters bound in _write_pair.
constexpr std::string_view INSERT_SQL =
    "INSERT INTO shadow_outputs (session_id, project_id, request_id, prompt_hash, real_context_hash,"
    " shadow_context_hash, real_output, shadow_output, real_tokens, shadow_tokens, shadow_latency_ms)"
    " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Ids only grow (AUTOINCREMENT), so everything below the max_pairs-th newest
// id is older than what is kept.
constexpr std::string_view TRIM_SQL =
    "DELETE FROM shadow_outputs WHERE id < "
    "(SELECT id FROM shadow_outputs ORDER BY id DESC LIMIT 1 OFFSET ?)";

}  // namespace

Status get_status() { return get_status(_state_file(), _db_path()); }

// Reports the toggle and the pair counts without throwing for database trouble, which goes into
// db_error instead.
Status get_status(const fs::path& state_file, const fs::path& db_path) {
  Status status;
  status.enabled = is_enabled(state_file);
  status.db_path = db_path.string();
  std::error_code ec;
  // Asking for the status must not create a database, so a missing one is reported with the
  // default counts before _ensure_db is reached.
  if (!fs::exists(db_path, ec)) return status;
  try {
    // The file may exist without its table, and the counts below would then fail.
    _ensure_db(db_path);
    core::Connection conn(db_path.string());
    const auto total = conn.scalar("SELECT COUNT(*) FROM shadow_outputs");
    const auto judged = conn.scalar("SELECT COUNT(*) FROM shadow_outputs WHERE judge_preference IS NOT NULL");
    status.total_pairs = total ? total->as_int() : 0;
    status.judged_pairs = judged ? judged->as_int() : 0;
  } catch (const std::exception& e) {
    status.db_error = e.what();
    // Both counts are reset so that an error never comes with a half-read result.
    status.total_pairs = 0;
    status.judged_pairs = 0;
  }
  return status;
}

// Can be run before each use, because the directory, file and schema steps all leave alone what is
// already there.
void _ensure_db(const fs::path& db_path) {
  if (db_path.has_parent_path()) fs::create_directories(db_path.parent_path());
  // SQLite would create the file with the process umask; the pairs hold
  // prompts' answers, so the file is made private before SQLite sees it.
  create_private_file(db_path);
  core::Connection conn(db_path.string());
  conn.executescript(_CREATE_SQL);
  conn.commit();
}

// Stores one pair and drops the oldest ones beyond max_pairs. It is noexcept, so an escaping
// exception would end the process; the logging has a try block of its own because it can throw
// too.
void _write_pair(const ShadowPair& pair, const fs::path& db_path, std::int64_t max_pairs) noexcept {
  try {
    _ensure_db(db_path);
    core::Connection conn(db_path.string());
    conn.execute(INSERT_SQL, core::Params{pair.session_id, pair.project_id, pair.request_id, pair.prompt_hash,
                                               pair.real_context_hash, pair.shadow_context_hash, pair.real_output,
                                               pair.shadow_output, pair.real_tokens, pair.shadow_tokens,
                                               pair.shadow_latency_ms});
    // With max_pairs 3 and ids 1 to 5, offset 2 selects id 3, so ids 1 and 2 go and three rows
    // stay. With fewer rows than the limit the subquery gives NULL, the comparison is not true and
    // nothing is deleted. Zero or a negative limit turns trimming off.
    if (max_pairs > 0) conn.execute(TRIM_SQL, core::Params{max_pairs - 1});
    conn.commit();
  } catch (const std::exception& e) {
    try {
      logger()->debug("shadow_outputs write failed (non-critical): {}", e.what());
    } catch (...) {
    }
  } catch (...) {
  }
}

// Working out the default path can throw, so it has its own try block here, ahead of the noexcept
// overload that does the writing.
void _write_pair(const ShadowPair& pair) noexcept {
  fs::path path;
  try {
    path = _db_path();
  } catch (const std::exception& e) {
    try {
      logger()->debug("shadow_outputs write failed (non-critical): {}", e.what());
    } catch (...) {
    }
    return;
  }
  _write_pair(pair, path);
}

// ---------------------------------------------------------------------------
// Shadow request
// ---------------------------------------------------------------------------

std::pair<std::string, std::string> build_shadow_context(std::int64_t target_token_count, Random& random) {
  // Turns the token target into a number of lines, taking 5 tokens for the heading and 12 per
  // line. A target of 29 gives 24 / 12 = 2 lines and 125 gives 10. Smaller targets get one line,
  // where the division could give zero or less.
  std::int64_t lines = target_token_count < 29 ? 1 : (target_token_count - 5) / 12;
  lines = std::min(lines, MAX_SHADOW_LINES);
  std::string text = "PROJECT STATE [shadow: counterfactual]\n";
  for (std::int64_t i = 0; i < lines; ++i) {
    const std::string_view path = _PATHS[random.below(_PATHS.size())];
    // Each line names one to three definitions, drawn independently, so a name can appear twice.
    const std::size_t count = 1 + random.below(3);
    std::string names;
    for (std::size_t k = 0; k < count; ++k) {
      if (k) names += ", ";
      names += _DEFS[random.below(_DEFS.size())];
    }
    const std::string_view dependency = _PATHS[random.below(_PATHS.size())];
    text += '\n';
    text += "[";
    text += path;
    text += "] DEF ";
    text += names;
    text += " | DEP [";
    text += dependency;
    text += "] ACT";
  }
  // The hash covers the finished text and keeps 12 hex digits, which is 48 bits.
  std::string hash = common::sha256_hex(text).substr(0, 12);
  return {std::move(text), std::move(hash)};
}

// Hashes the newest user message, found by walking from the end. Text content is hashed as it is,
// other content as its JSON text. If that message has no content, or no user message exists, the
// text stays empty and is hashed all the same; an older message is not tried.
std::string _hash_prompt(const Json& messages) {
  std::string text;
  if (messages.is_array()) {
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
      if (!it->is_object()) continue;
      const auto role = it->find("role");
      if (role == it->end() || !role->is_string() || *role != "user") continue;
      const auto content = it->find("content");
      if (content == it->end()) break;
      text = content->is_string() ? content->get<std::string>() : common::dumps(*content, common::json_style::standard);
      break;
    }
  }
  return common::sha256_hex(text).substr(0, 12);
}

Json _shadow_messages(const Json& original_messages, std::string_view shadow_block_text,
                      std::string_view shadow_block_hash, const common::Clock& clock) {
  // Anything but an array is treated as an empty conversation, and the caller's messages stay
  // unchanged.
  const Json messages = original_messages.is_array() ? original_messages : Json::array();
  return providers::inject_into_openai_messages(messages, shadow_block_text, shadow_block_hash, clock);
}

// Takes the first choice's content and the completion token count from an answer. Missing or null
// parts leave their fields untouched, while a part of the wrong type throws. Output is set before
// usage is looked at, so a malformed usage still leaves the text in out.
void _read_chat_answer(const Json& body, ChatAnswer& out) {
  if (!body.is_object()) throw std::runtime_error("answer is not a JSON object");
  const auto choices = body.find("choices");
  if (choices != body.end() && !choices->is_null()) {
    if (!choices->is_array()) throw std::runtime_error("'choices' is not a list");
    if (!choices->empty()) {
      const Json& first = choices->front();
      if (!first.is_object()) throw std::runtime_error("first choice is not an object");
      const auto message = first.find("message");
      if (message != first.end() && !message->is_null()) {
        if (!message->is_object()) throw std::runtime_error("'message' is not an object");
        const auto content = message->find("content");
        if (content != message->end() && !content->is_null())
          out.output = content->is_string() ? content->get<std::string>()
                                            : common::dumps(*content, common::json_style::compact);
      }
    }
  }
  const auto usage = body.find("usage");
  if (usage != body.end() && !usage->is_null()) {
    if (!usage->is_object()) throw std::runtime_error("'usage' is not an object");
    const auto tokens = usage->find("completion_tokens");
    // A count that is not an integer is passed over without an error.
    if (tokens != usage->end() && tokens->is_number_integer()) out.completion_tokens = tokens->get<std::int64_t>();
  }
}

namespace {

// Framing and encoding belong to the real body; the shadow body is new and
// must arrive readable.
void drop_framing_headers(net::Headers& headers) {
  for (std::string_view name : {"host", "content-length", "transfer-encoding", "accept-encoding", "connection"})
    headers.erase(name);
  // Set after the erasing, since the new body is JSON whatever the original request carried.
  headers.set("Content-Type", "application/json");
}

// The format text is known just at run time, hence fmt::runtime, and a mismatch with its one
// argument throws here instead of failing to compile. The catch keeps that from reaching callers.
void log_debug_safely(std::string_view format_text, const std::string& detail) noexcept {
  try {
    logger()->debug(fmt::runtime(format_text), detail);
  } catch (...) {
  }
}

}  // namespace

// Sends the shadow request and stores the pair. A failed request or an answer other than 200 still
// gives a row, with the shadow fields left as far as they were filled; cancellation alone ends
// without one. The request is taken by value so that it lives in the coroutine's frame across the
// suspensions.
net::Task<void> run_shadow_request(ShadowRequest request) {
  const auto start = std::chrono::steady_clock::now();
  ChatAnswer shadow;
  try {
    // A long conversation makes a big body: it is built (and the answer
    // read) on the worker pool so the loop keeps serving real requests.
    net::ClientRequest call;
    call.body = co_await net::offload_result<std::string>([&request] {
      Json body = Json::object();
      body["model"] = request.model;
      body["messages"] =
          _shadow_messages(request.original_messages, request.shadow_block_text, request.shadow_block_hash);
      // Asks for one whole JSON answer, the form that _read_chat_answer reads.
      body["stream"] = false;
      return common::dumps(body, common::json_style::compact);
    });
    call.method = "POST";
    call.url = request.upstream_url;
    call.headers = request.forward_headers;
    drop_framing_headers(call.headers);
    call.timeouts = net::Timeouts{request.timeout, request.timeout, request.timeout, request.timeout};

    // Executor and options in locals: a braced temporary beside a co_await is
    // destroyed twice by g++ 12.
    auto executor = co_await boost::asio::this_coro::executor;
    net::ClientOptions options;
    // The client lives for this one call, so keeping idle connections would serve nothing.
    options.max_idle_per_host = 0;
    net::HttpClient client(executor, options);
    auto stream = co_await client.open(std::move(call));
    if (stream->status() == 200) {
      // The limit passed is 256 * 2^20 bytes, or 256 MiB.
      std::string text = co_await stream->read_rest(256u << 20);
      stream->close();
      // The lambda refers to locals of this coroutine, which stay alive because the offload is
      // awaited right here.
      co_await net::offload([&text, &shadow] { _read_chat_answer(common::parse_json(text), shadow); });
    } else {
      stream->close();
    }
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) co_return;  // cancelled: no row
    log_debug_safely("counterfactual shadow request failed (swallowed): {}", e.what());
  } catch (const std::exception& e) {
    log_debug_safely("counterfactual shadow request failed (swallowed): {}", e.what());
  }
  // Covers building the body, the exchange and parsing the answer, and is taken after failures as
  // well.
  const auto latency =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();

  ShadowPair pair{.session_id = std::move(request.session_id),
                  .project_id = std::move(request.project_id),
                  .request_id = std::move(request.request_id),
                  .prompt_hash = std::move(request.prompt_hash),
                  .real_context_hash = std::move(request.real_context_hash),
                  .shadow_context_hash = std::move(request.shadow_block_hash),
                  .real_output = std::move(request.real_output),
                  .shadow_output = std::move(shadow.output),
                  .real_tokens = request.real_tokens,
                  .shadow_tokens = shadow.completion_tokens,
                  .shadow_latency_ms = static_cast<std::int64_t>(latency)};
  const std::optional<fs::path> db_path = request.db_path;
  const std::int64_t max_pairs = request.max_pairs;
  // Opening and writing the database blocks, so it runs off the event loop.
  co_await net::offload([&pair, &db_path, max_pairs] {
    if (db_path)
      _write_pair(pair, *db_path, max_pairs);
    else
      _write_pair(pair);
  });
}

// Makes a random version 4 UUID as 32 hex digits without dashes. The engine is thread_local, so
// each thread seeds its own once and no lock is needed.
std::string new_request_id() {
  thread_local std::mt19937_64 engine{[] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }()};
  std::string bytes(16, '\0');
  for (int half = 0; half < 2; ++half) {
    const std::uint64_t bits = engine();
    // Spreads one 64-bit draw over eight bytes, lowest byte first; two rounds fill all sixteen.
    for (int i = 0; i < 8; ++i) bytes[half * 8 + i] = static_cast<char>((bits >> (8 * i)) & 0xFF);
  }
  // The high half of this byte is replaced and the low half stays random: 0xAB becomes 0x4B.
  bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0F) | 0x40);  // version 4
  // The top two bits become 10 and the other six stay random: 0xFF becomes 0xBF.
  bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3F) | 0x80);  // RFC 4122 variant
  return common::to_hex(bytes);
}

// Starts a shadow for a real turn when the checks pass, and returns without waiting for it. True
// means it was spawned, not that a pair was stored. Exceptions while starting end as false, so the
// real request is not disturbed.
bool maybe_start_shadow(server::ProxyApp& app, ShadowCandidate candidate) noexcept {
  try {
    // Without a real context there is nothing to compare against. This test comes first because it
    // is the cheapest.
    if (!candidate.real_context_hash) return false;
    if (!is_enabled_recently()) return false;
    const auto& config = app.state().config;
    // When no configuration is loaded, the rate comes from a default-built CounterfactualConfig.
    const double rate = config ? config->counterfactual.sample_rate : settings::proxy_config::CounterfactualConfig{}.sample_rate;
    if (!should_sample(rate)) return false;
    // The lambda captures nothing on purpose: the closure is a temporary that is gone while the
    // coroutine still runs, and captures would dangle. The candidate is passed as a parameter,
    // which is moved into the coroutine's frame.
    _spawn(app, [](ShadowCandidate c) -> net::Task<void> {
      ShadowRequest request;
      co_await net::offload([&request, &c] {
        // The filler is sized from the real context's token count, so the two answers differ by
        // what the context says more than by its length.
        std::tie(request.shadow_block_text, request.shadow_block_hash) = build_shadow_context(c.real_context_tokens);
        request.prompt_hash = _hash_prompt(c.original_messages);
      });
      request.upstream_url = std::move(c.upstream_url);
      // Moved just after the offload has finished, because _hash_prompt reads these messages
      // there.
      request.original_messages = std::move(c.original_messages);
      request.model = std::move(c.model);
      request.forward_headers = std::move(c.forward_headers);
      request.session_id = std::move(c.session_id);
      request.project_id = std::move(c.project_id);
      request.request_id = new_request_id();
      request.real_context_hash = std::move(c.real_context_hash);
      request.real_output = std::move(c.real_output);
      request.real_tokens = c.real_tokens;
      co_await run_shadow_request(std::move(request));
    }(std::move(candidate)));
    return true;
  } catch (const std::exception& e) {
    log_debug_safely("counterfactual shadow request failed (swallowed): {}", e.what());
    return false;
  } catch (...) {
    return false;
  }
}

}  // namespace proxy::memory_client::counterfactual
