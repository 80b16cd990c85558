// The free-form comparison's scripted evidence provider and decision form,
// shared by the comparison's own function and the kernel's lane.
#pragma once

#include <memory>

#include "engine_probe/probe.hpp"
#include "engine/memory/base/query_router/free_form_disagreement.hpp"

namespace engine_probe {

/// The decision as {"status", "reason", "score", "provider_id",
/// "primary_spans", "alternate_spans", "fired", "requires_review"}.
Json free_form_decision_json(const engine::memory::query_router::FreeFormDisagreementDecision& d);

/// The provider of args["provider"] (see fns_caller_surfaces.cpp), or none
/// when absent; each call's (question, primary, alternate) goes to `calls`.
engine::memory::query_router::SemanticEvidenceProvider free_form_provider(const Json& args,
                                                                              const std::shared_ptr<Json>& calls);

}  // namespace engine_probe
