#include <gtest/gtest.h>

#include "ledger_fixture.hpp"
#include "support/engine_probe.hpp"
#include "engine/memory/facts/fact_ledger/provenance.hpp"

namespace {

using Json = nlohmann::ordered_json;
using fact_ledger_test::Fact;
using fact_ledger_test::LedgerTest;
namespace fl = engine::memory::fact_ledger;

// Golden digests from tests/engine/memory/facts/fact_ledger/golden_hashes.py.
TEST(FactLedgerHashes, SessionAndProvenanceHashesAndNormalForm) {
  struct Case {
    Json call;
    Json expected;
  } cases[] = {
      {{{"fn", "session_sha"}, {"raw_text", "abc"}, {"project_id", "p"}},
       "dcdfda0e530c7b2a2ed67b25f0c55f44f545998cac60088029f6192e41c4aecb"},
      {{{"fn", "session_sha"}, {"raw_text", "abc"}},
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {{{"fn", "session_sha"}, {"raw_text", "abc"}, {"project_id", "default"}},
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {{{"fn", "session_sha"}, {"raw_text", nullptr}},
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {{{"fn", "session_sha"}, {"raw_text", ""}},
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {{{"fn", "session_sha"}, {"raw_text", "abc"}, {"project_id", "Default"}},
       "e50d4677e49cb7acb613c24c443a7880e0e896bae07e7d2fdb43d26f878b5330"},
      {{{"fn", "provenance_hash"}, {"session_id", "s1"}, {"quote", "I have 3 cats"}},
       "f1dd355bc12338469062338e88b52a5ec9e77c02f2ac94a3d81832a160517fb9"},
      {{{"fn", "_norm_ws"}, {"s", nullptr}}, ""},
      {{{"fn", "_norm_ws"}, {"s", "  A\tB \n C "}}, "a b c"},
      {{{"fn", "_norm_ws"}, {"s", "\xC3\x9C""ber\xC2\xA0\x1F""X"}}, "\xC3\xBC""ber x"},
  };
  std::vector<Json> calls;
  for (const auto& c : cases) calls.push_back(c.call);
  const auto results = testsupport::run_engine_probe(calls);
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(results[i], cases[i].expected) << cases[i].call;
  EXPECT_NE(fl::provenance_hash("s1", "q"), fl::provenance_hash("s2", "q"));
  EXPECT_NE(fl::provenance_hash("s1", " q "), fl::provenance_hash("s1", "q"));
}

using VerifyQuote = LedgerTest;

TEST_F(VerifyQuote, EdgeCases) {
  const std::string content = "Yesterday I bought   THREE chairs.\nThen 50%_off deals.";
  const auto user = turn("s1", 0, "user", content);
  const auto assistant = turn("s1", 1, "assistant", "You said you have 4 dogs.");
  turn("s2", 0, "user", "Ich habe \xC3\x9C""ber 3 Katzen und 50 percent off");
  turn("s3", 0, "user", "line one\nline two");

  struct Case {
    const char* name;
    Fact fact;
    bool verified;
    std::optional<std::int64_t> start, end;  // offsets afterwards
  } cases[] = {
      {"offsets naming a slice that differs in case and spacing",
       {.turn_id = user, .row_state = "candidate", .quote = "bought three chairs", .span_start = 12, .span_end = 33},
       true, 12, 33},
      {"no offsets: containment fills the first exact occurrence",
       {.turn_id = user, .row_state = "candidate", .quote = " THREE chairs "}, true, 21, 33},
      {"no offsets: case-blind occurrence that matches after normal form",
       {.turn_id = user, .row_state = "candidate", .quote = "three chairs"}, true, 21, 33},
      {"wrong offsets keep their values when containment verifies",
       {.turn_id = user, .row_state = "candidate", .quote = "chairs", .span_start = 0, .span_end = 3}, true, 0, 3},
      {"quote only in an assistant turn",
       {.turn_id = assistant, .row_state = "candidate", .quote = "4 dogs"}, false, std::nullopt, std::nullopt},
      {"turn that does not exist", {.turn_id = 9999, .row_state = "candidate", .quote = "chairs"}, false,
       std::nullopt, std::nullopt},
      {"no turn: the session's user text holds the quote",
       {.session = "s1", .row_state = "candidate", .quote = "I  BOUGHT"}, true, std::nullopt, std::nullopt},
      {"no turn: the normal form of a quote across a line break is not in the stored text",
       {.session = "s3", .row_state = "candidate", .quote = "one\nline"}, false, std::nullopt, std::nullopt},
      {"no turn: a capital \xC3\x9C is not lower-cased by the database",
       {.session = "s2", .row_state = "candidate", .quote = "\xC3\x9C""ber 3"}, false, std::nullopt, std::nullopt},
      {"no turn: % and _ are literal",
       {.session = "s2", .row_state = "candidate", .quote = "50%_off"}, false, std::nullopt, std::nullopt},
      {"no turn: a literal 50%_off is found", {.session = "s1", .row_state = "candidate", .quote = "50%_off"}, true,
       std::nullopt, std::nullopt},
      {"an empty quote verifies against a user turn", {.turn_id = user, .row_state = "candidate", .quote = "  "},
       true, 0, 0},
      {"an active row keeps its state", {.turn_id = user, .row_state = "active", .quote = "nothing like it"}, false,
       std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = fact(c.fact);
    db().commit();
    EXPECT_EQ(fl::verify_quote(db(), id), c.verified);
    EXPECT_FALSE(db().in_transaction());
    const std::string expected_state =
        c.fact.row_state == "candidate" ? (c.verified ? "verified" : "quarantined") : c.fact.row_state;
    EXPECT_EQ(state(id), expected_state);
    EXPECT_EQ(col(id, "span_start")->opt_int(), c.start);
    EXPECT_EQ(col(id, "span_end")->opt_int(), c.end);
  }
  EXPECT_FALSE(fl::verify_quote(db(), 123456));
}

// The caller's earlier inserts become durable at the first verification.
TEST_F(VerifyQuote, CommitsTheWritersPendingRows) {
  const auto user = turn("s1", 0, "user", "I have 3 cats");
  const auto id = fact({.turn_id = user, .row_state = "candidate", .quote = "3 cats"});
  ASSERT_TRUE(db().in_transaction());
  EXPECT_TRUE(fl::verify_quote(db(), id));
  core::Connection other(path());
  EXPECT_EQ(other.scalar("SELECT row_state FROM fl_fact_events WHERE event_id = ?", {id})->as_text(), "verified");
}

}  // namespace
