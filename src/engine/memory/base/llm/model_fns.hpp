// The model callables that callers build from the engine configuration and
// hand to the engine: a prompt-to-reply function for extraction (LLMFn), the
// same shape for judging (JudgeFn) and a text-to-vector function with a
// batched form (EmbedFn). The engine never looks a model function up itself.
//
// A built callable holds the configuration record it was given (shared, so a
// caller that changes its record later is heard) and reads the model name
// and temperature from it at every call, never at build time. Building
// contacts nothing; every request happens when a callable is invoked, bounded
// as described in ollama_client.hpp. The callables are thread-safe as long
// as nobody writes the shared record while they run.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/memory/config.hpp"
#include "engine/memory/base/llm/ollama_client.hpp"

namespace engine::memory::llm {

/// Prompt text in, the model's reply text out; throws what the model call
/// throws (its users catch).
using LLMFn = std::function<std::string(const std::string& prompt)>;
/// Same shape as LLMFn, for judging.
using JudgeFn = std::function<std::string(const std::string& prompt)>;

/// One text to one vector; optionally also many texts to one vector per
/// text, in order (`batch`, empty when not offered). Any function of these
/// shapes serves, so tests hand in deterministic ones.
struct EmbedFn {
  std::function<Vector(const std::string& text)> one;
  std::function<std::vector<Vector>(const std::vector<std::string>& texts)> batch;

  Vector operator()(const std::string& text) const { return one(text); }
  bool has_batch() const { return static_cast<bool>(batch); }
  explicit operator bool() const { return static_cast<bool>(one); }
};

/// Embeds many texts: through `batch` when `fn` offers it, otherwise with
/// one single call per text. Throws what those calls throw.
std::vector<Vector> embed_all(const EmbedFn& fn, const std::vector<std::string>& texts);

using ConfigPtr = std::shared_ptr<const LocalRuntimeConfig>;

/// ollama_generate(prompt, config.extractor_model, temperature =
/// config.llm_temperature, base_url), all else at its defaults (JSON format
/// on). `base_url` defaults to OLLAMA_BASE, taken at build time. Throws
/// OllamaConfigError (at build time when no base is given).
LLMFn make_llm_fn(ConfigPtr config, std::optional<std::string> base_url = std::nullopt);
LLMFn make_llm_fn(const LocalRuntimeConfig& config, std::optional<std::string> base_url = std::nullopt);

/// The same with config.judge_model.
JudgeFn make_judge_fn(ConfigPtr config, std::optional<std::string> base_url = std::nullopt);
JudgeFn make_judge_fn(const LocalRuntimeConfig& config, std::optional<std::string> base_url = std::nullopt);

struct EmbedFnOptions {
  std::optional<std::string> base_url;    // OLLAMA_BASE (at build time) when unset
  double timeout = 60.0;                  // socket timeout of each request, seconds
  std::optional<double> watchdog_timeout; // deadline of each request; timeout + 30 when unset
  std::optional<std::string> keep_alive = std::string(EMBED_KEEP_ALIVE);  // asked of the server
};

/// `one` runs ollama_embed_one(text, config.embed_model, ...) and `batch`
/// runs ollama_embed_batch(texts, config.embed_model, ...) with chunk 128,
/// both with the options' base, timeout, watchdog and keep-alive.
EmbedFn make_embed_fn(ConfigPtr config, const EmbedFnOptions& options = {});
EmbedFn make_embed_fn(const LocalRuntimeConfig& config, const EmbedFnOptions& options = {});

}  // namespace engine::memory::llm
