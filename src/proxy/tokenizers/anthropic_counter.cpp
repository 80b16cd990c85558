/*
 * Builds a default-constructed estimate counter that the caller solely owns.
 */
#include "proxy/tokenizers/anthropic_counter.hpp"

namespace proxy::tokenizers {

std::unique_ptr<AnthropicCounter> make_anthropic_counter() { return std::make_unique<AnthropicCounter>(); }

}  // namespace proxy::tokenizers
