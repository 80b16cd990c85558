/*
 * Talks to an Ollama server over HTTP to generate text, embed texts and ask which models are
 * loaded. Each operation fills a Call, which exchange_body sends through kept_alive_fetch on the
 * calling thread's own session and under one overall deadline. Replies are then checked for status
 * and shape, and a mismatch becomes an OllamaReplyError. Settings from the environment are parsed
 * once per process and shared, except OLLAMA_THINK, which is read at each generation.
 * ResidencyHold adds a short-lived, mutex-guarded memory of probe results on top of
 * is_model_loaded.
 */
#include "engine/memory/base/llm/ollama_client.hpp"

#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>

#include "common/json_text.hpp"
#include "common/net/http.hpp"
#include "common/pytext.hpp"
#include "core/storage/ollama_embed.hpp"
#include "engine/memory/base/llm/embed_reply.hpp"

namespace engine::memory::llm {
namespace {

namespace net = common::net;
using json = nlohmann::ordered_json;

// 64 << 20 is 67,108,864; passed to the client as the limit of every request made here.
constexpr std::size_t kReplyLimit = 64u << 20;
// Seconds added to the socket timeout when no watchdog is given. A socket timeout limits single
// waits, so a reply that keeps trickling needs this second limit on the whole call.
constexpr double kWatchdogMargin = 30.0;

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Only an absent variable takes the fallback. One that is set but does not parse is an error, so a
// typing mistake is reported instead of silently replaced by the default.
std::int64_t whole_number(const char* name, const std::optional<std::string>& text, std::int64_t fallback) {
  if (!text) return fallback;
  auto value = common::parse_int(*text);
  if (!value) throw OllamaConfigError(std::string(name) + " must be a whole number, got " + common::py_repr(*text));
  return *value;
}

// Read once; an invalid number is remembered as the error every use raises.
const std::variant<OllamaEnv, std::string>& process_env() {
  // The initializer must not throw: C++ would then leave the static unset and run it again at the
  // next use. Returning the message as the other alternative settles the outcome once, and the
  // language makes concurrent first calls wait for it.
  static const std::variant<OllamaEnv, std::string> loaded = []() -> std::variant<OllamaEnv, std::string> {
    try {
      return parse_ollama_env(core::storage::local_model_server_url(), env_value("OLLAMA_NUM_CTX"),
                              env_value("OLLAMA_NUM_PREDICT"));
    } catch (const OllamaConfigError& e) {
      return std::string(e.what());
    }
  }();
  return loaded;
}

// Throws a new exception from the remembered message at each use. Callers that need the settings
// call this before any request goes out, so a bad number surfaces as a configuration error and not
// as a failed call.
const OllamaEnv& env() {
  const auto& loaded = process_env();
  if (const auto* error = std::get_if<std::string>(&loaded)) throw OllamaConfigError(*error);
  return std::get<OllamaEnv>(loaded);
}

// Rounds up, so a positive fraction of a millisecond never becomes zero: 0.0004 s gives 1 ms and
// 1.2345 s gives 1235 ms.
std::chrono::milliseconds to_ms(double seconds) {
  // A socket timeout of zero or less would fail every wait at once.
  return std::chrono::milliseconds(std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(seconds * 1000.0))));
}

std::chrono::steady_clock::time_point deadline_after(double seconds) {
  const auto now = std::chrono::steady_clock::now();
  // Written as a negation so that NaN lands here too. A deadline of "now" makes kept_alive_fetch
  // give up without running the loop.
  if (!(seconds > 0)) return now;
  // Anything beyond a year is as good as no deadline (and cannot overflow).
  const double capped = std::min(seconds, 365.0 * 24 * 3600);
  return now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(capped));
}

// The calling thread's own loop and client, so that one thread's calls to
// the model server reuse one kept-alive connection instead of opening a new
// one per request (the core's workers ask once per question). Nothing runs
// the loop between calls: the connection merely waits in the pool.
struct ThreadSession {
  // Declared before `client`, which is built on its executor. The 1 is a concurrency hint: only
  // the owning thread runs this loop.
  boost::asio::io_context loop{1};
  std::unique_ptr<net::HttpClient> client;
  ThreadSession() : client(std::make_unique<net::HttpClient>(loop.get_executor(), net::ClientOptions{.max_idle_per_host = 1})) {}
  ~ThreadSession() { client.reset(); }  // its connections go before the loop
};

// Returns the owning pointer by reference, so that kept_alive_fetch can both create the session
// and throw it away for this thread.
std::unique_ptr<ThreadSession>& thread_session() {
  thread_local std::unique_ptr<ThreadSession> session;
  return session;
}

// One exchange on the thread's session, given up when `deadline` passes:
// the session is then destroyed with the abandoned exchange, which closes
// its connection, so whatever the server still sends is never read and no
// thread is left waiting for it. nullopt when given up.
std::optional<net::ClientResponse> kept_alive_fetch(net::ClientRequest request,
                                                    std::chrono::steady_clock::time_point deadline) {
  auto& session = thread_session();
  if (!session) session = std::make_unique<ThreadSession>();
  auto& loop = session->loop;
  // An io_context that ran out of work stays stopped, and its run functions then return at once.
  // Without the restart, the second call on a thread would never make progress.
  loop.restart();
  std::optional<net::ClientResponse> out;
  std::exception_ptr error;
  bool finished = false;
  auto* client = session->client.get();
  boost::asio::co_spawn(
      loop,
      [client, &request, &out]() -> net::Task<void> {
        // `request` and `out` are references into the enclosing function's frame. That holds
        // because the function returns only after the coroutine has finished or the session owning
        // its loop is gone.
        auto response = co_await client->request(std::move(request), kReplyLimit);
        out.emplace(std::move(response));
      },
      [&finished, &error](std::exception_ptr e) {
        // The handler stores the exception instead of throwing it through the loop; it is rethrown
        // below, once the loop is left.
        error = e;
        finished = true;
      });
  while (!finished && std::chrono::steady_clock::now() < deadline) loop.run_one_until(deadline);
  if (!finished) {
    session.reset();
    return std::nullopt;
  }
  // A failed exchange, unlike an abandoned one, leaves the session in place for the thread's next
  // call.
  if (error) std::rethrow_exception(error);
  return out;
}

// Everything one exchange needs. `path` is a view, so it must point to text that outlives the
// call; the callers here use string literals.
struct Call {
  std::string method;
  std::string base;
  std::string_view path;
  std::string body;  // POST only
  double socket_timeout = 0;
  double deadline = 0;  // seconds for the whole call
  // Chooses the exception when the deadline passes: OllamaWatchdogTimeout when true, an
  // OllamaReplyError naming the path when false.
  bool deadline_is_watchdog = true;
};

// Sends one request and returns the body of a 2xx reply.
std::string exchange_body(const Call& call) {
  net::ClientRequest request;
  request.method = call.method;
  request.url = core::storage::ollama_route_url(call.base, call.path);
  if (call.method == "GET") {
    request.headers.add("accept", "application/json");
  } else {
    request.headers.add("content-type", "application/json");
    request.body = call.body;
  }
  const auto timeout = to_ms(call.socket_timeout);
  // The same limit serves all four timeouts of the client; the total is bounded separately by the
  // deadline passed below.
  request.timeouts = net::Timeouts{timeout, timeout, timeout, timeout};
  auto response = kept_alive_fetch(std::move(request), deadline_after(call.deadline));
  // No response means the deadline passed. Connection errors do not come this way, since
  // kept_alive_fetch rethrows them.
  if (!response) {
    if (call.deadline_is_watchdog) throw OllamaWatchdogTimeout(call.deadline);
    throw OllamaReplyError("no complete answer from " + std::string(call.path) + " within " +
                           common::float_repr(call.deadline) + "s");
  }
  // The status text "answered <code>" is part of the contract: load_embedding_model searches the
  // message for "answered 404" to recognise a missing model.
  if (response->status < 200 || response->status > 299)
    throw OllamaReplyError("Ollama answered " + std::to_string(response->status) + " to " + std::string(call.path));
  return std::move(response->body);
}

// Both malformed JSON and a valid non-object such as a list end as OllamaReplyError, so callers
// may use find() on the result without checking its type.
json parse_object(std::string_view body, std::string_view path) {
  json reply;
  try {
    reply = common::parse_json(body);
  } catch (const common::JsonDecodeError& e) {
    throw OllamaReplyError("Ollama reply to " + std::string(path) + " is not JSON: " + e.what());
  }
  if (!reply.is_object()) throw OllamaReplyError("Ollama reply to " + std::string(path) + " is not an object");
  return reply;
}

// Sends one request and returns the parsed JSON object of a 2xx reply.
json exchange(const Call& call) { return parse_object(exchange_body(call), call.path); }

// A timeout of 60 without a watchdog gives 90. An explicit watchdog is taken as it is, even when
// it is shorter than the timeout.
double watchdog_for(double timeout, const std::optional<double>& watchdog) {
  return watchdog ? *watchdog : timeout + kWatchdogMargin;
}

Vector to_vector(const json& value) {
  if (!value.is_array()) throw OllamaReplyError("an embedding is not a list");
  Vector out;
  out.reserve(value.size());
  for (const auto& x : value) {
    // Integers pass as well and are converted to double; null, booleans and strings are refused.
    if (!x.is_number()) throw OllamaReplyError("an embedding holds a value that is not a number");
    out.push_back(x.get<double>());
  }
  return out;
}

// The reply's "embeddings"; a missing or empty member reads as none.
std::vector<Vector> embeddings_of(const json& reply) {
  auto it = reply.find("embeddings");
  if (it == reply.end() || !common::is_set(*it)) return {};
  if (!it->is_array()) throw OllamaReplyError("Ollama reply 'embeddings' is not a list");
  std::vector<Vector> out;
  out.reserve(it->size());
  for (const auto& v : *it) out.push_back(to_vector(v));
  return out;
}

std::vector<Vector> embed_request(const std::string& base, std::string_view model, const json& input, double timeout,
                                  const std::optional<double>& watchdog, const std::optional<std::string>& keep_alive) {
  Call call{.method = "POST",
            .base = base,
            .path = "/api/embed",
            .body = core::storage::embed_request_body(model, input, keep_alive),
            .socket_timeout = timeout,
            .deadline = watchdog_for(timeout, watchdog)};
  // The body is kept in a local because it may be read twice: first by the fast scanner, then, if
  // that declines, by the general parser, which also produces the error messages.
  const auto body = exchange_body(call);
  if (auto fast = scan_embeddings(body)) return std::move(*fast);
  return embeddings_of(parse_object(body, call.path));
}

bool think_requested() {
  auto raw = env_value("OLLAMA_THINK").value_or("");
  // Only ASCII words count, so an ASCII lower-case of the trimmed text decides.
  auto word = common::ascii_lower(common::strip(raw));
  return word == "1" || word == "true" || word == "yes" || word == "on";
}

// Takes the Call by reference and copies it, so the caller can use the same one for a second
// attempt with another body.
std::string generate_attempt(const json& body, const Call& base_call) {
  Call call = base_call;
  call.body = common::dumps(body, common::json_style::standard);
  auto reply = exchange(call);
  auto it = reply.find("response");
  // A missing or null "response" reads as empty text, which ollama_generate may answer with its
  // second attempt. Any other type that is not text throws.
  if (it == reply.end() || it->is_null()) return {};
  if (!it->is_string()) throw OllamaReplyError("Ollama reply 'response' is not text");
  return it->get<std::string>();
}

}  // namespace

OllamaWatchdogTimeout::OllamaWatchdogTimeout(double seconds)
    : std::runtime_error("Ollama call exceeded watchdog timeout of " + common::float_repr(seconds) + "s") {}

// Works on its arguments alone and reads no environment itself. An absent number gives 16384 for
// the context and 0 for the prediction limit, where 0 means that no limit is sent.
OllamaEnv parse_ollama_env(const std::optional<std::string>& base_url, const std::optional<std::string>& num_ctx,
                           const std::optional<std::string>& num_predict) {
  OllamaEnv out;
  out.base = base_url ? *base_url : std::string(kDefaultOllamaBase);
  out.num_ctx = whole_number("OLLAMA_NUM_CTX", num_ctx, 16384);
  out.num_predict = whole_number("OLLAMA_NUM_PREDICT", num_predict, 0);
  return out;
}

// The reference points into the static of process_env, so it stays valid while the program runs.
const std::string& OLLAMA_BASE() { return env().base; }
std::int64_t OLLAMA_NUM_CTX() { return env().num_ctx; }
std::int64_t OLLAMA_NUM_PREDICT() { return env().num_predict; }

// Lowercasing comes before the suffix test, so " Foo:Latest " and "foo" both give "foo", while
// "foo:8b" keeps its tag. Both sides of a comparison must pass through here.
std::string _canonical_model_name(std::optional<std::string_view> value) {
  auto name = common::lower(common::strip(value.value_or("")));
  constexpr std::string_view latest = ":latest";
  if (name.size() >= latest.size() && name.compare(name.size() - latest.size(), latest.size(), latest) == 0)
    name.resize(name.size() - latest.size());
  return name;
}

bool is_model_loaded(std::string_view model, const ProbeOptions& options) {
  // Stands outside the try block on purpose of its effect: a bad environment throws to the caller,
  // while every failure of the probe itself reads as false.
  const auto& process = env();
  const auto wanted = _canonical_model_name(model);
  try {
    // The probe sits on the hot path: its timeout bounds the whole call, so
    // a slowly trickling answer reads as "not resident" too.
    Call call{.method = "GET",
              .base = options.base_url.value_or(process.base),
              .path = "/api/ps",
              .socket_timeout = options.timeout,
              .deadline = options.timeout,
              .deadline_is_watchdog = false};
    auto reply = exchange(call);
    auto it = reply.find("models");
    if (it == reply.end()) return false;
    if (!it->is_array()) return false;
    for (const auto& element : *it) {
      if (!element.is_object()) continue;
      json picked = "";
      // The first of the two members that is set decides; "model" is looked at only when "name" is
      // missing or unset.
      for (const char* key : {"name", "model"}) {
        auto member = element.find(key);
        if (member != element.end() && common::is_set(*member)) {
          picked = *member;
          break;
        }
      }
      // A value that is not text is compared through its printed form, so one odd entry does not
      // end the search through the list.
      const std::string text = picked.is_string() ? picked.get<std::string>() : common::py_repr(picked);
      if (_canonical_model_name(text) == wanted) return true;
    }
    return false;
  } catch (const std::exception&) {
    return false;
  }
}

ResidencyHold::ResidencyHold() : ResidencyHold(Options{}) {}

ResidencyHold::ResidencyHold(Options options) : options_(std::move(options)) {
  // A caller may supply its own clock; an empty one is replaced here, because is_loaded calls it
  // unconditionally.
  if (!options_.now) options_.now = [] { return Clock::now(); };
}

// The server is part of the key, so the same model on two servers is remembered separately. The
// argument of value_or is evaluated in any case, so a bad environment throws here even when a base
// is given.
std::string ResidencyHold::key(std::string_view model, const std::optional<std::string>& base_url) const {
  return base_url.value_or(OLLAMA_BASE()) + '\n' + _canonical_model_name(model);
}

// Answers from memory while the entry is fresh and probes otherwise. Threads that find no fresh
// entry at the same time each probe, and the last to finish sets the entry.
bool ResidencyHold::is_loaded(std::string_view model, const ProbeOptions& probe) {
  const std::string name = key(model, probe.base_url);
  {
    std::lock_guard lock(mutex_);
    const auto it = kept_.find(name);
    if (it != kept_.end() && options_.now() < it->second.until) return it->second.resident;
  }
  // Asked without the lock: a slow server holds up only its own callers.
  const bool resident = is_model_loaded(model, probe);
  // The lifetime starts after the probe has returned, so a slow probe does not use it up. Present
  // and absent results have separate lifetimes.
  const auto until = options_.now() + (resident ? options_.resident_for : options_.absent_for);
  std::lock_guard lock(mutex_);
  kept_[name] = Kept{resident, until};
  return resident;
}

void ResidencyHold::forget(std::string_view model, const std::optional<std::string>& base_url) {
  const std::string name = key(model, base_url);
  std::lock_guard lock(mutex_);
  // Erasing a key that is not there does nothing, so forgetting an unknown model is fine.
  kept_.erase(name);
}

std::string ollama_generate(std::string_view prompt, std::string_view model, const GenerateOptions& options) {
  const auto& process = env();
  const auto num_ctx = options.num_ctx.value_or(process.num_ctx);
  const auto num_predict = options.num_predict.value_or(process.num_predict);

  json body;
  body["model"] = std::string(model);
  body["prompt"] = std::string(prompt);
  body["stream"] = false;
  json opts;
  opts["temperature"] = options.temperature;
  // A fixed seed for the first attempt; the second changes only this value.
  opts["seed"] = 0;
  opts["num_ctx"] = num_ctx;
  // Zero or a negative number leaves the option out, and the server's own default applies.
  if (num_predict > 0) opts["num_predict"] = num_predict;
  body["options"] = std::move(opts);
  if (options.format_json) body["format"] = "json";
  body["think"] = think_requested();

  const Call call{.method = "POST",
                  .base = options.base_url.value_or(process.base),
                  .path = "/api/generate",
                  .socket_timeout = options.timeout,
                  .deadline = options.timeout + kWatchdogMargin};
  auto reply = generate_attempt(body, call);
  // A blank reply is retried once, and only when JSON format or a prediction limit was in force.
  // If the second is blank too, it is returned as it is. Exceptions are not retried.
  if (common::strip(reply).empty() && (options.format_json || num_predict > 0)) {
    body["options"]["seed"] = 1;
    reply = generate_attempt(body, call);
  }
  return reply;
}

Vector ollama_embed_one(std::string_view text, std::string_view model, const EmbedOptions& options) {
  const auto& process = env();
  auto vectors = embed_request(options.base_url.value_or(process.base), model, json(std::string(text)),
                               options.timeout, options.watchdog_timeout, options.keep_alive);
  // A reply without vectors gives an empty vector, not an error, so callers have to check the
  // size.
  if (vectors.empty()) return {};
  return std::move(vectors.front());
}

std::vector<Vector> ollama_embed_batch(const std::vector<std::string>& texts, std::string_view model,
                                       const BatchOptions& options) {
  const auto& process = env();
  // A chunk of 0 would never advance the loop below.
  if (options.chunk == 0) throw std::invalid_argument("chunk must be a positive whole number");
  const std::string base = options.base_url.value_or(process.base);

  std::vector<std::string> sent;
  sent.reserve(texts.size());
  // Blank texts are sent as a single blank instead of being dropped, which keeps one input, and so
  // one result, per text.
  for (const auto& t : texts) sent.push_back(common::strip(t).empty() ? std::string(" ") : t);

  std::vector<Vector> out;
  out.reserve(sent.size());
  for (std::size_t start = 0; start < sent.size(); start += options.chunk) {
    // 300 texts with chunk 128 give the slices 0..128, 128..256 and 256..300, the end not
    // included.
    const std::size_t end = std::min(sent.size(), start + options.chunk);
    try {
      json input = json::array();
      for (std::size_t i = start; i < end; ++i) input.push_back(sent[i]);
      auto vectors = embed_request(base, model, input, options.timeout, options.watchdog_timeout, options.keep_alive);
      // A reply with another number of vectors cannot be paired with its
      // texts: treat it as a failed slice rather than store misaligned rows.
      if (vectors.size() != end - start)
        throw OllamaReplyError("Ollama answered " + std::to_string(vectors.size()) + " vectors for " +
                               std::to_string(end - start) + " texts");
      // Reached only after the count check, so a slice refused by it has added nothing to `out`
      // before the fallback starts.
      for (auto& v : vectors) out.push_back(std::move(v));
    } catch (const std::exception&) {
      // Zero vectors take the size of the first vector already collected, or kFallbackEmbedDim
      // when the failure comes before any result.
      const std::size_t dim = out.empty() ? kFallbackEmbedDim : out.front().size();
      const EmbedOptions single{.base_url = base, .timeout = options.timeout,
                                .watchdog_timeout = options.watchdog_timeout, .keep_alive = options.keep_alive};
      // Asks for the slice again text by text, so one bad text costs only its own vector. Each
      // request has its own deadline, so a server that does not answer can hold this loop for up
      // to one deadline per text.
      for (std::size_t i = start; i < end; ++i) {
        try {
          out.push_back(ollama_embed_one(sent[i], model, single));
        } catch (const std::exception&) {
          // The zero vector holds the place of the failed text, so that later results still match
          // their texts by position.
          out.emplace_back(dim, 0.0);
        }
      }
    }
  }
  return out;
}

}  // namespace engine::memory::llm
