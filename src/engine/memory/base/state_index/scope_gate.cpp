/*
 * Decides whether an actor may touch a subject's state, and answers by returning or by throwing
 * StateIdentityError. authorize_state_scope settles who the actor is and hands over to
 * _authorize_scope, which tests the personal case first, then the channel, then both memberships
 * and last the role. The first failed check ends the call, so the message names the earliest
 * problem.
 */
#include "engine/memory/base/state_index/scope_gate.hpp"

#include <exception>
#include <map>
#include <string>

#include "engine/memory/base/state_index/records.hpp"
#include "engine/memory/base/state_index/stored_values.hpp"

namespace engine::memory::state_index {

void _authorize_scope(core::Connection& conn, std::string_view tenant_id, std::string_view project_id,
                      std::string_view channel_id, std::string_view actor_principal_id,
                      std::string_view subject_principal_id, bool write) {
  // `write` plays no part here: a subject may both read and write its own personal scope.
  if (channel_id.empty()) {
    if (actor_principal_id != subject_principal_id) {
      throw StateIdentityError("cross-principal access requires an authorized channel");
    }
    return;
  }
  std::optional<core::Row> channel;
  try {
    channel = conn.query_one("SELECT project_id FROM identity_channels WHERE tenant_id=? AND channel_id=?",
                             {tenant_id, channel_id});
  } catch (const core::Error&) {
    std::throw_with_nested(StateIdentityError("identity schema is required for channel-scoped state"));
  }
  if (!channel || stored_text((*channel)[0]) != project_id) {
    throw StateIdentityError("unknown channel or project mismatch");
  }
  std::map<std::string, std::string, std::less<>> roles;
  // The actor goes first, so when neither is a member the error names the actor. If both are the
  // same principal, one row is read twice and the map holds one role.
  for (const auto& [label, principal] : {std::pair<std::string_view, std::string_view>{"actor", actor_principal_id},
                                         {"subject", subject_principal_id}}) {
    const auto row = conn.query_one(
        "SELECT role FROM identity_channel_memberships WHERE tenant_id=? AND channel_id=? AND principal_id=? "
        "AND active=1",
        {tenant_id, channel_id, principal});
    if (!row) throw StateIdentityError(std::string(label) + " is not an active channel member");
    roles[std::string(principal)] = stored_text((*row)[0]);
  }
  // find cannot miss, because the loop has either stored the actor's role or thrown. A subject who
  // is a viewer does not block another actor's write.
  if (write && roles.find(actor_principal_id)->second == "viewer") {
    throw StateIdentityError("viewer cannot write state");
  }
}

void authorize_state_scope(core::Connection& conn, std::string_view tenant_id, std::string_view project_id,
                           std::string_view subject_principal_id, std::string_view channel_id,
                           std::optional<std::string_view> actor_principal_id, bool write) {
  const std::string_view actor =
      actor_principal_id && !actor_principal_id->empty() ? *actor_principal_id : subject_principal_id;
  _authorize_scope(conn, tenant_id, project_id, channel_id, actor, subject_principal_id, write);
}

}  // namespace engine::memory::state_index
