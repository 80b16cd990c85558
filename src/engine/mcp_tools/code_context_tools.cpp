/*
 * Answers two MCP tools, one listing the code projects and one delivering a context pack for a
 * project, and registers them together with the two verified-fact tools. A context request
 * resolves the project, builds a pack, converts it for delivery, records telemetry and then
 * composes the reply, all on one core connection. When no project can be resolved, the reply
 * carries the list of projects for the caller to choose from. Telemetry failures that surface as
 * core::Error show up as flags in the reply and do not cost the caller the context.
 */
#include "engine/mcp_tools/code_context_tools.hpp"

#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "common/pytext.hpp"
#include "core/api/context_injection.hpp"
#include "core/storage/telemetry_timeline.hpp"
#include "core/mcp/registry.hpp"
#include "engine/mcp_tools/code_pack.hpp"
#include "engine/mcp_tools/core_connection.hpp"
#include "engine/mcp_tools/project_delivery.hpp"
#include "engine/mcp_tools/verified_facts.hpp"

namespace engine::mcp_tools {

using Json = nlohmann::ordered_json;

namespace {

// Turns empty text into JSON null, so a reply shows an omitted argument as null and not as "".
Json nullable_text(const std::string& s) { return s.empty() ? Json(nullptr) : Json(s); }

}  // namespace

Json tool_list_code_projects() {
  Json projects = _with_core_connection([](core::Connection& conn) { return _available_projects(conn); });
  // Taken before the move below, after which the size of projects could no longer be relied on.
  const auto count = projects.size();
  return Json{{"projects", std::move(projects)}, {"count", count}};
}

// Commits the telemetry row itself and returns whether that worked. On core::Error it rolls back,
// so that a half-finished transaction does not stay open on the connection the caller goes on
// using. An error from the rollback is swallowed too, as false already reports the failure.
bool _record_delivery(core::Connection& conn, const std::string& project_id, const std::string& block_hash,
                      std::int64_t pack_tokens, std::optional<std::int64_t> raw_tokens, bool injected,
                      const std::string& measurement_basis) {
  try {
    core::storage::timeline_record_mcp_delivery(conn, project_id, block_hash, pack_tokens, raw_tokens, injected,
                                                    measurement_basis);
    conn.commit();
    return true;
  } catch (const core::Error&) {
    try {
      conn.rollback();
    } catch (const core::Error&) {
    }
    return false;
  }
}

Json tool_get_code_context(const std::string& project_id, const std::string& query) {
  const std::string requested(common::strip(project_id));
  return _with_core_connection([&](core::Connection& conn) -> Json {
    Json projects = _available_projects(conn);
    auto [project, resolution] = _resolve_context_project(conn, requested, projects);
    if (!project) {
      // The failed request is recorded as well, with 0 tokens and under "unscoped" if no project
      // was named. It counts as an invocation only, so the delivery flag in the reply is a fixed
      // false.
      const bool recorded = _record_delivery(conn, requested.empty() ? "unscoped" : requested, "unavailable", 0,
                                             std::nullopt, false, "mcp_context_unavailable");
      return Json{{"project_id", nullptr},
                  {"requested_project_id", nullable_text(requested)},
                  {"project_resolution", resolution},
                  {"status", "project_required"},
                  {"projects", std::move(projects)},
                  {"invocation_telemetry_recorded", recorded},
                  {"delivery_telemetry_recorded", false},
                  {"instruction", PROJECT_REQUIRED_INSTRUCTION}};
    }
    std::optional<Json> pack;
    // A blank query skips the ranking. If the ranking yields no pack, the project's general block
    // is used in its place.
    if (!common::strip(query).empty()) pack = _query_ranked_block(conn, *project, query);
    if (!pack) pack = core::api::_build_injection_block(conn, *project);
    const Json delivered = _project_relative_context_delivery(conn, *project, *pack);

    std::string text;
    // Each field is checked for presence and type before it is read, so an incomplete pack falls
    // back to defaults where get() would throw.
    if (auto it = delivered.find("block_text"); it != delivered.end() && it->is_string()) text = it->get<std::string>();
    std::int64_t pack_tokens = 0;
    if (auto it = delivered.find("token_count"); it != delivered.end() && it->is_number()) pack_tokens = it->get<std::int64_t>();
    // Stays absent when the pack has no figure, so the reply can say null, meaning unknown, where
    // 0 would claim that nothing was saved.
    std::optional<std::int64_t> raw;
    if (auto it = delivered.find("raw_codebase_tokens"); it != delivered.end() && it->is_number())
      raw = it->get<std::int64_t>();
    std::string hash;
    if (auto it = delivered.find("block_hash"); it != delivered.end() && it->is_string()) hash = it->get<std::string>();
    if (hash.empty()) hash = "empty";
    Json paths = Json::array();
    if (auto it = delivered.find("source_paths"); it != delivered.end() && it->is_array()) paths = *it;

    const bool has_text = !text.empty();
    // Recorded before the reply is built, because the reply reports the outcome. A pack without
    // text is logged with 0 tokens, whatever its token_count says.
    const bool recorded = _record_delivery(conn, *project, hash, has_text ? pack_tokens : 0, raw, has_text,
                                           has_text ? "mcp_context_delivered" : "mcp_context_unavailable");
    const std::string q(common::strip(query));
    // The tokens avoided are raw minus pack, held at 0 or above: 12000 raw and 1500 in the pack
    // give 10500, while 800 raw and 1000 in the pack give 0. Delivery counts as recorded only if
    // there was text and the telemetry was committed.
    return Json{{"project_id", *project},
                {"requested_project_id", nullable_text(requested)},
                {"project_resolution", resolution},
                {"status", has_text ? "ready" : "not_indexed"},
                {"context", text},
                {"block_hash", hash},
                {"pack_tokens", pack_tokens},
                {"raw_codebase_tokens", raw ? Json(*raw) : Json(nullptr)},
                {"estimated_tokens_avoided", raw ? Json(std::max<std::int64_t>(0, *raw - pack_tokens)) : Json(nullptr)},
                {"query", nullable_text(q)},
                {"source_paths", std::move(paths)},
                {"invocation_telemetry_recorded", recorded},
                {"delivery_telemetry_recorded", has_text && recorded},
                {"instruction", READY_INSTRUCTION}};
  });
}

core::mcp::ToolHandlerPtr list_code_projects_tool() {
  // Built on the first call and shared afterwards; the language makes this initialisation
  // thread-safe.
  static const auto tool = std::make_shared<const core::mcp::ToolHandler>(core::mcp::ToolHandler{
      std::string(LIST_CODE_PROJECTS_DESCRIPTION), {}, [](const Json&) { return tool_list_code_projects(); }});
  return tool;
}

core::mcp::ToolHandlerPtr get_code_context_tool() {
  using core::mcp::ParamType;
  static const auto tool = std::make_shared<const core::mcp::ToolHandler>(core::mcp::ToolHandler{
      std::string(GET_CODE_CONTEXT_DESCRIPTION),
      {{"project_id", ParamType::text, Json(""), ""}, {"query", ParamType::text, Json(""), ""}},
      [](const Json& a) {
        // at() throws for a missing key, so the handler depends on both arguments being present;
        // their declared default is the empty string, which the tool accepts.
        return tool_get_code_context(a.at("project_id").get<std::string>(), a.at("query").get<std::string>());
      }});
  return tool;
}

// The names given here are the ones under which the tools are registered. The result is a constant
// true; a failure could only show as an exception from a call below.
bool register_mcp_code_context_tool() {
  core::mcp::register_external_tool("list_code_projects", list_code_projects_tool());
  core::mcp::register_external_tool("get_code_context", get_code_context_tool());
  core::mcp::register_external_tool("remember_verified_code_fact", remember_verified_code_fact_tool());
  core::mcp::register_external_tool("get_verified_code_fact", get_verified_code_fact_tool());
  return true;
}

}  // namespace engine::mcp_tools
