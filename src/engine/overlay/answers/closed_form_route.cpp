/*
 * Installs one POST route that hands the question and the transcript to the closed-form resolver
 * and returns its decision as JSON with an assurance label added. The handler keeps no state
 * between calls.
 */
#include "engine/overlay/answers/closed_form_route.hpp"

#include "engine/memory/answer/certified/closed_form_resolver.hpp"

namespace engine::overlay {

void register_closed_form_answer(core::api::CoreApp& app) {
  using core::api::FieldType;
  core::api::Route route{.method = "POST", .path = "/memory/closed-form-answer", .name = "closed_form_answer"};
  route.body = std::vector<core::api::Field>{
      {.name = "question", .type = FieldType::String, .required = true, .min_length = 1, .max_length = 1000},
      {.name = "transcript", .type = FieldType::String, .required = true, .min_length = 1, .max_length = 2'000'000},
  };
  route.plain = [](core::api::RouteCall& call) -> core::api::Reply {
    // get_ref borrows both strings from the request body, which saves copying a transcript of up
    // to two million characters.
    const auto decision = memory::certified::resolve_closed_form(call.body["question"].get_ref<const std::string&>(),
                                                                 call.body["transcript"].get_ref<const std::string&>());
    auto reply = decision.to_dict();
    reply["assurance"] = decision.fired() ? "deterministic-closed-form-v1" : "abstained-no-answer";
    return reply;
  };
  app.add_route(std::move(route));
}

}  // namespace engine::overlay
