// The assertion route under a scripted decision client (features, keys,
// every action row, the side-key mend) and with the local decision engine
// (a changed value retires the old one bi-temporally).
#include <gtest/gtest.h>

#include "gate_fixture.hpp"
#include "support/user_home.hpp"
#include "engine/errors.hpp"
#include "engine/memory/base/decisions/install_key.hpp"

using namespace gatetest;
namespace ledger = engine::memory::ledger;

namespace {

class AssertionRoute : public GateDb {
 protected:
  AssertionArgs aargs() {
    return AssertionArgs{.source_episode_ids = {1}, .embed_fn = embedder(), .config = &cfg,
                         .decision = {.engine_client = &client}};
  }
  GateOutcome send(const Triple& t, const CandidateFact& c, const std::string& action) {
    // The answer has to be queued before the call, because the route asks the client while it
    // runs. One answer covers one decision; a route that decides twice needs a second one queued.
    client.answer(route(action));
    return route_structured_assertion(conn, "p", c, t, aargs());
  }
  std::int64_t active_rows(const std::string& subject_norm) {
    return committed("assertions", "status = 'active' AND subject_norm = '" + subject_norm + "'");
  }
};

const Triple PORT{"API", "port", "8443"};

}  // namespace

TEST_F(AssertionRoute, FeaturesAndKeys) {
  const auto first = send(PORT, {.text = "API port 8443"}, "novel");
  Json sent = client.input(0);
  EXPECT_EQ(sent["mode"], "assertion");
  // With no stored row, a plain candidate and the default configuration, each of these flags must
  // be sent, and sent as false.
  for (const char* f : {"structured_existing", "structured_same_object", "structured_prior_superseded",
                        "candidate_is_revert", "revert_handling", "candidate_unverified", "quarantine_unverified",
                        "no_resurrect_superseded", "soft_supersession_guard"}) {
    EXPECT_EQ(sent[f], false) << f;
  }
  // There is no row to compare with yet, and the field carries -1.0 rather than 0.0, which could
  // be a real similarity.
  EXPECT_EQ(sent["collision_similarity"], -1.0);

  // The same triple again: its rendering, and so its vector, is the stored one.
  cfg.revert_handling = true;
  // The candidate text is now "x" but the triple is unchanged, so the similarity checked below can
  // come only from the triple's rendering. Answering duplicate_fact avoids adding a second row to
  // the slot.
  send(PORT, {.text = "x", .is_revert = true, .unverified = true}, "duplicate_fact");
  sent = client.input(1);
  EXPECT_EQ(sent["structured_existing"], true);
  EXPECT_EQ(sent["structured_same_object"], true);
  EXPECT_EQ(sent["candidate_is_revert"], true);
  EXPECT_EQ(sent["candidate_unverified"], true);
  EXPECT_EQ(sent["revert_handling"], true);
  EXPECT_NEAR(sent["collision_similarity"].get<double>(), 1.0, 1e-6);  // the same rendering (float32 stored)
  // A stored embedding that cannot be decoded compares as 1.0.
  conn.execute("UPDATE assertions SET embedding = X'00' WHERE id = ?", {*first.fact_id});
  conn.commit();
  // The one-byte blob written above is too short to hold a float32, so this send meets an
  // embedding it cannot decode and must carry on.
  send(PORT, {.text = "x"}, "duplicate_fact");
  EXPECT_EQ(client.input(2)["collision_similarity"], 1.0);

  struct Case {
    Triple triple;
    bool strict;
    bool same;
  };
  // The stored object is "8443". Outer blanks are ignored even in strict mode, so "8443 " is the
  // same, while the inner blank of " 84 43 " makes it different. "8443!" differs in strict mode
  // and matches in loose mode, where the punctuation does not count.
  for (const Case& c : std::vector<Case>{{{"api", "port", " 84 43 "}, true, false},
                                         {{"api", "port", "8443 "}, true, true},
                                         {{"api", "port", "8443!"}, true, false},
                                         {{"api", "port", "8443!"}, false, true}}) {
    cfg.strict_object_supersede = c.strict;
    // A quarantined answer leaves the active 8443 row in place, so each case is compared with the
    // same stored object.
    send(c.triple, {.text = "x"}, "quarantined");
    EXPECT_EQ(client.input(client.calls().size() - 1)["structured_same_object"], c.same) << c.triple.object;
  }
  cfg.strict_object_supersede = true;

  // World scoping: only a non-main world with the switch on adds a prefix.
  struct Key {
    bool scoping;
    std::string world;
    std::string subject_norm;
  };
  for (const Key& k : std::vector<Key>{{false, "staging", "api endpoint"},
                                       {true, "main", "api endpoint"},
                                       {true, "staging", "staging::api endpoint"}}) {
    cfg.world_scoping = k.scoping;
    // Quarantining still writes a row, which gives an id to read the key back from. The normal
    // form drops the article and the capitals: "The API endpoint" becomes "api endpoint", and the
    // staging world puts "staging::" before it.
    const auto out = send({"The API endpoint", "url", "https://x"}, {.text = "y", .world = k.world}, "quarantined");
    EXPECT_EQ((*ledger::get_assertion(other, *out.fact_id))["subject_norm"].as_text(), k.subject_norm);
  }
  EXPECT_EQ(first.decision, "novel");

}

// With both switches on, a paraphrase of subject and relation reaches the
// same slot and supersedes; with them off neither key table is touched.
TEST_F(AssertionRoute, CanonicalKeysWithTheSwitchesOn) {
  cfg.relation_typing = true;
  cfg.entity_canonicalization = true;
  const auto first = send({"The CEO", "is set to", "Ann"}, {.text = "The CEO is set to Ann"}, "novel");
  // Neither the subject's spelling nor the relation's wording repeats the first triple. The match
  // on first.fact_id therefore depends on both being mapped to the shared keys checked below.
  const auto second = send({"the ceo", "equals", "Bo"}, {.text = "the ceo equals Bo"}, "contradict");
  EXPECT_EQ(second.decision, "contradict");
  EXPECT_EQ(second.matched_fact_id, first.fact_id);
  for (const auto id : {*first.fact_id, *second.fact_id}) {
    const auto row = *ledger::get_assertion(other, id);
    EXPECT_EQ(row["subject_norm"].as_text(), "c1");
    EXPECT_EQ(row["relation_norm"].as_text(), "has_value");
  }
  // Both spellings of the subject land on a single alias row, used once by each send.
  EXPECT_EQ(committed("entity_aliases", "uses = 2"), 1);

  cfg.relation_typing = false;
  cfg.entity_canonicalization = false;
  // With the tables gone, a statement that touched them would fail, so the next send succeeding
  // shows that the switched-off path does not use them. The keys then fall back to plain normal
  // forms: "cto" and "is set to".
  other.executescript("DROP TABLE entity_aliases; DROP TABLE canonical_entities;");
  const auto off = send({"The CTO", "is set to", "Cy"}, {.text = "The CTO is set to Cy"}, "novel");
  const auto row = *ledger::get_assertion(other, *off.fact_id);
  EXPECT_EQ(row["subject_norm"].as_text(), "cto");
  EXPECT_EQ(row["relation_norm"].as_text(), "is set to");
}

TEST_F(AssertionRoute, ActionRows) {
  struct Case {
    const char* action;
    bool existing;
    const char* decision;
    // These two columns hold symbolic names, since row ids are not known until the case runs:
    // "active" is the seeded row, "new" is a row other than it, and the empty text means no id at
    // all.
    const char* fact;     // "active", "new" or ""
    const char* matched;  // "active" or ""
    std::int64_t active_after;
    double max_sim;
  };
  // route() reports a similarity of 0.5 in each answer, yet the outcomes expect 1.0 or 0.0, so
  // max_sim is not copied from the decision. A duplicate_fact answer with nothing stored has no
  // row to point at and ends as novel. A judge answer is held back without storing a row.
  const std::vector<Case> cases = {
      {"duplicate_fact", true, "duplicate", "active", "active", 1, 1.0},
      {"quarantined", true, "quarantined", "new", "active", 1, 0.0},
      {"quarantined", false, "quarantined", "new", "", 0, 0.0},
      {"collision_novel", true, "novel", "new", "active", 1, 0.0},
      {"collision_novel", false, "novel", "new", "", 0, 0.0},
      {"novel", true, "novel", "new", "", 1, 0.0},  // refused by the unique index: decided again below
      {"duplicate_fact", false, "novel", "new", "", 1, 0.0},
      {"judge", true, "quarantined", "", "active", 1, 0.0},
      {"contradict", true, "contradict", "new", "active", 1, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.action) + (c.existing ? " with an active row" : ""));
    conn.execute("DELETE FROM assertions");
    conn.execute("DELETE FROM gate_events");
    conn.commit();
    std::optional<std::int64_t> active;
    if (c.existing) active = send(PORT, {.text = "seed"}, "novel").fact_id;
    // The seed leaves its own audit row. It is removed so that the single row expected below
    // belongs to the call under test.
    conn.execute("DELETE FROM gate_events");
    conn.commit();
    // Assigning a new client drops earlier calls and answers but keeps the member's address, which
    // aargs() hands to the route.
    client = testsupport::ScriptedDecisionClient();
    client.answer(route(c.action));
    if (std::string(c.action) == "novel" && c.existing) {
      // The key already holds an active row: a plain novel write meets the
      // unique index, and the route decides again (here: contradict).
      client.answer(route("contradict"));
    }
    const auto out = route_structured_assertion(conn, "p", {.text = "api port 9443", .importance = 6},
                                                {"API", "port", "9443"}, aargs());
    const bool retried = std::string(c.action) == "novel" && c.existing;
    EXPECT_EQ(out.decision, retried ? "contradict" : c.decision);
    const auto which = [&](const char* w, const std::optional<std::int64_t>& got) {
      if (std::string(w) == "active") {
        EXPECT_EQ(got, active);
      } else if (std::string(w) == "new") {
        // When nothing was seeded, active is empty and a set id compares unequal to it, so this
        // check also works for the cases without an existing row.
        EXPECT_TRUE(got && got != active);
      } else {
        EXPECT_FALSE(got);
      }
    };
    which(c.fact, out.fact_id);
    which(retried ? "active" : c.matched, out.matched_fact_id);
    EXPECT_EQ(out.max_sim, c.max_sim);
    EXPECT_FALSE(out.llm_used);
    EXPECT_FALSE(out.sketch_sim);
    const auto rows = audit();
    // The retried novel case asks for two decisions but must still leave one audit row, carrying
    // the final decision.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].decision, out.decision);
    EXPECT_EQ(rows[0].candidate_text, "api port 9443");
    EXPECT_EQ(rows[0].matched_fact_id, out.matched_fact_id);
    EXPECT_EQ(rows[0].max_sim, out.max_sim);
    // The row moves to a side key made of the subject and the object, "api#9443". That leaves the
    // "api" slot to the seed, or empty if there was none, which is why active_after is 1 and 0 for
    // these two cases.
    if (std::string(c.action) == "collision_novel") {
      EXPECT_EQ((*ledger::get_assertion(other, *out.fact_id))["subject_norm"].as_text(), "api#9443");
    }
    EXPECT_EQ(active_rows("api"), c.active_after);
    // A duplicate returns the seeded row, whose object is 8443 and whose importance was not set
    // here, so the checks on the new row do not apply.
    if (out.fact_id && out.decision != "duplicate") {
      const auto row = ledger::get_assertion(other, *out.fact_id);
      EXPECT_EQ((*row)["object"].as_text(), "9443");
      EXPECT_EQ((*row)["importance"].as_int(), 6);
      EXPECT_EQ((*row)["status"].as_text(), out.decision == "quarantined" ? "quarantined" : "active");
    }
  }
}

TEST_F(AssertionRoute, SideKeyRepeatsAreReinforcedOrHeldBack) {
  send(PORT, {.text = "seed"}, "novel");
  // "Port 8443 (TLS only)" and a longer object sharing its first 24
  // characters of normal form land on one side key.
  const Triple tls{"API", "port", "Port 8443 (TLS only) via the edge proxy"};
  const auto first = send(tls, {.text = "a"}, "collision_novel");
  EXPECT_EQ(first.decision, "novel");
  // The normal form is "port 8443 tls only via the edge proxy". Its first 24 characters end at the
  // "t" of "the", so objects that differ later share the key.
  EXPECT_EQ(_disambiguated_key("api", tls.object), "api#port 8443 tls only via t");

  // The side key is already held by the very same object, so the repeat reinforces that row: its
  // use count goes to 1 and no new row is reported.
  const auto again = send(tls, {.text = "b"}, "collision_novel");
  EXPECT_EQ(again, (GateOutcome{.decision = "duplicate", .fact_id = first.fact_id,
                                .matched_fact_id = first.fact_id, .max_sim = 1.0}));
  EXPECT_EQ((*ledger::get_assertion(other, *first.fact_id))["uses"].as_int(), 1);

  // "router" and "proxy" differ only past the cut, so this object meets the same side key with
  // another value. It is stored as quarantined, and the active row is neither replaced nor counted
  // as repeated.
  const auto other_object = send({"API", "port", "Port 8443 (TLS only) via the edge router"}, {.text = "c"},
                                 "collision_novel");
  EXPECT_EQ(other_object.decision, "quarantined");
  EXPECT_EQ(other_object.matched_fact_id, first.fact_id);
  EXPECT_EQ((*ledger::get_assertion(other, *other_object.fact_id))["status"].as_text(), "quarantined");
  EXPECT_EQ(active_rows("api#port 8443 tls only via t"), 1);
  // One audit row per send: the seed, the first side-key row, its repeat and the row held back.
  EXPECT_EQ(audit().size(), 4u);
}

TEST_F(AssertionRoute, StructuredEntryIgnoresTheSwitchAndExtractsReferencesOnlyWhenNoneGiven) {
  // The switch is off, yet the calls below still write assertions.
  cfg.assertions_on = false;
  auto a = aargs();
  client.answer(route("novel"));
  auto out = route_structured_assertion(conn, "p", {.text = "handler in src/api.py uses parse_args()"}, PORT, a);
  auto row = ledger::get_assertion(other, *out.fact_id);
  EXPECT_EQ((*row)["referenced_files"].as_text(), R"(["src/api.py"])");
  EXPECT_FALSE((*row)["referenced_symbols"].is_null());

  a.referenced_files = std::vector<std::string>{"given.py"};
  // A different subject gives this triple a free slot, so the novel answer can be written without
  // meeting the first row.
  client.answer(route("novel"));
  out = route_structured_assertion(conn, "p", {.text = "handler in src/api.py uses parse_args()"},
                                   {"db", "port", "1"}, a);
  row = ledger::get_assertion(other, *out.fact_id);
  EXPECT_EQ((*row)["referenced_files"].as_text(), R"(["given.py"])");
  // The text still mentions parse_args(), but giving the files alone turns off extraction for
  // symbols as well, so the column stays null.
  EXPECT_TRUE((*row)["referenced_symbols"].is_null());
}

TEST_F(LocalEngineGate, ExactRepeatAndAChangedValue) {
  auto out = process_candidate(conn, "p", {.text = "The API port is 8443."}, local_args());
  EXPECT_EQ(out.decision, "novel");
  // Forget the first call's embeddings, so that the emptiness check covers the repeat alone.
  embedded.clear();
  // Case, the comma and the missing full stop are the only differences. The repeat is recognised
  // from the normalised text before an embedding is needed, and it raises the stored fact's use
  // count.
  out = process_candidate(conn, "p", {.text = "the api port, is 8443"}, local_args());
  EXPECT_EQ(out.decision, "duplicate_exact");
  EXPECT_TRUE(embedded.empty());
  const auto row = ledger::get_fact(other, *out.fact_id);
  EXPECT_EQ((*row)["uses"].as_int(), 1);
  EXPECT_EQ((*row)["text_hash"].as_text(), "1f5d7696592c2aef96e236947369e120fce4bc61934b0adc52188386389f8435");

  AssertionArgs a{.source_episode_ids = {1}, .embed_fn = embedder(), .config = &cfg};
  const auto first = route_structured_assertion(conn, "p", {.text = "api port 8443"}, PORT, a);
  // Moving the clock between the two writes gives the change a time of its own to check for.
  set_clock("2026-02-01T10:00:00Z");
  const auto changed = route_structured_assertion(conn, "p", {.text = "api port 9443"}, {"API", "port", "9443"}, a);
  EXPECT_EQ(changed.decision, "contradict");
  EXPECT_EQ(changed.matched_fact_id, first.fact_id);
  const auto old_row = ledger::get_assertion(other, *first.fact_id);
  const auto new_row = ledger::get_assertion(other, *changed.fact_id);
  EXPECT_EQ((*old_row)["status"].as_text(), "superseded");
  // The old row's validity ends at the very moment the new one's begins, leaving neither a gap nor
  // an overlap in the slot's history.
  EXPECT_EQ((*old_row)["valid_to"], (*new_row)["valid_from"]);
  EXPECT_EQ((*new_row)["valid_from"].as_text(), "2026-02-01T10:00:00Z");
}

TEST_F(LocalEngineGate, WithoutADecisionEverythingIsHeldBack) {
  // This must come before the first decision: the process key was reset in SetUp, and the engine
  // now finds a plain file where it needs a directory, so it is unavailable for each call below.
  testsupport::UserHome::write(home.config_dir(), "a file where the configuration directory belongs");
  fact("The API port is 8443.", Vec{1, 0, 0, 0});
  const std::string before = dump("facts");
  // One exact repeat, one unrelated text and one changed value. With a working engine they would
  // be told apart; without one even the repeat is held back.
  for (const char* text : {"the api port, is 8443", "Something new entirely", "The API port is 9443."}) {
    const auto out = process_candidate(conn, "p", {.text = text}, local_args());
    EXPECT_EQ(out.decision, "quarantined") << text;
    EXPECT_EQ(out.max_sim, 0.0);
  }
  // The whole table is unchanged: no new fact was stored, and the repeat did not raise the
  // existing fact's use count.
  EXPECT_EQ(dump("facts"), before);
  EXPECT_EQ(audit().size(), 3u);
  EXPECT_EQ(engine::memory::bridges::decisions_snapshot()["operations"]["gate.route.v1"]["fallbacks"]
                ["PrivateEngineUnavailable"],
            3);

  AssertionArgs a{.source_episode_ids = {1}, .embed_fn = embedder(), .config = &cfg};
  // Unlike the fact path above, the assertion route does store the candidate, as a quarantined row
  // that keeps its text.
  const auto out = route_structured_assertion(conn, "p", {.text = "api port 8443"}, {"api", "port", "8443"}, a);
  EXPECT_EQ(out.decision, "quarantined");
  const auto row = ledger::get_assertion(other, *out.fact_id);
  EXPECT_EQ((*row)["status"].as_text(), "quarantined");
  EXPECT_EQ((*row)["text"].as_text(), "api port 8443");
  EXPECT_EQ((*row)["text_hash"].as_text(), "6e69f85b69f4863949445a7a9c19f42b6f72cfe90a6855f2b59561a3cc050728");
  // The counter runs on from the three candidates, so this one fallback brings it to four.
  EXPECT_EQ(engine::memory::bridges::decisions_snapshot()["operations"]["gate.route.v1"]["fallbacks"]
                ["PrivateEngineUnavailable"],
            4);
  EXPECT_EQ(audit().size(), 4u);
}

// The route's own assertion writes move the project's change count without
// touching a fact or an abstraction: the write gate's cached scans stay warm
// (no read of every stored row), while another writer's assertion still
// makes them read afresh.
TEST_F(AssertionRoute, OwnAssertionWritesKeepTheNearestFactScansWarm) {
  const auto f = fact("the api answers on port 8443", Vec{1, 0, 0, 0});
  abstraction(Vec{0, 1, 0, 0});
  // Both scans must give the right answer each time, so a warm cache that returned wrong rows
  // would fail as well.
  const auto scans = [&] {
    EXPECT_EQ(_top_matches(conn, "p", Vec{1, 0, 0, 0}, 8).front().id, f);
    EXPECT_EQ(_best_abstraction(conn, "p", Vec{0, 1, 0, 0}).second, 1.0);
  };
  // The first pass fills the caches; the load count is taken after it, so later loads stand out.
  scans();
  const std::size_t loads = _fact_matrix_loads();
  // Four different actions, each adding one assertion row: a plain write, a supersession, a
  // quarantine and a side key. The count of 4 below proves that the writes took place before the
  // load count is compared.
  send(PORT, {.text = "API port 8443"}, "novel");
  send({"API", "port", "9443"}, {.text = "API port 9443"}, "contradict");
  send({"API", "port", "7000"}, {.text = "API port 7000"}, "quarantined");
  send({"API", "port", "7001"}, {.text = "API port 7001"}, "collision_novel");
  ASSERT_EQ(committed("assertions"), 4);
  scans();
  EXPECT_EQ(_fact_matrix_loads(), loads);

  // This update touches no fact either, but it comes from another connection, so the cached scans
  // cannot count it as their own write. Each of the two scans loads once more.
  other.execute("UPDATE assertions SET status = 'demoted' WHERE status = 'active'");
  other.commit();
  scans();
  EXPECT_EQ(_fact_matrix_loads(), loads + 2) << "both scans read afresh after a foreign write";
}
