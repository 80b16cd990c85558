// The identity gate in front of every state read and write: a personal
// (empty-channel) scope is open to its subject alone; a channel scope needs
// a channel of the requested project and active membership of both actor
// and subject, and a "viewer" actor may read but not write.
//
// Read-only: reads at most one channel row and two membership rows of the
// identity model's tables (which it never creates or writes), keeps no
// cache, and so sees a membership change on the next call. Runs inside the
// caller's transaction when there is one.
#pragma once

#include <optional>
#include <string_view>

#include "core/sqlite_compat.hpp"

namespace engine::memory::state_index {

/// The public gate. The actor is `actor_principal_id` when present and not
/// empty, else the subject (neither is trimmed). Returns when the access is
/// allowed; otherwise throws StateIdentityError with one of:
///   "cross-principal access requires an authorized channel"
///   "identity schema is required for channel-scoped state" (the database
///     error nested as its cause)
///   "unknown channel or project mismatch"
///   "actor is not an active channel member" / "subject is not ..."
///   "viewer cannot write state"
/// A database error of a membership lookup propagates as it is.
void authorize_state_scope(core::Connection& conn, std::string_view tenant_id, std::string_view project_id,
                           std::string_view subject_principal_id, std::string_view channel_id = "",
                           std::optional<std::string_view> actor_principal_id = std::nullopt, bool write = false);

/// The rules themselves, with the actor taken exactly as passed.
void _authorize_scope(core::Connection& conn, std::string_view tenant_id, std::string_view project_id,
                      std::string_view channel_id, std::string_view actor_principal_id,
                      std::string_view subject_principal_id, bool write);

}  // namespace engine::memory::state_index
