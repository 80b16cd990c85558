#include "proxy/tokenizers/anthropic_counter.hpp"

#include "proxy/tokenizers/bpe.hpp"

namespace proxy::tokenizers {

void AnthropicCounter::add(std::string_view text) {
  chars_ += static_cast<std::int64_t>(code_point_count(text));
}

std::unique_ptr<AnthropicCounter> make_anthropic_counter() { return std::make_unique<AnthropicCounter>(); }

}  // namespace proxy::tokenizers
