// Questions arrive from outside as raw bytes: ill-formed UTF-8 (which the
// probe's JSON lines cannot carry) must give every classifier an answer, and
// the cue words around a bad byte must still count.
#include <gtest/gtest.h>

#include <string>

#include "engine/memory/base/query_router/evidence_slots.hpp"
#include "engine/memory/base/query_router/query_class.hpp"
#include "engine/memory/base/query_router/query_difficulty.hpp"
#include "engine/memory/base/query_router/query_shape.hpp"

namespace {

namespace qr = engine::memory::query_router;

TEST(QueryRouterBytes, IllFormedUtf8GetsAnAnswerAndKeepsItsCues) {
  struct Case {
    std::string question;
    bool temporal;
    bool aggregation;
  };
  const Case cases[] = {
      {"When did I \xff move?", true, false},
      {"How many \xc3 apples did I buy \xe2\x82?", false, true},
      {"\xed\xa0\x80 total since \xf8\x88\x80\x80\x80", true, true},  // surrogate and five-byte forms
      {std::string("how often\0?", 11), false, true},  // NUL is well-formed and kept
      {"\x80\x80\x80", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.question);
    qr::DifficultyFeatures f;
    ASSERT_NO_THROW(f = qr::difficulty_features(c.question));
    EXPECT_EQ(f.temporal, c.temporal);
    EXPECT_EQ(f.aggregation, c.aggregation);
    EXPECT_NO_THROW(qr::classify_query_shape(c.question));
    EXPECT_NO_THROW(qr::whole_history_reason(c.question));
    EXPECT_NO_THROW(qr::retrieval_policy(c.question));
    for (const auto shape : {qr::QueryShape::AGGREGATE, qr::QueryShape::POLARITY, qr::QueryShape::POINT}) {
      std::vector<qr::EvidenceSlot> slots;
      EXPECT_NO_THROW(slots = qr::evidence_slots(c.question, shape));
      for (const auto& slot : slots) EXPECT_NO_THROW(qr::evidence_matches_slot(slot, c.question));
    }
  }
}

}  // namespace

namespace {

// A retriever asks slot after slot about one quotation; an answer must never
// come from the quotation (or matched terms) asked about just before.
TEST(QueryRouterSlots, EachQuotationIsJudgedOnItsOwnTerms) {
  const qr::EvidenceSlot rental{"component:3", {"car", "rental"}, ""};
  const qr::EvidenceSlot negating{"polarity:negating", {"japan"}, "negating"};
  const std::vector<std::string> none;
  const std::vector<std::string> car_rental = {"car", "Rental"};
  struct Case {
    const qr::EvidenceSlot* slot;
    std::string text;
    const std::vector<std::string>* matched;
    bool expected;
  };
  const Case cases[] = {
      {&rental, "the car was fine", &none, false},
      {&rental, "the car was fine", &car_rental, true},  // same text, the matched terms add "rental"
      {&rental, "the car was fine", &none, false},
      {&negating, "I have never been to Japan", &none, true},
      {&negating, "I have been to Japan", &none, false},
      {&negating, "I have never been to Japan", &none, true},
      {&rental, "I have never been to Japan", &none, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(qr::evidence_matches_slot(*c.slot, c.text, *c.matched), c.expected) << c.text << " / " << c.slot->slot_id;
}

}  // namespace
