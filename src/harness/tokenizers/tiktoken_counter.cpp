/*
 * Keeps a running size of text for a model. TiktokenCounter adds up the token counts of an
 * encoding, while FallbackCounter gathers only code points. make_counter_for_model picks the
 * encoding from the model's name and changes to the fallback when the first kind cannot be built.
 */
#include "harness/tokenizers/tiktoken_counter.hpp"

#include <exception>
#include <string>

#include "common/pytext.hpp"
#include "common/logging.hpp"

namespace harness::tokenizers {

TiktokenCounter::TiktokenCounter(std::string_view encoding_name)
    : TiktokenCounter(encoding_name, default_registry()) {}

// Keeps a pointer into the registry, so the registry must outlive the counter.
TiktokenCounter::TiktokenCounter(std::string_view encoding_name, EncodingRegistry& registry)
    : enc_(&registry.get(encoding_name)) {}

void TiktokenCounter::add(std::string_view text) {
  if (text.empty()) return;
  total_ += static_cast<std::int64_t>(enc_->count(text));
}

void FallbackCounter::add(std::string_view text) {
  if (text.empty()) return;
  chars_ += static_cast<std::int64_t>(code_point_count(text));
}

// Matches by prefix: "o3-mini" gives o200k_base, while an unknown or empty name gives cl100k_base.
std::string_view encoding_name_for_model(std::string_view model) {
  for (std::string_view prefix : {"o1", "o3", "o4"})
    if (model.starts_with(prefix)) return "o200k_base";
  return "cl100k_base";
}

AnyCounter make_counter_for_model(std::string_view model) {
  return make_counter_for_model(model, default_registry());
}

AnyCounter make_counter_for_model(std::string_view model, EncodingRegistry& registry) {
  const std::string_view encoding = encoding_name_for_model(model);
  try {
    // The constructor looks the encoding up, so a failing lookup is caught here, before any text
    // is counted.
    return std::make_unique<TiktokenCounter>(encoding, registry);
  } catch (const std::exception&) {
    common::named_logger("harness.tokenizers.tiktoken_counter")
        ->warn("tiktoken unavailable for model={} encoding={} \u2014 using heuristic counter",
               common::py_repr(model), common::py_repr(encoding));
    return std::make_unique<FallbackCounter>();
  }
}

}  // namespace harness::tokenizers
