/*
 * Turns free text into facts and triples by asking a caller-supplied model function and reading
 * its reply defensively. Each extraction fills a prompt template, passes it through the guarded
 * call, recovers a JSON value from the reply and then checks its shape member by member. Bad
 * elements are dropped one at a time, so a partly usable reply still yields its good part. A
 * failed model call or unreadable reply ends as an empty result plus, for some failures, a log
 * line, and only fact extraction asks a second time. No state is kept between calls.
 */
#include "engine/memory/facts/fact_ingest/extractor.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "common/json_text.hpp"
#include "common/logging.hpp"
#include "common/pytext.hpp"
#include "engine/memory/base/ledger/values.hpp"
#include "engine/memory/base/llm/prompts.hpp"

namespace engine::memory::fact_ingest {

namespace {

using json = nlohmann::ordered_json;

// Turns a parse exception into an empty optional, so _coerce_json can try its second reading
// without exception handling of its own.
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

// All three parts are required: an object with a blank or non-text "object" gives no triple at
// all, not a partial one.
std::optional<Triple> triple_of(const json& object) {
  auto s = member(object, "subject");
  auto r = member(object, "relation");
  auto o = member(object, "object");
  if (!s || !r || !o) return std::nullopt;
  return Triple{std::move(*s), std::move(*r), std::move(*o)};
}

// The model's reply, or nullopt once the failure is logged after `message`.
// Whatever the model function throws stays here: callers rely on extraction
// never failing because of the model.
std::optional<std::string> call(const llm::LLMFn& llm_fn, const std::string& prompt, std::string_view message) {
  try {
    return llm_fn(prompt);
  } catch (const std::exception& e) {
    common::named_logger(EXTRACTOR_LOGGER)->warn("{}{}", message, e.what());
  } catch (...) {
    // Catches thrown values that don't derive from std::exception; without this branch they would
    // escape to the caller.
    common::named_logger(EXTRACTOR_LOGGER)->warn("{}unknown error", message);
  }
  return std::nullopt;
}

// The template's text with every placeholder replaced by the caller's text
// in one pass, so a placeholder inside that text stays as it is. Loading
// comes first: a missing template fails before any model call.
std::string prompt_for(const std::string& template_name, std::string_view placeholder, const std::string& text) {
  return common::replace_all(llm::load_prompt(template_name), placeholder, text);
}

// A text that int() reads but that lies beyond 64 bits: optional sign, ASCII
// digits with single underscores between them. -1 or 1 for its sign, 0 when
// the text is no such number.
int whole_number_sign_beyond_range(std::string_view text) {
  text = common::strip(text);
  int sign = 1;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    sign = text.front() == '-' ? -1 : 1;
    text.remove_prefix(1);
  }
  // Rejecting a trailing underscore here also keeps the text[i + 1] read in the loop within
  // bounds, since an underscore is then never the last character.
  if (text.empty() || text.front() == '_' || text.back() == '_') return 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_' ? text[i + 1] == '_' : (c < '0' || c > '9')) return 0;
  }
  return sign;
}

// The element's importance as a whole number clamped to 1..10: the model is
// asked for one, and the ledger refuses anything else.
std::int64_t importance_of(const json& fact) {
  const auto it = fact.find("importance");
  if (it == fact.end()) return _DEFAULT_IMPORTANCE;
  const json& v = *it;
  // Holds the default until a branch below replaces it, so null, arrays, objects, non-finite
  // floats and text that is no whole number all end with the default.
  double value = static_cast<double>(_DEFAULT_IMPORTANCE);
  if (v.is_boolean()) {
    // true gives 1; false gives 0, which the clamp raises to 1.
    value = v.get<bool>() ? 1 : 0;
  } else if (v.is_number_unsigned()) {
    // Tested before the signed branch because is_number_integer() is also true for unsigned
    // values; read as int64_t, a value above the signed maximum would turn negative and clamp to 1
    // instead of 10.
    value = static_cast<double>(v.get<std::uint64_t>());
  } else if (v.is_number_integer()) {
    value = static_cast<double>(v.get<std::int64_t>());
  } else if (v.is_number_float()) {
    if (std::isfinite(v.get<double>())) value = std::trunc(v.get<double>());
  } else if (common::is_big_integer(v)) {
    // Only the sign matters for a number this large: -1 and 11 lie just outside the range, so the
    // clamp makes them 1 and 10.
    value = common::big_integer_text(v).starts_with('-') ? -1 : 11;
  } else if (v.is_string()) {
    const auto& text = v.get_ref<const std::string&>();
    if (const auto parsed = common::parse_int(text)) {
      value = static_cast<double>(*parsed);
    } else if (const int sign = whole_number_sign_beyond_range(text)) {
      value = sign < 0 ? -1 : 11;
    }
  }
  // Clamping happens while the value is still a double, because converting a double beyond the
  // 64-bit range to an integer is undefined. So 7.9, truncated above, gives 7, and 1e300 gives 10.
  return static_cast<std::int64_t>(std::clamp(value, 1.0, 10.0));
}

std::vector<std::string> entities_of(const json& fact) {
  std::vector<std::string> out;
  const auto it = fact.find("entities");
  if (it == fact.end() || !it->is_array()) return out;
  out.reserve(it->size());
  // Nothing is dropped, trimmed or deduplicated; an element that is not text is kept as its JSON
  // text, so the number 42 becomes "42".
  for (const auto& element : *it)
    out.push_back(element.is_string() ? element.get<std::string>() : common::dumps(element));
  return out;
}

}  // namespace

// Reads the whole reply first, then falls back to the span from the first '{' to the last '}',
// which strips prose or fences around an object. In `Sure: {"a":1} ok` the braces are at 6 and 12,
// so 7 characters are parsed. Two separate objects fall into one span and fail. The first reading
// accepts arrays and scalars too, so callers must test for an object themselves.
std::optional<json> _coerce_json(const std::optional<std::string>& raw) {
  const std::string text = raw.value_or("");
  if (raw) {
    // A reply that is exactly JSON null counts as no value, which makes extract_facts try again.
    if (auto whole = try_parse(text)) return whole->is_null() ? std::nullopt : whole;
  }
  const auto first = text.find('{');
  const auto last = text.rfind('}');
  if (first == std::string::npos || last == std::string::npos || first >= last) return std::nullopt;
  return try_parse(std::string_view(text).substr(first, last - first + 1));
}

// Only a missing or blank text rejects the fact. An unknown type keeps the struct's default,
// importance is forced into range, and valid_from is taken as written, with no check that it is a
// date.
std::optional<CandidateFact> _validate(const json& raw_fact) {
  auto text = member(raw_fact, "text");
  if (!text) return std::nullopt;
  CandidateFact out{.text = std::move(*text)};
  const auto type = raw_fact.find("type");
  if (type != raw_fact.end() && type->is_string() && ledger::is_one_of(ledger::FACT_TYPES, type->get<std::string>()))
    out.type = type->get<std::string>();
  out.importance = importance_of(raw_fact);
  out.entities = entities_of(raw_fact);
  const auto valid_from = raw_fact.find("valid_from");
  if (valid_from != raw_fact.end() && valid_from->is_string()) out.valid_from = valid_from->get<std::string>();
  return out;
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
  // A named local, so that cfg has an object to refer to for the whole function when config is
  // null.
  const LocalRuntimeConfig defaults;
  const LocalRuntimeConfig& cfg = config ? *config : defaults;
  const std::string prompt = prompt_for(cfg.extract_triple_prompt, "{statement}", text);
  const auto reply = call(llm_fn, prompt, "triple extraction LLM call failed: ");
  if (!reply) return std::nullopt;
  const auto value = _coerce_json(*reply);
  if (!value || !value->is_object()) return std::nullopt;
  const auto flag = value->find("is_triple");
  // The flag decides before the parts are read: without a set "is_triple" the result is empty even
  // if subject, relation and object are all present.
  if (flag == value->end() || !common::is_set(*flag)) return std::nullopt;
  return triple_of(*value);
}

namespace {

// Both multi-triple operations: one call, the same reader, their own
// template and failure message.
std::vector<Triple> multi_triples(const std::string& template_name, const std::string& text,
                                  const llm::LLMFn& llm_fn, std::string_view failure) {
  // The prompt is built as an argument, outside the try block in call, so a template failure
  // reaches the caller while a model failure becomes an empty list.
  const auto reply = call(llm_fn, prompt_for(template_name, "{statement}", text), failure);
  if (!reply) return {};
  return _parse_triples(*reply);
}

}  // namespace

std::vector<Triple> extract_triples(const std::string& text, const llm::LLMFn& llm_fn,
                                    const LocalRuntimeConfig* config) {
  const LocalRuntimeConfig defaults;
  return multi_triples((config ? *config : defaults).extract_triples_prompt, text, llm_fn,
                       "multi-triple extraction LLM call failed: ");
}

std::vector<Triple> extract_nl_triples(const std::string& text, const llm::LLMFn& llm_fn,
                                       const LocalRuntimeConfig* config) {
  const LocalRuntimeConfig defaults;
  return multi_triples((config ? *config : defaults).extract_nl_triples_prompt, text, llm_fn,
                       "general-NL triple extraction LLM call failed: ");
}

std::vector<CandidateFact> extract_facts(const std::string& chunk_text, const llm::LLMFn& llm_fn,
                                         const LocalRuntimeConfig* config) {
  const LocalRuntimeConfig defaults;
  const LocalRuntimeConfig& cfg = config ? *config : defaults;
  const std::string prompt = prompt_for(cfg.extract_prompt, "{chunk}", chunk_text);
  std::optional<json> value;
  // Both attempts send the same prompt, and the loop stops at the first reply that parses. Valid
  // JSON of the wrong shape, such as a bare array, is not retried and yields an empty list below.
  for (int attempt = 1; attempt <= 2 && !value; ++attempt) {
    const auto reply = call(llm_fn, prompt, fmt::format("extractor LLM call failed (attempt {}): ", attempt));
    if (!reply) continue;
    value = _coerce_json(*reply);
    if (!value) common::named_logger(EXTRACTOR_LOGGER)->warn("extractor returned unparseable JSON (attempt {})", attempt);
  }
  if (!value) {
    common::named_logger(EXTRACTOR_LOGGER)->warn("extractor: skipping chunk after 2 failed attempts");
    return {};
  }
  std::vector<CandidateFact> out;
  if (!value->is_object()) return out;
  const auto facts = value->find("facts");
  if (facts == value->end() || !facts->is_array()) return out;
  // The cap is tested after every object, kept or dropped.
  for (const auto& element : *facts) {
    if (!element.is_object()) continue;
    if (auto candidate = _validate(element)) out.push_back(std::move(*candidate));
    // With a cap of 2 and the elements good, textless, good, good, the loop stops after the third
    // and never reads the fourth. Elements that are not objects skip this test.
    if (static_cast<std::int64_t>(out.size()) >= cfg.max_candidates_per_chunk) break;
  }
  return out;
}

}  // namespace engine::memory::fact_ingest
