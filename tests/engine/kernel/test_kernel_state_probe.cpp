// The kernel's state lanes through the engine probe: each refused while its
// switch is off (nothing created), the structured dialogue lane's order of
// refusals and its strict and lenient batches, all-or-nothing event
// batches, routing, and channel membership enforced by the service.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/json_text.hpp"
#include "core/sqlite_compat.hpp"
#include "support/engine_probe.hpp"
#include "support/test_env.hpp"
#include "support/user_home.hpp"

namespace {

using Json = nlohmann::ordered_json;

// The full error objects, compared as a whole, so a change of type or wording shows up. Two
// constants are needed because the structured lane can be refused by either switch.
const Json kStateOff{{"error", "StateIndexDisabled"}, {"message", "state index is disabled (enable_state_index=False)"}};
const Json kRung3Off{{"error", "Rung3StateDisabled"},
                     {"message", "rung 3 structured lane is disabled (enable_rung3_structured=False)"}};

// Sets both switches explicitly, so these tests do not depend on the defaults.
Json kernel(bool state, bool rung3) {
  return Json{{"fn", "MemoryKernel"},
              {"config", {{"enable_state_index", state}, {"enable_rung3_structured", rung3}}}};
}

// Key, time and source stay fixed while the idempotency key and the value vary. Events with
// different idem values are therefore separate writes to the same state key. The defaults leave
// channel and actor empty, which makes the event one outside channels.
Json event(const std::string& idem, int value, const std::string& channel = "", const std::string& actor = "") {
  return Json{{"tenant_id", "t"},        {"project_id", "p"},          {"subject_principal_id", "u"},
              {"namespace", "prefs"},    {"entity", "User"},           {"predicate", "colour"},
              {"value", value},          {"valid_from", "2024-05-10T08:00:00Z"}, {"source_ref", "r"},
              {"source_hash", std::string(64, '0')}, {"extractor_version", "x/1"}, {"idempotency_key", idem},
              {"channel_id", channel},   {"actor_principal_id", actor}};
}

// Must match the six fields that event() fills in, or the lookups would miss for a reason other
// than the one under test.
const Json kKey{{"tenant_id", "t"},     {"project_id", "p"}, {"subject_principal_id", "u"},
                {"namespace", "prefs"}, {"entity", "User"},  {"predicate", "colour"}};

// Works on a copy. Replacing "fn" this way turns a routing call into the matching retrieval call
// with otherwise equal arguments.
Json with(Json call, const Json& extra) {
  for (const auto& [k, v] : extra.items()) call[k] = v;
  return call;
}

// Allows a single key to be promoted from text to state, and just through the one template. The
// casefold normalizer is why "Prod-US" is later read back as "prod-us". The namespace "ops"
// differs from the "prefs" of event().
Json deploy_scope() {
  const Json key{{"entity", "project"},
                 {"predicate", "deploy target"},
                 {"promotion_parser", "cue-template-v1"},
                 {"promotion_templates", {"our deploy target is {value}"}},
                 {"promotion_version", "r1"},
                 {"normalizer", "casefold-v1"}};
  return Json{{"tenant_id", "t"},   {"project_id", "p"},       {"subject_principal_id", "u"},
              {"namespace", "ops"}, {"source_ref", "turn-1"},  {"valid_from", "2024-05-10T08:00:00Z"},
              {"allowed_keys", Json::array({key})}};
}

// Five extracted records: three quote the turn, two do not.
const char* kTurn = "Our deploy target is Prod-US now. The deploy target may move. Our deploy target is prod.";

std::string five_records() {
  Json events = Json::array();
  // The order is part of the expectation: the records at positions 1 and 3 quote text that is not
  // in the turn, and the rejections are reported by those positions.
  const std::pair<const char*, const char*> records[] = {{"Our deploy target is Prod-US", "Prod-US"},
                                                         {"nowhere", "x"},
                                                         {"The deploy target may move", "move"},
                                                         {"absent", "y"},
                                                         {"Our deploy target is prod", "prod"}};
  for (const auto& [quote, value] : records) {
    events.push_back(Json{{"entity", "project"},
                          {"predicate", "deploy target"},
                          {"operation", "set"},
                          {"source_quote", quote},
                          {"source_value", value}});
  }
  // Serialised to text because it stands in for a model's raw reply, which the lane has to parse
  // itself.
  return common::dumps(Json{{"events", events}});
}

class KernelStateProbe : public ::testing::Test {
 protected:
  testsupport::UserHome home;
  std::string db = (home.path() / "k.db").string();
  void SetUp() override { home.env.set("QUILLMERE_PRODUCT", "scrivan"); }

  // May be called more than once in a test: the database file is kept between runs, while the
  // script of model replies is written anew.
  std::vector<Json> run(const std::vector<Json>& calls, const std::vector<std::string>& replies = {}) {
    const auto model = home.path() / "model.jsonl";
    {
      // Truncated, so that replies left from an earlier run cannot be served to this one. The
      // surrounding block closes the stream, and thereby flushes it, before the probe is given the
      // path.
      std::ofstream out(model, std::ios::trunc);
      // One JSON object per line, pairing a reply with the text expected in the prompt that it
      // answers.
      for (const auto& reply : replies) out << common::dumps(Json{{"expect", "RAW_USER_TURN:\n"}, {"reply", reply}}) << "\n";
    }
    return testsupport::run_engine_probe(calls, {"--db", db, "--model", model.string()});
  }
  // Asks the schema and not the table itself, so a missing table is a plain false instead of an
  // SQL error.
  bool table(const char* name) {
    core::Connection conn(db);
    return conn.scalar("SELECT 1 FROM sqlite_master WHERE name=?", {std::string(name)}).has_value();
  }
  // A table name cannot be a bound parameter, hence the concatenation; the callers pass literals.
  // COUNT(*) yields a row even for an empty table, so the result can be dereferenced, but the
  // table has to exist.
  std::int64_t count(const char* name) {
    core::Connection conn(db);
    return conn.scalar(std::string("SELECT COUNT(*) FROM ") + name)->as_int();
  }
};

TEST_F(KernelStateProbe, EveryStateLaneIsRefusedWhileSwitchedOffAndCreatesNothing) {
  // Serves twice: as it stands for routing and, with "fn" replaced, for retrieval.
  const Json route{{"fn", "kernel.route_state_question"}, {"question", "What is my colour?"},
                   {"tenant_id", "t"}, {"project_id", "p"}, {"subject_principal_id", "u"}};
  const auto out = run({
      {{"fn", "MemoryKernel"}},
      {{"fn", "kernel.ingest_state_event"}, {"event", event("a", 1)}},
      {{"fn", "kernel.ingest_state_events"}, {"events", Json::array({event("a", 1)})}},
      with({{"fn", "kernel.current_state"}}, kKey),
      with({{"fn", "kernel.state_as_of"}, {"valid_at", "2024-06-01T00:00:00Z"}}, kKey),
      with({{"fn", "kernel.state_history"}}, kKey),
      {{"fn", "kernel.state_surface_evidence"}, {"tenant_id", "t"}, {"project_id", "p"},
       {"subject_principal_id", "u"}, {"namespace", "ops"}},
      {{"fn", "kernel.ingest_rung3_dialogue"}, {"raw", kTurn}, {"scope", deploy_scope()}, {"extractor_version", "x/1"}},
      route,
      with(route, {{"fn", "kernel.retrieve_canonical_state"}}),
  });
  // Starts at 1 because reply 0 belongs to the construction of the kernel. The dialogue call is
  // held to the same error as the rest: with both switches off, the state switch is the one named.
  for (std::size_t i = 1; i < out.size(); ++i) EXPECT_EQ(out[i], kStateOff) << i;
  // Checked through the schema, because a refused write that had still created its tables would
  // leave no rows to notice.
  EXPECT_FALSE(table("memory_state_events"));
  EXPECT_FALSE(table("memory_state_surface_evidence"));
}

TEST_F(KernelStateProbe, TheStructuredLaneReportsTheStateSwitchFirstAndRoutingNeedsOnlyIt) {
  const Json dialogue{{"fn", "kernel.ingest_rung3_dialogue"}, {"raw", kTurn}, {"scope", deploy_scope()},
                      {"extractor_version", "x/1"}};
  const Json route{{"fn", "kernel.route_state_question"}, {"question", "What is my colour?"},
                   {"tenant_id", "t"}, {"project_id", "p"}, {"subject_principal_id", "u"}};
  // Asks by the entity's stored name, "User", where the first question says "my". This is the
  // wording that names the indexed key.
  const Json named = with(route, {{"question", "What is the User colour?"}});
  // Two kernels are built in one list over the same file. The first has just the structured lane
  // on, the second just the state index, and the calls after either construction go to that
  // kernel.
  const auto out = run({kernel(false, true), dialogue, kernel(true, false), dialogue, route,
                        with(route, {{"fn", "kernel.retrieve_canonical_state"}}),
                        {{"fn", "kernel.ingest_state_event"}, {"event", event("a", 1)}}, named,
                        with(named, {{"fn", "kernel.retrieve_canonical_state"}})});
  // The structured lane is on here, yet the call fails on the state index beneath it, so that
  // switch is tested first. With the index on and the lane off, the other error appears.
  EXPECT_EQ(out[1], kStateOff);
  EXPECT_EQ(out[3], kRung3Off);
  EXPECT_TRUE(table("memory_state_events"));
  // Nothing indexed yet: no key to route to.
  EXPECT_EQ(out[4], (Json{{"routed", false}, {"reason", "no_exact_indexed_key"}, {"mode", nullptr},
                          {"witness", nullptr}, {"category", nullptr}}));
  // Retrieval gives the same answer as routing, both here with nothing to find and at the end with
  // a witness.
  EXPECT_EQ(out[5], out[4]);
  EXPECT_EQ(out[6]["replayed"], false) << out[6];
  // The event just written answers a question that names its key.
  const Json& routed = out[7];
  // ASSERT, because the witness read below is null when nothing was routed.
  ASSERT_EQ(routed["routed"], true) << routed;
  EXPECT_EQ(routed["mode"], "current");
  const Json& witness = routed["witness"];
  EXPECT_EQ(witness["entity"], "User");
  EXPECT_EQ(witness["predicate"], "colour");
  EXPECT_EQ(witness["value"], 1);
  // Ties the witness to the event written one call earlier, not merely to an equal value.
  EXPECT_EQ(witness["event_id"], out[6]["event_id"]);
  EXPECT_EQ(out[8], routed);
}

TEST_F(KernelStateProbe, StrictRefusesABatchWithRejectionsAndLenientStoresTheRest) {
  const Json dialogue{{"fn", "kernel.ingest_rung3_dialogue"}, {"raw", kTurn}, {"scope", deploy_scope()},
                      {"extractor_version", "x/1"}};
  // One scripted reply is enough, as the list holds one dialogue call.
  const auto strict = run({kernel(true, true), dialogue}, {five_records()});
  // Two of the five quotes are missing from the turn, and in strict mode that sinks the three good
  // ones as well.
  EXPECT_EQ(strict[1], (Json{{"error", "Rung3StateError"}, {"message", "extraction batch refused: 2 rejected of 5"}}));
  // Both tables exist by now and are empty, so the refusal came before anything was stored or was
  // undone completely.
  EXPECT_EQ(count("memory_state_surface_evidence"), 0);
  EXPECT_EQ(count("memory_state_events"), 0);

  // The same file and the same five records, with strict switched off. As the first run stored
  // nothing, the counts below belong to this run alone.
  const auto out = run({kernel(true, true), with(dialogue, {{"strict", false}}),
                        {{"fn", "kernel.current_state"}, {"tenant_id", "t"}, {"project_id", "p"},
                         {"subject_principal_id", "u"}, {"namespace", "ops"}, {"entity", "project"},
                         {"predicate", "deploy target"}}},
                       {five_records()});
  const Json& lenient = out[1];
  ASSERT_TRUE(lenient.contains("surface_evidence")) << lenient;
  std::vector<std::string> keys;
  // Collects the keys in the order of the reply; the ordered JSON type keeps that order, so the
  // comparison covers it too.
  for (const auto& [k, v] : lenient.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ingested", "rejected", "surface_evidence", "promoted",
                                            "extraction_rejected", "promotion_rejected", "source_hash",
                                            "producer_contract_hash"}));
  // The two records that quote nothing of the turn, by their reply index.
  const std::string unquoted = "source_quote must occur exactly once in the raw user turn";
  // The index is a string, and it counts positions in the model's reply, starting from 0.
  EXPECT_EQ(lenient["rejected"], (Json::array({{{"index", "1"}, {"reason", unquoted}},
                                               {{"index", "3"}, {"reason", unquoted}}})));
  EXPECT_EQ(lenient["rejected"], lenient["extraction_rejected"]);
  // Of the three kept, by evidence index: "may move" matches no template and
  // "prod" is shadowed by the longer "Prod-US", which alone becomes state.
  EXPECT_EQ(lenient["promotion_rejected"],
            (Json::array({{{"index", "1"}, {"reason", "no producer parser authorizes promotion"}},
                          {{"index", "2"}, {"reason", "surface evidence is shadowed by a longer producer value"}}})));
  ASSERT_EQ(lenient["surface_evidence"].size(), 3u);
  std::vector<bool> promoted;
  for (const auto& e : lenient["surface_evidence"]) promoted.push_back(e["promoted"].get<bool>());
  // In evidence order: "Prod-US" is promoted, "move" and "prod" are kept as evidence without
  // becoming state.
  EXPECT_EQ(promoted, (std::vector<bool>{true, false, false}));
  ASSERT_EQ(lenient["ingested"].size(), 1u);
  // The stored state points back to the piece of evidence that it was promoted from.
  EXPECT_EQ(lenient["ingested"][0]["evidence_id"], lenient["surface_evidence"][0]["evidence_id"]);
  EXPECT_EQ(lenient["ingested"], lenient["promoted"]);
  // SHA-256 of kTurn's UTF-8 bytes (Python's hashlib).
  EXPECT_EQ(lenient["source_hash"], "4f2d2cf512d2a7f8745c7bd157c687f284705c782fb2677cb0c3bf5d2fe018c1");
  // Evidence is kept for all three quotes found in the turn, including the two that were not
  // promoted.
  EXPECT_EQ(count("memory_state_surface_evidence"), 3);
  EXPECT_EQ(out[2]["resolution"], "active") << out[2];
  // The value from the text is "Prod-US"; the key's casefold normalizer stores it in lower case.
  EXPECT_EQ(out[2]["value"], "prod-us");
  EXPECT_EQ(out[2]["event_id"], lenient["ingested"][0]["event_id"]);
}

TEST_F(KernelStateProbe, BatchesAreAllOrNothing) {
  Json big = Json::array();
  // One more than the limit of 256. The idempotency keys k0 to k256 are all different, so the
  // batch cannot shrink through replays and its size is the one reason left to refuse it.
  for (int i = 0; i < 257; ++i) big.push_back(event("k" + std::to_string(i), i));
  const auto out = run({kernel(true, false),
                        {{"fn", "kernel.ingest_state_events"}, {"events", big}},
                        {{"fn", "kernel.ingest_state_events"}, {"events", Json::array()}}});
  EXPECT_EQ(out[1], (Json{{"error", "StateIndexError"}, {"message", "state event batch exceeds 256 items"}}));
  EXPECT_EQ(out[2], (Json{{"error", "StateIndexError"}, {"message", "state event batch must not be empty"}}));
  // Storing the first 256 and refusing the last would show here; the batch is refused as a whole.
  EXPECT_EQ(count("memory_state_events"), 0);
}

TEST_F(KernelStateProbe, ChannelWritesAreGatedByMembership) {
  // applied says whether the write is expected to go through; if not, an identity error is
  // expected.
  struct Case {
    const char* actor;
    bool enforce;
    bool applied;
  };
  // "m" is an ordinary member, "v" a viewer and "gone" a member made inactive. With enforcement
  // on, just "m" may write. The last two cases repeat the refused actors with enforcement off, and
  // there both writes are accepted.
  const Case cases[] = {{"m", true, true}, {"v", true, false}, {"gone", true, false}, {"v", false, true},
                        {"gone", false, true}};
  // Six set-up calls come first, so the reply to case n is found at index 6 + n. Adding a call
  // here means changing that offset.
  std::vector<Json> calls = {kernel(true, false),
                             {{"fn", "apply_identity_schema"}},
                             {{"fn", "create_channel"}, {"tenant_id", "t"}, {"channel_id", "c"}, {"project_id", "p"},
                              {"channel_kind", "shared"}, {"owner_principal_id", "u"}},
                             {{"fn", "set_membership"}, {"tenant_id", "t"}, {"channel_id", "c"}, {"principal_id", "m"}},
                             {{"fn", "set_membership"}, {"tenant_id", "t"}, {"channel_id", "c"}, {"principal_id", "v"},
                              {"role", "viewer"}},
                             {{"fn", "set_membership"}, {"tenant_id", "t"}, {"channel_id", "c"},
                              {"principal_id", "gone"}, {"active", false}}};
  int i = 0;
  for (const auto& c : cases) {
    calls.push_back({{"fn", "kernel.ingest_state_event"},
                     {"event", event("e" + std::to_string(i), i, "c", c.actor)},
                     {"enforce_membership", c.enforce}});
    ++i;
  }
  const auto out = run(calls);
  for (std::size_t n = 0; n < std::size(cases); ++n) {
    const Json& r = out[6 + n];
    if (cases[n].applied) {
      // Checks just for the absence of an error, since whether the write was let through is the
      // question here, not what it stored.
      EXPECT_FALSE(r.contains("error")) << n << r;
    } else {
      EXPECT_EQ(r["error"], "StateIdentityError") << n << r;
    }
  }
}

}  // namespace
