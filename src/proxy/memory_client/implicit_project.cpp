/*
 * Settles a request's project id by trying sources in a fixed order and stopping at the first that
 * yields one. An id that is no sentinel needs no network traffic; a sentinel leads to one or two
 * registry lookups, run one after the other over a shared GET helper. Each lookup turns its own
 * failures into an empty optional, so the resolver only chains results. No state survives a call,
 * so a sentinel is looked up afresh each time.
 */
#include "proxy/memory_client/implicit_project.hpp"

#include <nlohmann/json.hpp>

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "proxy/providers/base.hpp"

namespace proxy::memory_client {
namespace {

using Json = nlohmann::ordered_json;
namespace net = common::net;

// A missing member and an unset one count alike; once this holds, at() on the same name cannot
// throw.
bool truthy_member(const Json& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && common::is_set(*it);
}

// One GET of the registry; the reply's JSON object, or nullopt for a status
// other than 200. Throws for transport failures and replies that are not a
// JSON object.
net::Task<std::optional<Json>> registry_get(net::HttpClient& client, const settings::proxy_config::Config& config, std::string path,
                                            net::Timeouts timeouts) {
  net::ClientRequest request;
  request.method = "GET";
  request.url = upstream::core_base_url(config.tessary.core_url) + path;
  if (!config.tessary.api_key.empty()) request.headers.add("Authorization", "Bearer " + config.tessary.api_key);
  request.timeouts = timeouts;
  auto reply = co_await client.request(std::move(request), upstream::CORE_REPLY_LIMIT);
  if (reply.status != 200) co_return std::nullopt;
  Json body = common::parse_json(reply.body);
  // Valid JSON such as [] stops here, and the throw ends in the calling lookup's catch.
  if (!body.is_object()) throw common::JsonDecodeError("registry reply is not a JSON object");
  co_return body;
}

net::Task<std::optional<std::string>> active_project(net::HttpClient& client, const settings::proxy_config::Config& config,
                                                     net::Timeouts timeouts) {
  try {
    auto body = co_await registry_get(client, config, "/api/projects/active", timeouts);
    // Both members must be set: {"active": false, "project_id": "p1"} yields nothing, and the list
    // is asked next.
    if (body && truthy_member(*body, "active") && truthy_member(*body, "project_id"))
      co_return providers::text_of(body->at("project_id"));
  } catch (const std::exception&) {
    // Down, slow or malformed: the project list decides.
  }
  co_return std::nullopt;
}

net::Task<std::optional<std::string>> first_enabled_project(net::HttpClient& client, const settings::proxy_config::Config& config,
                                                            net::Timeouts timeouts) {
  try {
    auto body = co_await registry_get(client, config, "/api/projects", timeouts);
    if (!body) co_return std::nullopt;
    auto rows = body->find("projects");
    if (rows == body->end() || !rows->is_array()) co_return std::nullopt;
    const Json* first_enabled = nullptr;
    for (const auto& row : *rows) {
      // An unusable row is skipped on its own, so the rest of the list still counts.
      if (!row.is_object() || !truthy_member(row, "enabled") || !truthy_member(row, "project_id")) continue;
      // A watched row wins even after an earlier enabled one: A enabled, then B enabled and
      // watching, gives B.
      if (truthy_member(row, "watching")) co_return providers::text_of(row.at("project_id"));
      // Points into `body`, which outlives the loop.
      if (!first_enabled) first_enabled = &row;
    }
    if (first_enabled) co_return providers::text_of(first_enabled->at("project_id"));
  } catch (const std::exception&) {
    // Fail-open: the sentinel stays.
  }
  co_return std::nullopt;
}

}  // namespace

bool is_implicit_project_id(std::string_view project_id) {
  const std::string folded = common::casefold(common::strip(project_id));
  return folded == "auto" || folded == "default" || folded == "continue";
}

std::optional<std::string> explicit_project_id(std::string_view project_id) {
  std::string candidate(common::strip(project_id));
  // Substituted before the sentinel test, so a blank id also ends as nullopt.
  if (candidate.empty()) candidate = "default";
  if (is_implicit_project_id(candidate)) return std::nullopt;
  return candidate;
}

std::string requested_project_id(const std::optional<std::string>& path_project_id,
                                 const common::net::Headers& headers) {
  // Not trimmed here: a path id of blanks still beats the header and later resolves as "default".
  if (path_project_id && !path_project_id->empty()) return *path_project_id;
  auto header = headers.get("x-project-id");
  if (header && !header->empty()) return *header;
  return "default";
}

// `client` and `config` are held by reference across suspensions and must outlive the task;
// `project_id` is the coroutine's own copy.
net::Task<std::string> _resolve_implicit_project_id(net::HttpClient& client, const settings::proxy_config::Config& config,
                                                    std::string project_id, ProjectLookupTimeouts timeouts) {
  if (auto chosen = explicit_project_id(project_id)) co_return std::move(*chosen);
  // Trimmed again because nullopt carries no text: " Auto " falls back to "Auto".
  std::string candidate(common::strip(project_id));
  if (candidate.empty()) candidate = "default";
  if (auto active = co_await active_project(client, config, timeouts.active)) co_return *active;
  if (auto listed = co_await first_enabled_project(client, config, timeouts.list)) co_return *listed;
  co_return candidate;
}

}  // namespace proxy::memory_client
