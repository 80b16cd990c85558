// Question routing: phrase matching without route words, the cues and
// flags that alone reach the decision service, the local refusals, and the
// sealed witness of each read mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "support/scripted_decision_client.hpp"
#include "engine/memory/base/state_index/state_fixture.hpp"
#include "engine/memory/answer/state_rung3/routing.hpp"

namespace {

using namespace state_index_test;
namespace r3 = engine::memory::state_rung3;
namespace bridges = engine::memory::bridges;
using r3::Json;
using testsupport::ScriptedDecisionClient;

// An empty selected id stands for a refusal: routed becomes false and selected_key_id becomes null
// rather than an empty string.
Json route_answer(const std::string& selected, const std::string& mode, const std::string& category,
                  const std::string& reason) {
  Json r{{"routed", !selected.empty()}, {"mode", mode},       {"category", category},
         {"reason_code", reason},       {"selected_key_id", selected.empty() ? Json(nullptr) : Json(selected)},
         {"policy_version", "quillmere-state-route/1"}};
  return r;
}

Json declined() { return route_answer("", "none", "none", "no_exact_indexed_key"); }

si::StateEvent deploy_event(const std::string& value, const std::string& valid_from, const std::string& idem) {
  si::StateEvent e = teal_event(idem);
  e.namespace_ = "ops";
  e.entity = "project";
  e.predicate = "deploy target";
  e.value = value;
  e.valid_from = valid_from;
  // Both times derive from one date, and the source reference below derives from idem, so a test
  // can tell from a witness which seeded event it was read from.
  e.observed_at = valid_from + "T09:00:00Z";
  e.source_ref = "turn-" + idem;
  return e;
}

r3::StateRouteScope personal() {
  r3::StateRouteScope s;
  s.tenant_id = "t";
  s.project_id = "p";
  s.subject_principal_id = "u";
  return s;
}

class StateRouting : public StateDb {
 protected:
  void SetUp() override {
    StateDb::SetUp();
    // SQLite then does not wait for its writes to reach the disk. That matters only if the system
    // crashes, and it makes the large seeding loops faster.
    conn.execute("PRAGMA synchronous=OFF");
  }
  // Two values of one key, valid from 1 March and from 1 May. A question about 1 April must
  // therefore find "staging-eu", while a history holds both.
  void seed_deploy_target() {
    StateDb::ingest(deploy_event("staging-eu", "2024-03-01", "d1"));
    StateDb::ingest(deploy_event("prod-us", "2024-05-01", "d2"));
  }
  void seed_keys(int count) {
    std::vector<si::StateEvent> batch;
    for (int i = 0; i < count; ++i) {
      si::StateEvent e = teal_event("bulk-" + std::to_string(i));
      // Starting at 1000 keeps the numbers four digits long, so their order as text equals their
      // order as numbers. The catalogue test relies on "field 1000" sorting first.
      e.predicate = "field " + std::to_string(1000 + i);
      batch.push_back(e);
      // Ingests whenever a batch is full and once more at the last event, so a count that is not a
      // multiple of kMaxStateBatch leaves nothing behind.
      if (batch.size() == si::kMaxStateBatch || i + 1 == count) {
        si::ingest_state_events(conn, batch, true, nullptr, clock);
        batch.clear();
      }
    }
  }
  r3::StateQueryRoute route(const std::string& question, ScriptedDecisionClient& client,
                            const r3::StateRouteScope& scope = personal()) {
    return r3::route_indexed_state_query(conn, question, scope, {std::nullopt, &client});
  }
  // Skips the decision client and returns a ready policy whatever the catalogue or cues contain.
  // That lets tests hand the router answers with a bad index or no mode and watch its own checks.
  r3::StateQueryRoute planned(const std::string& question, const bridges::StateRoutePolicy& policy,
                              const r3::StateRouteScope& scope = personal()) {
    return r3::route_indexed_state_query(
        conn, question, scope,
        [&](std::span<const bridges::StateKeyMatch>, const bridges::StateRouteCues&, bool) { return policy; });
  }
};

TEST(StatePhrases, WholePhrasesOfThePhraseFormOnly) {
  struct Case {
    const char* question;
    const char* phrase;
    bool present;
  };
  // Question and phrase are both put into the phrase form before matching, so "deploy_target",
  // "deploy-target" and "deployTarget" all match "deploy target". The match needs word boundaries,
  // which keeps "api" out of "apiary" and "deploy target" out of "deploytarget". A phrase made
  // only of punctuation becomes empty and must not match, or it would be found in every question.
  const std::vector<Case> cases = {
      {"What is the API key?", "api", true},
      {"Tell me about an apiary", "api", false},
      {"what is the deploy target of it", "deploy_target", true},
      {"what is the deploy target of it", "deploy-target", true},
      {"what is the deploy target of it", "deployTarget", true},
      {"what is the deploytarget", "deploy target", false},
      {"Where is the STRASSE office", "Stra\xc3\x9f" "e", true},
      {"anything", "!!!", false},
      {"", "api", false},
      {"api", "api", true},
      {"my_api", "api", true},  // "_" separates words in the phrase form
      {"api\xcc\xb2", "api", true},  // a combining mark is not a word character
  };
  for (const auto& c : cases) EXPECT_EQ(r3::_phrase_present(c.question, c.phrase), c.present) << c.question;

  // Route words never name a key.
  const std::string text = r3::_key_bearing_text("What is the latest build as of 2024-04-01 in chronological order?");
  // "build" is still found but "latest build" is not, because "latest" is a route word and is
  // removed before keys are compared.
  EXPECT_FALSE(r3::_phrase_present(text, "latest build"));
  EXPECT_FALSE(r3::_phrase_present(text, "chronological order"));
  EXPECT_TRUE(r3::_phrase_present(text, "build"));
  // Each removed phrase leaves one space, so its neighbours cannot join into a new word. Before
  // the comma stand two original spaces and one each for "history" and "over time", four in all.
  EXPECT_EQ(r3::_key_bearing_text("show history over time, how often"), "show    ,  ");
}

TEST_F(StateRouting, OnlyCuesAndFlagsReachTheDecisionService) {
  seed_deploy_target();
  struct Case {
    const char* question;
    std::vector<const char*> true_cues;
  };
  // Cues are found whatever the case, and the long s in "lateſt" folds to an ordinary s, so the
  // word still counts as current. A dated question sets two flags, cue_as_of and
  // as_of_value_available. "How many times" counts as history and as aggregation. "please tell me"
  // sets no flag at all, yet the question is still sent to the service.
  const std::vector<Case> cases = {
      {"  HOW is the deploy target of the project set?", {"supported_interrogative"}},
      {"please tell me the deploy target of the project", {}},
      {"What is the current deploy target of the project?", {"supported_interrogative", "cue_current"}},
      {"What is the lateſt deploy target of the project?", {"supported_interrogative", "cue_current"}},
      {"walK me through the project deploy target", {"supported_interrogative"}},
      {"What was the deploy target of the project AS OF 2024-04-01?",
       {"supported_interrogative", "cue_as_of", "as_of_value_available"}},
      {"what was the project deploy target on 2024-04-01 10:00",
       {"supported_interrogative", "cue_as_of", "as_of_value_available"}},
      {"Show the history of the project deploy target", {"supported_interrogative", "cue_history"}},
      {"list all the values of the project deploy target", {"supported_interrogative", "cue_history"}},
      {"How many times did the project deploy target change?",
       {"supported_interrogative", "cue_history", "cue_aggregation"}},
  };
  for (const auto& c : cases) {
    ScriptedDecisionClient client;
    // A refusal is enough here, since only the request is examined and no state has to be read.
    client.answer(declined());
    const auto result = route(c.question, client);
    EXPECT_FALSE(result.routed);
    EXPECT_EQ(result.reason, "no_exact_indexed_key");
    const Json sent = client.input();
    for (const char* cue : {"supported_interrogative", "cue_current", "cue_as_of", "cue_history", "cue_aggregation",
                            "as_of_value_available"}) {
      // The string_view makes this a comparison of text; comparing the two const char pointers
      // would compare addresses.
      const bool expected = std::find_if(c.true_cues.begin(), c.true_cues.end(), [&](const char* t) {
                              return std::string_view(t) == cue;
                            }) != c.true_cues.end();
      EXPECT_EQ(sent[cue], expected) << c.question << " / " << cue;
    }
    // The key is sent as a numbered id, counted from 1, with two match flags. Its names stay out
    // of the request, so the service decides without seeing them.
    EXPECT_EQ(sent["candidates"],
              Json::parse(R"([{"entity_phrase_match":true,"id":"state_key_000001","predicate_phrase_match":true}])"))
        << c.question;
    // Nothing of the question, the key or the scope is sent.
    for (const char* word : {"deploy", "project", "2024", "\"t\"", "\"u\""}) {
      // The tenant and subject are searched with their quotes, because a bare t or u occurs in
      // many field names and would fail the test for the wrong reason.
      EXPECT_EQ(client.calls()[0].input.find(word), std::string::npos) << word;
    }
  }
}

TEST_F(StateRouting, TheCatalogueIsCompleteUpTo256Keys) {
  for (const int keys : {256, 257}) {
    SCOPED_TRACE(keys);
    // Both tables are dropped and the schema is applied again, so the second round holds exactly
    // 257 keys and not those of the first round as well.
    conn.execute("DROP TABLE IF EXISTS memory_state_events");
    conn.execute("DROP TABLE IF EXISTS memory_current_state");
    conn.commit();
    si::apply_state_index_schema(conn);
    seed_keys(keys);
    ScriptedDecisionClient client;
    client.answer(declined());
    route("What is the user field 1000?", client);
    const Json sent = client.input();
    // In both rounds 256 candidates are sent. The 257th key is left out, and only the cleared
    // complete_catalog flag tells the service that the list was cut.
    EXPECT_EQ(sent["complete_catalog"], keys <= 256);
    ASSERT_EQ(sent["candidates"].size(), 256u);
    // Catalogue order is by key: "field 1000" comes first.
    EXPECT_EQ(sent["candidates"][0]["predicate_phrase_match"], true);
    EXPECT_EQ(sent["candidates"][1]["predicate_phrase_match"], false);
  }
}

TEST_F(StateRouting, LocalRefusalsReadNothing) {
  seed_deploy_target();
  const std::string question = "What is the deploy target of the project?";
  struct Case {
    const char* name;
    bridges::StateRoutePolicy policy;
    const char* reason;
  };
  // The seeded catalogue has one key, so 0 is its only valid index and 1 is the first one past the
  // end. The as_of case fails because the question contains no date to read at, even though the
  // policy names a proper mode. A policy that says routed but selects nothing is refused under its
  // own reason code, not under a local one.
  const std::vector<Case> cases = {
      {"declined", {false, std::nullopt, std::nullopt, std::nullopt, "ambiguous_indexed_key", "v", ""},
       "ambiguous_indexed_key"},
      {"routed without a selection", {true, std::nullopt, "current", "current", "selected_current", "v", ""},
       "selected_current"},
      {"index equal to the catalogue size", {true, 1, "current", "current", "selected_current", "v", ""},
       "private_state_route_invalid_selection"},
      {"no mode", {true, 0, std::nullopt, "current", "selected_current", "v", ""},
       "private_state_route_invalid_mode"},
      {"as_of without a date", {true, 0, "as_of", "temporal", "selected_as_of", "v", ""},
       "private_state_route_invalid_mode"},
  };
  for (const auto& c : cases) {
    const auto result = planned(question, c.policy);
    EXPECT_FALSE(result.routed) << c.name;
    EXPECT_EQ(result.reason, c.reason) << c.name;
    // A refusal carries neither witness nor mode, so a caller cannot take part of a refused route
    // for an answer.
    EXPECT_FALSE(result.witness.has_value()) << c.name;
    EXPECT_FALSE(result.mode.has_value()) << c.name;
  }
  // An unavailable service routes nothing.
  ScriptedDecisionClient down;
  down.fail(testsupport::DecisionFailure::unavailable);
  // A failed service is reported as an ordinary unrouted result with its own reason, not as an
  // exception.
  EXPECT_EQ(route(question, down).reason, "decision_service_unavailable");
}

TEST_F(StateRouting, TheTemporalOverrideIsRefusedBeforeTheGate) {
  seed_deploy_target();
  auto intruder = personal();
  intruder.actor_principal_id = "intruder";
  // Actor and subject now differ, which would fail the membership gate, and the override is
  // requested too. The reason returned shows which of the two checks runs first.
  intruder.assume_current_when_unmarked = true;
  ScriptedDecisionClient client;
  const auto refused = route("What is the deploy target of the project?", client, intruder);
  EXPECT_EQ(refused.reason, "client_temporal_override_not_supported");
  EXPECT_TRUE(client.calls().empty());

  intruder.assume_current_when_unmarked = false;
  // With the override gone the same scope reaches the gate, which throws instead of returning a
  // reason. The question is sent to the service in neither case.
  EXPECT_THROW(route("What is the deploy target of the project?", client, intruder), si::StateIdentityError);
  EXPECT_TRUE(client.calls().empty());
}

TEST_F(StateRouting, BlankScopeValuesAreRefusedByTheCatalogue) {
  struct Case {
    std::function<void(r3::StateRouteScope&)> change;
    const char* message;
  };
  const std::vector<Case> cases = {
      {[](auto& s) { s.tenant_id = "  "; }, "tenant_id is required"},
      {[](auto& s) { s.project_id = ""; }, "project_id is required"},
      {[](auto& s) { s.namespace_ = " "; }, "namespace is required"},
  };
  // Runs with membership enforced and not enforced, so the blank checks and their messages are
  // shown not to depend on the gate.
  for (const bool enforce : {true, false}) {
    for (const auto& c : cases) {
      auto scope = personal();
      scope.enforce_membership = enforce;
      c.change(scope);
      ScriptedDecisionClient client;
      try {
        route("what is it", client, scope);
        ADD_FAILURE() << c.message;
      } catch (const r3::Rung3StateError& e) {
        EXPECT_STREQ(e.what(), c.message);
      }
      // The scope is checked before a decision is requested, so the client must have seen nothing.
      EXPECT_TRUE(client.calls().empty());
    }
  }
  // An empty catalogue still asks, with nothing to select.
  ScriptedDecisionClient client;
  client.answer(declined());
  EXPECT_FALSE(route("what is the deploy target", client).routed);
  EXPECT_EQ(client.input()["candidates"], Json::array());
  // An empty catalogue still counts as complete: nothing was cut from it, there is merely nothing
  // in it.
  EXPECT_EQ(client.input()["complete_catalog"], true);
}

TEST_F(StateRouting, EachModeReadsItsKeyAndSealsTheAnswer) {
  seed_deploy_target();
  auto scope = personal();
  scope.tenant_id = " t ";  // the witness keeps the caller's text, the query binds it trimmed
  scope.enforce_membership = false;
  ScriptedDecisionClient client;
  client.answer(route_answer("state_key_000001", "as_of", "temporal", "selected_as_of"));
  const auto as_of = route("What was the project deploy target on 2024-04-01 10:00?", client, scope);
  ASSERT_TRUE(as_of.routed);
  EXPECT_EQ(as_of.reason, "selected_as_of");
  EXPECT_EQ(as_of.category, "temporal");
  const auto& w = *as_of.witness;
  // The space between date and time in the question becomes a "T", while the precision stays as
  // asked; no seconds or zone are added.
  EXPECT_EQ(w.valid_at, "2024-04-01T10:00");
  // 1 April lies between the two seeded start dates, so the earlier value still holds, and its
  // event is the only source listed.
  EXPECT_EQ(w.value, "staging-eu");
  EXPECT_EQ(w.tenant_id, " t ");
  EXPECT_EQ(w.resolution, "active");
  EXPECT_EQ(w.source_refs, std::vector<std::string>{"turn-d1"});
  EXPECT_EQ(w.witness_hash, r3::_witness_hash(w));
  EXPECT_EQ(w.witness_hash.size(), 64u);

  // Scripts a second answer on the same client. The same key is now read in history mode, so any
  // difference in the witness comes from the mode.
  client.answer(route_answer("state_key_000001", "history", "history", "selected_history"));
  const auto history = route("Show the history of the project deploy target", client, scope);
  const auto& h = *history.witness;
  EXPECT_EQ(h.resolution, "history");
  ASSERT_EQ(h.history.size(), 2u);
  EXPECT_EQ(h.history[0].size(), 10u);
  EXPECT_EQ(h.history[1]["value"], "prod-us");
  EXPECT_EQ(h.source_refs, (std::vector<std::string>{"turn-d1", "turn-d2"}));
  // The time of the newest event in the history, 1 May, written out with microseconds although it
  // was seeded without them.
  EXPECT_EQ(h.observed_at, "2024-05-01T09:00:00.000000Z");
  // In history mode the answers are in the rows, so the fields for a single value and a single
  // event stay empty.
  EXPECT_TRUE(h.value.is_null());
  EXPECT_FALSE(h.event_id.has_value());
}

TEST(StateWitness, SealingCoversEveryField) {
  const r3::CatalogEntry key{"ops", "project", "project", "deploy target", "deploy target"};
  const r3::WitnessScope scope{"t", "p", "u", ""};
  // No rows were passed, which gives "unknown" and still counts as complete: an empty history is a
  // finished read, not a partial one.
  const auto empty = r3::_make_witness("history", key, scope);
  EXPECT_EQ(empty.resolution, "unknown");
  EXPECT_TRUE(empty.complete);
  EXPECT_FALSE(empty.observed_at.has_value());
  EXPECT_TRUE(empty.source_refs.empty());
  // Pins the number of sealed fields, so a field added to or dropped from the payload is noticed
  // here.
  EXPECT_EQ(r3::Json(empty.payload()).size(), 24u);

  si::StateResolution resolution;
  resolution.resolution = "deleted";
  resolution.event_id = 7;
  // An empty reference must give an empty source list, not a list holding one empty string.
  resolution.source_ref = "";
  const auto point = r3::_make_witness("current", key, scope, &resolution);
  EXPECT_TRUE(point.source_refs.empty());
  EXPECT_EQ(point.event_id, 7);
  // A history without rows is allowed, but a point mode needs a resolution to describe, so leaving
  // it out is a caller error and throws.
  EXPECT_THROW(r3::_make_witness("current", key, scope), std::invalid_argument);

  // Each change touches one field, among them small ones: value becomes 0 and valid_at an empty
  // string. The hash has to notice these as well, so absent, empty and zero must not be merged
  // when the payload is built.
  const std::vector<std::function<void(r3::AuthoritativeStateWitness&)>> changes = {
      [](auto& w) { w.identity_bound = false; }, [](auto& w) { w.policy_version = "x"; },
      [](auto& w) { w.channel_id = "c"; },      [](auto& w) { w.candidate_event_ids.push_back(1); },
      [](auto& w) { w.value = 0; },             [](auto& w) { w.valid_at = ""; }};
  for (std::size_t i = 0; i < changes.size(); ++i) {
    auto changed = point;
    changes[i](changed);
    // The copy still holds the old witness_hash, so the hash is computed afresh from the changed
    // fields and compared with the original seal.
    EXPECT_NE(r3::_witness_hash(changed), point.witness_hash) << i;
  }
}

}  // namespace
