// The embedding functions the probe hands to the engine, read from an
// argument "embedder": {"kind": "hash" (default, the deterministic hash
// embedder of "dim" values) or "ollama" (the model client at --ollama),
// "batch": whether a batch form is offered (default true), "short": how many
// vectors the batch form leaves out, "raise": a message the embedder
// throws, "nan": whether every vector gets a NaN first value, "vectors":
// {text: vector} answers for exact texts}. Every call is recorded: the list
// of texts of a batch call or the text of a single one.
#pragma once

#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine_probe/probe.hpp"
#include "engine/errors.hpp"
#include "engine/ingest/hash_embed.hpp"
#include "engine/memory/base/llm/model_fns.hpp"

namespace engine_probe {

inline std::vector<double> vector_arg(const Json& v, const std::string& name) {
  if (!v.is_array()) throw BadArgument(name + " must be a list of numbers");
  std::vector<double> out;
  for (const Json& x : v) {
    if (!x.is_number()) throw BadArgument(name + " must be a list of numbers");
    out.push_back(x.get<double>());
  }
  return out;
}

struct ScriptedEmbedder {
  engine::memory::llm::EmbedFn fn;
  std::shared_ptr<Json> calls = std::make_shared<Json>(Json::array());
};

inline ScriptedEmbedder embedder_arg(const Json& args, ProbeContext& ctx,
                                     const engine::memory::LocalRuntimeConfig& cfg) {
  namespace llm = engine::memory::llm;
  const Json spec = args.contains("embedder") ? args["embedder"] : Json::object();
  if (!spec.is_object()) throw BadArgument("embedder must be an object");
  ScriptedEmbedder out;
  llm::EmbedFn base;
  if (spec.value("kind", std::string("hash")) == "ollama") {
    if (ctx.ollama_url.empty()) throw BadArgument("embedder kind ollama needs --ollama");
    base = llm::make_embed_fn(cfg, {.base_url = ctx.ollama_url});
  } else {
    base = engine::ingest::hash_embed_fn(spec.value("dim", std::int64_t{768}));
  }
  std::map<std::string, std::vector<double>> fixed;
  if (spec.contains("vectors")) {
    for (const auto& [text, vec] : spec["vectors"].items()) fixed[text] = vector_arg(vec, "embedder.vectors");
  }
  const std::optional<std::string> raise =
      spec.contains("raise") ? std::optional<std::string>(spec["raise"].get<std::string>()) : std::nullopt;
  const auto shortfall = static_cast<std::size_t>(spec.value("short", std::int64_t{0}));
  const bool nan = spec.value("nan", false);
  auto calls = out.calls;
  auto one = [base, fixed, raise, nan](const std::string& text) {
    if (raise) throw engine::RuntimeError(*raise);
    const auto it = fixed.find(text);
    llm::Vector v = it != fixed.end() ? it->second : base(text);
    if (nan && !v.empty()) v[0] = std::numeric_limits<double>::quiet_NaN();
    return v;
  };
  out.fn.one = [one, calls](const std::string& text) {
    calls->push_back(text);
    return one(text);
  };
  if (spec.value("batch", true)) {
    out.fn.batch = [one, calls, shortfall, base, fixed, raise, nan](const std::vector<std::string>& texts) {
      calls->push_back(Json(texts));
      std::vector<llm::Vector> vectors;
      if (base.has_batch() && !texts.empty() && fixed.empty() && !raise && !nan) {
        vectors = base.batch(texts);
      } else {
        for (const auto& t : texts) vectors.push_back(one(t));
      }
      vectors.resize(vectors.size() > shortfall ? vectors.size() - shortfall : 0);
      return vectors;
    };
  }
  return out;
}

}  // namespace engine_probe
