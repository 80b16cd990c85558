// The route handlers of the proxy's route table, one declaration each.
//
// The protocol handlers are built by their own modules; until one lands, its
// placeholder in server_unavailable.cpp answers 501. A module that builds a
// handler defines the function declared here and deletes its placeholder:
// the route table needs no change.
#pragma once

#include <nlohmann/json.hpp>

#include "harness/server.hpp"

namespace harness {

// Health routes (health.cpp).
common::net::Task<void> health(RouteCall& call);
common::net::Task<void> health_detail(RouteCall& call);
common::net::Task<void> health_routing(RouteCall& call);

// Certified-answer relay.
common::net::Task<void> certified_answer(RouteCall& call);

// OpenAI Chat Completions and Responses; `call.provider_id` defaults to "openai".
common::net::Task<void> chat_completions(RouteCall& call);
common::net::Task<void> responses(RouteCall& call);

// Anthropic Messages; `call.provider_id` defaults to "anthropic".
common::net::Task<void> messages(RouteCall& call);

// Ollama; no provider parameter.
common::net::Task<void> ollama_tags(RouteCall& call);
common::net::Task<void> ollama_show(RouteCall& call);
common::net::Task<void> ollama_chat(RouteCall& call);
common::net::Task<void> ollama_generate(RouteCall& call);

// Gemini; `call.model_path` holds the rest of the path after ".../models/".
common::net::Task<void> gemini_v1beta(RouteCall& call);
common::net::Task<void> gemini_v1(RouteCall& call);

/// The fail-open counters' export for /health/detail: {"counts": {...},
/// "last_ts": {...}, "last_detail": {...}, "total": n}. Never throws.
nlohmann::ordered_json fail_open_snapshot();

}  // namespace harness
