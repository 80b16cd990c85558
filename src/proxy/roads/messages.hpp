// The Anthropic Messages road of the proxy: a Messages request for the
// resolved provider gets the project's context block (first block of the
// top-level "system", with the one ephemeral cache breakpoint the proxy
// writes) and what changed since in the newest user turn, goes to the provider's "/v1/messages", comes back
// streamed (server-sent events passed through with counting) or whole, and
// ends in one turn record. The route handler `messages` is declared in
// server/handlers.hpp.
#pragma once

#include <nlohmann/json.hpp>

#include "proxy/providers/base.hpp"

namespace proxy::roads {

/// Adds `delta` as a text block {"type": "text", "text": delta} at the end
/// of the newest user message (a text content becomes its text block
/// followed by the delta's), after every breakpoint the client set, so the
/// prefix the provider cached for the conversation stays whole; without a
/// user message, as a new last user message. On a throw `parsed` is left as
/// it was.
void add_user_turn_delta_block(providers::ParsedRequest& parsed, const std::string& delta);

}  // namespace proxy::roads
