/*
 * Stores channels, their members and the granted checks in three tables, and decides whether one
 * principal may act on another in a channel. Membership rows are written through write_membership,
 * which leaves the commit to its caller, so that create_channel can hold the channel and its owner
 * in one savepoint. authorize_channel_context reads those rows, refuses by throwing IdentityError
 * and adds an audit row once its checks have passed. The tables have to exist before the other
 * operations run, so apply_identity_schema comes first.
 */
#include "engine/identity/channels.hpp"

#include "common/timefmt.hpp"
#include "engine/memory/base/ledger/batch.hpp"

namespace engine::identity {

namespace {

// The CHECK lists repeat the words tested in create_channel and check_role, so a new kind or role
// has to be added in both places. IF NOT EXISTS leaves a table that is already there as it is,
// with its old CHECK.
constexpr const char* kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS identity_channels (
  tenant_id TEXT NOT NULL,
  channel_id TEXT NOT NULL,
  project_id TEXT NOT NULL,
  channel_kind TEXT NOT NULL CHECK (channel_kind IN ('direct', 'shared')),
  created_by TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (tenant_id, channel_id)
);
CREATE TABLE IF NOT EXISTS identity_channel_memberships (
  tenant_id TEXT NOT NULL,
  channel_id TEXT NOT NULL,
  principal_id TEXT NOT NULL,
  role TEXT NOT NULL CHECK (role IN ('owner', 'member', 'viewer')),
  active INTEGER NOT NULL DEFAULT 1,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (tenant_id, channel_id, principal_id),
  FOREIGN KEY (tenant_id, channel_id) REFERENCES identity_channels(tenant_id, channel_id)
);
CREATE INDEX IF NOT EXISTS idx_identity_membership_principal
  ON identity_channel_memberships(tenant_id, principal_id, active);
CREATE TABLE IF NOT EXISTS identity_audit_events (
  id INTEGER PRIMARY KEY,
  ts TEXT NOT NULL,
  tenant_id TEXT NOT NULL,
  channel_id TEXT NOT NULL,
  actor_principal_id TEXT NOT NULL,
  subject_principal_id TEXT NOT NULL,
  action TEXT NOT NULL
);
)SQL";

// Runs ahead of the SQL, so a wrong role is reported as IdentityError and not as the database's
// constraint error.
void check_role(const std::string& role) {
  if (role != "owner" && role != "member" && role != "viewer")
    throw IdentityError("membership role must be owner, member, or viewer");
}

// Inserts or replaces the membership row without committing.
void write_membership(core::Connection& conn, const std::string& tenant_id, const std::string& channel_id,
                      const std::string& principal_id, const std::string& role, bool active) {
  // One row per principal and channel: making an active member an inactive viewer overwrites the
  // same row. Deactivating keeps the row, so readers have to test `active`.
  conn.execute(
      "INSERT INTO identity_channel_memberships (tenant_id, channel_id, principal_id, role, active, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (tenant_id, channel_id, principal_id) DO UPDATE SET "
      "role = excluded.role, active = excluded.active, updated_at = excluded.updated_at",
      {tenant_id, channel_id, principal_id, role, active ? 1 : 0, _now()});
}

// A missing row and an inactive one are refused alike; `side` opens the message, as in "actor is
// not an active channel member".
void require_active_member(core::Connection& conn, const std::string& tenant_id, const std::string& channel_id,
                           const std::string& principal_id, const char* side) {
  auto row = conn.query_one(
      "SELECT 1 FROM identity_channel_memberships "
      "WHERE tenant_id = ? AND channel_id = ? AND principal_id = ? AND active = 1",
      {tenant_id, channel_id, principal_id});
  if (!row) throw IdentityError(std::string(side) + " is not an active channel member");
}

}  // namespace

std::string _now() { return common::iso_utc_z(common::system_clock().now(), common::TimeSpec::Seconds); }

void apply_identity_schema(core::Connection& conn) {
  conn.commit();
  conn.executescript(kSchema);
  conn.commit();
}

void create_channel(core::Connection& conn, const std::string& tenant_id, const std::string& channel_id,
                    const std::string& project_id, const std::string& channel_kind,
                    const std::string& owner_principal_id) {
  if (channel_kind != "direct" && channel_kind != "shared")
    throw IdentityError("channel_kind must be direct or shared");
  if (tenant_id.empty() || channel_id.empty() || project_id.empty() || owner_principal_id.empty())
    throw IdentityError("tenant, channel, project, and owner are required");
  // The channel and its owner are one unit: the savepoint takes the channel
  // row back when the membership fails and leaves earlier pending work alone.
  memory::ledger::Savepoint unit(conn, "identity_create_channel");
  // The channel row goes in first because the membership's foreign key refers to it.
  conn.execute(
      "INSERT INTO identity_channels (tenant_id, channel_id, project_id, channel_kind, created_by, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?)",
      {tenant_id, channel_id, project_id, channel_kind, owner_principal_id, _now()});
  write_membership(conn, tenant_id, channel_id, owner_principal_id, "owner", true);
  // Releasing only ends the savepoint. The commit after it makes both rows lasting, together with
  // whatever the caller had pending.
  unit.release();
  conn.commit();
}

void set_membership(core::Connection& conn, const std::string& tenant_id, const std::string& channel_id,
                    const std::string& principal_id, const std::string& role, bool active) {
  check_role(role);
  write_membership(conn, tenant_id, channel_id, principal_id, role, active);
  conn.commit();
}

void authorize_channel_context(core::Connection& conn, const std::string& tenant_id,
                               const std::string& project_id, const std::string& channel_id,
                               const std::string& actor_principal_id, const std::string& subject_principal_id,
                               const std::string& action) {
  auto channel = conn.query_one("SELECT project_id FROM identity_channels WHERE tenant_id = ? AND channel_id = ?",
                                {tenant_id, channel_id});
  // A missing channel and a channel of another project give the same message. The null and type
  // tests stand before as_text, which is reached only for a text value.
  if (!channel || (*channel)[0].is_null() || (*channel)[0].type() != core::Value::Type::text ||
      (*channel)[0].as_text() != project_id)
    throw IdentityError("unknown channel or project mismatch");
  require_active_member(conn, tenant_id, channel_id, actor_principal_id, "actor");
  require_active_member(conn, tenant_id, channel_id, subject_principal_id, "subject");
  // This query needs no `active` condition, since an inactive actor was refused above. Only the
  // actor's role counts: a viewer may still be the subject.
  auto role = conn.scalar(
      "SELECT role FROM identity_channel_memberships WHERE tenant_id = ? AND channel_id = ? AND principal_id = ?",
      {tenant_id, channel_id, actor_principal_id});
  if (role && role->type() == core::Value::Type::text && role->as_text() == "viewer")
    throw IdentityError("viewer cannot request answer generation");
  // `action` is recorded but plays no part in the decision. The row is written last, so a refused
  // request leaves no audit entry, and a failing insert throws before the caller is told of a
  // grant.
  conn.execute(
      "INSERT INTO identity_audit_events "
      "(ts, tenant_id, channel_id, actor_principal_id, subject_principal_id, action) VALUES (?, ?, ?, ?, ?, ?)",
      {_now(), tenant_id, channel_id, actor_principal_id, subject_principal_id, action});
  conn.commit();
}

}  // namespace engine::identity
