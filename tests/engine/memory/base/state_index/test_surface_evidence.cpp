// Surface evidence: replays within and across batches, the binding checks
// that keep a tampered promotion out, the refusal of an id that is not the
// content address, all-or-nothing ingest, and the two gated reads.
#include <gtest/gtest.h>

#include "common/json_text.hpp"
#include "state_fixture.hpp"
#include "engine/memory/base/state_index/surface_evidence.hpp"

namespace {

using namespace state_index_test;
using si::StateSurfaceEvidence;
using si::StateSurfacePromotion;
using Json = si::Json;

// The hash fields hold 64 equal characters. The tampering cases below swap in strings of the same
// length made of another letter, so a refusal there comes from the content and not from the
// length.
const std::string kContract(64, 'c');
const std::string kSource(64, 'a');

// Builds an item whose span follows from its value: evidence(10, "blue") covers 10 to 14, because
// the end is the start plus the four bytes of the value. The id is computed last, from the
// finished fields. A test that then changes a field covered by the id must compute it again, or
// ingest refuses the item.
StateSurfaceEvidence evidence(std::int64_t start, const std::string& value = "teal") {
  StateSurfaceEvidence e;
  e.tenant_id = "t";
  e.project_id = "p";
  e.subject_principal_id = "u";
  e.namespace_ = "prefs";
  e.entity = "User";
  e.predicate = "Favorite Color";
  e.valid_from = "2024-03-01";
  e.source_ref = "turn-1";
  e.source_hash = kSource;
  e.source_quote = value;
  e.source_start = start;
  e.source_end = start + static_cast<std::int64_t>(value.size());
  e.extractor_version = "x/1";
  e.producer_contract_hash = kContract;
  e.surface_value = value;
  e.evidence_id = si::surface_evidence_id(e);
  return e;
}

// Takes the fixture's event and copies the value, source_ref and source_hash of the evidence into
// it, so that the result passes the binding checks as it stands. Entity and predicate stay as the
// fixture set them. Two promotions meant to become two events in one batch need different
// idempotency keys.
StateSurfacePromotion promotion(const StateSurfaceEvidence& e, const std::string& idempotency_key = "promo-1") {
  si::StateEvent event = teal_event(idempotency_key);
  event.value = e.surface_value;
  event.source_ref = e.source_ref;
  event.source_hash = e.source_hash;
  return StateSurfacePromotion{e.evidence_id, event, "cue-template-v1", "rules-1", e.producer_contract_hash};
}

class SurfaceEvidence : public StateDb {
 protected:
  // Every ingest commits the schema and its batch; what is tested is not
  // the disk's flush time.
  void SetUp() override {
    StateDb::SetUp();
    conn.execute("PRAGMA synchronous=OFF");
  }
  // Hides the ingest of StateDb, which appends a bare event; a test that wants that one has to
  // write StateDb::ingest. The fixture's clock is passed along, so stored times can be compared
  // with fixed strings.
  si::SurfaceIngestResult ingest(const std::vector<StateSurfaceEvidence>& items,
                                 const std::vector<StateSurfacePromotion>& promotions = {}, bool enforce = true,
                                 const si::FaultHook& hook = nullptr) {
    return si::ingest_surface_evidence_and_promotions(conn, items, promotions, enforce, hook, clock);
  }
  // Looks at evidence, events and the current state together, so a batch undone only in part shows
  // up whichever table kept a row.
  void expect_nothing_stored() {
    EXPECT_EQ(count("memory_state_surface_evidence"), 0);
    EXPECT_EQ(count("memory_state_events"), 0);
    EXPECT_EQ(count("memory_current_state"), 0);
  }
};

// One promotion is given for two copies of the item. The second copy is answered from what the
// first one stored within the same call, so it reports the promotion and the event id although
// nothing new is written for it.
TEST_F(SurfaceEvidence, AnItemTwiceInABatchIsOneRowAndTheSecondReplaysTheFirstsState) {
  const auto a = evidence(0);
  const auto r = ingest({a, a}, {promotion(a)});
  ASSERT_EQ(r.surface_evidence.size(), 2u);
  EXPECT_EQ(r.surface_evidence[0]["replayed"], false);
  EXPECT_EQ(r.surface_evidence[0]["promoted"], true);
  EXPECT_EQ(r.surface_evidence[1]["replayed"], true);
  EXPECT_EQ(r.surface_evidence[1]["promoted"], true);
  EXPECT_EQ(r.surface_evidence[1]["event_id"], r.surface_evidence[0]["event_id"]);
  EXPECT_EQ(r.surface_evidence[1]["promotion_hash"], si::_promotion_hash(promotion(a)));
  // The promoted list has an entry for each promoted item of the batch, not for each promotion
  // passed in: one promotion gives two entries here.
  ASSERT_EQ(r.promoted.size(), 2u);
  EXPECT_EQ(r.promoted[0]["resolution"], "active");
  EXPECT_EQ(r.promoted[1], r.surface_evidence[1]);
  // The JSON form carries the same list under two keys, and both have to stay equal.
  EXPECT_EQ(r.to_json()["promoted_events"], r.to_json()["promoted"]);
  EXPECT_EQ(count("memory_state_surface_evidence"), 1);
  EXPECT_EQ(count("memory_state_events"), 1);
}

TEST_F(SurfaceEvidence, ABatchIngestedAgainIsReplayedWholeAndAddsNothing) {
  const auto promoted = evidence(0);
  const auto plain = evidence(10, "blue");
  const auto first = ingest({promoted, plain}, {promotion(promoted)});
  // The same span read again with another value is the same evidence.
  auto reread = plain;
  // The id is left alone on purpose. It does not cover surface_value, so ingest accepts the item,
  // treats it as a replay of the stored row and drops "green".
  reread.surface_value = "green";
  const auto again = ingest({promoted, reread}, {promotion(promoted)});
  ASSERT_EQ(again.surface_evidence.size(), 2u);
  for (const auto& entry : again.surface_evidence) EXPECT_EQ(entry["replayed"], true) << entry.dump();
  EXPECT_EQ(again.surface_evidence[0]["event_id"], first.surface_evidence[0]["event_id"]);
  EXPECT_EQ(again.surface_evidence[1]["promoted"], false);
  EXPECT_TRUE(again.surface_evidence[1]["event_id"].is_null());
  ASSERT_EQ(again.promoted.size(), 1u);
  EXPECT_EQ(again.promoted[0], again.surface_evidence[0]);
  EXPECT_EQ(count("memory_state_surface_evidence"), 2);
  EXPECT_EQ(count("memory_state_events"), 1);
  const auto rows = si::list_surface_evidence(conn, "t", "p", "u");
  ASSERT_EQ(rows.size(), 2u);
  // Both rows were created at the same clock time and are therefore ordered by id, which the test
  // does not know beforehand. It picks the row by its id and expects the first value, "blue", to
  // have survived.
  EXPECT_EQ(rows[0].evidence_id == plain.evidence_id ? rows[0].surface_value : rows[1].surface_value, "blue");
}

// Each case starts from a valid promotion and breaks one binding, then expects the exact message
// for it and empty tables.
TEST_F(SurfaceEvidence, PromotionsNotBoundToTheirEvidenceAreRefusedBeforeAnyWrite) {
  const auto e = evidence(0);
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*tamper)(StateSurfacePromotion&);
    std::string message;
  };
  const std::vector<Case> cases = {
      {"unknown evidence", [](StateSurfacePromotion& p) { p.evidence_id = "abc"; },
       "promotion is not source-bound: no surface evidence 'abc' in this batch"},
      {"contract", [](StateSurfacePromotion& p) { p.producer_contract_hash = std::string(64, 'd'); },
       "promotion producer contract hash does not match the evidence contract; refusing to promote"},
      {"source hash", [](StateSurfacePromotion& p) { p.event.source_hash = std::string(64, 'b'); },
       "promotion is not source-bound: event source_hash differs from the evidence it claims to promote"},
      {"source ref", [](StateSurfacePromotion& p) { p.event.source_ref = "turn-2"; },
       "promotion is not source-bound: event source_ref differs from the evidence it claims to promote"},
      {"tenant", [](StateSurfacePromotion& p) { p.event.tenant_id = "t2"; },
       "promotion is not source-bound: tenant_id differs from the evidence scope"},
      {"project", [](StateSurfacePromotion& p) { p.event.project_id = "p2"; },
       "promotion is not source-bound: project_id differs from the evidence scope"},
      {"subject", [](StateSurfacePromotion& p) { p.event.subject_principal_id = "v"; },
       "promotion is not source-bound: subject_principal_id differs from the evidence scope"},
      {"namespace", [](StateSurfacePromotion& p) { p.event.namespace_ = "other"; },
       "promotion is not source-bound: namespace differs from the evidence scope"},
      {"namespace case", [](StateSurfacePromotion& p) { p.event.namespace_ = "Prefs"; },
       "promotion is not source-bound: namespace differs from the evidence scope"},
  };
  for (const auto& c : cases) {
    auto tampered = promotion(e);
    c.tamper(tampered);
    try {
      // A valid item with its own valid promotion stands ahead of the tampered one. If ingest
      // checked and wrote pair by pair, the "red" row and its event would be left behind and the
      // check after the catch would find them. The key "ok-1" keeps the two promotions from
      // sharing an idempotency key.
      ingest({evidence(20, "red"), e}, {promotion(evidence(20, "red"), "ok-1"), tampered});
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const si::StateIndexError& err) {
      EXPECT_EQ(std::string(err.what()), c.message) << c.name;
    }
    expect_nothing_stored();
  }
  // Channel, entity and predicate of the event are not compared.
  auto loose = promotion(e);
  // The evidence says "User" and "Favorite Color", so both fields now differ from it, and the
  // promotion must still go through.
  loose.event.entity = "Account";
  loose.event.predicate = "shade";
  EXPECT_EQ(ingest({e}, {loose}).promoted.size(), 1u);
}

TEST_F(SurfaceEvidence, AnIdThatIsNotTheContentAddressIsRefused) {
  ingest({evidence(0)});
  // Another span claiming the stored span's id would otherwise vanish as
  // its replay.
  auto other = evidence(50, "plum");
  // The fields now describe the span from 50 to 54 while the id belongs to the stored span from 0
  // to 4.
  other.evidence_id = evidence(0).evidence_id;
  // Two kinds of wrong id are tried: one that belongs to a stored row, and one that was put in by
  // hand after the real id had been computed. Both must fail in the same way, so the check cannot
  // depend on finding a row with that id.
  for (const auto& bad : {other, [] {
                            auto e = evidence(60);
                            e.evidence_id = std::string(64, '0');
                            return e;
                          }()}) {
    try {
      // The good "gold" item comes first; the final count of one row shows that it was not kept
      // when its neighbour was refused.
      ingest({evidence(70, "gold"), bad});
      ADD_FAILURE() << "accepted";
    } catch (const si::StateIndexError& err) {
      EXPECT_STREQ(err.what(), "evidence_id does not match the evidence content");
    }
  }
  EXPECT_EQ(count("memory_state_surface_evidence"), 1);
}

// Four failures of different origin are provoked in turn: a bad event, a throwing hook, a bad time
// and an out-of-range number. In each batch a valid item with a valid promotion comes first, so
// there is something to undo, and the tables must be empty again before the next attempt.
TEST_F(SurfaceEvidence, AFailureInsideTheTransactionLeavesNoRowAndNoEvent) {
  const auto a = evidence(0);
  const auto b = evidence(10, "blue");
  auto invalid = promotion(b, "promo-2");
  // The blank key is not one of the bindings compared with the evidence, so this promotion is
  // refused for its event alone, after a good promotion in the same list.
  invalid.event.idempotency_key = " ";
  EXPECT_THROW(ingest({a, b}, {promotion(a), invalid}), si::StateIndexError);
  expect_nothing_stored();

  EXPECT_THROW(ingest({a}, {promotion(a)}, true,
                      [](const std::string& label) {
                        // The label names the point at which the hook is called. By then the
                        // projection has been refreshed, so this fault also tests that the current
                        // state is rolled back along with the event and the evidence.
                        if (label == "after_projection_refresh") throw std::runtime_error("fault");
                      }),
               std::runtime_error);
  expect_nothing_stored();

  auto bad_time = evidence(30, "navy");
  bad_time.valid_from = "yesterday";
  try {
    ingest({a, bad_time}, {promotion(a)});
    ADD_FAILURE();
  } catch (const si::StateIndexError& err) {
    EXPECT_STREQ(err.what(), "valid_from must be an ISO-8601 date/time");
  }
  expect_nothing_stored();

  auto out_of_range = evidence(40, "mint");
  out_of_range.confidence = 1.5;
  EXPECT_THROW(ingest({a, out_of_range}, {promotion(a)}), core::Error);
  expect_nothing_stored();
}

TEST_F(SurfaceEvidence, RowsKeepTheirTimesAndReadBackInCreationThenIdOrder) {
  auto with_time = evidence(0);
  // Set after the id was computed and still accepted, because the id does not cover observed_at.
  // Noon at +02:00 must be stored as 10:00 UTC.
  with_time.observed_at = "2024-05-01T12:00:00+02:00";
  const auto without = evidence(10, "blue");
  auto other_namespace = evidence(20, "red");
  other_namespace.namespace_ = "work";
  // The namespace was changed after the helper had set the id, so the id is computed again before
  // ingest compares it with the content.
  other_namespace.evidence_id = si::surface_evidence_id(other_namespace);
  ingest({with_time, without, other_namespace});

  const auto rows = si::state_surface_evidence(conn, "t", "p", "u", "prefs");
  ASSERT_EQ(rows.size(), 2u);
  // All rows share the fixed clock time as their creation time, which leaves the id to decide the
  // order.
  EXPECT_LT(rows[0].evidence_id, rows[1].evidence_id);
  for (const auto& row : rows) {
    EXPECT_EQ(row.to_json().size(), 22u);
    EXPECT_EQ(row.authority, "non_authoritative");
    EXPECT_FALSE(row.promoted);
    EXPECT_FALSE(row.event_id.has_value());
    // A bare date is stored as midnight UTC with six decimals.
    EXPECT_EQ(row.valid_from, "2024-03-01T00:00:00.000000Z");
    const bool timed = row.evidence_id == with_time.evidence_id;
    // An item without observed_at gets the clock's time instead.
    EXPECT_EQ(row.observed_at, timed ? "2024-05-01T10:00:00.000000Z" : "2024-06-01T00:00:00.000000Z");
    // The expected hash is taken from the items as the test built them, with valid_from still a
    // bare date, and must equal the one stored beside the normalised times.
    EXPECT_EQ(row.evidence_hash, si::surface_evidence_hash(timed ? with_time : without));
    EXPECT_EQ(row.surface_value, timed ? "teal" : "blue");
  }
  // The creation time comes from the clock for all three rows, including the one that brought its
  // own observed_at.
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM memory_state_surface_evidence WHERE created_at=?",
                        {std::string("2024-06-01T00:00:00.000000Z")})
                ->as_int(),
            3);

  // An empty namespace filter means no filter: all three rows come back, from "prefs" and "work"
  // alike.
  const auto all = si::list_surface_evidence(conn, "t", "p", "u", "", std::nullopt, std::string(""));
  ASSERT_EQ(all.size(), 3u);
  const Json listed = all[0].to_listing_json();
  ASSERT_EQ(listed.size(), 26u);
  // The key order of the listing is part of what is tested, so a new field must not displace the
  // first key or the last two.
  EXPECT_EQ(listed.begin().key(), "evidence_id");
  EXPECT_EQ(std::prev(listed.end()).key(), "surface_value");
  EXPECT_EQ(std::prev(listed.end(), 2).key(), "turn_id");
  EXPECT_EQ(si::list_surface_evidence(conn, "t", "p", "u", "", std::nullopt, std::string("work")).size(), 1u);
}

// The calls that pass false for the enforcement flag must still be refused, each with the message
// of the rule it breaks: an unknown channel, another principal without a channel, and an actor who
// is not a member.
TEST_F(SurfaceEvidence, BothReadsPassTheGateWhateverEnforceMembershipSays) {
  create_identity_tables(conn);
  add_channel(conn, "team", "p");
  add_member(conn, "team", "u", "member");
  auto shared = evidence(0);
  shared.channel_id = "team";
  // The channel was set after the helper computed the id, so the id is renewed.
  shared.evidence_id = si::surface_evidence_id(shared);
  ingest({shared});

  try {
    si::state_surface_evidence(conn, "t", "p", "u", "prefs", "elsewhere", false);
    ADD_FAILURE();
  } catch (const si::StateIdentityError& e) {
    EXPECT_STREQ(e.what(), "unknown channel or project mismatch");
  }
  try {
    si::list_surface_evidence(conn, "t", "p", "u", "", std::string("intruder"), std::nullopt, false);
    ADD_FAILURE();
  } catch (const si::StateIdentityError& e) {
    EXPECT_STREQ(e.what(), "cross-principal access requires an authorized channel");
  }
  try {
    si::list_surface_evidence(conn, "t", "p", "u", "team", std::string("intruder"), std::nullopt, false);
    ADD_FAILURE();
  } catch (const si::StateIdentityError& e) {
    EXPECT_STREQ(e.what(), "actor is not an active channel member");
  }
  EXPECT_EQ(si::list_surface_evidence(conn, "t", "p", "u", "team").size(), 1u);
  EXPECT_EQ(si::state_surface_evidence(conn, "t", "p", "u", "prefs", "team").size(), 1u);
}

TEST_F(SurfaceEvidence, AReadLeavesTheCallersOpenTransactionOpen) {
  conn.execute("CREATE TABLE scratch(x)");
  // The table is committed first, so that the later rollback takes back the insert alone and
  // scratch can still be counted.
  conn.commit();
  conn.execute("BEGIN");
  conn.execute("INSERT INTO scratch VALUES (1)");
  EXPECT_TRUE(si::state_surface_evidence(conn, "t", "p", "u", "prefs").empty());
  EXPECT_TRUE(si::list_surface_evidence(conn, "t", "p", "u").empty());
  EXPECT_TRUE(conn.in_transaction());
  conn.rollback();
  // A read that had committed on the way would have made the inserted row permanent, and the count
  // would be 1.
  EXPECT_EQ(count("scratch"), 0);

  // A database without the table gets the schema from the first read.
  core::Connection fresh((dir.path() / "fresh.db").string());
  EXPECT_TRUE(si::list_surface_evidence(fresh, "t", "p", "u").empty());
  EXPECT_TRUE(fresh.scalar("SELECT COUNT(*) FROM sqlite_master WHERE name='memory_state_surface_evidence'")->as_int());
}

// The event already exists when its evidence arrives. The promotion carries the same event with
// the same idempotency key, so no second event is appended and the evidence is linked to the
// first.
TEST_F(SurfaceEvidence, APromotionOfAnEventAlreadyAppendedPointsAtThatEvent) {
  const auto a = evidence(0);
  const auto p = promotion(a);
  const auto appended = StateDb::ingest(p.event);
  const auto r = ingest({a}, {p});
  ASSERT_EQ(r.promoted.size(), 1u);
  EXPECT_EQ(r.promoted[0]["replayed"], true);
  // A replayed event is not resolved again, so its entry has no resolution key at all.
  EXPECT_FALSE(r.promoted[0].contains("resolution"));
  EXPECT_EQ(r.surface_evidence[0]["event_id"], appended.event_id);
  EXPECT_EQ(count("memory_state_events"), 1);
}

TEST_F(SurfaceEvidence, EmptyListsOpenAndCommitNothing) {
  const Json out = ingest({}).to_json();
  // Empty results still write all three keys, as empty arrays.
  EXPECT_EQ(common::dumps(out), R"({"surface_evidence":[],"promoted":[],"promoted_events":[]})");
  EXPECT_FALSE(conn.in_transaction());
}

}  // namespace
