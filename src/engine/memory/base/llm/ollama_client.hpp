// The engine's client of the local Ollama model server: one-shot generation,
// embedding of one text or of many, and the probe that tells whether a model
// is already resident in the server's memory. Every request goes to the
// local server; nothing here reaches a remote service.
//
// Bounds. Each request has a socket timeout (connect, each write, each wait
// for reply bytes) and, for generation and embedding, a watchdog deadline on
// the whole call, independent of the socket timeout: a reply that trickles in
// slowly enough to dodge the socket timeout still ends at the deadline. When
// the deadline passes, the request's connection is closed on the spot and
// the call fails with OllamaWatchdogTimeout; nothing the server sends later
// is read. Calls run on the caller's thread: no thread is started and none is
// left behind, so a hung server can neither hold the caller past its
// deadline nor keep the process from exiting.
//
// Process-wide values (OLLAMA_BASE, OLLAMA_NUM_CTX, OLLAMA_NUM_PREDICT) are
// read from the environment once, at the first use of this client; later
// changes to the environment have no effect on them. OLLAMA_THINK is read at
// every generate call. When OLLAMA_NUM_CTX or OLLAMA_NUM_PREDICT is not a
// whole number, every operation of this client fails with OllamaConfigError
// naming the variable, for the life of the process (the default is never
// used in its place).
//
// All functions are thread-safe. Requests made on one thread reuse that
// thread's kept-alive connection to the server; threads share no
// connection. Nothing here writes a log line.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/errors.hpp"

namespace engine::memory::llm {

using Vector = std::vector<double>;

/// The default address of the local model server.
inline constexpr std::string_view kDefaultOllamaBase = "http://127.0.0.1:11434";
/// Length of the zero vectors that stand in for failed embeddings when no
/// earlier vector of the batch gives the length.
inline constexpr std::size_t kFallbackEmbedDim = 768;

/// OLLAMA_NUM_CTX or OLLAMA_NUM_PREDICT is not a whole number.
class OllamaConfigError : public ValueError {
 public:
  using ValueError::ValueError;
};

/// The watchdog deadline of a call passed. Message: "Ollama call exceeded
/// watchdog timeout of 3.0s" (the deadline in seconds, shortest form with at
/// least one fractional digit).
class OllamaWatchdogTimeout : public std::runtime_error {
 public:
  explicit OllamaWatchdogTimeout(double seconds);
};

/// The server answered, but not usefully: a status other than 2xx, a body
/// that is not JSON or not an object, or reply members of the wrong kind.
class OllamaReplyError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

/// The process-wide values. Each throws OllamaConfigError when the
/// environment held an invalid number at first use.
const std::string& OLLAMA_BASE();  // core::storage::local_model_server_url() at first use
std::int64_t OLLAMA_NUM_CTX();     // $OLLAMA_NUM_CTX, default 16384
std::int64_t OLLAMA_NUM_PREDICT(); // $OLLAMA_NUM_PREDICT, default 0 (no cap sent)

/// Values as the environment read would make them from the three texts
/// (nullopt: variable unset). Throws OllamaConfigError naming the variable.
struct OllamaEnv {
  std::string base;
  std::int64_t num_ctx = 16384;
  std::int64_t num_predict = 0;
};
OllamaEnv parse_ollama_env(const std::optional<std::string>& base_url, const std::optional<std::string>& num_ctx,
                           const std::optional<std::string>& num_predict);

/// Model names as the server lists them: trimmed, lower-cased, and one
/// trailing ":latest" dropped (a model fetched without a tag is listed under
/// that implicit tag). Other tags are kept: "qwen2.5-coder:7b" stays.
std::string _canonical_model_name(std::optional<std::string_view> value);

struct ProbeOptions {
  std::optional<std::string> base_url;  // OLLAMA_BASE when unset
  double timeout = 0.5;                 // seconds
};

/// True when the server's list of resident models (GET /api/ps) holds
/// `model`, names compared by their canonical form. Never loads a model.
/// Any failure (no server, failure status, a reply that is not a JSON object
/// or has no "models" list, no answer within `timeout` for the whole call)
/// reads as false; the only exception is OllamaConfigError.
bool is_model_loaded(std::string_view model, const ProbeOptions& options = {});

/// The probe's answers remembered for a short time, so that a caller asking
/// before every request (the core's context route, once per question) does
/// not pay a round trip to the server each time. An answer is taken from
/// is_model_loaded and kept per server address and canonical model name:
/// "resident" for `resident_for`, "not resident" for `absent_for` (by
/// default not at all, so that a model that comes back is used at the next
/// question). forget() drops what is kept for a model, e.g. after a request
/// to it failed. Thread-safe.
class ResidencyHold {
 public:
  using Clock = std::chrono::steady_clock;
  struct Options {
    std::chrono::milliseconds resident_for{10'000};
    std::chrono::milliseconds absent_for{0};
    /// The hold's clock; unset: the steady clock.
    std::function<Clock::time_point()> now;
  };
  ResidencyHold();
  explicit ResidencyHold(Options options);
  /// is_model_loaded(model, probe), or the answer kept for it. Throws only
  /// OllamaConfigError.
  bool is_loaded(std::string_view model, const ProbeOptions& probe = {});
  /// The next is_loaded for `model` at `base_url` (OLLAMA_BASE when unset)
  /// asks the server again.
  void forget(std::string_view model, const std::optional<std::string>& base_url = std::nullopt);

 private:
  struct Kept {
    bool resident = false;
    Clock::time_point until;
  };
  std::string key(std::string_view model, const std::optional<std::string>& base_url) const;
  Options options_;
  std::mutex mutex_;
  std::map<std::string, Kept> kept_;
};

struct GenerateOptions {
  double temperature = 0.0;
  std::optional<std::string> base_url;     // OLLAMA_BASE when unset
  double timeout = 120.0;                  // socket timeout; deadline per attempt is timeout + 30
  std::optional<std::int64_t> num_ctx;     // OLLAMA_NUM_CTX when unset
  std::optional<std::int64_t> num_predict; // OLLAMA_NUM_PREDICT when unset; sent only when > 0
  bool format_json = true;
};

/// One-shot generation (POST /api/generate, not streamed); returns the
/// reply's "response" (empty when missing). A blank reply is asked for once
/// more with seed 1 when JSON format is on or num_predict > 0, and that
/// second reply is returned as it is. Throws common::net::HttpClientError
/// (transport, socket timeout), OllamaReplyError, OllamaWatchdogTimeout,
/// OllamaConfigError; a failed attempt is never retried.
std::string ollama_generate(std::string_view prompt, std::string_view model, const GenerateOptions& options = {});

/// How long the embedding callables ask the server to keep the model in
/// memory after each request ("keep_alive"): long enough that a user at
/// work never finds it gone, so the recall, which must not wait for a load,
/// keeps its embeddings.
inline constexpr std::string_view EMBED_KEEP_ALIVE = "30m";

struct EmbedOptions {
  std::optional<std::string> base_url;    // OLLAMA_BASE when unset
  double timeout = 60.0;                  // socket timeout, seconds
  std::optional<double> watchdog_timeout; // deadline; timeout + 30 when unset (any given value is used)
  std::optional<std::string> keep_alive;  // sent as "keep_alive" when set
};

/// Embeds one text, sent unchanged (POST /api/embed); the first vector of
/// the reply, or an empty vector when it has none. Throws as
/// ollama_generate does.
Vector ollama_embed_one(std::string_view text, std::string_view model, const EmbedOptions& options = {});

struct BatchOptions {
  std::optional<std::string> base_url;    // OLLAMA_BASE when unset
  double timeout = 120.0;                 // socket timeout per request, seconds
  std::size_t chunk = 128;                // texts per request; must be >= 1
  std::optional<double> watchdog_timeout; // per request; timeout + 30 when unset
  std::optional<std::string> keep_alive;  // sent as "keep_alive" when set
};

/// Embeds many texts, one request per `chunk` texts; returns one vector per
/// text, in order. A text that is empty or only white space is sent as " ".
/// A request that fails, or whose reply holds a number of vectors other than
/// the number of texts sent, is replaced by one ollama_embed_one call per
/// text of its slice (with the same base, timeout and watchdog); a failed
/// single call gives a vector of zeros whose length is that of the first
/// vector already produced, else kFallbackEmbedDim. Never fails because of
/// the server; throws std::invalid_argument for chunk 0 and
/// OllamaConfigError.
std::vector<Vector> ollama_embed_batch(const std::vector<std::string>& texts, std::string_view model,
                                       const BatchOptions& options = {});

}  // namespace engine::memory::llm
