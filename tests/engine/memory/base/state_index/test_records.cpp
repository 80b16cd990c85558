// Event validation, canonical forms and the two hashes. The worked example's
// hashes are the published ones; tests/tools/state_chain_check.py recomputes
// stored hashes independently (see test_state_index_processes.cpp).
#include <cmath>
#include <functional>
#include <limits>

#include "state_fixture.hpp"

namespace state_index_test {
namespace {

// Pins both hashes to fixed values. A change to the canonical form, the hashed members or their
// encoding fails here, and would also stop stored hashes from matching recomputed ones.
TEST(StateRecords, WorkedExampleHashes) {
  const si::EventRequest r = si::_event_request(teal_event());
  EXPECT_EQ(si::_request_hash(r), "d73daf26d1af9193a990e8f492b8a72171448a26b46a8bc33f00c1a3331ca27b");
  // The event hash takes in more than the request: the observation time, the version (1) and the
  // previous hash, here genesis for the first event of a chain.
  EXPECT_EQ(si::_event_hash_payload(r, *r.observed_at_request, 1, si::_GENESIS),
            "5195e9fca6fe0c77dadd6d53b5faf4bedc0140dda5d294f368fa06366a1f063f");
  // The keys are folded from "User" and "Favorite Color", the value is stored as JSON text with
  // its quotes, and the bare date becomes midnight UTC.
  EXPECT_EQ(r.entity_key, "user");
  EXPECT_EQ(r.predicate_key, "favorite color");
  EXPECT_EQ(r.value_json, "\"teal\"");
  EXPECT_EQ(r.valid_from, "2024-03-01T00:00:00.000000Z");
  // teal_event() sets no actor, so the subject stands in.
  EXPECT_EQ(r.actor_principal_id, "u");
}

// One change to a valid event and its expected outcome. The check is optional and runs only for
// accepted events, to look at the normalised request.
struct EventCase {
  const char* name;
  std::function<void(si::StateEvent&)> change;
  const char* error;  // empty: accepted
  std::function<void(const si::EventRequest&)> check = nullptr;
};

// Each case starts from the valid teal event and alters it, so the message can be traced to that
// change. Empty and blank observed_at differ: the first means "use the clock", the second is an
// error.
TEST(StateRecords, EventValidationMessages) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<EventCase> cases = {
      {"operation in capitals with blanks", [](auto& e) { e.operation = " SET "; }, "",
       [](const auto& r) { EXPECT_EQ(r.operation, "set"); }},
      {"unknown operation", [](auto& e) { e.operation = "upsert"; }, "operation must be 'set' or 'delete'"},
      {"other schema version", [](auto& e) { e.schema_version = "state-event/v2"; },
       "schema_version must be 'state-event/v1'"},
      {"reserved extractor with blanks", [](auto& e) { e.extractor_version = " legacy/unknown "; },
       "new events cannot use extractor_version='legacy/unknown'"},
      {"reserved extractor in capitals is another text", [](auto& e) { e.extractor_version = "Legacy/Unknown"; }, ""},
      {"upper-case source hash", [](auto& e) { e.source_hash = std::string(64, 'A'); }, "",
       [](const auto& r) { EXPECT_EQ(r.source_hash, std::string(64, 'a')); }},
      {"63 hex digits", [](auto& e) { e.source_hash = std::string(63, '0'); },
       "source_hash must be a lowercase SHA-256 hex digest"},
      {"65 hex digits", [](auto& e) { e.source_hash = std::string(65, '0'); },
       "source_hash must be a lowercase SHA-256 hex digest"},
      {"confidence just above one", [](auto& e) { e.confidence = 1.0000001; },
       "confidence must be a finite number in [0, 1]"},
      {"negative confidence", [](auto& e) { e.confidence = -0.1; }, "confidence must be a finite number in [0, 1]"},
      {"NaN confidence", [nan](auto& e) { e.confidence = nan; }, "confidence must be a finite number in [0, 1]"},
      {"confidence zero", [](auto& e) { e.confidence = 0.0; }, ""},
      {"blank observed_at", [](auto& e) { e.observed_at = "   "; }, "observed_at is required"},
      {"empty observed_at means the clock", [](auto& e) { e.observed_at = ""; }, "",
       [](const auto& r) { EXPECT_FALSE(r.observed_at_request.has_value()); }},
      {"blank valid_from", [](auto& e) { e.valid_from = " "; }, "valid_from is required"},
      {"unreadable valid_from", [](auto& e) { e.valid_from = "yesterday"; },
       "valid_from must be an ISO-8601 date/time"},
      {"month alone", [](auto& e) { e.valid_from = "2024-05"; }, "valid_from must be an ISO-8601 date/time"},
      {"blank tenant", [](auto& e) { e.tenant_id = " "; }, "tenant_id is required"},
      {"blank actor is not the subject", [](auto& e) { e.actor_principal_id = "  "; },
       "actor_principal_id is required"},
      {"blank namespace", [](auto& e) { e.namespace_ = "\t"; }, "namespace is required"},
      {"blank predicate", [](auto& e) { e.predicate = ""; }, "predicate is required"},
      {"blank source_ref", [](auto& e) { e.source_ref = ""; }, "source_ref is required"},
      {"blank idempotency key", [](auto& e) { e.idempotency_key = "\u00a0"; }, "idempotency_key is required"},
      {"NaN value", [nan](auto& e) { e.value = nan; }, "value must be finite JSON"},
      {"delete keeps no value", [](auto& e) { e.operation = "delete"; }, "",
       [](const auto& r) { EXPECT_FALSE(r.value_json.has_value()); }},
      {"set without a value stores null", [](auto& e) { e.value = nullptr; }, "",
       [](const auto& r) { EXPECT_EQ(r.value_json, "null"); }},
      {"operation checked before the missing tenant", [](auto& e) {
         // Two members are wrong at once, and the message about the operation shows which check
         // runs first.
         e.operation = "x";
         e.tenant_id = "";
       },
       "operation must be 'set' or 'delete'"},
  };
  for (const auto& c : cases) {
    si::StateEvent e = teal_event();
    c.change(e);
    if (*c.error == '\0') {
      si::EventRequest r;
      // The request is declared outside the macro so that the check below can still read it.
      ASSERT_NO_THROW(r = si::_event_request(e)) << c.name;
      if (c.check) c.check(r);
    } else {
      try {
        si::_event_request(e);
        // Reached when no exception came; without it a wrongly accepted event would pass
        // unnoticed. An exception of another type is not caught here and fails the test as well.
        ADD_FAILURE() << c.name << ": accepted";
      } catch (const si::StateIndexError& err) {
        EXPECT_STREQ(err.what(), c.error) << c.name;
      }
    }
  }
}

// Accepted inputs all become UTC with six fractional digits. A time without an offset is read as
// UTC, and an offset is subtracted: 10:15+02:00 gives 08:15, and 10:15-05:00 gives 15:15. Week
// dates work too: day 5 of week 9 in 2024 is March 1.
TEST(StateRecords, CanonicalTimes) {
  const std::pair<const char*, const char*> cases[] = {
      {"2024-03-01", "2024-03-01T00:00:00.000000Z"},
      {" 2024-03-01 ", "2024-03-01T00:00:00.000000Z"},
      {"2024-03-01T10:15:00", "2024-03-01T10:15:00.000000Z"},
      {"2024-03-01T10:15:00Z", "2024-03-01T10:15:00.000000Z"},
      {"2024-03-01T10:15:00+02:00", "2024-03-01T08:15:00.000000Z"},
      {"2024-03-01T10:15:00-05:00", "2024-03-01T15:15:00.000000Z"},
      {"2024-W09-5", "2024-03-01T00:00:00.000000Z"},
      {"20240301T101500Z", "2024-03-01T10:15:00.000000Z"},
  };
  // The second argument is the field name used in the error message; it does not affect the
  // result.
  for (const auto& [in, out] : cases) EXPECT_EQ(si::_canonical_time(in, "valid_from"), out) << in;
  // The UTC marker must be a capital Z.
  EXPECT_THROW(si::_canonical_time("2024-03-01T10:15:00z", "known_at"), si::StateIndexError);
  try {
    // The date has the right shape but there is no month 13, so the calendar value is checked too.
    // The message names the field passed in.
    si::_canonical_time("2024-13-01", "known_at");
    ADD_FAILURE();
  } catch (const si::StateIndexError& e) {
    EXPECT_STREQ(e.what(), "known_at must be an ISO-8601 date/time");
  }
}

// Entity and predicate are compared in folded form: ends trimmed, inner runs of blanks reduced to
// one space, case folded. The namespace keeps its case.
TEST(StateRecords, KeyFormsFoldCaseAndBlanksButNotNamespaces) {
  EXPECT_EQ(si::_key(" Favourite  Colour ", "predicate"), "favourite colour");
  // Full case folding turns the sharp s into "ss", which plain lower-casing would not do, and the
  // two em spaces count as blanks.
  EXPECT_EQ(si::_key("Stra\u00dfe\u2003\u2003Nr", "entity"), "strasse nr");
  EXPECT_EQ(si::_key("A\t\n B", "entity"), "a b");
  si::StateEvent a = teal_event(), b = teal_event("k2");
  b.entity = "  USER  ";
  b.namespace_ = "Prefs";
  const auto ra = si::_event_request(a), rb = si::_event_request(b);
  EXPECT_EQ(ra.entity_key, rb.entity_key);
  // Both events have the same entity and predicate keys, so "prefs" against "Prefs" alone makes
  // these two different state keys.
  EXPECT_NE(si::_state_key_args(ra), si::_state_key_args(rb));
}

TEST(StateRecords, CanonicalJson) {
  const std::pair<si::Json, const char*> cases[] = {
      {si::Json::parse(R"({"b":1,"a":[0.5,1.0,1e-05,1e16,"\u00e9\n"]})"), R"({"a":[0.5,1.0,1e-05,1e+16,"é\n"],"b":1})"},
      {si::Json(nullptr), "null"},
      {si::Json(0.0001), "0.0001"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(si::_canonical_json(value), text);
}

// Each change is applied alone to a fresh event and must alter the request hash. Clearing
// observed_at counts as a change, which is why a replay with a newly given time is a conflict.
TEST(StateRecords, RequestHashBindsEveryMemberIncludingTheExplicitObservationTime) {
  const auto base = si::_request_hash(si::_event_request(teal_event()));
  const std::vector<std::function<void(si::StateEvent&)>> changes = {
      [](auto& e) { e.observed_at.reset(); }, [](auto& e) { e.value = "blue"; },
      [](auto& e) { e.confidence = 0.5; },   [](auto& e) { e.source_ref = "r2"; },
      [](auto& e) { e.supersedes_event_id = 1; }};
  for (const auto& change : changes) {
    si::StateEvent e = teal_event();
    change(e);
    EXPECT_NE(si::_request_hash(si::_event_request(e)), base);
  }
  const auto r = si::_event_request(teal_event());
  // Same request, time and previous hash, but version 2 against 1: the version itself is part of
  // the event hash, so renumbering an event cannot keep its hash valid.
  EXPECT_NE(si::_event_hash_payload(r, *r.observed_at_request, 2, si::_GENESIS),
            si::_event_hash_payload(r, *r.observed_at_request, 1, si::_GENESIS));
}

}  // namespace
}  // namespace state_index_test
