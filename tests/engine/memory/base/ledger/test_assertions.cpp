// Bi-temporal assertions: writes, the single-active rule, supersession and
// the reads of both time axes.
#include <gtest/gtest.h>

#include "ledger_fixture.hpp"
#include "engine/errors.hpp"
#include "engine/memory/base/ledger/assertion_history.hpp"
#include "engine/memory/base/ledger/assertions.hpp"
#include "engine/memory/base/ledger/errors.hpp"
#include "engine/memory/base/ledger/text.hpp"

using namespace engine::memory::ledger;
using ledgertest::LedgerDb;
using core::Value;
using engine::ValueError;
using Ids = std::vector<std::int64_t>;

namespace {

// The helpers build requests that share one key in project p1, so tests can provoke collisions and
// supersessions by changing just the object. Time moves only through set_clock, which makes every
// stamp predictable.
class Assertions : public LedgerDb {
 protected:
  // The subject is normalised to "api server" in the key, losing its article and capitals. Two
  // active triples therefore collide whatever their objects are.
  static NewAssertion triple(std::string object, std::string status = "active") {
    return NewAssertion{.subject = "The API server",
                        .relation = "listens on",
                        .object = std::move(object),
                        .embedding = std::string("E"),
                        .importance = 5,
                        .source_episode_ids = Ids{1},
                        .status = std::move(status)};
  }
  // Uses the same key as triple() but cites episode 2. Without valid_from the change takes effect
  // at the current ledger time; passing one backdates it.
  static AssertionReplacement change(std::string object, std::optional<std::string> valid_from = std::nullopt) {
    return AssertionReplacement{.subject = "The API server",
                                .relation = "listens on",
                                .object = std::move(object),
                                .embedding = std::string("E"),
                                .importance = 5,
                                .source_episode_ids = Ids{2},
                                .valid_from = std::move(valid_from)};
  }
  std::int64_t add(std::string object, std::string status = "active") {
    return create_assertion(conn, "p1", triple(std::move(object), std::move(status)));
  }
  // The key that triple() produces.
  const std::string subject = "api server", relation = "listens on";

  // Turns a missing row into a marker string, so the tables can expect absence in the same column
  // as an object.
  std::string object_at(const std::optional<core::Row>& row) {
    return row ? (*row)["object"].as_text() : "<none>";
  }
};

}  // namespace

TEST_F(Assertions, CreateTrimsRendersKeysAndStampsOnce) {
  NewAssertion a = triple("  8443 ");
  a.subject = "  The API server ";
  a.referenced_symbols = std::vector<std::string>{};
  a.referenced_files = std::vector<std::string>{"config.toml"};
  const auto id = create_assertion(conn, "p1", a);
  EXPECT_FALSE(conn.in_transaction());
  const auto row = get_assertion(other, id);
  ASSERT_TRUE(row);
  // The vector comparison also fixes the column order, so adding, renaming or moving a column
  // fails here.
  EXPECT_EQ(row->keys(), (std::vector<std::string>{
                             "id", "project_id", "subject", "relation", "object", "subject_norm", "relation_norm",
                             "text", "text_hash", "embedding", "importance", "uses", "last_accessed", "created_at",
                             "valid_from", "valid_to", "recorded_at", "superseded_by", "source_episode_ids",
                             "referenced_symbols", "referenced_files", "dirty", "status"}));
  EXPECT_EQ((*row)["subject"].as_text(), "The API server");
  EXPECT_EQ((*row)["object"].as_text(), "8443");
  EXPECT_EQ((*row)["subject_norm"].as_text(), subject);
  EXPECT_EQ((*row)["relation_norm"].as_text(), relation);
  EXPECT_EQ((*row)["text"].as_text(), "The API server listens on   8443");
  // The hash is taken over the rendered text exactly as stored in the text column, including its
  // inner spacing.
  EXPECT_EQ((*row)["text_hash"].as_text(), text_hash("The API server listens on   8443"));
  // No valid_from was given, so the fact counts as true from the moment it was recorded and the
  // three stamps are equal.
  EXPECT_EQ((*row)["created_at"].as_text(), "2026-01-31T09:05:00Z");
  EXPECT_EQ((*row)["valid_from"].as_text(), "2026-01-31T09:05:00Z");
  EXPECT_EQ((*row)["recorded_at"].as_text(), "2026-01-31T09:05:00Z");
  EXPECT_EQ((*row)["source_episode_ids"].as_text(), "[1]");
  // An empty symbol list becomes NULL, while the filled file list beside it becomes a JSON array.
  EXPECT_TRUE((*row)["referenced_symbols"].is_null());
  EXPECT_EQ((*row)["referenced_files"].as_text(), R"(["config.toml"])");
  EXPECT_EQ((*row)["status"].as_text(), "active");
  EXPECT_EQ((*row)["uses"].as_int(), 0);
  EXPECT_EQ((*row)["dirty"].as_int(), 0);
}

TEST_F(Assertions, GivenKeyPartsAreKeptAndEmptyOnesComputed) {
  struct Case {
    std::optional<std::string> subject_norm, relation_norm;
    std::string stored_subject, stored_relation;
  };
  // Each key part is decided by itself: a given "c17" is kept while the empty relation next to it
  // is computed. An empty string and nullopt both mean that the part was not given.
  const Case cases[] = {
      {"c17", "", "c17", relation},
      {"", "has_value", subject, "has_value"},
      {std::nullopt, std::nullopt, subject, relation},
  };
  for (const auto& c : cases) {
    NewAssertion a = triple("1", "quarantined");
    a.subject_norm = c.subject_norm;
    a.relation_norm = c.relation_norm;
    // An empty valid_from counts as not given too, so it falls back to the creation time instead
    // of being parsed as a date.
    a.valid_from = "";
    const auto row = get_assertion(conn, create_assertion(conn, "p1", a));
    EXPECT_EQ((*row)["subject_norm"].as_text(), c.stored_subject);
    EXPECT_EQ((*row)["relation_norm"].as_text(), c.stored_relation);
    EXPECT_EQ((*row)["valid_from"].as_text(), (*row)["created_at"].as_text());
  }
}

TEST_F(Assertions, CreateRefusesBadInputBeforeWriting) {
  struct Case {
    std::function<void(NewAssertion&)> change;
    std::string message;
  };
  // The importance values lie just outside the range of 1 to 10. The "stale" case also has no
  // sources, so its message shows that the status is checked before provenance.
  const Case cases[] = {
      {[](NewAssertion& a) { a.importance = 0; }, "importance must be 1..10"},
      {[](NewAssertion& a) { a.importance = 11; }, "importance must be 1..10"},
      {[](NewAssertion& a) {
         a.status = "stale";
         a.source_episode_ids = Ids{};
       },
       "unknown status 'stale'"},
      {[](NewAssertion& a) { a.source_episode_ids = Ids{}; },
       "source_episode_ids must be a non-empty list (provenance is mandatory)"},
  };
  for (const auto& c : cases) {
    NewAssertion a = triple("x");
    c.change(a);
    try {
      create_assertion(conn, "p1", a);
      // Records the failure without leaving the test, so the remaining cases still run.
      ADD_FAILURE() << c.message << ": accepted";
    } catch (const ValueError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    EXPECT_EQ(count("assertions"), 0);
  }
  // Both ends of the range are accepted, and an importance given as the string "7" is stored as
  // the integer 7.
  for (const auto& [given, stored] : {std::pair<Importance, std::int64_t>{1, 1}, {10, 10}, {"7", 7}}) {
    // All three rows share one key. They are quarantined because a second active one would be
    // refused for its key and hide the importance result.
    NewAssertion a = triple("x", "quarantined");
    a.importance = given;
    EXPECT_EQ((*get_assertion(conn, create_assertion(conn, "p1", a)))["importance"].as_int(), stored);
  }
}

TEST_F(Assertions, OneActiveRowPerKey) {
  add("8080");
  // Comparing the whole table before and after shows that the refused insert neither added a row
  // nor altered the existing one.
  const std::string before = dump("assertions");
  EXPECT_THROW(add("8443"), core::IntegrityError);
  EXPECT_EQ(dump("assertions"), before);
  add("8443", "quarantined");  // held back values do not compete for the key
  EXPECT_EQ(object_at(find_active_assertion(conn, "p1", subject, relation)), "8080");
  // A missing embedding is refused by the database itself. The row is quarantined so that the
  // error cannot come from the single-active rule.
  EXPECT_THROW(create_assertion(conn, "p1", [&] {
                 NewAssertion a = triple("9000", "quarantined");
                 a.embedding.reset();
                 return a;
               }()),
               core::IntegrityError);
}

TEST_F(Assertions, UncommittedCreateIsVisibleOnlyOnItsConnection) {
  NewAssertion a = triple("8080");
  // The row stays in the caller's open transaction, so conn counts one, other counts none, and a
  // rollback removes it entirely.
  a.commit = false;
  create_assertion(conn, "p1", a);
  EXPECT_EQ(count("assertions"), 1);
  EXPECT_EQ(committed("assertions"), 0);
  conn.rollback();
  EXPECT_EQ(count("assertions"), 0);
}

TEST_F(Assertions, SupersedeRetiresLinksAndActivatesInOneCommit) {
  const auto old_id = add("8080");
  // The hour between the writes separates the old row's creation time from the time of its
  // retirement.
  set_clock("2026-01-31T10:00:00Z");
  // The old row has to stop being active before the new one goes in, since a key admits one active
  // row, and superseded_by can be filled only once the new id exists. Committing these steps
  // together keeps other connections from seeing the key without an active value.
  const auto new_id = supersede_assertion(conn, old_id, change("8443"));
  EXPECT_FALSE(conn.in_transaction());
  // Both rows are read on the second connection, so the checks below cover what was committed.
  const auto old_row = get_assertion(other, old_id), new_row = get_assertion(other, new_id);
  EXPECT_EQ((*old_row)["status"].as_text(), "superseded");
  // The old valid_to equals the new valid_from, so the two periods meet at 10:00 without a gap or
  // an overlap.
  EXPECT_EQ((*old_row)["valid_to"].as_text(), "2026-01-31T10:00:00Z");
  EXPECT_EQ((*old_row)["superseded_by"].as_int(), new_id);
  EXPECT_EQ((*new_row)["valid_from"].as_text(), "2026-01-31T10:00:00Z");
  EXPECT_EQ((*new_row)["created_at"].as_text(), "2026-01-31T10:00:00Z");
  EXPECT_EQ((*new_row)["status"].as_text(), "active");
  EXPECT_EQ((*find_active_assertion(other, "p1", subject, relation))["id"].as_int(), new_id);
  EXPECT_EQ((*latest_superseded_assertion(other, "p1", subject, relation))["id"].as_int(), old_id);

  reinforce_assertion(conn, new_id);
  // An unknown id is ignored without an exception, and the count of the real row stays at one.
  reinforce_assertion(conn, 999);
  EXPECT_EQ((*get_assertion(other, new_id))["uses"].as_int(), 1);
}

TEST_F(Assertions, SupersedeFailuresCommitNothingAndTakeBackTheRetire) {
  // Despite the variable's name this row is quarantined. Retiring it would leave 8080 active,
  // which is what makes the replacement's insert fail.
  const auto retired = add("7000", "quarantined");
  const auto active = add("8080");
  const std::string before = dump("assertions");
  // Naming a row that is not the key's active one: the insert meets the
  // still-active row.
  EXPECT_THROW(supersede_assertion(conn, retired, change("9000")), core::IntegrityError);
  // The named row was already marked as retired when the insert failed, so an unchanged dump shows
  // that this update was rolled back as well.
  EXPECT_EQ(dump("assertions"), before);
  EXPECT_FALSE(conn.in_transaction());
  try {
    supersede_assertion(conn, 999, change("9000"));
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "assertion 999 not found");
  }
  AssertionReplacement no_sources = change("9000");
  no_sources.source_episode_ids = Ids{};
  // Here the named row is the active one, so only the empty source list can cause the refusal. The
  // checks that follow confirm that 8080 still holds the key.
  EXPECT_THROW(supersede_assertion(conn, active, no_sources), ProvenanceRequired);
  EXPECT_EQ(dump("assertions"), before);
  EXPECT_EQ((*find_active_assertion(other, "p1", subject, relation))["id"].as_int(), active);
}

TEST_F(Assertions, FindActiveAndLatestSuperseded) {
  // Builds a chain a, b, c in which all the retirements fall at 10:00. With valid_to tied, only
  // the id can decide which is latest.
  const auto a = add("1");
  set_clock("2026-01-31T10:00:00Z");
  const auto b = supersede_assertion(conn, a, change("2"));
  // A second retirement at the same effective time: the greater id wins.
  const auto c = supersede_assertion(conn, b, change("3"));
  // Retires c by direct SQL because supersede_assertion would put a new active row in its place,
  // and this test needs a key with none. The statement opens a transaction, which the following
  // commit closes.
  conn.execute("UPDATE assertions SET status = 'superseded', valid_to = '2026-01-31T10:00:00Z' WHERE id = ?",
               {Value(c)});
  conn.commit();
  EXPECT_FALSE(find_active_assertion(conn, "p1", subject, relation));
  EXPECT_EQ((*latest_superseded_assertion(conn, "p1", subject, relation))["id"].as_int(), c);
  // These rows have greater ids than c but were never superseded, so they must not displace it.
  add("4", "quarantined");
  add("5", "demoted");
  EXPECT_EQ((*latest_superseded_assertion(conn, "p1", subject, relation))["id"].as_int(), c);
  EXPECT_FALSE(latest_superseded_assertion(conn, "p1", "other", relation));
}

TEST_F(Assertions, ObjectWasSupersededStrictAndLoose) {
  // The double space is deliberate: it lets the strict cases show that runs of whitespace are
  // treated as one space.
  const auto a = add("Port  8080.");
  supersede_assertion(conn, a, change("9000"));
  add("Quarantined Value", "quarantined");
  add("Demoted Value", "demoted");
  struct Case {
    std::string obj;
    bool strict, expect;
  };
  // Strict matching trims and collapses whitespace but respects case and punctuation, so "Port
  // 8080" fails for want of its full stop. Loose matching ignores those too, so "PORT: 8080!"
  // matches. Quarantined and demoted objects count as well as superseded ones.
  const Case cases[] = {
      {"Port 8080.", true, true},     {" Port\t8080. ", true, true}, {"port 8080.", true, false},
      {"Port 8080", true, false},     {"port 8080", false, true},    {"PORT: 8080!", false, true},
      {"9000", true, false},  // the active row's object never counts
      {"Quarantined Value", true, true}, {"quarantined value", false, true}, {"Demoted Value", true, true},
      {"8081", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(object_was_superseded(conn, "p1", subject, relation, c.obj, c.strict), c.expect)
        << c.obj << (c.strict ? " strict" : " loose");
  }
}

// A value A from T0; at T2 a change to B is learned that took effect at T1.
// What was true and what was believed part exactly on [T1, T2).
TEST_F(Assertions, BackdatedChangeSplitsValidAndBelievedTimeExactlyOnT1ToT2) {
  set_clock("2026-01-10T00:00:00Z");  // T0
  const auto a = add("A");
  set_clock("2026-01-20T00:00:00Z");  // T2
  // The ledger clock stands at T2 while valid_from names T1, five days earlier. The old row's
  // valid_to must follow the effective time and the new row's created_at the time of learning.
  const auto b = supersede_assertion(conn, a, change("B", "2026-01-15T00:00:00Z"));  // T1
  EXPECT_EQ((*get_assertion(conn, a))["valid_to"].as_text(), "2026-01-15T00:00:00Z");
  EXPECT_EQ((*get_assertion(conn, b))["created_at"].as_text(), "2026-01-20T00:00:00Z");

  struct Case {
    const char* t;
    const char* valid;
    const char* believed;
  };
  // In valid time A holds from T0 up to but excluding T1, and B from T1 on. In belief time the
  // switch comes at T2. On 17 January B was therefore already true, though the ledger still
  // believed A.
  const Case cases[] = {
      {"2026-01-09T23:59:59Z", "<none>", "<none>"},
      {"2026-01-10T00:00:00Z", "A", "A"},
      {"2026-01-14T23:59:59Z", "A", "A"},
      {"2026-01-15T00:00:00Z", "B", "A"},  // T1: A's valid_to gives its successor
      {"2026-01-17T12:00:00Z", "B", "A"},
      {"2026-01-19T23:59:59Z", "B", "A"},
      {"2026-01-20T00:00:00Z", "B", "B"},  // T2
      {"2026-03-01T00:00:00Z", "B", "B"},
      {"2026-01-17", "B", "A"},  // a bare date is that day's midnight UTC
  };
  for (const auto& c : cases) {
    EXPECT_EQ(object_at(as_of_assertion(conn, "p1", subject, relation, c.t)), c.valid) << c.t;
    EXPECT_EQ(object_at(as_of_belief(conn, "p1", subject, relation, c.t)), c.believed) << c.t;
    // The project lists must give the same answer as the single-key reads. With one key in the
    // project they hold at most one row, so a second would mean overlapping periods.
    const auto listed = list_assertions_as_of(conn, "p1", c.t);
    const auto believed = list_beliefs_as_of(conn, "p1", c.t);
    EXPECT_EQ(listed.empty() ? "<none>" : listed.at(0)["object"].as_text(), c.valid) << c.t;
    EXPECT_EQ(believed.empty() ? "<none>" : believed.at(0)["object"].as_text(), c.believed) << c.t;
    EXPECT_LE(listed.size(), 1u);
    EXPECT_LE(believed.size(), 1u);
  }
}

// A `t` with an offset names the same instant as its UTC form; compared as
// raw text it would land on the wrong side of a boundary.
TEST_F(Assertions, AsOfTimesAreReadAsInstants) {
  set_clock("2026-01-31T20:00:00Z");
  const auto a = add("A");
  set_clock("2026-01-31T23:30:00Z");
  // 01:30 at +02:00 is 23:30Z on the previous day. It is stored in that UTC form, which keeps
  // stored times comparable as text.
  supersede_assertion(conn, a, change("B", "2026-02-01T01:30:00+02:00"));  // 23:30Z
  EXPECT_EQ((*find_active_assertion(conn, "p1", subject, relation))["valid_from"].as_text(), "2026-01-31T23:30:00Z");
  // All of these fall at 23:00Z, one of them with a fraction of a second, half an hour before the
  // change. As raw text the first would sort after 23:30Z because of its February date and wrongly
  // give B. A time without an offset is read as UTC.
  for (const char* t : {"2026-02-01T01:00:00+02:00", "2026-01-31T23:00:00Z", "2026-01-31 23:00:00",
                        "2026-01-31T23:00:00.999Z", "2026-01-31T18:00:00-05:00"}) {
    EXPECT_EQ(object_at(as_of_assertion(conn, "p1", subject, relation, t)), "A") << t;
    EXPECT_EQ(object_at(as_of_belief(conn, "p1", subject, relation, t)), "A") << t;
  }
  // Exactly at the change the new value applies, since a period includes its start and excludes
  // its end.
  EXPECT_EQ(object_at(as_of_assertion(conn, "p1", subject, relation, "2026-02-01T01:30:00+02:00")), "B");
  // An empty string, a word and an impossible date are all refused rather than taken to mean the
  // present.
  for (const char* t : {"", "now", "2026-02-30"}) {
    EXPECT_THROW(as_of_assertion(conn, "p1", subject, relation, t), ValueError) << t;
    EXPECT_THROW(list_beliefs_as_of(conn, "p1", t), ValueError) << t;
  }
}

TEST_F(Assertions, ProjectListsCoverEveryKeyAndNoOtherProject) {
  add("A");
  NewAssertion other_key = triple("X");
  // A different relation makes a different key, so this row can be active beside the first one.
  other_key.relation = "runs";
  create_assertion(conn, "p1", other_key);
  // Project p2 uses the same subject and relation as the first row without a collision, because
  // the single-active rule applies within a project. The lists for p1 must stay at two.
  create_assertion(conn, "p2", triple("Z"));
  EXPECT_EQ(list_assertions_as_of(conn, "p1", "2026-02-01T00:00:00Z").size(), 2u);
  EXPECT_EQ(list_beliefs_as_of(conn, "p1", "2026-02-01T00:00:00Z").size(), 2u);
  // A time before the first assertion gives an empty list, not an error.
  EXPECT_TRUE(list_assertions_as_of(conn, "p1", "2026-01-01T00:00:00Z").empty());
}
