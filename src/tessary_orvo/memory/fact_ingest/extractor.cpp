/*
 * Turns a statement into triples by filling a prompt template, calling the model function and
 * reading the reply leniently. Both extract functions share that path: call() absorbs a failing
 * model, _coerce_json finds the JSON in the reply, and triple_of accepts an object only when its
 * three members are usable. They differ in the reply shape, a single flagged object or a list
 * under "triples". No state is kept between calls.
 */
#include "tessary_orvo/memory/fact_ingest/extractor.hpp"

#include "common/json_text.hpp"
#include "common/logging.hpp"
#include "common/pytext.hpp"
#include "tessary_orvo/memory/llm/prompts.hpp"

namespace tessary_orvo::memory::fact_ingest {

namespace {

using json = nlohmann::ordered_json;

std::optional<json> try_parse(std::string_view text) {
  try {
    return common::parse_json(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A member that is text with something besides white space, trimmed.
std::optional<std::string> member(const json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  const std::string trimmed(common::strip(it->get_ref<const std::string&>()));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// All three members are required as strings, so {"subject": "car", "relation": "price", "object":
// 42} gives no triple because 42 is a number.
std::optional<Triple> triple_of(const json& object) {
  auto s = member(object, "subject");
  auto r = member(object, "relation");
  auto o = member(object, "object");
  if (!s || !r || !o) return std::nullopt;
  return Triple{std::move(*s), std::move(*r), std::move(*o)};
}

std::optional<std::string> call(const llm::LLMFn& llm_fn, const std::string& prompt, const char* message) {
  try {
    return llm_fn(prompt);
  } catch (const std::exception& e) {
    common::named_logger(EXTRACTOR_LOGGER)->warn("{}{}", message, e.what());
    return std::nullopt;
  }
}

}  // namespace

std::optional<json> _coerce_json(const std::optional<std::string>& raw) {
  const std::string text = raw.value_or("");
  if (raw) {
    // A reply that parses whole is returned whatever its type, so a top-level array never reaches
    // the brace search; callers therefore test is_object() themselves.
    if (auto whole = try_parse(text)) return whole->is_null() ? std::nullopt : whole;
  }
  const auto first = text.find('{');
  const auto last = text.rfind('}');
  if (first == std::string::npos || last == std::string::npos || first >= last) return std::nullopt;
  // For the reply ok {"a":1}. the braces are at 3 and 9, so 7 characters from position 3 are
  // parsed and the words around them are dropped.
  return try_parse(std::string_view(text).substr(first, last - first + 1));
}

std::vector<Triple> _parse_triples(const std::optional<std::string>& raw) {
  std::vector<Triple> out;
  const auto value = _coerce_json(raw.value_or(""));
  if (!value || !value->is_object()) return out;
  const auto it = value->find("triples");
  if (it == value->end() || !it->is_array()) return out;
  for (const auto& element : *it) {
    if (!element.is_object()) continue;
    if (auto t = triple_of(element)) out.push_back(std::move(*t));
  }
  return out;
}

std::optional<Triple> extract_triple(const std::string& text, const llm::LLMFn& llm_fn,
                                     const LocalRuntimeConfig* config) {
  const LocalRuntimeConfig defaults;
  // cfg may refer to defaults, which therefore has to live until the function returns.
  const LocalRuntimeConfig& cfg = config ? *config : defaults;
  // Built outside call(), so a template that fails to load reaches the caller instead of being
  // logged as a model failure.
  const std::string prompt = common::replace_all(llm::load_prompt(cfg.extract_triple_prompt), "{statement}", text);
  const auto reply = call(llm_fn, prompt, "triple extraction LLM call failed: ");
  if (!reply) return std::nullopt;
  const auto value = _coerce_json(*reply);
  if (!value || !value->is_object()) return std::nullopt;
  // The flag is tested before the members: a reply with a complete subject, relation and object
  // but no is_triple gives nothing.
  const auto flag = value->find("is_triple");
  if (flag == value->end() || !common::is_set(*flag)) return std::nullopt;
  return triple_of(*value);
}

std::vector<Triple> extract_triples(const std::string& text, const llm::LLMFn& llm_fn,
                                    const LocalRuntimeConfig* config) {
  const LocalRuntimeConfig defaults;
  const LocalRuntimeConfig& cfg = config ? *config : defaults;
  const std::string prompt = common::replace_all(llm::load_prompt(cfg.extract_triples_prompt), "{statement}", text);
  const auto reply = call(llm_fn, prompt, "multi-triple extraction LLM call failed: ");
  if (!reply) return {};
  return _parse_triples(*reply);
}

}  // namespace tessary_orvo::memory::fact_ingest
