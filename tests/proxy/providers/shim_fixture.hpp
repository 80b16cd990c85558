// Shared pieces of the shim tests: a fixed clock (the golden files were made
// with the same timestamp) and the shims built on it.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "common/json_text.hpp"
#include "common/timefmt.hpp"
#include "proxy/providers/anthropic.hpp"
#include "proxy/providers/gemini.hpp"
#include "proxy/providers/ollama.hpp"
#include "proxy/providers/openai.hpp"

namespace shimtest {

using proxy::providers::Json;

/// 2024-05-01T12:00:00Z, the timestamp of the golden files.
inline const common::FixedClock& golden_clock() {
  static const common::FixedClock clock(
      common::UtcTime(std::chrono::microseconds(1714564800LL * 1000000)));
  return clock;
}

inline std::unique_ptr<proxy::providers::ProviderShim> make_shim(const std::string& name) {
  using namespace proxy::providers;
  if (name == "openai") {
    OpenAIShim::Options o;
    o.clock = &golden_clock();
    o.token_count = estimate_tokens;  // the generator pads by the character estimate
    return std::make_unique<OpenAIShim>("https://up.example", o);
  }
  if (name == "anthropic") return std::make_unique<AnthropicShim>("https://up.example", &golden_clock());
  if (name == "ollama") return std::make_unique<OllamaShim>("http://127.0.0.1:11434", &golden_clock());
  if (name == "gemini") return std::make_unique<GeminiShim>("https://up.example", &golden_clock());
  throw std::invalid_argument("unknown shim " + name);
}

/// Forwarded bytes: compact, non-ASCII kept.
inline std::string wire(const Json& v) { return common::dumps(v, common::json_style::compact); }

inline Json load_golden() {
  std::ifstream in(std::filesystem::path(__FILE__).parent_path() / "golden/shims_golden.json");
  std::stringstream ss;
  ss << in.rdbuf();
  return Json::parse(ss.str());
}

}  // namespace shimtest
