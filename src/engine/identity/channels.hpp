// The explicit multi-party identity model: a tenant's channels (each bound
// to one project), the principals that are members of a channel with a
// role, and the check that an acting principal may act in a channel on a
// subject principal. Granted checks are recorded in `identity_audit_events`.
//
// This module owns the tables `identity_channels`,
// `identity_channel_memberships` and `identity_audit_events`; the state
// index only reads the first two. The operations check the shape of their
// arguments, not the rights of a caller: the embedding program decides who
// may create channels and change memberships.
//
// Every operation runs on the caller's connection and thread, takes no lock
// and commits the connection's pending work at its end. Database errors
// (a duplicate channel, a membership of a missing channel where foreign
// keys are enforced, missing tables) pass to the caller unchanged.
#pragma once

#include <string>

#include "core/sqlite_compat.hpp"
#include "engine/errors.hpp"

namespace engine::identity {

/// A malformed or unauthorised channel, membership or actor/subject pair.
class IdentityError : public ValueError {
 public:
  using ValueError::ValueError;
};

/// Creates the three tables and the membership index where missing (commits
/// pending work first, then after). Safe to call at every start.
void apply_identity_schema(core::Connection& conn);

/// Creates the channel and makes `owner_principal_id` its active owner, as
/// one unit: when the owner's membership fails, the channel row is taken back
/// and the caller's earlier pending work is left as it was. Raises
/// IdentityError for a kind other than "direct"/"shared" (checked first) or
/// an empty id; the database's IntegrityError for an existing channel.
void create_channel(core::Connection& conn, const std::string& tenant_id, const std::string& channel_id,
                    const std::string& project_id, const std::string& channel_kind,
                    const std::string& owner_principal_id);

/// Creates or replaces one principal's membership (role, active flag, time)
/// and commits. Raises IdentityError for a role other than "owner",
/// "member" or "viewer".
void set_membership(core::Connection& conn, const std::string& tenant_id, const std::string& channel_id,
                    const std::string& principal_id, const std::string& role = "member", bool active = true);

/// Returns when the actor may act on the subject in the channel of
/// `project_id`, after recording the grant; raises IdentityError (writing
/// nothing) for an unknown channel or another project, an actor or subject
/// without an active membership (actor checked first), or a viewer actor.
void authorize_channel_context(core::Connection& conn, const std::string& tenant_id,
                               const std::string& project_id, const std::string& channel_id,
                               const std::string& actor_principal_id, const std::string& subject_principal_id,
                               const std::string& action = "answer");

/// Now in UTC, whole seconds, with "Z" (20 characters).
std::string _now();

}  // namespace engine::identity
