// The route handlers of the proxy's route table, one declaration each,
// in the namespace of the module that defines it: the health routes here in
// the server, the certified-answer relay with the memory side, the protocol
// handlers in their roads. The route table (app.cpp) names them from here.
#pragma once

#include "common/net/http.hpp"

namespace proxy::server {

struct RouteCall;

// Health routes (health.cpp).
common::net::Task<void> health(RouteCall& call);
common::net::Task<void> health_detail(RouteCall& call);
common::net::Task<void> health_routing(RouteCall& call);

}  // namespace proxy::server

namespace proxy::roads {

// Certified-answer relay (certified_answer.cpp).
common::net::Task<void> certified_answer(server::RouteCall& call);

// OpenAI Chat Completions and Responses; `call.provider_id` defaults to "openai".
common::net::Task<void> chat_completions(server::RouteCall& call);
common::net::Task<void> responses(server::RouteCall& call);

// Anthropic Messages; `call.provider_id` defaults to "anthropic".
common::net::Task<void> messages(server::RouteCall& call);

// Ollama; no provider parameter.
common::net::Task<void> ollama_tags(server::RouteCall& call);
common::net::Task<void> ollama_show(server::RouteCall& call);
common::net::Task<void> ollama_chat(server::RouteCall& call);
common::net::Task<void> ollama_generate(server::RouteCall& call);

// Gemini; `call.model_path` holds the rest of the path after ".../models/".
common::net::Task<void> gemini_v1beta(server::RouteCall& call);
common::net::Task<void> gemini_v1(server::RouteCall& call);

}  // namespace proxy::roads
