// The membership gate, alone and in front of appends and reads.
#include <optional>

#include "state_fixture.hpp"
#include "engine/memory/base/state_index/scope_gate.hpp"

namespace state_index_test {
namespace {

// Tests the membership gate first by direct calls to authorize_state_scope and then through ingest
// and the reads, which have to apply the same rules. with_identity creates the identity tables and
// a small cast of members; a test that skips it runs without those tables. check turns the gate's
// answer into a string, so that a table of cases can compare permission and refusal alike. A
// personal scope has an empty channel and needs no tables, while a channel scope is looked up in
// them.
class StateGate : public StateDb {
 protected:
  // Channel "c" of project "p": owner "u", member "m", viewer "v",
  // inactive "gone"; channel "other" belongs to project "p2".
  void with_identity() {
    // Has to run before the members are added, as it makes the tables they go into.
    create_identity_tables(conn);
    add_channel(conn, "c", "p");
    add_channel(conn, "other", "p2");
    add_member(conn, "c", "u", "owner");
    add_member(conn, "c", "m", "member");
    add_member(conn, "c", "v", "viewer");
    add_member(conn, "c", "gone", "member", 0);
  }
  // "allowed", or the identity error's message.
  std::string check(const std::string& channel, std::optional<std::string> actor, const std::string& subject,
                    bool write, const std::string& project = "p") {
    try {
      // The view points into the actor parameter, which lives until check returns. An absent actor
      // stays distinct from an empty one, so both forms reach the gate.
      si::authorize_state_scope(conn, "t", project, subject, channel,
                                actor ? std::optional<std::string_view>(*actor) : std::nullopt, write);
      return "allowed";
    } catch (const si::StateIdentityError& e) {
      return e.what();
    }
  }
};

// project comes last with a default, so that only the case asking under another project has to
// spell it out.
struct GateCase {
  const char* name;
  const char* channel;
  std::optional<std::string> actor;
  const char* subject;
  bool write;
  const char* expect;
  const char* project = "p";
};

TEST_F(StateGate, Rules) {
  with_identity();
  // Several rows fix the order of checks. With neither "x" nor "y" a member, the message names the
  // actor, so the actor is checked before the subject. The viewer rule looks at the actor's role
  // only: "m" may write the state of viewer "v". An unknown channel and one of another project
  // give the same message.
  const GateCase cases[] = {
      {"own personal scope", "", "u", "u", true, "allowed"},
      {"no actor is the subject", "", std::nullopt, "u", true, "allowed"},
      {"empty actor is the subject", "", "", "u", true, "allowed"},
      {"cross-principal personal scope", "", "m", "u", false, "cross-principal access requires an authorized channel"},
      {"empty ids are not the gate's business", "", "", "", true, "allowed"},
      {"member writes an owner's state", "c", "m", "u", true, "allowed"},
      {"viewer reads", "c", "v", "u", false, "allowed"},
      {"viewer writes", "c", "v", "u", true, "viewer cannot write state"},
      {"viewer subject does not block a member", "c", "m", "v", true, "allowed"},
      {"inactive actor", "c", "gone", "u", false, "actor is not an active channel member"},
      {"inactive subject", "c", "u", "gone", false, "subject is not an active channel member"},
      {"neither is a member", "c", "x", "y", false, "actor is not an active channel member"},
      {"same principal must be a member", "c", "x", "x", false, "actor is not an active channel member"},
      {"unknown channel", "nope", "u", "u", false, "unknown channel or project mismatch"},
      {"another project's channel", "other", "u", "u", false, "unknown channel or project mismatch"},
      {"channel asked under another project", "c", "u", "u", false, "unknown channel or project mismatch", "p2"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.channel, c.actor, c.subject, c.write, c.project), c.expect) << c.name;
}

TEST_F(StateGate, ChannelScopesNeedTheIdentityTablesPersonalOnesDoNot) {
  // Passes although no identity table exists, since a personal scope is decided by comparing actor
  // and subject.
  EXPECT_EQ(check("", "u", "u", true), "allowed");
  try {
    si::authorize_state_scope(conn, "t", "p", "u", "c", std::nullopt, false);
    FAIL() << "allowed";
  } catch (const si::StateIdentityError& e) {
    // The caller gets one stable message instead of a raw database error about a missing table.
    EXPECT_STREQ(e.what(), "identity schema is required for channel-scoped state");
    // The database's own error is kept as the cause.
    EXPECT_THROW(std::rethrow_if_nested(e), core::Error);
  }
}

TEST_F(StateGate, MembershipChangesCountOnTheNextCall) {
  with_identity();
  EXPECT_EQ(check("c", "m", "u", true), "allowed");
  // The same connection asks before and after the change, so an answer remembered from the first
  // call would show up here.
  conn.execute("UPDATE identity_channel_memberships SET active=0 WHERE principal_id='m'");
  conn.commit();
  EXPECT_EQ(check("c", "m", "u", true), "actor is not an active channel member");
}

TEST_F(StateGate, AppendsAndReadsPassTheGateUnlessSwitchedOff) {
  with_identity();
  si::StateEvent e = teal_event();
  e.channel_id = "c";
  e.actor_principal_id = "gone";
  try {
    ingest(e);
    FAIL() << "accepted";
  } catch (const si::StateIdentityError& err) {
    EXPECT_STREQ(err.what(), "actor is not an active channel member");
  }
  // The refusal comes before anything is stored.
  EXPECT_EQ(count("memory_state_events"), 0);
  // The same event with the same inactive actor goes in once the gate is off, so membership was
  // the only obstacle.
  EXPECT_EQ(ingest(e, /*enforce=*/false).event_version, 1);

  si::StateQuery q = teal_query();
  q.channel_id = "c";
  q.actor_principal_id = "outsider";
  q.entity = "";  // the gate speaks first
  try {
    si::current_state(conn, q);
    FAIL() << "read";
  } catch (const si::StateIdentityError& err) {
    EXPECT_STREQ(err.what(), "actor is not an active channel member");
  }
  // The entity has to be valid again, because switching off membership does not switch off the
  // checks of the query itself.
  q.entity = "user";
  q.enforce_membership = false;
  EXPECT_EQ(si::current_state(conn, q).value, "teal");
  q.enforce_membership = true;
  // With the gate back on, a viewer may read what it could not write.
  q.actor_principal_id = "v";
  EXPECT_EQ(si::current_state(conn, q).value, "teal");

  si::StateQuery personal = teal_query();
  // Sharing channel "c" with the subject does not help "m" here: the personal scope belongs to its
  // subject alone, and history is gated like the current state.
  personal.actor_principal_id = "m";
  EXPECT_THROW(si::state_history(conn, personal), si::StateIdentityError);
}

}  // namespace
}  // namespace state_index_test
