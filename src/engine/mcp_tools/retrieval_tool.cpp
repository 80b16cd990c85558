/*
 * Turns one tool call into a retrieval request and the packet that comes back into a JSON mapping.
 * A call passes the service-mode and flag gates, then the trimming and the required-field check,
 * then the filling of the options, and only after that opens a connection. Registration applies
 * the same two gates but may be given its configuration, whereas a call loads its own, so a
 * registered tool can still refuse.
 */
#include "engine/mcp_tools/retrieval_tool.hpp"

#include <cstdlib>

#include "common/pytext.hpp"
#include "core/storage/db.hpp"
#include "core/mcp/registry.hpp"
#include "engine/errors.hpp"
#include "engine/memory/recall/card_loci/rendering.hpp"
#include "engine/memory/recall/card_loci/retrieval.hpp"
#include "engine/memory/base/llm/model_fns.hpp"

namespace engine::mcp_tools {

namespace {

using Json = nlohmann::ordered_json;
namespace cl = memory::card_loci;

constexpr std::string_view kToolName = "retrieve_context";

std::string trimmed(const std::string& value) { return std::string(common::strip(value)); }

Json citation(const cl::LocalizedEvidence& e) {
  // Holds identifiers, hash, times and authority but no quotation text; the readable text reaches
  // the client through render_context in reply().
  return Json{{"evidence_id", e.evidence_id},         {"source_ref", e.source_ref}, {"source_hash", e.source_hash},
              {"conversation_id", e.conversation_id}, {"session_id", e.session_id}, {"turn_id", e.turn_id},
              {"valid_from", e.valid_from},           {"observed_at", e.observed_at}, {"authority", e.authority}};
}

Json reply(const cl::ConversationalMemoryPacket& packet) {
  // Made an array explicitly: a default Json is null, and a packet without evidence has to give []
  // instead.
  Json citations = Json::array();
  for (const auto& e : packet.evidence) citations.push_back(citation(e));
  // ordered_json keeps insertion order, so the client sees the keys in the order written here.
  return Json{{"query", packet.question},
              {"authority", packet.authority},
              {"category", packet.category},
              {"query_shape", packet.query_shape},
              {"retrieval_route", packet.retrieval_route},
              {"query_type_hint", packet.query_type_hint},
              {"query_type_hint_mismatch", packet.query_type_hint_mismatch},
              {"complete", packet.complete},
              {"abstain", packet.abstain},
              {"answer_policy", packet.answer_policy},
              {"required_evidence_slots", packet.required_evidence_slots},
              {"covered_evidence_slots", packet.covered_evidence_slots},
              {"missing_evidence_slots", packet.missing_evidence_slots},
              {"context", cl::render_context(packet)},
              {"citations", std::move(citations)},
              {"packet_hash", packet.packet_hash},
              {"ranker_version", packet.ranker_version},
              {"packer_version", packet.packer_version}};
}

}  // namespace

bool _service_mode() {
  // An unset variable means off, and so does a value outside the four words: " TRUE " becomes
  // "true" and switches the mode on, while "enabled" leaves it off.
  const char* raw = std::getenv("QUILLMERE_SERVICE_MODE");
  if (!raw) return false;
  const std::string value = common::casefold(common::strip(raw));
  return value == "yes" || value == "true" || value == "1" || value == "on";
}

bool _required_flags_enabled(const memory::LocalRuntimeConfig& config) {
  return config.enable_state_index && config.enable_rung3_structured && config.enable_card_loci_memory &&
         config.enable_card_loci_packer && config.enable_card_loci_query_router;
}

Json tool_retrieve_context(const std::string& query, const std::string& tenant_id, const std::string& project_id,
                           const std::string& subject_principal_id, const std::string& query_type,
                           const std::string& channel_id, const std::string& actor_principal_id,
                           const std::string& observed_before) {
  // Tested before the configuration is loaded, so in service mode the refusal does not depend on
  // the configuration being readable.
  if (_service_mode())
    throw RuntimeError("retrieve_context MCP is disabled in service mode until OIDC claims are bound to the MCP request");
  // Loaded here and not handed over from registration: settings passed to
  // register_mcp_retrieval_tool decide only whether the tool is registered, not how a call runs.
  const memory::V6Config config = memory::V6Config::load();
  if (!_required_flags_enabled(config))
    throw RuntimeError(
        "retrieve_context MCP requires the default-OFF state, Rung-3, CARD+LOCI, packer, and query-router flags");

  cl::RetrieveOptions options;
  const std::string question = trimmed(query);
  options.tenant_id = trimmed(tenant_id);
  options.project_id = trimmed(project_id);
  options.subject_principal_id = trimmed(subject_principal_id);
  options.channel_id = trimmed(channel_id);
  const std::string actor = trimmed(actor_principal_id);
  // A missing or blank actor means the subject acts for itself: subject "u1" with actor "  " gives
  // actor "u1".
  options.actor_principal_id = actor.empty() ? options.subject_principal_id : actor;
  // Looks at the trimmed values, so a query of spaces is refused like an empty one. Channel and
  // actor are left out because both are optional.
  if (question.empty() || options.tenant_id.empty() || options.project_id.empty() ||
      options.subject_principal_id.empty())
    throw ValueError("query, tenant_id, project_id, and subject_principal_id are required");

  // Membership is enforced only when the request names a channel; a channel of spaces was trimmed
  // to nothing above and counts as none.
  options.enforce_membership = !options.channel_id.empty();
  options.embed_fn = memory::llm::make_embed_fn(config);
  options.embedding_model = config.embed_model;
  options.evidence_scope_complete = false;  // the transport never claims a closed scope
  // Handed on exactly as received, without the trimming the identity fields get.
  options.observed_before = observed_before;
  // Both can be constants because the gate above has already required the packer and query-router
  // flags.
  options.packer_enabled = true;
  options.packer_query_routing = true;
  options.packer_max_sessions = config.card_loci_packer_max_sessions;
  options.packer_budget_tokens = config.card_loci_packer_budget_tokens;
  options.packer_min_chunks = config.card_loci_packer_min_chunks;
  options.packer_max_chunks = config.card_loci_packer_max_chunks;
  options.query_type_hint = query_type;

  // Declared outside the block so that it outlives the connection: the reply is rendered after the
  // database has been closed.
  cl::ConversationalMemoryPacket packet;
  {
    core::Connection conn = core::storage::get_conn();
    packet = cl::retrieve(conn, question, options);
    conn.close();
  }  // a failure above closes the connection as it unwinds
  return reply(packet);
}

core::mcp::ToolHandlerPtr retrieve_context_tool() {
  using core::mcp::ParamType;
  // Built once, on first use, and the same pointer is returned from then on. Withdrawal recognises
  // the tool by this handler, so a new object per call would break it. Parameters with
  // std::nullopt have no default; the other defaults repeat those in the declaration of
  // tool_retrieve_context, and the two must be changed together.
  static const auto tool = std::make_shared<const core::mcp::ToolHandler>(core::mcp::ToolHandler{
      std::string(RETRIEVE_CONTEXT_DESCRIPTION),
      {{"query", ParamType::text, std::nullopt, ""},
       {"tenant_id", ParamType::text, std::nullopt, ""},
       {"project_id", ParamType::text, std::nullopt, ""},
       {"subject_principal_id", ParamType::text, std::nullopt, ""},
       {"query_type", ParamType::text, Json("auto"), ""},
       {"channel_id", ParamType::text, Json(""), ""},
       {"actor_principal_id", ParamType::text, Json(""), ""},
       {"observed_before", ParamType::text, Json(""), ""}},
      [](const Json& a) {
        // at() throws on a missing key, so the optional arguments must already have been filled in
        // with their defaults when the handler runs.
        const auto text = [&](const char* name) { return a.at(name).get<std::string>(); };
        return tool_retrieve_context(text("query"), text("tenant_id"), text("project_id"),
                                     text("subject_principal_id"), text("query_type"), text("channel_id"),
                                     text("actor_principal_id"), text("observed_before"));
      }});
  return tool;
}

bool register_mcp_retrieval_tool(const std::optional<memory::LocalRuntimeConfig>& config) {
  // A configuration supplied by the caller replaces the loaded one entirely; the two are not
  // merged.
  const memory::LocalRuntimeConfig settings = config ? *config : memory::V6Config::load();
  if (_service_mode() || !_required_flags_enabled(settings)) {
    // Also undoes an earlier registration, so calling again after a flag has been turned off
    // brings the registry into line.
    core::mcp::unregister_external_tool(kToolName, retrieve_context_tool());
    return false;
  }
  core::mcp::register_external_tool(kToolName, retrieve_context_tool());
  return true;
}

}  // namespace engine::mcp_tools
