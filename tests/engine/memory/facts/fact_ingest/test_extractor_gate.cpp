// Extracted candidates handed to the write gate (local decision engine,
// deterministic embedder, the scrivan profile): every candidate ends in one
// audit row, and the ledger accepts every type and importance the reader
// gives, however the model wrote them.
#include <gtest/gtest.h>

#include "../../write/gate/gate_fixture.hpp"
#include "common/json_text.hpp"
#include "engine/memory/facts/fact_ingest/extractor.hpp"

using namespace gatetest;
using engine::memory::fact_ingest::extract_facts;

// Runs the reader and the gate in sequence on one reply: the facts are written as JSON, extracted,
// passed one by one to the gate, and then compared with the audit and the stored rows by index.
TEST_F(LocalEngineGate, ExtractedCandidatesEachPassOnceAndTheLedgerTakesThem) {
  // Twelve facts is exactly the default cap. One more would be cut by the reader and would not
  // reach the gate, so the count checked below would still be 12.
  const Json facts = Json::array({
      Json{{"text", " The API listens on port 8443. "}, {"type", "mutable_fact"}, {"importance", 6}},
      Json{{"text", "The owner prefers tabs."}, {"type", "Preference"}, {"importance", 0}},
      Json{{"text", "Release tag is v2.4.1."}, {"type", "exact_record"}, {"importance", 99}},
      Json{{"text", "We chose SQLite for storage."}, {"type", " decision "}, {"importance", "7.5"}},
      Json{{"text", "The cache lives in Redis."}, {"type", "relation"}, {"importance", true}},
      Json{{"text", "Orvo is the memory engine."}, {"type", "entity"}, {"importance", -3}},
      Json{{"text", "The worker pool has 8 threads."}, {"importance", " 9 "}, {"entities", "pool"}},
      Json{{"text", "The API listens on port 8443."}, {"importance", nullptr}},
      Json{{"text", "Timeouts are 30 seconds."}, {"type", 4}, {"importance", 7.9}, {"valid_from", 2024}},
      Json{{"text", "Logs rotate daily."}, {"type", nullptr}, {"importance", Json::array({3})}},
      Json{{"text", "Deploys go through staging first."}, {"type", "decision"}, {"importance", "-1e3"}},
      Json{{"text", "The build uses Ninja."}, {"type", "mutable_fact"}, {"importance", 10}},
  });
  const std::string reply = common::dumps(Json{{"facts", facts}});
  const auto candidates = extract_facts("session chunk", [&](const std::string&) { return reply; });
  ASSERT_EQ(candidates.size(), 12u);

  // The scripted verdict is "novel" for every question, so a duplicate outcome cannot come from
  // the model's answer.
  const CandidateArgs a = local_args([](const std::string&) { return std::string(R"({"verdict":"novel"})"); });
  std::vector<GateOutcome> outcomes;
  for (const auto& candidate : candidates) {
    // Outcomes are collected in candidate order, which the index comparisons below depend on.
    ASSERT_NO_THROW(outcomes.push_back(process_candidate(conn, "p", candidate, a))) << candidate.text;
  }
  const auto rows = audit();
  // Must hold before the loop, which indexes the audit rows by candidate.
  ASSERT_EQ(rows.size(), candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    SCOPED_TRACE(candidates[i].text);
    EXPECT_EQ(rows[i].candidate_text, candidates[i].text);
    EXPECT_EQ(rows[i].decision, outcomes[i].decision);
    EXPECT_NE(outcomes[i].decision, "quarantined");
    // Only a novel candidate is looked up. The stored type and importance must equal what the
    // reader produced, not what the model wrote: 99 is stored as 10.
    if (outcomes[i].decision == "novel") {
      const auto row = engine::memory::ledger::get_fact(other, *outcomes[i].fact_id);
      ASSERT_TRUE(row);
      EXPECT_EQ((*row)["type"].as_text(), candidates[i].type);
      EXPECT_EQ((*row)["importance"].as_int(), candidates[i].importance);
    }
  }
  // The repeated port fact is the one exact duplicate.
  EXPECT_EQ(outcomes[7].decision, "duplicate_exact");
  // Trimming makes the first text equal to the eighth, so they match although their importance
  // differs, 6 against the default 5.
  EXPECT_EQ(outcomes[7].matched_fact_id, outcomes[0].fact_id);
}
