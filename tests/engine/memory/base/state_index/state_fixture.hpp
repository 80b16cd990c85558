// Shared setup of the state-index tests: a database with the schema, a
// fixed clock, one valid event to vary, and the identity model's tables.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "common/timefmt.hpp"
#include "core/sqlite_compat.hpp"
#include "support/test_env.hpp"
#include "engine/identity/channels.hpp"
#include "engine/memory/base/state_index/append.hpp"
#include "engine/memory/base/state_index/reads.hpp"
#include "engine/memory/base/state_index/records.hpp"
#include "engine/memory/base/state_index/schema.hpp"

namespace state_index_test {

namespace si = engine::memory::state_index;

// Has the 64 hex digits that validation demands of source_hash; 63 or 65 digits are refused.
inline const std::string kZeroHash(64, '0');

/// The event of the worked example: teal as the favourite colour of "u".
inline si::StateEvent teal_event(const std::string& idempotency_key = "k1") {
  // Entity and predicate are in mixed case on purpose: validation folds them to "user" and
  // "favorite color", the spelling that teal_query() asks for. The actor is left unset, so it
  // falls back to the subject "u".
  si::StateEvent e;
  e.tenant_id = "t";
  e.project_id = "p";
  e.subject_principal_id = "u";
  e.namespace_ = "prefs";
  e.entity = "User";
  e.predicate = "Favorite Color";
  e.value = "teal";
  e.valid_from = "2024-03-01";
  e.observed_at = "2024-03-01T10:00:00Z";
  e.source_ref = "r";
  e.source_hash = kZeroHash;
  e.extractor_version = "x/1";
  e.idempotency_key = idempotency_key;
  return e;
}

inline void create_identity_tables(core::Connection& conn) {
  engine::identity::apply_identity_schema(conn);
}

// The insert names no columns, so the values must follow the table's column order. The commit
// matters as well: a write leaves a transaction open on the connection, and ingest refuses such a
// connection.
inline void add_channel(core::Connection& conn, const std::string& channel, const std::string& project,
                        const std::string& tenant = "t") {
  conn.execute("INSERT INTO identity_channels VALUES (?,?,?,'shared','owner','2024-01-01T00:00:00Z')",
               {tenant, channel, project});
  conn.commit();
}

inline void add_member(core::Connection& conn, const std::string& channel, const std::string& principal,
                       const std::string& role, int active = 1, const std::string& tenant = "t") {
  conn.execute("INSERT INTO identity_channel_memberships VALUES (?,?,?,?,?,'2024-01-01T00:00:00Z')",
               {tenant, channel, principal, role, active});
  conn.commit();
}

/// A file database with the schema applied and a clock fixed at
/// 2024-06-01T00:00:00Z.
class StateDb : public ::testing::Test {
 protected:
  // Members are built in this order and destroyed in reverse: the directory must exist before the
  // path and the connection, and the connection is gone before the directory.
  testsupport::TempDir dir;
  std::string path = (dir.path() / "core.db").string();
  core::Connection conn{path};
  common::FixedClock clock{common::parse_iso8601("2024-06-01T00:00:00Z").value()};

  void SetUp() override { si::apply_state_index_schema(conn); }

  si::AppendResult ingest(const si::StateEvent& e, bool enforce = true) {
    return si::ingest_state_event(conn, e, enforce, nullptr, clock);
  }
  // A table name cannot be a bound parameter, so it is joined into the SQL; pass literals.
  std::int64_t count(const std::string& table) {
    return conn.scalar("SELECT COUNT(*) FROM " + table)->as_int();
  }
  // Selects the state that teal_event() writes, with the keys in their folded form.
  static si::StateQuery teal_query() {
    si::StateQuery q;
    q.tenant_id = "t";
    q.project_id = "p";
    q.subject_principal_id = "u";
    q.namespace_ = "prefs";
    q.entity = "user";
    q.predicate = "favorite color";
    return q;
  }
};

}  // namespace state_index_test
