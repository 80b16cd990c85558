// The opt-in counterfactual shadow evaluation. For a sampled share of
// proxied, non-streamed chat requests that carried a context block, the proxy
// asks the same model the same question once more, after the real answer was
// sent, with the real block swapped for a random block of about the same size,
// and keeps both answers side by side in a SQLite file of their own for a
// later judging step.
//
// Off by default. The switch is a marker file in the configuration directory,
// so the proxy and the command line see the same state at their next test.
// Nothing here may slow down or break the real answer: the shadow request runs
// as a background task after the response, its store writes run on the worker
// pool, and every failure of the evaluation ends in a debug line on the logger
// "harness.counterfactual".
//
// The functions live in `proxy::memory_client::counterfactual` because their names
// (`enable`, `is_enabled`, `get_status`) only make sense next to the module's.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/net/http.hpp"
#include "common/timefmt.hpp"

namespace proxy::server {
class ProxyApp;
}

namespace proxy::memory_client::counterfactual {

using Json = nlohmann::ordered_json;

/// Name of the toggle file; its existence alone switches sampling on.
inline constexpr std::string_view STATE_FILENAME = ".counterfactual_enabled";
/// Name of the store, a SQLite file apart from the core database.
inline constexpr std::string_view DB_FILENAME = "shadow_outputs.db";
/// The store keeps at most this many pairs; each write drops the oldest
/// beyond it.
inline constexpr std::int64_t MAX_STORED_PAIRS = 5000;
/// Time-out of the shadow call: connecting and each single read or write.
inline constexpr std::chrono::milliseconds SHADOW_TIMEOUT{60'000};
/// The most entry lines a shadow block gets, whatever token count it is asked
/// for (far beyond any model's context; it keeps a bogus count from filling
/// memory).
inline constexpr std::int64_t MAX_SHADOW_LINES = 400'000;

/// Name of the module's logger (common::named_logger).
inline constexpr std::string_view LOGGER_NAME = "harness.counterfactual";

// ---------------------------------------------------------------------------
// Toggle and sampling
// ---------------------------------------------------------------------------

/// The pseudo-random source of sampling and of the shadow block.
class Random {
 public:
  virtual ~Random() = default;
  /// Uniform in [0, 1).
  virtual double uniform() = 0;
  /// Uniform over 0 .. n-1; `n` > 0.
  virtual std::size_t below(std::size_t n) = 0;
};

/// The process-wide generator (seeded from the system's entropy source).
/// Thread-safe.
Random& process_random();

/// Whether to sample one request: false for a rate at or below 0 (and for
/// NaN), true at or above 1, both without drawing; otherwise one uniform draw
/// below the rate.
bool should_sample(double sample_rate, Random& random = process_random());

/// The toggle file in the current configuration directory (created, with its
/// parents, when missing). Throws like settings::config_write_path.
std::filesystem::path _state_file();
/// The store's path in the current configuration directory (same).
std::filesystem::path _db_path();

/// With a file: whether it exists. Without: whether the toggle file exists
/// in the current or the legacy configuration directory (a legacy file alone
/// keeps sampling on). Creates nothing; never throws for a missing file.
bool is_enabled(const std::optional<std::filesystem::path>& state_file = std::nullopt);

/// is_enabled() as the proxy asks it for each request that could be
/// sampled: the answer of the last look at the toggle files, looked at again
/// once it is a second old (or the configuration directory changed, or this
/// process enabled or disabled sampling meanwhile). A clock that went back
/// since the last look also makes it look again. Thread-safe.
bool is_enabled_recently(const common::Clock& clock = common::system_clock());
/// Creates the toggle file (mode 0600, parents included), or only renews its
/// modification time when it exists. Default: `_state_file()`. A legacy file
/// is left alone. Throws std::filesystem::filesystem_error.
void enable(const std::optional<std::filesystem::path>& state_file = std::nullopt);
/// With a file: removes it. Without: removes the toggle file from the current,
/// then the legacy directory. A missing file is no error; any other failure
/// throws std::filesystem::filesystem_error and stops there.
void disable(const std::optional<std::filesystem::path>& state_file = std::nullopt);

// ---------------------------------------------------------------------------
// Store
// ---------------------------------------------------------------------------

/// The schema: table `shadow_outputs` and its two indexes, each IF NOT EXISTS.
extern const std::string_view _CREATE_SQL;

struct Status {
  bool enabled = false;
  std::string db_path;
  std::int64_t total_pairs = 0;
  std::int64_t judged_pairs = 0;
  /// The driver's message after a database failure (both counts then 0).
  std::optional<std::string> db_error;
};

/// `enabled` tests only `state_file` (by default the current directory's
/// toggle, not the legacy one). A missing store gives both counts 0 and is
/// not created; an existing one gets the schema, then is counted. Never
/// throws for database failures (they land in `db_error`); throws like
/// `_state_file` when the configuration directory cannot be made.
Status get_status();
Status get_status(const std::filesystem::path& state_file, const std::filesystem::path& db_path);

/// Creates the store's directory, its file (mode 0600) and the schema when
/// missing. Blocking. Throws the driver's errors and filesystem errors.
void _ensure_db(const std::filesystem::path& db_path);

/// One stored pair. Text fields that are empty here are stored as NULL; the
/// first four and `shadow_context_hash` are NOT NULL in the table, so a pair
/// missing one is refused by the database.
struct ShadowPair {
  std::optional<std::string> session_id;
  std::optional<std::string> project_id;
  std::optional<std::string> request_id;
  std::optional<std::string> prompt_hash;
  std::optional<std::string> real_context_hash;
  std::optional<std::string> shadow_context_hash;
  std::optional<std::string> real_output;
  std::optional<std::string> shadow_output;
  std::optional<std::int64_t> real_tokens;
  std::optional<std::int64_t> shadow_tokens;
  std::optional<std::int64_t> shadow_latency_ms;
};

/// Stores one pair (after running the schema script), then drops the oldest
/// rows beyond `max_pairs`, in one transaction. Blocking: callers on an event
/// loop run it through common::net::offload. Never throws: a failure is
/// logged at debug level as "shadow_outputs write failed (non-critical): %s"
/// and nothing is stored.
void _write_pair(const ShadowPair& pair, const std::filesystem::path& db_path,
                 std::int64_t max_pairs = MAX_STORED_PAIRS) noexcept;
void _write_pair(const ShadowPair& pair) noexcept;

// ---------------------------------------------------------------------------
// Shadow request
// ---------------------------------------------------------------------------

inline constexpr std::array<std::string_view, 12> _PATHS = {
    "src/alpha/main.py",  "src/beta/service.py", "src/gamma/models.py", "src/delta/routes.py",
    "src/epsilon/utils.py", "src/zeta/helpers.py", "src/eta/config.py",  "src/theta/auth.py",
    "src/iota/db.py",     "src/kappa/cache.py",  "src/lambda/queue.py", "src/mu/types.py"};

inline constexpr std::array<std::string_view, 20> _DEFS = {
    "handleRequest", "processData",     "fetchContext",   "renderOutput", "buildQuery",
    "parseToken",    "validateInput",   "sendResponse",   "loadConfig",   "writeLog",
    "initClient",    "closeConnection", "retryOperation", "scheduleJob",  "emitEvent",
    "computeHash",   "resolveEntity",   "normalizeInput", "flushCache",   "trackMetric"};

/// A block of meaningless project state of about `target_token_count` tokens:
/// "PROJECT STATE [shadow: counterfactual]", an empty line, then
/// max(1, floor((target - 5) / 12)) entry lines (at most MAX_SHADOW_LINES),
/// each "[path] DEF names | DEP [path] ACT", no line feed after the last.
/// Returns the text and the first 12 hex digits of its SHA-256.
std::pair<std::string, std::string> build_shadow_context(std::int64_t target_token_count,
                                                         Random& random = process_random());

/// First 12 hex digits of the SHA-256 of the last "user" message's text (its
/// content string; other content as JSON with ", "/": " and \u escapes; empty
/// without a user message). Elements that are not objects are passed over.
std::string _hash_prompt(const Json& messages);

/// The shadow's messages: the client's own messages with the shadow block
/// placed exactly as the real block is placed (a carried block replaced where
/// it stands, else in front of the leading system message's text, else as a
/// new first system message), so the client's system prompt stays and the
/// pair differs in the context alone. A non-array gives just the block.
Json _shadow_messages(const Json& original_messages, std::string_view shadow_block_text,
                      std::string_view shadow_block_hash,
                      const common::Clock& clock = common::system_clock());

/// The answer text and completion tokens of a Chat Completions body, taken in
/// that order: `choices[0].message.content` (text as is, other non-null
/// content as compact JSON) and `usage.completion_tokens` (integers only).
/// What is absent or null stays empty. Throws std::runtime_error for a body of
/// an unexpected shape, keeping in `out` what was taken before.
struct ChatAnswer {
  std::optional<std::string> output;
  std::optional<std::int64_t> completion_tokens;
};
void _read_chat_answer(const Json& body, ChatAnswer& out);

struct ShadowRequest {
  std::string upstream_url;  // the real request's chat-completions address
  Json original_messages = Json::array();
  std::string model;
  common::net::Headers forward_headers;
  std::string shadow_block_text;
  std::string shadow_block_hash;
  std::string session_id;
  std::string project_id;
  std::string request_id;
  std::string prompt_hash;
  std::optional<std::string> real_context_hash;
  std::optional<std::string> real_output;
  std::optional<std::int64_t> real_tokens;
  /// Empty: the default store.
  std::optional<std::filesystem::path> db_path;
  std::chrono::milliseconds timeout = SHADOW_TIMEOUT;
  std::int64_t max_pairs = MAX_STORED_PAIRS;
};

/// Sends the shadow request ({"model", "messages", "stream": false}, the
/// forwarded headers without their framing fields) with a client of its own,
/// reads the answer only on status 200, and stores the pair with the latency
/// of the attempt. Building the body, decoding the answer and the store write
/// run on the worker pool; only the network waits are on the caller's loop. A failed, refused or timed-out
/// call still stores a row with an empty shadow side. No ordinary error
/// leaves it (failures: debug "counterfactual shadow request failed
/// (swallowed): %s"); a cancelled task stores nothing.
common::net::Task<void> run_shadow_request(ShadowRequest request);

/// What the Chat Completions handler knows after a paid, non-streamed answer.
struct ShadowCandidate {
  std::string upstream_url;
  /// The messages of the client's body, as the client sent them.
  Json original_messages = Json::array();
  std::string model;
  /// The headers the real request was forwarded with.
  common::net::Headers forward_headers;
  /// Hash and token count of the real context block; no hash means the
  /// request held no fetched block and is never sampled.
  std::optional<std::string> real_context_hash;
  std::int64_t real_context_tokens = 0;
  std::optional<std::string> real_output;
  std::optional<std::int64_t> real_tokens;
  std::string session_id;
  std::string project_id;
};

/// The handler's one call for the shadow evaluation, made after the real
/// response has been sent: when the request held a context block, the toggle
/// is on and the request is sampled at the configured rate, starts the
/// shadow evaluation as a tracked background task of `app` and returns true.
/// The block, the prompt hash and the request id are made inside the task
/// (on the worker pool); what stays on the handler's path is two existence
/// tests of the toggle file and one draw. Pass `original_messages` by move
/// when the handler is done with them. Never throws; a failure is a debug
/// line and false.
bool maybe_start_shadow(server::ProxyApp& app, ShadowCandidate candidate) noexcept;

/// 32 lower-case hex digits of a new random version-4 UUID.
std::string new_request_id();

}  // namespace proxy::memory_client::counterfactual
