// The Anthropic Messages road of the proxy: a Messages request for the
// resolved provider gets the project's context block (first block of the
// top-level "system", with the one ephemeral cache breakpoint the proxy
// writes) or a delta block, goes to the provider's "/v1/messages", comes back
// streamed (server-sent events passed through with counting) or whole, and
// ends in one turn record. The route handler `messages` is declared in
// server/handlers.hpp.
#pragma once

#include <nlohmann/json.hpp>

#include "proxy/providers/base.hpp"

namespace proxy::roads {

/// The request with a delta block {"type": "text", "text": delta} added to
/// its system field: after the last block of a system list; after the
/// client's string made the first of two text blocks; else as the only block.
providers::ParsedRequest append_system_delta_block(const providers::ParsedRequest& parsed, const std::string& delta);
/// The same change made to `parsed` itself; on a throw it is left as it was.
void add_system_delta_block(providers::ParsedRequest& parsed, const std::string& delta);

}  // namespace proxy::roads
