/*
 * Puts the fixed date directive above a block of recalled text when the caller's own switch is
 * true; the configuration argument is never read, so an absent switch leaves the block as it came.
 */
#include "engine/memory/recall/context/date_instruction.hpp"

namespace engine::memory::context::date_instruction {

bool enabled(const LocalRuntimeConfig* /*config*/, std::optional<bool> recall_date_instruction) {
  return recall_date_instruction.value_or(false);
}

std::string augment(std::string_view block_text, const LocalRuntimeConfig* config,
                    std::optional<bool> recall_date_instruction) {
  if (block_text.empty() || !enabled(config, recall_date_instruction)) return std::string(block_text);
  std::string out(DATE_INSTRUCTION);
  out += "\n\n";
  out += block_text;
  return out;
}

}  // namespace engine::memory::context::date_instruction
