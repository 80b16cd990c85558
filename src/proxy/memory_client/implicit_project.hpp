// The project a model request belongs to when the client did not say.
//
// Terminal integrations send "x-project-id" and any client may put the id
// in the path; some editor extensions cannot, and send nothing or a sentinel
// ("auto", "default", "continue"). For those the proxy asks the core's
// project registry: the active project, else the first enabled project the
// core watches, else the first enabled project. An explicit id is never
// reinterpreted, and any failure keeps the sentinel (fail-open): the request
// goes on. Nothing is cached and nothing is logged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/net/http.hpp"
#include "settings/proxy_config/config.hpp"
#include "proxy/upstream/client.hpp"

namespace proxy::memory_client {

/// True when the trimmed, case-folded id is "auto", "default" or "continue".
bool is_implicit_project_id(std::string_view project_id);

/// The project id `_resolve_implicit_project_id` settles on without asking
/// the core: the trimmed id ("default" when empty) unless that is implicit;
/// nothing when the core is to be asked.
std::optional<std::string> explicit_project_id(std::string_view project_id);

/// The project id a request names: the path's id when not empty, else the
/// "x-project-id" header when not empty, else "default".
std::string requested_project_id(const std::optional<std::string>& path_project_id,
                                 const common::net::Headers& headers);

/// Time-outs of the two registry lookups (each applies to every phase).
struct ProjectLookupTimeouts {
  common::net::Timeouts active = upstream::ACTIVE_PROJECT_TIMEOUTS;
  common::net::Timeouts list = upstream::PROJECT_LIST_TIMEOUTS;
};

/// The project id to use. An explicit id comes back trimmed without a core
/// call; an empty one counts as "default". An implicit id is looked up with
/// GET <core>/api/projects/active, then GET <core>/api/projects ("Authorization:
/// Bearer <tessary.api_key>" when a key is set); when neither names a
/// project, or the core is down, slow or refusing, the trimmed id comes back
/// in its own letter case. Never throws for the core's failures.
common::net::Task<std::string> _resolve_implicit_project_id(common::net::HttpClient& client, const settings::proxy_config::Config& config,
                                                            std::string project_id,
                                                            ProjectLookupTimeouts timeouts = {});

}  // namespace proxy::memory_client
