// Episodes and facts on a real core database file.
#include <gtest/gtest.h>

#include <functional>

#include "ledger_fixture.hpp"
#include "engine/errors.hpp"
#include "engine/memory/base/ledger/episodes.hpp"
#include "engine/memory/base/ledger/errors.hpp"
#include "engine/memory/base/ledger/facts.hpp"
#include "engine/memory/base/ledger/text.hpp"

using namespace engine::memory::ledger;
using ledgertest::LedgerDb;
using core::Value;
using engine::ValueError;
using Ids = std::vector<std::int64_t>;
using Names = std::vector<std::string>;

namespace {

// A fact that create_fact accepts as it stands, so a test changes only the fields it is about. It
// sets neither reference list, which leaves them to be extracted from the text.
NewFact fact(std::string text, std::string status = "active") {
  // The embedding is built with an explicit length because its first byte is zero. Without the 4,
  // std::string would stop there and be empty.
  return NewFact{.type = "mutable_fact",
                 .text = std::move(text),
                 .embedding = std::string("\x00\x00\x80\x3f", 4),
                 .importance = 5,
                 .source_episode_ids = Ids{3, 7},
                 .status = std::move(status)};
}

// Turns a column into text so that one table can hold expectations for integers, texts and NULL.
// The row must be present, as it is dereferenced unchecked. A stored text "NULL" would look the
// same as a real NULL, and blobs need their own check.
std::string text_of(const std::optional<core::Row>& row, std::string_view column) {
  const Value& v = (*row)[column];
  return v.is_null() ? "NULL" : v.type() == Value::Type::integer ? std::to_string(v.as_int()) : v.as_text();
}

class Facts : public LedgerDb {};

}  // namespace

TEST_F(Facts, CreateWritesEveryColumnAndReadsBackInTableOrder) {
  const auto id = create_fact(conn, "p1", fact("Call os.path.join(a, b) in utils/helpers.py"));
  // create_fact has committed by itself, which is why the second connection can read the row next.
  EXPECT_FALSE(conn.in_transaction());
  const auto row = get_fact(other, id);
  ASSERT_TRUE(row);
  // Compared as a list, so the order counts as well as the names. Adding or moving a column in the
  // table means changing this list too.
  const Names columns = {"id", "project_id", "type", "text", "text_hash", "embedding", "importance", "uses",
                         "last_accessed", "created_at", "valid_from", "valid_to", "recorded_at", "superseded_by",
                         "source_episode_ids", "status", "referenced_symbols", "referenced_files", "dirty"};
  EXPECT_EQ(row->keys(), columns);
  // The three times come from the fixture's clock, since fact() sets no valid_from. The references
  // are extracted from the text: os.path.join gives both its last part and its full dotted name,
  // and the path gives the file. The hash and the embedding are checked separately below.
  const std::pair<std::string, std::string> expect[] = {
      {"project_id", "p1"},
      {"type", "mutable_fact"},
      {"importance", "5"},
      {"uses", "0"},
      {"last_accessed", "NULL"},
      {"created_at", "2026-01-31T09:05:00Z"},
      {"valid_from", "2026-01-31T09:05:00Z"},
      {"valid_to", "NULL"},
      {"recorded_at", "2026-01-31T09:05:00Z"},
      {"superseded_by", "NULL"},
      {"source_episode_ids", "[3, 7]"},
      {"status", "active"},
      {"referenced_symbols", R"(["join", "os.path.join"])"},
      {"referenced_files", R"(["utils/helpers.py"])"},
      {"dirty", "0"},
  };
  for (const auto& [column, value] : expect) EXPECT_EQ(text_of(row, column), value) << column;
  EXPECT_EQ((*row)["text_hash"].as_text(), text_hash("Call os.path.join(a, b) in utils/helpers.py"));
  // The type is checked before the bytes: the embedding has to be stored as a blob, with its
  // leading zero bytes intact.
  EXPECT_EQ((*row)["embedding"].type(), Value::Type::blob);
  EXPECT_EQ((*row)["embedding"].as_blob().bytes, std::string("\x00\x00\x80\x3f", 4));
  // An unknown id gives an empty result, not an exception.
  EXPECT_FALSE(get_fact(conn, id + 1));
}

// Checks run in a fixed order before anything is written.
TEST_F(Facts, CreateRefusesBadInputBeforeWritingAnything) {
  // Each case damages a valid fact through change and names the message expected. provenance tells
  // which exception type has to carry it.
  struct Case {
    const char* name;
    std::function<void(NewFact&)> change;
    std::string message;
    bool provenance;
  };
  // The first case breaks two rules at once, a bad type and an empty source list. Getting the type
  // message proves that the type is checked before provenance. The other cases break one rule
  // each, with importance tried just outside both ends of 1..10.
  const Case cases[] = {
      {"type before provenance",
       [](NewFact& f) {
         f.type = "note";
         f.source_episode_ids = Ids{};
       },
       "unknown fact type 'note'", false},
      {"importance 0", [](NewFact& f) { f.importance = 0; }, "importance must be 1..10", false},
      {"importance 11", [](NewFact& f) { f.importance = 11; }, "importance must be 1..10", false},
      {"status", [](NewFact& f) { f.status = "live"; }, "unknown status 'live'", false},
      {"empty sources", [](NewFact& f) { f.source_episode_ids = Ids{}; },
       "source_episode_ids must be a non-empty list (provenance is mandatory)", true},
      {"absent sources", [](NewFact& f) { f.source_episode_ids.reset(); },
       "source_episode_ids must be a non-empty list (provenance is mandatory)", true},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so that the damage of one does not carry over into the next.
    NewFact f = fact("x");
    c.change(f);
    try {
      create_fact(conn, "p1", f);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const ProvenanceRequired& e) {
      // ProvenanceRequired is itself a ValueError, so its handler has to stand first. In the other
      // order the general handler would catch it and this distinction would be lost.
      EXPECT_TRUE(c.provenance) << c.name;
      EXPECT_EQ(e.what(), c.message) << c.name;
    } catch (const ValueError& e) {
      EXPECT_FALSE(c.provenance) << c.name;
      EXPECT_EQ(e.what(), c.message) << c.name;
    }
    EXPECT_EQ(count("facts"), 0) << c.name;
    EXPECT_FALSE(conn.in_transaction()) << c.name;
  }
}

TEST_F(Facts, ImportanceBoundsAndTextIsStoredAsInteger) {
  // An importance can be given as an integer, a text or a floating-point number. Both ends of the
  // range are accepted, "7" is parsed, and 7.9 is cut to 7, not rounded to 8.
  for (const Importance& given : {Importance(1), Importance(10), Importance("7"), Importance(7.9)}) {
    NewFact f = fact("x");
    f.importance = given;
    const auto id = create_fact(conn, "p1", f);
    const auto stored = get_fact(conn, id);
    EXPECT_EQ((*stored)["importance"].type(), Value::Type::integer);
  }
  EXPECT_EQ(conn.scalar("SELECT group_concat(importance) FROM facts")->as_text(), "1,10,7,7");
}

// Extraction runs only when the caller supplies neither list; empty lists
// are stored as NULL.
TEST_F(Facts, ReferencesAreExtractedOnlyWhenNeitherListIsGiven) {
  struct Case {
    // An absent optional and an empty list mean different things here: only the absence of both
    // lets extraction run.
    std::optional<Names> symbols, files;
    std::string stored_symbols, stored_files;
  };
  // In the second case the empty symbol list alone turns off extraction for both columns, although
  // the text names a.py. In the third the given name holds a real accented letter, while the
  // expected value is a raw string literal and so holds a backslash, u and four digits: names are
  // stored as JSON with non-ASCII characters escaped.
  const Case cases[] = {
      {std::nullopt, std::nullopt, R"(["format_date"])", R"(["a.py"])"},
      {Names{}, std::nullopt, "NULL", "NULL"},
      {std::nullopt, Names{"caf\u00e9.md"}, "NULL", R"(["caf\u00e9.md"])"},
      {Names{"X"}, Names{}, R"(["X"])", "NULL"},
  };
  for (const auto& c : cases) {
    NewFact f = fact("format_date() lives in a.py");
    f.referenced_symbols = c.symbols;
    f.referenced_files = c.files;
    const auto row = get_fact(conn, create_fact(conn, "p1", f));
    EXPECT_EQ(text_of(row, "referenced_symbols"), c.stored_symbols);
    EXPECT_EQ(text_of(row, "referenced_files"), c.stored_files);
  }
}

// A caller's valid_from is brought to the clock's form (it is compared as
// text later); one that does not read as a time counts as absent.
TEST_F(Facts, ValidFromTakesTheClocksForm) {
  // Absent, empty and unreadable values all fall back to the clock. 01:00 at +02:00 becomes 23:00
  // UTC on the day before. A fraction is dropped, so 00.75 seconds gives 00. A time without an
  // offset is taken as UTC, and a bare date means midnight.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "2026-01-31T09:05:00Z"},
      {"", "2026-01-31T09:05:00Z"},
      {"last Tuesday", "2026-01-31T09:05:00Z"},
      {"2026-02-01T01:00:00+02:00", "2026-01-31T23:00:00Z"},
      {"2026-01-20 08:00:00.75", "2026-01-20T08:00:00Z"},
      {"2026-01-20", "2026-01-20T00:00:00Z"},
  };
  for (const auto& [given, stored] : cases) {
    NewFact f = fact("x");
    f.valid_from = given;
    const auto row = get_fact(conn, create_fact(conn, "p1", f));
    EXPECT_EQ(text_of(row, "valid_from"), stored) << given.value_or("<absent>");
    // A caller's valid_from moves only the validity. The creation time still comes from the clock.
    EXPECT_EQ(text_of(row, "created_at"), "2026-01-31T09:05:00Z");
  }
}

TEST_F(Facts, ExactDuplicateProbeSeesOnlyActiveFactsOfTheProject) {
  EXPECT_FALSE(find_exact_duplicate(conn, "p1", "The API key, rotated."));
  // These three have the same normal form as the probe text, so only their status keeps them from
  // matching.
  for (const char* status : {"superseded", "demoted", "quarantined"}) create_fact(conn, "p1", fact("the api key rotated", status));
  create_fact(conn, "p2", fact("the api key rotated"));
  EXPECT_FALSE(find_exact_duplicate(conn, "p1", "The API key, rotated."));
  const auto first = create_fact(conn, "p1", fact("the api key rotated"));
  // create_fact does not refuse duplicates: a second active fact with the same normal form is
  // stored. The probe then has two candidates and returns the earlier one.
  create_fact(conn, "p1", fact("THE API KEY ROTATED!"));
  EXPECT_EQ(find_exact_duplicate(conn, "p1", "The API key, rotated."), first);
}

TEST_F(Facts, ReinforceCountsUsesAndTouchesLastAccessed) {
  const auto id = create_fact(conn, "p1", fact("x"));
  // Moved on from the creation time, so that last_accessed can only have come from the
  // reinforcement.
  set_clock("2026-01-31T10:00:00Z");
  reinforce_fact(conn, id);
  reinforce_fact(conn, id);
  reinforce_fact(conn, id + 100);  // unknown: nothing happens
  const auto row = get_fact(other, id);
  EXPECT_EQ(text_of(row, "uses"), "2");
  EXPECT_EQ(text_of(row, "last_accessed"), "2026-01-31T10:00:00Z");
}

TEST_F(Facts, MergeWidensProvenanceAndRewritesContentButKeepsValidity) {
  NewFact f = fact("old text");
  f.source_episode_ids = Ids{1, 2};
  // Differs from both clock times used in this test, so a merge that reset the validity would
  // show.
  f.valid_from = "2026-01-01T00:00:00Z";
  const auto id = create_fact(conn, "p1", f);
  set_clock("2026-01-31T12:00:00Z");
  // Episode 2 is already a source of the fact. The union of [1, 2] and {2, 5} has to hold it once,
  // giving [1, 2, 5].
  merge_fact(conn, id, FactMerge{.new_text = "see config.toml", .new_embedding = std::string("E"), .add_episode_ids = {2, 5}});
  const auto row = get_fact(other, id);
  EXPECT_EQ(text_of(row, "source_episode_ids"), "[1, 2, 5]");
  EXPECT_EQ(text_of(row, "text"), "see config.toml");
  EXPECT_EQ(text_of(row, "text_hash"), text_hash("see config.toml"));
  // The references are extracted again from the new text. It names a file but no symbol, so one
  // column is filled and the other becomes NULL.
  EXPECT_EQ(text_of(row, "referenced_files"), R"(["config.toml"])");
  EXPECT_EQ(text_of(row, "referenced_symbols"), "NULL");
  EXPECT_EQ(text_of(row, "valid_from"), "2026-01-01T00:00:00Z");
  EXPECT_EQ(text_of(row, "created_at"), "2026-01-31T09:05:00Z");
  // A merge moves recorded_at to the time of the rewrite, while created_at keeps the time of the
  // first write.
  EXPECT_EQ(text_of(row, "recorded_at"), "2026-01-31T12:00:00Z");

  // Without new episodes the existing provenance stays as it is. A merge needs no list of its own,
  // unlike a create.
  merge_fact(conn, id, FactMerge{.new_text = "again", .new_embedding = std::string("E"), .add_episode_ids = {}});
  EXPECT_EQ(text_of(get_fact(conn, id), "source_episode_ids"), "[1, 2, 5]");
}

TEST_F(Facts, MergeRefusesExactRecordsAndUnknownIdsChangingNothing) {
  // Eleven fillers give the protected record the id 12, the number quoted in the message below.
  for (int i = 0; i < 11; ++i) create_fact(conn, "p1", fact("filler " + std::to_string(i)));
  NewFact record = fact("API token format: qs-XXXX");
  record.type = "exact_record";
  ASSERT_EQ(create_fact(conn, "p1", record), 12);
  // The whole table is kept as text, so the comparison at the end catches a change in any row and
  // not just in the record.
  const std::string before = dump("facts");
  try {
    merge_fact(conn, 12, FactMerge{.new_text = "lossy", .new_embedding = std::string("E"), .add_episode_ids = {9}});
    FAIL();
  } catch (const ExactRecordProtected& e) {
    EXPECT_STREQ(e.what(), "fact 12 is type 'exact_record'; HC-4 forbids lossy merge");
  }
  try {
    merge_fact(conn, 999, FactMerge{.new_text = "x", .new_embedding = std::string("E"), .add_episode_ids = {}});
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "fact 999 not found");
  }
  EXPECT_EQ(dump("facts"), before);
  EXPECT_FALSE(conn.in_transaction());
}

TEST_F(Facts, SupersedeForksTheFactWithContiguousValidity) {
  const auto old_id = create_fact(conn, "p1", fact("port is 8080"));
  // Moved on so that the moment of replacement differs from the old fact's creation time.
  set_clock("2026-01-31T11:00:00Z");
  const auto new_id = supersede_fact(conn, old_id,
                                     FactReplacement{.type = "decision",
                                                     .text = "port is 8443",
                                                     .embedding = std::string("E"),
                                                     .importance = 6,
                                                     .source_episode_ids = Ids{9}});
  EXPECT_FALSE(conn.in_transaction());
  const auto old_row = get_fact(other, old_id), new_row = get_fact(other, new_id);
  EXPECT_EQ(text_of(old_row, "status"), "superseded");
  EXPECT_EQ(text_of(old_row, "valid_to"), "2026-01-31T11:00:00Z");
  EXPECT_EQ(text_of(old_row, "superseded_by"), std::to_string(new_id));
  EXPECT_EQ(text_of(new_row, "status"), "active");
  EXPECT_EQ(text_of(new_row, "type"), "decision");
  // Both ends carry the same text, so the history has neither a gap nor an overlap between the two
  // facts.
  EXPECT_EQ(text_of(new_row, "valid_from"), text_of(old_row, "valid_to"));
  EXPECT_EQ(text_of(new_row, "valid_to"), "NULL");
  // supersede_fact is given no project; the new fact takes it from the old one.
  EXPECT_EQ(text_of(new_row, "project_id"), "p1");
}

TEST_F(Facts, SupersedeRefusalsLeaveTheOldFactActive) {
  const auto old_id = create_fact(conn, "p1", fact("port is 8080"));
  const std::string before = dump("facts");
  // A replacement needs provenance just as a new fact does. The refusal comes before the old fact
  // is touched.
  EXPECT_THROW(supersede_fact(conn, old_id,
                              FactReplacement{.type = "mutable_fact", .text = "y", .embedding = std::string("E"),
                                              .importance = 5, .source_episode_ids = Ids{}}),
               ProvenanceRequired);
  try {
    supersede_fact(conn, 999,
                   FactReplacement{.type = "mutable_fact", .text = "y", .embedding = std::string("E"),
                                   .importance = 5, .source_episode_ids = Ids{1}});
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "fact 999 not found");
  }
  // Neither refusal may leave a trace: no new row, and no retired old one.
  EXPECT_EQ(dump("facts"), before);
  EXPECT_FALSE(conn.in_transaction());
}

// A failure after the new row is written (here: the retirement is refused by
// a trigger) takes the new row back; two active facts are never committed,
// and what the caller had pending before the call stays pending.
TEST_F(Facts, SupersedeFailingAfterTheNewRowCommitsNothingAndKeepsCallersPendingWrites) {
  const auto old_id = create_fact(conn, "p1", fact("port is 8080"));
  conn.execute(
      "CREATE TRIGGER fail_retire BEFORE UPDATE OF status ON facts WHEN NEW.status = 'superseded' "
      "BEGIN SELECT RAISE(ABORT, 'retire refused'); END");
  const auto replacement = FactReplacement{.type = "mutable_fact", .text = "port is 8443",
                                           .embedding = std::string("E"), .importance = 5,
                                           .source_episode_ids = Ids{1}};
  // The round without a pending write has to run first. The other one leaves the caller's
  // transaction open until the commit after the loop, so in reverse order the "alone" round would
  // start inside it.
  for (bool caller_pending : {false, true}) {
    SCOPED_TRACE(caller_pending ? "with a pending write of the caller" : "alone");
    if (caller_pending) conn.execute("INSERT INTO episodes (project_id, ts) VALUES ('p1', 'now')");
    const auto facts_before = count("facts");
    EXPECT_THROW(supersede_fact(conn, old_id, replacement), core::IntegrityError);
    EXPECT_EQ(count("facts"), facts_before);
    EXPECT_EQ(count("facts", "status = 'active'"), 1);
    // Read as committed rows: neither the replacement nor a half-done supersession may have
    // reached the database.
    EXPECT_EQ(committed("facts"), facts_before);
    // Alone, the failed call has to close the transaction it opened. With a caller's write
    // pending, it must undo its own part only and leave that transaction open.
    EXPECT_EQ(conn.in_transaction(), caller_pending);
    EXPECT_EQ(count("episodes"), caller_pending ? 1 : 0);
  }
  // Commits the caller's episode. The failed replacements must not come along with it, so the old
  // fact is still the only active one.
  conn.commit();
  EXPECT_EQ(committed("facts", "status = 'active'"), 1);
}

TEST_F(Facts, DemoteBatchesAndCommitsOnlyWhenAsked) {
  const auto a = create_fact(conn, "p1", fact("a")), b = create_fact(conn, "p1", fact("b"));
  // An empty list is accepted and changes nothing.
  demote_facts(conn, {});
  EXPECT_EQ(committed("facts", "status = 'demoted'"), 0);

  // The unknown id 999 is passed over without failing the others. With commit off the change stays
  // pending on conn, so the caller can still roll it back, as happens next.
  demote_facts(conn, {a, b, 999}, /*commit=*/false);
  EXPECT_EQ(count("facts", "status = 'demoted'"), 2);
  EXPECT_EQ(committed("facts", "status = 'demoted'"), 0);
  conn.rollback();
  EXPECT_EQ(count("facts", "status = 'demoted'"), 0);

  // After the rollback both facts are active again. Only a is demoted here, which leaves b for the
  // call that commits by itself.
  demote_facts(conn, {a}, /*commit=*/false);
  conn.commit();
  EXPECT_EQ(committed("facts", "status = 'demoted'"), 1);
  demote_facts(conn, {b});
  EXPECT_EQ(committed("facts", "status = 'demoted'"), 2);
}

TEST_F(Facts, EpisodesAreStampedArchivedAndNeverDeleted) {
  // An empty timestamp counts as absent, so the clock's time is stored.
  const auto e1 = add_episode(conn, "p1", "user", "hello", {.token_count = 2, .ts = ""});
  const auto e2 = add_episode(conn, "p1", std::nullopt, "raw", {.ts = "2026-01-31 08:00:00+02:00"});
  const auto r1 = other.query_one("SELECT * FROM episodes WHERE id = ?", {Value(e1)});
  EXPECT_EQ((*r1)["ts"].as_text(), "2026-01-31T09:05:00Z");
  EXPECT_EQ((*r1)["token_count"].as_int(), 2);
  EXPECT_EQ((*r1)["archived"].as_int(), 0);
  // An episode's own timestamp is kept as given.
  EXPECT_EQ(other.scalar("SELECT ts FROM episodes WHERE id = ?", {Value(e2)})->as_text(), "2026-01-31 08:00:00+02:00");
  // A missing role is stored as NULL, not as an empty text.
  EXPECT_TRUE(other.scalar("SELECT role FROM episodes WHERE id = ?", {Value(e2)})->is_null());

  archive_episode(conn, e1, "cold/shard-0001.jsonl.gz:42");
  // Archiving an unknown id neither throws nor creates a row, as the final count of 2 confirms.
  archive_episode(conn, 999, "nowhere");
  const auto archived = other.query_one("SELECT content, archived, cold_path FROM episodes WHERE id = ?", {Value(e1)});
  // Archiving clears the content from the row and leaves the cold path to say where it went. The
  // indexes follow the order of the SELECT: content, archived, cold_path.
  EXPECT_TRUE((*archived)[0].is_null());
  EXPECT_EQ((*archived)[1].as_int(), 1);
  EXPECT_EQ((*archived)[2].as_text(), "cold/shard-0001.jsonl.gz:42");
  EXPECT_EQ(committed("episodes"), 2);
}
