// The kernel and identity functions of the engine probe, as an embedding
// program drives them over a file database given with --db.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/sqlite_compat.hpp"
#include "support/engine_probe.hpp"
#include "support/test_env.hpp"
#include "support/user_home.hpp"

namespace {

using Json = nlohmann::ordered_json;

class KernelProbe : public ::testing::Test {
 protected:
  testsupport::UserHome home;
  // Depends on home, which therefore has to be declared first.
  std::string db = (home.path() / "k.db").string();
  void SetUp() override { home.env.set("QUILLMERE_PRODUCT", "scrivan"); }
  // Hands the calls over as one ordered list against the test's file; a reply's index is its
  // call's index.
  std::vector<Json> run(const std::vector<Json>& calls) { return testsupport::run_engine_probe(calls, {"--db", db}); }
};

TEST_F(KernelProbe, LanesOverTheFileOfDb) {
  const Json envelope = Json::parse(R"({"project_id":"p1","items":[{"kind":"episode","text":"hello"}]})");
  // Order matters throughout. The port is asserted three times before it is read, the close comes
  // after the two refused constructions, and the calls behind it probe a closed kernel.
  const auto out = run({
      {{"fn", "MemoryKernel"}},
      {{"fn", "kernel.stats"}, {"project_id", "p1"}},
      {{"fn", "kernel.assert_value"}, {"project_id", "p1"}, {"subject", "API"}, {"relation", "port"},
       {"object", "8443"}, {"valid_from", "2026-01-01T00:00:00Z"}},
      {{"fn", "kernel.assert_value"}, {"project_id", "p1"}, {"subject", "API"}, {"relation", "port"},
       {"object", "8443"}},
      {{"fn", "kernel.assert_value"}, {"project_id", "p1"}, {"subject", "API"}, {"relation", "port"},
       {"object", "9443"}, {"valid_from", "2026-02-01T00:00:00Z"}},
      {{"fn", "kernel.current_value"}, {"project_id", "p1"}, {"subject", "the api"}, {"relation", "Port"}},
      {{"fn", "kernel.as_of"}, {"project_id", "p1"}, {"t", "2026-01-15T00:00:00Z"}, {"subject", "api"},
       {"relation", "port"}},
      {{"fn", "kernel.as_of"}, {"project_id", "p1"}, {"t", "yesterday"}},
      {{"fn", "kernel.ingest"}, {"envelope", envelope}},
      {{"fn", "kernel.verify_chain"}, {"project_id", "p1"}},
      {{"fn", "kernel.verify_chain"}, {"project_id", "none"}},
      {{"fn", "kernel.file_changed"}, {"project_id", "p1"},
       {"event", {{"path", "SRC/App.py"}, {"change_type", "created"}, {"timestamp", "2026-01-01T00:00:00Z"}}}},
      {{"fn", "kernel.file_changed"}, {"project_id", "p1"},
       {"event", {{"path", "src/app.py"}, {"change_type", "modified"}, {"timestamp", "2026-01-01T00:00:01Z"}}}},
      {{"fn", "kernel.query"}, {"project_id", "p1"}, {"query", "Which port does the API use?"}},
      {{"fn", "MemoryKernel"}, {"product", "lattis"}, {"config", Json::object()}},
      {{"fn", "MemoryKernel"}, {"governance_max_undelivered", 0}},
      {{"fn", "kernel.close"}},
      {{"fn", "kernel.close"}},
      {{"fn", "kernel.assert_value"}, {"project_id", "p1"}, {"subject", "a"}, {"relation", "b"}, {"object", "c"}},
      {{"fn", "kernel.stats"}, {"project_id", "p1"}},
      {{"fn", "MemoryKernel"}, {"product", "lattis"}},
  });
  EXPECT_EQ(out[0]["embed_mode"], "hash_v1");
  EXPECT_EQ(out[0]["wal"], true);
  // Compared as text, which also fixes the order of the keys, something that comparing selected
  // fields would miss.
  EXPECT_EQ(out[1].dump(),
            R"({"project_id":"p1","wal":true,"embed_mode":"hash_v1","episodes":0,"facts":0,"assertions":0,)"
            R"("abstractions":0,"active_assertions":0,"envelopes":0})");
  EXPECT_EQ(out[2]["decision"], "novel");
  EXPECT_TRUE(out[2]["superseded_id"].is_null());
  EXPECT_TRUE(out[2]["latency_us"].is_number_integer());
  // The same port again without a date is a duplicate. A different port from 2026-02-01
  // contradicts it and supersedes the first assertion, whose id is returned.
  EXPECT_EQ(out[3]["decision"], "duplicate");
  EXPECT_EQ(out[4]["decision"], "contradict");
  EXPECT_EQ(out[4]["superseded_id"], out[2]["assertion_id"]);
  // "the api" and "Port" find what was stored as "API" and "port": article and letter case do not
  // matter to the lookup.
  EXPECT_EQ(out[5]["object"], "9443");
  EXPECT_FALSE(out[5].contains("embedding"));
  ASSERT_EQ(out[6].size(), 1u) << out[6];
  // 15 January lies between the two start dates, 1 January for 8443 and 1 February for 9443, so
  // the superseded port is still the right answer for that moment.
  EXPECT_EQ(out[6][0]["object"], "8443");
  EXPECT_EQ(out[7]["error"], "ValueError") << out[7];
  EXPECT_EQ(out[8]["embed_mode"], "hash_v1");
  EXPECT_EQ(out[9]["ok"], true);
  // Just the ingested envelope is counted; the three assertions made before it add no link to the
  // chain.
  EXPECT_EQ(out[9]["count"], 1);
  // A project without envelopes verifies as intact with a count of 0, not as an error.
  EXPECT_EQ(out[10]["ok"], true);
  EXPECT_EQ(out[10]["count"], 0);
  // Two events one second apart, whose paths differ just in letter case, are folded into one, so
  // the second call returns the first one's id.
  EXPECT_EQ(out[11]["event_id"], out[12]["event_id"]);
  ASSERT_TRUE(out[13].is_object()) << out[13];
  EXPECT_NE(out[13]["block_text"].get<std::string>().find("API port 9443"), std::string::npos);
  // Naming a product and passing a configuration exclude each other, even when the configuration
  // is an empty object.
  EXPECT_EQ(out[14]["error"], "TypeError");
  EXPECT_EQ(out[15]["error"], "ValueError");
  // Closing twice is allowed, and both calls return null.
  EXPECT_TRUE(out[16].is_null());
  EXPECT_TRUE(out[17].is_null());
  // After the close a write fails, whereas stats, in the next call, still answers.
  EXPECT_EQ(out[18]["error"], "DatabaseError") << out[18];
  // The duplicate assertion counts too: it created no new fact of its own, yet it was recorded as
  // an episode.
  EXPECT_EQ(out[19]["episodes"], 4);  // three asserted, one ingested
  // The product name alone, without a configuration, switches on both state lanes.
  EXPECT_EQ(out[20]["config"]["enable_state_index"], true);
  EXPECT_EQ(out[20]["config"]["enable_rung3_structured"], true);

  struct stat st {};
  ASSERT_EQ(::stat(db.c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type. 0600 means that the owner may read
  // and write and nobody else has access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(KernelProbe, IdentityOnAKernelConnectionEnforcesForeignKeys) {
  // Tenant and project are fixed, so the calls vary in id, kind and owner alone.
  auto channel = [](const std::string& id, const std::string& kind, const std::string& owner) {
    return Json{{"fn", "create_channel"}, {"tenant_id", "t"}, {"channel_id", id}, {"project_id", "p"},
                {"channel_kind", kind}, {"owner_principal_id", owner}};
  };
  auto authorize = [](const std::string& actor, const std::string& subject) {
    return Json{{"fn", "authorize_channel_context"}, {"tenant_id", "t"}, {"project_id", "p"}, {"channel_id", "c"},
                {"actor_principal_id", actor}, {"subject_principal_id", subject}};
  };
  // The membership for "missing" is set before a channel exists, to trip the foreign key, and the
  // second "c" follows the first, to trip uniqueness. Null is the reply of a call that succeeded.
  const auto out = run({
      {{"fn", "MemoryKernel"}},
      {{"fn", "apply_identity_schema"}},
      {{"fn", "set_membership"}, {"tenant_id", "t"}, {"channel_id", "missing"}, {"principal_id", "u"}},
      channel("c", "shared", "P"),
      channel("c", "direct", "Q"),
      channel("d", "Shared", "P"),
      {{"fn", "set_membership"}, {"tenant_id", "t"}, {"channel_id", "c"}, {"principal_id", "V"}, {"role", "viewer"}},
      authorize("P", "V"),
      authorize("V", "P"),
      authorize("X", "P"),
  });
  EXPECT_TRUE(out[1].is_null()) << out[1];
  // SQLite checks foreign keys just on connections that ask for it, so this error shows that the
  // kernel's connection does.
  EXPECT_EQ(out[2]["error"], "IntegrityError") << out[2];
  EXPECT_TRUE(out[3].is_null()) << out[3];
  EXPECT_EQ(out[4]["error"], "IntegrityError") << out[4];
  // "Shared" with a capital is refused: the kind is compared exactly, and the error is the
  // identity layer's own, not one from the database.
  EXPECT_EQ(out[5], (Json{{"error", "IdentityError"}, {"message", "channel_kind must be direct or shared"}}));
  EXPECT_TRUE(out[6].is_null());
  // P was not added through set_membership; owning the channel is enough to act in it.
  EXPECT_TRUE(out[7].is_null()) << out[7];
  // V is a member and may be the subject of a request, as the call before shows, but the viewer
  // role does not let V be the actor.
  EXPECT_EQ(out[8]["message"], "viewer cannot request answer generation");
  EXPECT_EQ(out[9]["message"], "actor is not an active channel member");

  core::Connection conn(db);
  // The rejected second creation, with owner Q, did not overwrite the first channel's row.
  EXPECT_EQ(conn.scalar("SELECT created_by FROM identity_channels WHERE channel_id = 'c'")->as_text(), "P");
  // Ten calls leave a single audit row, so the table is not a log of one row per call.
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM identity_audit_events")->as_int(), 1);
}

}  // namespace
