// POST /memory/certified-answer and POST /memory/measured-risk-answer: a
// typed question plan answered from the project's fact ledger. The certified
// route runs the read path in strict mode and emits an answer only when the
// signed surface decision certifies it in zone "A"; otherwise "I don't know"
// with a reason, never a confidence score. The measured-risk route runs the
// same read non-strict and may emit an answer labelled measured risk, with
// an optional confidence from a second signed decision.
//
// Body (validated before the handler, 422 otherwise): `project_id` (text,
// default "default"), `plan` (a JSON object, required; its own project id is
// overwritten by the checked one), `request_id` (text of at most 256
// characters, or null; used only for evidence capture).
//
// Every reply is 200: the bridge's certified, measured-risk or abstained
// payload; zone "C" with the scope error's message for a refused project;
// zone "B" with "certification error (<kind>)" / "route error (<kind>)"
// when the read fails (logged). When QUILLMERE_GOVERNANCE_PRODUCT selects a
// route's product ("coding": certified, "conversational": measured risk),
// each reply of that route is committed to the evidence outbox before it is
// returned, unchanged; a bad product value, a bad ceiling, a full outbox or
// an idempotency conflict fails the request (500).
//
// Handlers run on the worker pool, each with its own connection; no local
// model is called and no embedding function is passed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/api/app.hpp"

namespace engine::overlay {

inline constexpr std::string_view CERTIFIED_ANSWER_PRODUCT = "coding";
inline constexpr std::string_view MEASURED_RISK_ANSWER_PRODUCT = "conversational";

/// Commits `response` to the evidence outbox when capture is on for
/// `product`; returns it unchanged. Raises what the governance settings and
/// the outbox raise.
const nlohmann::ordered_json& _commit_answer_if_enabled(core::Connection& conn, std::string_view product,
                                                        std::string_view project_id,
                                                        const std::optional<std::string>& request_id,
                                                        const nlohmann::ordered_json& response);

void _register_certified_answer(core::api::CoreApp& app);
void _register_measured_risk_answer(core::api::CoreApp& app);

}  // namespace engine::overlay
