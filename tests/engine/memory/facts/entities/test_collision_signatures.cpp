/*
 * Checks how a fact row is reduced to a short signature and how ledger rows are stamped with it.
 * The first tests need no ledger: golden values go through the probe, direct calls show which
 * differences change a signature, and the stem and value steps are tried alone. The EventClusters
 * tests write rows, run assign_event_clusters and read event_cluster_id back. That call returns
 * the number of rows it wrote, so a repeat with no change in between must return 0. The last test
 * reaches the same pass through activate_and_supersede.
 */
#include <gtest/gtest.h>

#include "../fact_ledger/ledger_fixture.hpp"
#include "support/engine_probe.hpp"
#include "support/log_capture.hpp"
#include "engine/errors.hpp"
#include "engine/memory/facts/entities/entity_resolution.hpp"
#include "engine/memory/facts/entities/activation.hpp"

namespace {

using fact_ledger_test::Fact;
using Json = nlohmann::ordered_json;
namespace er = engine::memory::entities::entity_resolution;

// Golden signatures from signature_golden.py beside this file (its CASES, in
// order), asked through the probe.
TEST(CollisionSignature, MatchesTheIndependentScriptThroughTheProbe) {
  // args is positional, and expected is what the probe gives back: a signature, null where none
  // can be made, or an error object. The first and seventh cases share a signature, so the time of
  // day and the case of the unit drop out, while the capital P in the eighth yields a different
  // one.
  const struct {
    Json args;
    Json expected;
  } cases[] = {
      {{"purchase", "2024-03-05T09:12:00Z", 4, "USD", "Iced Coffees", "bought"}, "e5678941265ab9801e683e7e"},
      {{"purchase", "2024-03-05", nullptr, nullptr, "Mom's", nullptr}, "0dc883db8600bc799958a394"},
      {{"payment", "2024-03-05", 2.675, "$", "coffee shop", "went to"}, "5167bcccd7a15a89a97e8c10"},
      {{"activity", "2024-03-05", 1e16, nullptr, "  Gym   Sessions ", "did"}, "004c398a126b5e64e444ec52"},
      {{"purchase", "2024-03-05", 4.0, "$", "coffee", "bought"}, "58361bb62b6f9a2e136db72f"},
      {{"purchase", "2024-03-05", 4.05, "$", "coffee", "bought"}, "bc8eb351b86a99d77031707b"},
      {{"purchase", "2024-03-05", 4, "usd", "Iced Coffees", "bought"}, "e5678941265ab9801e683e7e"},
      {{"Purchase", "2024-03-05", 4, "USD", "Iced Coffees", "bought"}, "affc9cb32539dfaf85641040"},
      {{"purchase", "2024-03-05", 0.125, "\xE2\x82\xAC", "caf\xC3\xA9 news", "tab\there"}, "dd7cfe56ed18b0f04ade614a"},
      {{"purchase", "", 4, "USD", "coffee", "bought"}, nullptr},
      {{"purchase", "2024-03-05", "abc", "$", "coffee", "bought"},
       {{"error", "ValueError"}, {"message", "could not convert string to float: 'abc'"}}},
  };
  // Must keep the order of args above, because values are paired with these keys by position
  // alone.
  const char* names[] = {"event_type", "day", "value_num", "unit", "entity", "predicate"};
  std::vector<Json> calls;
  for (const auto& c : cases) {
    Json call{{"fn", "collision_signature"}};
    for (std::size_t i = 0; i < 6; ++i) call[names[i]] = c.args[i];
    calls.push_back(call);
  }
  // One probe run answers all the calls, and each answer is matched to its case by index.
  const auto results = testsupport::run_engine_probe(calls);
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(results[i], cases[i].expected) << calls[i];
}

TEST(CollisionSignature, ComponentsThatMatterAndThoseThatDoNot) {
  const auto sig = [](const char* day, core::Value v, const char* unit, const char* entity,
                      std::optional<std::string> pred = "bought") {
    return er::collision_signature("purchase", day, v, unit ? std::optional<std::string_view>(unit) : std::nullopt,
                                   entity, pred);
  };
  // Integer 4 and double 4.00 must sign alike, while the next check shows that five cents are
  // enough to part two rows.
  EXPECT_EQ(sig("2024-03-05", 4.00, "$", "coffee"), sig("2024-03-05", 4, "$", "coffee"));
  EXPECT_NE(sig("2024-03-05", 4.00, "$", "coffee"), sig("2024-03-05", 4.05, "$", "coffee"));
  // Units are compared as text, so $ and usd remain two different units.
  EXPECT_NE(sig("2024-03-05", 4, "$", "coffee"), sig("2024-03-05", 4, "usd", "coffee"));
  // Without a value the unit has no say: _value_sig yields nothing for null, so $ and kg come out
  // the same.
  EXPECT_EQ(sig("2024-03-05", nullptr, "$", "coffee"), sig("2024-03-05", nullptr, "kg", "coffee"));
  EXPECT_NE(sig("2024-03-05", nullptr, "$", "coffee"), sig("2024-03-05", 4, "$", "coffee"));
  EXPECT_EQ(sig("2024-03-05", 4, "$", "coffee"), sig("2024-03-05T18:00:00Z", 4, "$", "coffee"));
  EXPECT_NE(sig("2024-03-05", 4, "$", "coffee"), sig("2024-03-12", 4, "$", "coffee"));
  // A leading qualifier and the plural drop out, but a trailing word counts, so a coffee shop is
  // not a coffee.
  EXPECT_EQ(sig("2024-03-05", 4, "$", "Iced Coffees"), sig("2024-03-05", 4, "$", "coffee"));
  EXPECT_NE(sig("2024-03-05", 4, "$", "coffee shop"), sig("2024-03-05", 4, "$", "coffee"));
  // The word "to" adds nothing to a predicate, so a predicate made of it alone signs like a
  // missing one.
  EXPECT_EQ(sig("2024-03-05", 4, "$", "x", "went to"), sig("2024-03-05", 4, "$", "x", "went"));
  EXPECT_EQ(sig("2024-03-05", 4, "$", "x", "to"), sig("2024-03-05", 4, "$", "x", std::nullopt));
  // Event type and day are both required. If either is missing there is no signature at all, not a
  // partial one that unrelated rows could share.
  EXPECT_EQ(er::collision_signature("purchase", std::nullopt, 4, "$", "x", "y"), std::nullopt);
  EXPECT_EQ(er::collision_signature(std::nullopt, "2024-03-05", 4, "$", "x", "y"), std::nullopt);
}

TEST(CollisionSignature, StemsAndValues) {
  using Set = std::set<std::string>;
  EXPECT_EQ(er::_stems("Iced Coffees"), (Set{"iced", "coffee"}));
  // The whole run of trailing s is cut, not just one letter: boss becomes bo, and sss becomes an
  // empty stem that stays in the set.
  EXPECT_EQ(er::_stems("boss class sss"), (Set{"bo", "cla", ""}));
  EXPECT_EQ(er::_stems("news from the old caf\xC3\xA9"), (Set{"new", "caf"}));
  EXPECT_EQ(er::_stems(std::nullopt), Set{});
  // 2.675 has no exact double and is held slightly below, so two decimals give 2.67. 0.125 is
  // exact, and its tie goes to the even digit, 0.12.
  EXPECT_EQ(er::_value_sig(2.675, "$")->value, 2.67);
  EXPECT_EQ(er::_value_sig(0.125, "USD")->value, 0.12);
  EXPECT_EQ(er::_value_sig(0.125, "USD")->unit, "usd");
  EXPECT_EQ(er::_value_sig(" 4.5 ", std::nullopt)->value, 4.5);
  EXPECT_EQ(er::_value_sig(nullptr, "$"), std::nullopt);
  // The throw is left to the caller: the probe reports it as an error object, while the cluster
  // pass leaves the row without an id and logs it.
  EXPECT_THROW(er::_value_sig("abc", "$"), engine::ValueError);
}

class EventClusters : public fact_ledger_test::LedgerTest {
 protected:
  std::optional<std::string> cluster(std::int64_t id) { return col(id, "event_cluster_id")->opt_text(); }
};

TEST_F(EventClusters, StampsActiveAndSupersededRowsOnceAndFollowsChanges) {
  session("s1", "default", "2024-03-05T09:00:00Z");
  const Fact base{.session = "s1", .event_type = "purchase", .entity = "Iced Coffees", .predicate = "bought",
                  .value_num = 4.0, .unit = "USD"};
  // No t_valid is set, so the day comes from session s1, and the row must get the golden signature
  // of the first probe case.
  const auto dated_by_session = fact(base);
  Fact superseded = base;
  superseded.row_state = "superseded";
  const auto old = fact(superseded);
  Fact candidate = base;
  candidate.row_state = "candidate";
  const auto cand = fact(candidate);
  const auto dup = fact(base);
  // A row marked as a duplicate is passed over, so this made-up id has to survive the pass.
  db().execute("UPDATE fl_fact_events SET dedup_of=?, event_cluster_id='keep-me' WHERE event_id=?",
               {dated_by_session, dup});
  Fact no_day = base;
  no_day.session = "ghost";
  const auto orphan = fact(no_day);
  // Without its session row this fact has no day and therefore no signature, so the stale id set
  // next must be cleared.
  db().execute("DELETE FROM fl_sessions WHERE session_id='ghost'");
  db().execute("UPDATE fl_fact_events SET event_cluster_id='stale' WHERE event_id=?", {orphan});

  EXPECT_EQ(er::assign_event_clusters(db()), 3);  // two stamped, the orphan's stale id cleared
  EXPECT_FALSE(db().in_transaction());
  EXPECT_EQ(cluster(dated_by_session), "e5678941265ab9801e683e7e");
  EXPECT_EQ(cluster(old), "e5678941265ab9801e683e7e");
  EXPECT_EQ(cluster(cand), std::nullopt);
  EXPECT_EQ(cluster(dup), "keep-me");
  EXPECT_EQ(cluster(orphan), std::nullopt);
  EXPECT_EQ(er::assign_event_clusters(db()), 0);

  db().execute("UPDATE fl_fact_events SET value_num=4.05 WHERE event_id=?", {old});
  EXPECT_EQ(er::assign_event_clusters(db()), 1);
  EXPECT_NE(cluster(old), cluster(dated_by_session));
}

// A pass reads only rows listed as changed since the last one: after each
// change a pass must leave every row as a pass over all rows would (which
// then finds nothing left to write), and an unchanged ledger writes nothing.
TEST_F(EventClusters, APassOverChangedRowsLeavesWhatAPassOverAllRowsWould) {
  session("s1", "default", "2024-03-05T09:00:00Z");
  const Fact base{.session = "s1", .event_type = "purchase", .entity = "Iced Coffees", .predicate = "bought",
                  .value_num = 4.0, .unit = "USD"};
  const auto undated = fact(base);
  Fact dated = base;
  dated.t_valid = "2024-02-01";
  const auto other = fact(dated);
  Fact candidate = base;
  candidate.row_state = "candidate";
  const auto cand = fact(candidate);
  const auto dup = fact(base);
  db().execute("UPDATE fl_fact_events SET dedup_of = ? WHERE event_id = ?", {undated, dup});
  Fact early = base;
  early.session = "s-late";
  const auto before_session = fact(early);
  db().execute("DELETE FROM fl_sessions WHERE session_id = 's-late'");
  // Only the undated and the dated row are stamped. The candidate, the duplicate and the row
  // without a session each become eligible through one of the changes below.
  EXPECT_EQ(er::assign_event_clusters(db()), 2);
  EXPECT_EQ(er::assign_event_clusters(db()), 0);

  // Applied in order to the same ledger, each change on top of the earlier ones.
  struct Change {
    const char* name;
    std::string sql;
    core::Params params;
  } changes[] = {
      {"session moved to another day", "UPDATE fl_sessions SET t_occurred = '2024-04-01' WHERE session_id = 's1'", {}},
      {"entity repaired", "UPDATE fl_fact_events SET entity = 'latte' WHERE event_id = ?", {other}},
      {"row activated", "UPDATE fl_fact_events SET row_state = 'active' WHERE event_id = ?", {cand}},
      {"duplicate mark lifted", "UPDATE fl_fact_events SET dedup_of = NULL WHERE event_id = ?", {dup}},
      {"stored signature tampered with", "UPDATE fl_fact_events SET event_cluster_id = 'x' WHERE event_id = ?",
       {undated}},
      {"session arrives after its row",
       "INSERT INTO fl_sessions(session_id, project_id, t_occurred, t_ingested) VALUES ('s-late', 'default', "
       "'2024-05-05', 't')",
       {}},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    db().execute(c.sql, c.params);
    EXPECT_GE(er::assign_event_clusters(db()), 1);
    // Lists every row as unread, so the next pass covers the whole ledger. Its 0 shows that the
    // narrower pass before it left no outdated id behind.
    db().execute("INSERT OR IGNORE INTO erw_cluster_unread(event_id) SELECT event_id FROM fl_fact_events");
    EXPECT_EQ(er::assign_event_clusters(db()), 0);
  }
  EXPECT_NE(cluster(before_session), std::nullopt);
}

// An unreadable value_num (text kept in the REAL column) used to end the pass
// with an error, failing every later activation of every project.
TEST_F(EventClusters, UnreadableValueGetsNoSignatureAndActivationStillCommits) {
  session("s1", "default", "2024-03-05");
  const Fact base{.session = "s1", .event_type = "purchase", .row_state = "verified", .entity = "coffee", .predicate = "bought",
                  .value_num = 4.0, .unit = "$"};
  const auto before = fact(base);
  // Written between two good rows, so a pass that gave up here could not go on to stamp the later
  // one.
  const auto bad = fact(base);
  const auto after = fact(base);
  db().execute("UPDATE fl_fact_events SET value_num='abc', event_cluster_id='old' WHERE event_id=?", {bad});
  db().commit();

  testsupport::LogCapture log("tessary_orvo.memory.entity_resolution");
  engine::memory::entities::activate_and_supersede(db());
  EXPECT_FALSE(db().in_transaction());
  EXPECT_EQ(cluster(bad), std::nullopt);
  EXPECT_EQ(cluster(before), "58361bb62b6f9a2e136db72f");
  EXPECT_EQ(cluster(after), "58361bb62b6f9a2e136db72f");
  EXPECT_EQ(state(after), "active");
  EXPECT_EQ(log.count("unreadable value_num: event ids [" + std::to_string(bad) + "]"), 1);

  // A second connection sees committed data only, so finding both stamped rows here proves that
  // the activation was committed.
  core::Connection other(path());
  EXPECT_EQ(other.scalar("SELECT count(*) FROM fl_fact_events WHERE event_cluster_id IS NOT NULL")->as_int(), 2);
}

}  // namespace
