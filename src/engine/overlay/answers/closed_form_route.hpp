// POST /memory/closed-form-answer: exact, witness-carrying answers to four
// fixed question grammars over a transcript the caller sends whole, or a
// typed abstention. Opt-in: nothing but a client that calls it reaches it.
// It reads no database, asks no service and calls no model; the same body
// always gets the same bytes back.
//
// Body: `question` (1 to 1000 characters) and `transcript` (1 to 2,000,000
// characters); anything else is refused with 422 before the resolver runs.
// Reply: the decision's status, family, answer, witnesses and reason, then
// "assurance": "deterministic-closed-form-v1" on an answer, otherwise
// "abstained-no-answer".
#pragma once

#include "core/api/app.hpp"

namespace engine::overlay {

void register_closed_form_answer(core::api::CoreApp& app);

}  // namespace engine::overlay
