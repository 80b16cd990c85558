// The counter of the Anthropic Messages road: the proxy has no Anthropic
// tokenizer, so it estimates one token per 3.5 characters (code points), as
// the character-estimate counter does.
#pragma once

#include <memory>

#include "proxy/tokenizers/estimate_counter.hpp"

namespace proxy::tokenizers {

using AnthropicCounter = EstimateCounter;

/// A new AnthropicCounter.
std::unique_ptr<AnthropicCounter> make_anthropic_counter();

}  // namespace proxy::tokenizers
