/*
 * Binds a configuration record, a server address and request options into callables that run the
 * Ollama client later. The address is settled while building, but the model name and temperature
 * are read through the shared record at each call. The overloads taking a plain record copy it
 * first, so later changes to the caller's own record do not reach those callables.
 */
#include "engine/memory/base/llm/model_fns.hpp"

#include <utility>

namespace engine::memory::llm {
namespace {

// `model` is a pointer to member, so extraction and judging share this one body and differ only in
// the field read at call time.
LLMFn generate_fn(ConfigPtr config, std::optional<std::string> base_url, std::string LocalRuntimeConfig::*model) {
  // OLLAMA_BASE() can throw on a bad environment, so it is asked only when no base was given.
  std::string base = base_url ? std::move(*base_url) : OLLAMA_BASE();
  return [config = std::move(config), base = std::move(base), model](const std::string& prompt) {
    GenerateOptions options;
    options.temperature = config->llm_temperature;
    options.base_url = base;
    return ollama_generate(prompt, (*config).*model, options);
  };
}

}  // namespace

// The two roads fail differently for a callable from make_embed_fn: its `batch` puts zeros in
// place of a text that fails, while `one` throws.
std::vector<Vector> embed_all(const EmbedFn& fn, const std::vector<std::string>& texts) {
  if (fn.has_batch()) return fn.batch(texts);
  std::vector<Vector> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back(fn(t));
  return out;
}

LLMFn make_llm_fn(ConfigPtr config, std::optional<std::string> base_url) {
  return generate_fn(std::move(config), std::move(base_url), &LocalRuntimeConfig::extractor_model);
}
LLMFn make_llm_fn(const LocalRuntimeConfig& config, std::optional<std::string> base_url) {
  return make_llm_fn(std::make_shared<const LocalRuntimeConfig>(config), std::move(base_url));
}

JudgeFn make_judge_fn(ConfigPtr config, std::optional<std::string> base_url) {
  return generate_fn(std::move(config), std::move(base_url), &LocalRuntimeConfig::judge_model);
}
JudgeFn make_judge_fn(const LocalRuntimeConfig& config, std::optional<std::string> base_url) {
  return make_judge_fn(std::make_shared<const LocalRuntimeConfig>(config), std::move(base_url));
}

EmbedFn make_embed_fn(ConfigPtr config, const EmbedFnOptions& options) {
  EmbedOptions single{.base_url = options.base_url ? *options.base_url : OLLAMA_BASE(),
                      .timeout = options.timeout,
                      .watchdog_timeout = options.watchdog_timeout,
                      .keep_alive = options.keep_alive};
  // With chunk 128, 300 texts go out as requests of 128, 128 and 44.
  BatchOptions many{.base_url = single.base_url, .timeout = options.timeout, .chunk = 128,
                    .watchdog_timeout = options.watchdog_timeout, .keep_alive = options.keep_alive};
  EmbedFn fn;
  // Both lambdas copy the shared pointer, so `one` and `batch` read the same record and keep it
  // alive.
  fn.one = [config, single](const std::string& text) { return ollama_embed_one(text, config->embed_model, single); };
  fn.batch = [config, many](const std::vector<std::string>& texts) {
    return ollama_embed_batch(texts, config->embed_model, many);
  };
  return fn;
}
EmbedFn make_embed_fn(const LocalRuntimeConfig& config, const EmbedFnOptions& options) {
  return make_embed_fn(std::make_shared<const LocalRuntimeConfig>(config), options);
}

}  // namespace engine::memory::llm
