// Retrieval ranking: the twelve features as sent, the cut at 128, ages, and
// how the decision's order maps back onto the caller's items.
#include <gtest/gtest.h>

#include "support/scripted_decision_client.hpp"
#include "engine/memory/policy/bridges/bridge_fixtures.hpp"
#include "engine/memory/policy/bridges/private_retrieval_policy.hpp"

namespace {

using namespace engine::memory::bridges;
using namespace bridge_fixtures;
using testsupport::ScriptedDecisionClient;
using engine::memory::store::Routable;

// The parse result is dereferenced without a check, so the text passed in must be well-formed ISO
// 8601.
common::UtcTime at(std::string_view iso) { return *common::parse_iso8601(iso); }

// The list of selected ids stays empty whatever order is given, so a test that gets ranked items
// back shows that the mapping reads ordered_candidate_ids.
Json ranking(const std::vector<std::string>& ordered) {
  Json result = json(R"({"selected_candidate_ids":[],"token_budget":128,"selected_tokens":0,
                         "policy_version":"quillmere-retrieval/2"})");
  result["ordered_candidate_ids"] = id_list(ordered);
  return result;
}

// Rebuilds the id with the bridge's own helper. Kind and id are its inputs besides the prefix, so
// two items that agree on both share one id; the duplicate test below relies on that.
std::string id_of(const Routable& r) { return _opaque_id(RETRIEVAL_ID_PREFIX, r.kind, r.id); }

TEST(RetrievalPolicy, SendsTheTwelveFeaturesOfEachItem) {
  Routable item = routable("fact", 12, "0123456789", "superseded");
  item.embedding = {0.901, 0.031, 0.025};  // cosine with itself rounds to 1.0000000000000002
  // Both counts lie above their limits: importance 15 is sent as 10, and the 2000000 uses below
  // are sent as 1000000.
  item.importance = 15;
  item.uses = 2000000;
  item.last_accessed = "2024-05-01T10:00:00Z";
  item.provenance = "[4]";
  // Symbols are matched without regard to case. Parse_Config meets parse_config from the query
  // text and other meets nothing, so the overlap sent is 1.
  item.referenced_symbols = std::vector<std::string>{"Parse_Config", "other"};
  const std::vector<Routable> items{item};
  const CandidateKeySet lexical{{"fact", 12}};
  ScriptedDecisionClient client;
  client.answer(ranking({}));
  // The clock is passed in, which keeps the age fixed: ten days after last_accessed gives age_days
  // 10.0.
  rank_routables(items, item.embedding, "does parse_config() still read the file?",
                 {.lexical_keys = &lexical, .now = at("2024-05-11T10:00:00Z"), .decision = {std::nullopt, &client}});
  ASSERT_EQ(client.calls().size(), 1U);
  EXPECT_EQ(client.calls()[0].operation, "retrieval.rank.v2");
  // Comparing the whole text also pins what a parsed comparison would miss: the members in
  // alphabetical order, and 10.0 written as a real number while importance is the integer 10.
  EXPECT_EQ(client.calls()[0].input,
            R"({"candidates":[{"age_days":10.0,"contradicted":true,"id":"candidate_486b33aee87f09cf2dd590dd",)"
            R"("importance":10,"lexical":1.0,"provenance_ok":true,"semantic":1.0,"source_kind":"episodic",)"
            R"("stale":false,"symbol_overlap":1,"token_cost":2,"uses":1000000}],"query_kind":"exact",)"
            R"("token_budget":65536})");
}

TEST(RetrievalPolicy, FeatureEdgeCases) {
  Routable base = routable("assertion", 3, "abc", "active");
  const CandidateKeySet none;
  // The item's key is in the stale set and absent from the lexical one. If the two set arguments
  // were swapped, both the lexical and the stale check below would fail.
  const CandidateKeySet stale{{"assertion", 3}};
  const auto now = at("2024-05-11T10:00:00Z");
  const std::set<std::string> symbols{"parse_config", "config"};

  // An empty query vector has no length to divide by, so the similarity is expected to be a plain
  // 0.0.
  Json r = _candidate_record(base, std::vector<double>{}, {}, none, stale, now);
  EXPECT_EQ(r["semantic"], 0.0);  // no query vector
  EXPECT_EQ(r["lexical"], 0.0);
  EXPECT_EQ(r["stale"], true);
  EXPECT_EQ(r["source_kind"], "canonical");
  EXPECT_EQ(r["contradicted"], false);
  EXPECT_EQ(r["token_cost"], 1);
  EXPECT_EQ(r["importance"], 0);
  EXPECT_EQ(r["provenance_ok"], false);
  EXPECT_EQ(r["symbol_overlap"], 0);  // no referenced symbols
  EXPECT_EQ(r["age_days"], 36500.0);

  for (const auto& [kind, source] : std::vector<std::pair<std::string, std::string>>{
           {"fact", "episodic"}, {"assertion", "canonical"}, {"abstraction", "evidence"}, {"code", "code"},
           {"relation", "evidence"}}) {
    EXPECT_EQ(_candidate_record(routable(kind, 1), {}, {}, none, none, now)["source_kind"], source) << kind;
  }
  // An empty status counts as not contradicted, the same as active.
  for (const auto& [status, contradicted] : std::vector<std::pair<std::string, bool>>{
           {"superseded", true}, {"retracted", true}, {"contradicted", true}, {"active", false}, {"", false}}) {
    EXPECT_EQ(_candidate_record(routable("fact", 1, "t", status), {}, {}, none, none, now)["contradicted"],
              contradicted)
        << status;
  }
  Routable referencing = base;
  // Two spellings of one symbol count once, so the overlap is 1 and not 2. The query symbol config
  // adds nothing either, because whole names are compared and not parts of them.
  referencing.referenced_symbols = std::vector<std::string>{"Parse_Config", "PARSE_CONFIG", "other"};
  EXPECT_EQ(_candidate_record(referencing, {}, symbols, none, none, now)["symbol_overlap"], 1);
  // A text of 400000 characters reaches the ceiling of 65536; at the other end, the
  // three-character text above still costs 1.
  Routable long_text = routable("fact", 1, std::string(400000, 'y'));
  EXPECT_EQ(_candidate_record(long_text, {}, {}, none, none, now)["token_cost"], 65536);
}

TEST(RetrievalPolicy, AgeDays) {
  const auto now = at("2024-05-11T10:00:00Z");
  struct Case {
    std::optional<std::string> value;
    double days;
  };
  // A bare date is read as midnight UTC, ten hours before now. The +02:00 row is 08:00 UTC on the
  // tenth, 26 hours before now, hence 1 + 2/24 days. A time in the future gives 0.0 and not a
  // negative age. The row two centuries back is held at 36500 days, the same value that missing,
  // empty and unreadable times get.
  for (const Case& c : std::vector<Case>{{"2024-05-01T10:00:00Z", 10.0},
                                         {"2024-05-06 10:00:00", 5.0},
                                         {"2024-05-11", 10.0 / 24.0},
                                         {"2024-05-10T10:00:00+02:00", 1.0 + 2.0 / 24.0},
                                         {std::nullopt, 36500.0},
                                         {"", 36500.0},
                                         {"yesterday", 36500.0},
                                         {"2024-05-11T11:00:00Z", 0.0},
                                         {"1824-05-11T10:00:00Z", 36500.0}}) {
    // Ages such as 10/24 have no exact binary form, so the comparison allows a few units in the
    // last place.
    EXPECT_DOUBLE_EQ(_age_days(c.value, now), c.days) << c.value.value_or("<none>");
  }
  // created_at stands in when last_accessed is absent or empty.
  Routable item = routable("fact", 1);
  // The optional holds a value here, an empty one, so a test for presence alone would not reach
  // created_at.
  item.last_accessed = "";
  item.created_at = "2024-05-06 10:00:00";
  EXPECT_EQ(_candidate_record(item, {}, {}, {}, {}, now)["age_days"], 5.0);
}

TEST(RetrievalPolicy, QueryKindByShape) {
  using engine::memory::query_router::QueryShape;
  EXPECT_EQ(_query_kind_of(QueryShape::LATEST_STATE), "temporal");
  EXPECT_EQ(_query_kind_of(QueryShape::TEMPORAL), "temporal");
  EXPECT_EQ(_query_kind_of(QueryShape::AGGREGATE), "relational");
  EXPECT_EQ(_query_kind_of(QueryShape::POLARITY), "relational");
  EXPECT_EQ(_query_kind_of(QueryShape::EXHAUSTIVE), "narrative");
  EXPECT_EQ(_query_kind_of(QueryShape::POINT), "exact");
}

TEST(RetrievalPolicy, MapsTheDecisionOrderOntoTheCallersItems) {
  const std::vector<Routable> items{routable("fact", 1), routable("fact", 2), routable("fact", 3)};
  struct Case {
    std::vector<std::string> ordered;
    std::int64_t top_k;
    std::vector<std::pair<std::size_t, double>> expected;  // index into items, score
  };
  const std::string id1 = id_of(items[0]), id3 = id_of(items[2]);
  // The id in the middle of the first row belongs to no item and is skipped before scoring, so
  // item 0 takes second place with 0.5. With top_k 1 the list ends after item 2. An id given twice
  // yields its item twice, with the score of each place.
  for (const Case& c : std::vector<Case>{{{id3, "candidate_000000000000000000000000", id1}, 12, {{2, 1.0}, {0, 0.5}}},
                                         {{id3, "candidate_000000000000000000000000", id1}, 1, {{2, 1.0}}},
                                         {{id1, id1}, 12, {{0, 1.0}, {0, 0.5}}},
                                         {{}, 12, {}}}) {
    ScriptedDecisionClient client;
    client.answer(ranking(c.ordered));
    const auto ranked = rank_routables(items, {}, "", {.top_k = c.top_k, .decision = {std::nullopt, &client}});
    ASSERT_EQ(ranked.size(), c.expected.size());
    for (std::size_t i = 0; i < ranked.size(); ++i) {
      // Addresses are compared: the result points into the caller's vector, which must therefore
      // outlive it and not be resized meanwhile.
      EXPECT_EQ(ranked[i].first, &items[c.expected[i].first]);
      EXPECT_EQ(ranked[i].second, c.expected[i].second);
    }
  }
}

TEST(RetrievalPolicy, SendsTheFirst128AndALaterDuplicateWins) {
  std::vector<Routable> items;
  for (int i = 0; i < 130; ++i) items.push_back(routable("fact", i));
  items[5] = routable("fact", 4);  // same key as items[4]
  ScriptedDecisionClient client;
  // Item 129 lies past the cut, so its id was not sent and is dropped from the answer. The id of
  // item 4 also stands for item 5, and the later one is returned.
  client.answer(ranking({id_of(items[129]), id_of(items[127]), id_of(items[4])}));
  const auto ranked = rank_routables(items, {}, "", {.decision = {std::nullopt, &client}});
  const Json sent = client.input()["candidates"];
  ASSERT_EQ(sent.size(), 128U);
  EXPECT_EQ(sent[4]["id"], sent[5]["id"]);  // both records sent
  EXPECT_EQ(sent[127]["id"], id_of(items[127]));
  ASSERT_EQ(ranked.size(), 2U);
  EXPECT_EQ(ranked[0].first, &items[127]);
  EXPECT_EQ(ranked[1].first, &items[5]);
}

TEST(RetrievalPolicy, NothingToRankSendsNothing) {
  ScriptedDecisionClient client;  // no script: any request would throw
  // The list for the top_k cases is not empty, so it is the zero or negative top_k that stops the
  // request.
  const std::vector<Routable> items{routable("fact", 1)};
  EXPECT_TRUE(rank_routables({}, {}, "", {.decision = {std::nullopt, &client}}).empty());
  EXPECT_TRUE(rank_routables(items, {}, "", {.top_k = 0, .decision = {std::nullopt, &client}}).empty());
  EXPECT_TRUE(rank_routables(items, {}, "", {.top_k = -1, .decision = {std::nullopt, &client}}).empty());
  EXPECT_TRUE(client.calls().empty());
}

}  // namespace
