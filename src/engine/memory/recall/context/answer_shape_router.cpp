/*
 * Prepends the question to a recall block through a chain of gates, cheapest first, where each
 * gate that fails hands back a copy of the block as it came.
 */
#include "engine/memory/recall/context/answer_shape_router.hpp"

#include "common/regex.hpp"

namespace engine::memory::context::answer_shape_router {

namespace {

const common::Regex& summarization_cue() {
  // Built on the first call and shared by later ones; C++ makes this initialization thread-safe.
  static const common::Regex pattern{SUMMARIZATION_CUE_PATTERN, {.caseless = true}};
  return pattern;
}

}  // namespace

bool enabled(const LocalRuntimeConfig* config) {
  return config != nullptr && config->recall_question_head_summarization;
}

bool fires(std::optional<std::string_view> question) {
  if (!question || question->empty()) return false;
  // Whole words count: "recap" fires, "recaps" does not, as the closing \b finds no boundary
  // before the "s".
  return summarization_cue().contains(*question);
}

std::string augment(std::string_view block_text, std::optional<std::string_view> question,
                    const LocalRuntimeConfig* config) {
  if (block_text.empty() || !question || question->empty() || !enabled(config)) return std::string(block_text);
  if (!fires(question)) return std::string(block_text);
  std::string out(QUESTION_PREFIX);
  // The checks above guarantee a value here, so the dereference is valid.
  out += *question;
  out += "\n\n";
  out += block_text;
  return out;
}

}  // namespace engine::memory::context::answer_shape_router
