/*
 * Runs channel creation, membership changes and authorisation against an in-memory SQLite
 * database, checking both the answer and the rows left behind. Creating a channel also makes its
 * owner an active member, and authorisation then reads the channel and the memberships and writes
 * one audit row for each grant. Refusals by rule arrive as IdentityError with a fixed message,
 * while database failures keep their own exception types. The tests also pin down transactions:
 * creation commits by itself when nothing was pending, and otherwise leaves the caller's open work
 * alone.
 */
#include "engine/identity/channels.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/sqlite_compat.hpp"

namespace {

namespace id = engine::identity;

class IdentityDb : public ::testing::Test {
 protected:
  core::Connection conn{":memory:"};
  void SetUp() override {
    conn.execute("PRAGMA foreign_keys = ON");
    id::apply_identity_schema(conn);
  }
  std::int64_t count(const std::string& table) {
    return conn.scalar("SELECT COUNT(*) FROM " + table)->as_int();
  }
  // Runs `fn` and returns the IdentityError message, or nullopt when it passed.
  template <class Fn>
  std::optional<std::string> refusal(Fn fn) {
    // Only IdentityError is caught; a database error passes through and fails the test instead of
    // looking like a refusal.
    try {
      fn();
    } catch (const id::IdentityError& e) {
      return std::string(e.what());
    }
    return std::nullopt;
  }
};

TEST_F(IdentityDb, SchemaIsIdempotentAndTimesAreWholeSecondsZ) {
  id::apply_identity_schema(conn);
  auto now = id::_now();
  // Ten characters of date, the T, eight of time and the Z make 20, so fractions of a second or a
  // numeric offset would break the length.
  EXPECT_EQ(now.size(), 20u);
  EXPECT_EQ(now.back(), 'Z');
  EXPECT_EQ(now[10], 'T');
}

TEST_F(IdentityDb, CreatedChannelMakesOwnerActiveAndAuthorisesAndAudits) {
  id::create_channel(conn, "t", "c", "p", "shared", "P");
  auto ch = conn.query_one("SELECT project_id, channel_kind, created_by, created_at FROM identity_channels");
  ASSERT_TRUE(ch);
  EXPECT_EQ((*ch)[0].as_text(), "p");
  EXPECT_EQ((*ch)[1].as_text(), "shared");
  EXPECT_EQ((*ch)[2].as_text(), "P");
  EXPECT_EQ((*ch)[3].as_text().size(), 20u);
  auto m = conn.query_one("SELECT principal_id, role, active FROM identity_channel_memberships");
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)[0].as_text(), "P");
  EXPECT_EQ((*m)[1].as_text(), "owner");
  EXPECT_EQ((*m)[2].as_int(), 1);
  EXPECT_FALSE(conn.in_transaction());

  // The project comes before the channel here, while create_channel takes the channel first; all
  // are strings, so a swap compiles.
  id::authorize_channel_context(conn, "t", "p", "c", "P", "P");
  auto a = conn.query_one("SELECT tenant_id, channel_id, actor_principal_id, subject_principal_id, action "
                          "FROM identity_audit_events");
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)[4].as_text(), "answer");
  EXPECT_EQ(count("identity_audit_events"), 1);
}

TEST_F(IdentityDb, ShapeChecksRefuseWithFixedMessagesAndWriteNothing) {
  struct Case {
    std::string kind, tenant, channel, project, owner, message;
  };
  // The all-empty case shows that the kind is checked before the required fields. Kinds match
  // exactly, so a capital letter or a trailing space is refused.
  const std::vector<Case> cases = {
      {"Shared", "t", "c", "p", "P", "channel_kind must be direct or shared"},
      {"", "", "", "", "", "channel_kind must be direct or shared"},
      {"direct ", "t", "c", "p", "P", "channel_kind must be direct or shared"},
      {"direct", "", "c", "p", "P", "tenant, channel, project, and owner are required"},
      {"direct", "t", "", "p", "P", "tenant, channel, project, and owner are required"},
      {"shared", "t", "c", "", "P", "tenant, channel, project, and owner are required"},
      {"shared", "t", "c", "p", "", "tenant, channel, project, and owner are required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + "/" + c.owner);
    EXPECT_EQ(refusal([&] { id::create_channel(conn, c.tenant, c.channel, c.project, c.kind, c.owner); }),
              c.message);
  }
  EXPECT_EQ(count("identity_channels"), 0);
  // White space counts as content.
  id::create_channel(conn, "t", "c", "p", "direct", " ");
  EXPECT_EQ(count("identity_channel_memberships"), 1);
  for (const std::string role : {"Owner", "", "admin", "member "}) {
    EXPECT_EQ(refusal([&] { id::set_membership(conn, "t", "c", "Q", role); }),
              "membership role must be owner, member, or viewer");
  }
  EXPECT_EQ(count("identity_channel_memberships"), 1);
}

TEST_F(IdentityDb, AuthorisationChecksRunInOrderAndRefusalsLeaveNoAuditRow) {
  id::create_channel(conn, "t", "c", "p", "shared", "O");
  // The same channel name under a second tenant shows that channels are told apart by tenant, so
  // t2 with project p must not find the first one.
  id::create_channel(conn, "t2", "c", "p2", "direct", "O");
  id::set_membership(conn, "t", "c", "M");
  id::set_membership(conn, "t", "c", "V", "viewer");
  id::set_membership(conn, "t", "c", "X", "member", false);
  struct Case {
    std::string tenant, project, channel, actor, subject;
    std::optional<std::string> message;
  };
  // Z as both actor and subject gets the actor message, which fixes the order of those two checks.
  // A viewer may be the subject of an answer (M for V) but not ask for one, even about itself.
  const std::vector<Case> cases = {
      {"t", "p", "nope", "O", "O", "unknown channel or project mismatch"},
      {"t", "p2", "c", "O", "O", "unknown channel or project mismatch"},
      {"t", "P", "c", "O", "O", "unknown channel or project mismatch"},
      {"t2", "p", "c", "O", "O", "unknown channel or project mismatch"},
      {"t", "p", "c", "Z", "Z", "actor is not an active channel member"},
      {"t", "p", "c", "X", "M", "actor is not an active channel member"},
      {"t", "p", "c", "M", "X", "subject is not an active channel member"},
      {"t", "p", "c", "O", "Z", "subject is not an active channel member"},
      {"t", "p", "c", "V", "M", "viewer cannot request answer generation"},
      {"t", "p", "c", "V", "V", "viewer cannot request answer generation"},
      {"t", "p", "c", "M", "V", std::nullopt},
      {"t", "p", "c", "O", "M", std::nullopt},
      {"t2", "p2", "c", "O", "O", std::nullopt},
  };
  std::int64_t granted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tenant + "/" + c.project + "/" + c.actor + "->" + c.subject);
    auto before = count("identity_audit_events");
    EXPECT_EQ(refusal([&] { id::authorize_channel_context(conn, c.tenant, c.project, c.channel, c.actor, c.subject); }),
              c.message);
    if (!c.message) ++granted;
    EXPECT_EQ(count("identity_audit_events"), before + (c.message ? 0 : 1));
  }
  EXPECT_EQ(count("identity_audit_events"), granted);
  // A viewer stays refused whatever action is named; reactivation restores access.
  EXPECT_TRUE(refusal([&] { id::authorize_channel_context(conn, "t", "p", "c", "V", "M", "read"); }));
  // Setting an existing membership updates its row, so the inactive X comes back without a
  // duplicate key error.
  id::set_membership(conn, "t", "c", "X", "member", true);
  id::authorize_channel_context(conn, "t", "p", "c", "X", "M", "summarise");
  EXPECT_EQ(conn.scalar("SELECT action FROM identity_audit_events ORDER BY id DESC LIMIT 1")->as_text(), "summarise");
}

TEST_F(IdentityDb, DatabaseErrorsPassAndChannelCreationIsOneUnit) {
  id::create_channel(conn, "t", "c", "p", "shared", "O");
  // The key is already taken, so a different project, kind and owner neither replace the stored
  // channel nor add Q as a member.
  EXPECT_THROW(id::create_channel(conn, "t", "c", "other", "direct", "Q"), core::IntegrityError);
  EXPECT_EQ(conn.scalar("SELECT project_id FROM identity_channels")->as_text(), "p");
  EXPECT_EQ(count("identity_channel_memberships"), 1);
  EXPECT_THROW(id::set_membership(conn, "t", "missing", "Q"), core::IntegrityError);
  // Clears whatever the failed insert left open, so the transaction seen further down can only
  // come from the pending audit row.
  conn.rollback();

  // A failing owner membership takes the channel row back, and the caller's
  // earlier pending work stays pending.
  conn.executescript(
      "CREATE TRIGGER refuse_owner BEFORE INSERT ON identity_channel_memberships "
      "WHEN NEW.principal_id = 'bad' BEGIN SELECT RAISE(ABORT, 'owner refused'); END;");
  conn.execute("INSERT INTO identity_audit_events (ts, tenant_id, channel_id, actor_principal_id, "
               "subject_principal_id, action) VALUES ('x', 't', 'c', 'a', 's', 'pending')");
  EXPECT_THROW(id::create_channel(conn, "t", "c2", "p", "shared", "bad"), core::IntegrityError);
  // The channel insert had succeeded before the trigger stopped the membership. Undoing it with a
  // full rollback would also close this transaction and lose the audit row counted below.
  EXPECT_TRUE(conn.in_transaction());
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM identity_channels WHERE channel_id = 'c2'")->as_int(), 0);
  EXPECT_EQ(count("identity_audit_events"), 1);
  conn.commit();
  EXPECT_EQ(count("identity_channels"), 1);

  // Without the schema the missing table surfaces as a database error, not as an IdentityError.
  core::Connection bare{":memory:"};
  EXPECT_THROW(id::set_membership(bare, "t", "c", "Q"), core::OperationalError);
}

}  // namespace
