// The proxy's certified-answer relay, POST /quillmere/v1/certified-answer:
// a typed plan goes to the core's POST /memory/certified-answer, and only
// what the answer guard lets through comes back (a certified Zone-A answer
// or "I don't know"). Every handled outcome carries the answer-assurance
// header; a core that is down, slow or answering anything else gives the
// abstention with status 200.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/net/http.hpp"
#include "settings/proxy_config/config.hpp"
#include "proxy/upstream/client.hpp"

namespace proxy::roads {

/// The largest request body the route reads (1 MiB); a larger one is refused
/// with 413 before the core is asked.
inline constexpr std::size_t CERTIFIED_ANSWER_MAX_BODY_BYTES = 1u << 20;

/// Reason of the abstention for a request without a plan object.
inline constexpr std::string_view TYPED_PLAN_REQUIRED = "a typed plan object is required";

/// The relay proper, for a request body already read: (envelope, assurance).
/// The project id is the body's "project_id", else the "x-project-id"
/// header, else "default" (set values only); a body that is not a JSON object
/// with an object "plan" gives the abstention with TYPED_PLAN_REQUIRED
/// without calling the core. The core call carries only content-type and,
/// when configured, "authorization: Bearer <tessary.api_key>"; its failures
/// are logged by error kind ("certified-answer daemon call failed: ...") and
/// give the guard's abstention, as does any status other than 200.
common::net::Task<std::pair<nlohmann::ordered_json, std::string_view>> relay_certified_answer(
    common::net::HttpClient& client, const settings::proxy_config::Config& config, const std::string& raw_body,
    const common::net::Headers& request_headers, common::net::Timeouts timeouts = upstream::CERTIFIED_ANSWER_TIMEOUTS);

}  // namespace proxy::roads
