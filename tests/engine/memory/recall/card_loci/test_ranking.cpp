// Evidence ranking through engine-probe: normalisation and tokens, span
// de-duplication, BM25 and semantic scores, and the candidate records.
#include <gtest/gtest.h>

#include "common/json_text.hpp"
#include "support/engine_probe.hpp"
#include "support/engine_probe_table.hpp"
#include "support/test_env.hpp"

namespace {

using Json = nlohmann::ordered_json;
using testsupport::ProbeCase;

// Lays the arguments out beside "fn" in one flat object, which is the form the probe reads. An
// argument that was itself named "fn" would replace the function name.
Json call(const std::string& fn, Json args) {
  Json out{{"fn", fn}};
  for (auto& [k, v] : args.items()) out[k] = v;
  return out;
}

// Rows built with the same hash and quote fall into the same span because source_ref is constant
// here. Tests that need separate spans must vary one of the two.
Json row(const std::string& id, const std::string& quote, const std::string& hash = "h", bool promoted = false) {
  return Json{{"evidence_id", id},   {"evidence_hash", "eh-" + id}, {"source_ref", "conv"},
              {"source_hash", hash}, {"source_quote", quote},      {"extractor_version", "x/1"},
              {"observed_at", "2024-01-01T00:00:00.000000Z"},      {"promoted", promoted}};
}

TEST(CardLociRanking, NormalisesAndTokenises) {
  // Single characters are dropped and a full stop does not join, so "3.14" leaves only "14". The
  // curly apostrophe does not join either, unlike the straight one, so "don’t" gives "don" and
  // loses the lone "t". A sentence made only of stop words gives no tokens.
  testsupport::expect_probe_table({
      {call("_normalise", {{"value", "Ｆｏｏ  BAR"}}), "foo bar"},
      {call("_normalise", {{"value", "Straße"}}), "strasse"},
      {call("_normalise", {{"value", nullptr}}), ""},
      {call("_normalise", {{"value", "\u2003 a\u001cb \n"}}), "a b"},
      {call("card_loci._tokens", {{"value", "Don't stop"}}), Json::array({"don't", "stop"})},
      {call("card_loci._tokens", {{"value", "e-mail x2 a I"}}), Json::array({"e-mail", "x2"})},
      {call("card_loci._tokens", {{"value", "foo_bar"}}), Json::array({"foo", "bar"})},
      {call("card_loci._tokens", {{"value", "It is what it is"}}), Json::array()},
      {call("card_loci._tokens", {{"value", "2024-01-05"}}), Json::array({"2024-01-05"})},
      {call("card_loci._tokens", {{"value", "3.14"}}), Json::array({"14"})},
      {call("card_loci._tokens", {{"value", "don’t"}}), Json::array({"don"})},
      // A joiner needs a run on both sides; a combining mark that does not
      // compose splits; other scripts' digits are token characters (NFKC
      // turns the Roman numeral into letters first).
      {call("card_loci._tokens", {{"value", "x-- 'ab' abx\u0301cd ⅻ٣٤ a--b"}}),
       Json::array({"ab", "abx", "cd", "xii٣٤"})},
  });
}

// Texts the table above cannot cover one by one: pieces that compose or
// fold differently around white space, against Python's own tokens.
TEST(CardLociRanking, TokensAgreeWithAnIndependentOracle) {
  // The script prints JSON cases, each with a text and the tokens Python finds for it. It is
  // located from the source directory, so the test does not depend on the working directory.
  const auto run = testsupport::run_program(
      "/usr/bin/env",
      {"python3", (testsupport::source_dir() / "tests" / "engine" / "memory" / "recall" / "card_loci" / "tokens_oracle.py").string(),
       "1500"},
      {}, "");
  // Stops here with the script's error output, since parsing the output of a failed run would hide
  // the real cause.
  ASSERT_EQ(run.status, 0) << run.err;
  const Json cases = common::parse_json(run.out);
  std::vector<Json> calls;
  for (const auto& c : cases) calls.push_back(call("card_loci._tokens", {{"value", c["value"]}}));
  const auto out = testsupport::run_engine_probe(calls);
  // The loop below reads both lists by the same index, so a difference in length has to stop the
  // test first.
  ASSERT_EQ(out.size(), cases.size());
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], cases[i]["tokens"]) << common::dumps(cases[i]["value"]);
}

// Scores are divided by the best one, so the top document gets 1.0. The matched terms are listed
// once each, even when the query repeats a term.
TEST(CardLociRanking, Bm25ScoresAreRelativeToTheBestDocument) {
  const Json docs = Json::array({Json::array({"alpha", "beta"}), Json::array({"alpha", "alpha", "gamma", "delta"}),
                                 Json::array({"epsilon"})});
  const auto out = testsupport::run_engine_probe({
      call("_bm25_scores", {{"query_terms", Json::array({"alpha", "alpha"})}, {"documents", docs}}),
      call("_bm25_scores", {{"query_terms", Json::array({"alpha", "beta"})}, {"documents", docs}}),
      call("_bm25_scores", {{"query_terms", Json::array({"zeta"})}, {"documents", docs}}),
      call("_bm25_scores", {{"query_terms", Json::array()}, {"documents", docs}}),
      call("_bm25_scores", {{"query_terms", Json::array({"a"})}, {"documents", Json::array()}}),
      // All documents empty: the average length 0 is floored at 1.
      call("_bm25_scores", {{"query_terms", Json::array({"a"})}, {"documents", Json::array({Json::array(), Json::array()})}}),
  });
  // The average length is 7/3. With k1 at 1.2 and b at 0.75, alpha weighs 1/2.071429 in the first
  // document and 2/3.842857 in the second, and the ratio of the two is 0.92758621. The second
  // document's longer text does not cancel its higher count.
  EXPECT_EQ(out[0]["rounded"], Json::array({0.92758621, 1.0, 0.0}));
  EXPECT_EQ(out[0]["matches"], Json::array({Json::array({"alpha"}), Json::array({"alpha"}), Json::array()}));
  // Beta occurs in one document of three and weighs ln(2.6667), against ln(1.6) for alpha, which
  // occurs in two. The first document holds both terms and leads; the second has alpha alone and
  // reaches 0.34924447 of that score.
  EXPECT_EQ(out[1]["rounded"], Json::array({1.0, 0.34924447, 0.0}));
  EXPECT_EQ(out[1]["matches"], Json::array({Json::array({"alpha", "beta"}), Json::array({"alpha"}), Json::array()}));
  // With no matching term, or no query terms at all, the best score is zero. The result must be
  // plain zeros and not the outcome of a division by zero.
  for (int i : {2, 3}) EXPECT_EQ(out[i]["scores"], Json::array({0.0, 0.0, 0.0})) << i;
  EXPECT_EQ(out[4]["scores"], Json::array());
  EXPECT_EQ(out[5]["scores"], Json::array({0.0, 0.0}));
}

// The score is (cosine + 1) / 2, so the same direction gives 1.0, a right angle 0.5 and the
// opposite direction 0.0. A vector of another length, "d", and a zero vector, "e", count as 0.5,
// while "f" has no vector and stays null.
TEST(CardLociRanking, SemanticScoresMapTheCosineIntoTheUnitInterval) {
  const Json rows = Json::array({Json{{"evidence_id", "a"}}, Json{{"evidence_id", "b"}}, Json{{"evidence_id", "c"}},
                                 Json{{"evidence_id", "d"}}, Json{{"evidence_id", "e"}}, Json{{"evidence_id", "f"}}});
  const Json vectors{{"a", {1, 0}}, {"b", {0, 1}}, {"c", {-1, 0}}, {"d", {1, 0, 0}}, {"e", {0, 0}}};
  const Json base{{"question", "q"}, {"rows", rows}, {"embeddings", vectors}};
  // Copies the base call and lays the extra members over it, so a case can also replace the stored
  // vectors with an empty object.
  const auto with = [&](Json extra) {
    Json c = call("_semantic_scores", base);
    for (auto& [k, v] : extra.items()) c[k] = v;
    return c;
  };
  // One null per row is the result whenever the query has no usable vector: a raising embedder,
  // NaN, an empty or unreadable vector, or no embedder. With no stored vectors the result is the
  // same, and the embedder is not even called.
  const Json absent = Json::array({nullptr, nullptr, nullptr, nullptr, nullptr, nullptr});
  testsupport::expect_probe_table({
      {with({{"query_embedding", {1, 0}}, {"embedder", Json::object()}}),
       Json{{"result", {1.0, 0.5, 0.0, 0.5, 0.5, nullptr}}, {"embed_calls", Json::array()}}},
      {with({{"query_embedding", {"1", "0"}}}), Json{{"result", {1.0, 0.5, 0.0, 0.5, 0.5, nullptr}}, {"embed_calls", Json::array()}}},
      {with({{"embedder", {{"vectors", {{"q", {0, 1}}}}}}}),
       Json{{"result", {0.5, 1.0, 0.5, 0.5, 0.5, nullptr}}, {"embed_calls", Json::array({"q"})}}},
      {with({{"embedder", {{"raise", "model down"}}}}), Json{{"result", absent}, {"embed_calls", Json::array({"q"})}}},
      {with({{"embedder", {{"nan", true}}}}), Json{{"result", absent}, {"embed_calls", Json::array({"q"})}}},
      {with({{"query_embedding", Json::array()}}), Json{{"result", absent}, {"embed_calls", Json::array()}}},
      {with({{"query_embedding", {1, "x"}}}), Json{{"result", absent}, {"embed_calls", Json::array()}}},
      {with(Json::object()), Json{{"result", absent}, {"embed_calls", Json::array()}}},
      {with({{"embeddings", Json::object()}, {"embedder", Json::object()}}),
       Json{{"result", absent}, {"embed_calls", Json::array()}}},
  });
}

// A span is identified by source hash, reference and quotation. The rows include a span with two
// promoted rows, one with none and one with a single row, to cover the choice of the row that
// represents it.
TEST(CardLociRanking, OneRowPerSpanInSpanKeyOrder) {
  Json later = row("b", "same quote", "h1", true);
  later["source_start"] = 40;  // offsets play no part in the span
  const Json rows = Json::array({row("a", "same quote", "h1"), later, row("c", "same quote", "h1", true),
                                 row("d", "other", "h0"), row("e", "other", "h0"), row("f", "zeta", "h1")});
  const auto out = testsupport::run_engine_probe({
      call("_unique_surface_rows", {{"rows", rows}}),
      call("_unique_surface_rows", {{"rows", Json::array({Json{{"source_hash", "h"}, {"source_ref", "r"}}})}}),
  });
  // A failed call answers with an error object instead of an array, so this stops the test before
  // the loop reads ids from it.
  ASSERT_TRUE(out[0].is_array()) << out[0];
  std::vector<std::string> ids;
  for (const auto& r : out[0]) ids.push_back(r["evidence_id"]);
  // h0 first; within h1 the quotes order "same quote" < "zeta"; the first
  // promoted row of a span wins over an earlier unpromoted one, never over
  // an earlier promoted one; without a promoted row the first wins.
  EXPECT_EQ(ids, (std::vector<std::string>{"d", "b", "f"}));
  // The chosen row must come back whole, including its source_start, although that member has no
  // say in the choice.
  EXPECT_EQ(out[0][1], later);
  // A row without a quotation cannot form a span key, so the call fails and names the missing
  // member instead of skipping the row.
  EXPECT_EQ(out[1], testsupport::probe_error("KeyError", "'source_quote'"));
}

// Rows z and q quote the same span and only z survives, so four rows give three records. They are
// sorted by evidence id and not by score, which puts the irrelevant "a" first.
TEST(CardLociRanking, RecordsCarryScoresInEvidenceIdOrder) {
  const Json rows = Json::array({row("z", "alpha beta gamma", "h1"), row("m", "Alpha alpha", "h2"),
                                 row("a", "nothing relevant", "h3"), row("q", "alpha beta gamma", "h1")});
  // Only row m has a stored vector, equal to the query vector, so it alone gets a semantic score,
  // and that score is 1.0.
  const Json base{{"question", "What about alpha and gamma?"},
                  {"rows", rows},
                  {"embeddings", {{"m", {1, 0}}}},
                  {"query_embedding", {1, 0}}};
  Json preferred = call("_rank_surface", base);
  preferred["preferred_namespace"] = "chat";
  preferred["preferred_conversation_id"] = "c1";
  // The query vector has to be removed, because a given vector is used directly and the raising
  // embedder would never be called.
  Json raising = call("_rank_surface", base);
  raising.erase("query_embedding");
  raising["embedder"] = Json{{"raise", "model down"}};
  Json semantic = call("_rank_surface", base);
  semantic.erase("query_embedding");
  // The separate text is used for the embedding only. Matching by words still uses the question,
  // which is why row z is expected to keep its lexical score of 1.0.
  semantic["semantic_query"] = "other text";
  semantic["embedder"] = Json::object();
  const auto out = testsupport::run_engine_probe({
      call("_rank_surface", base), preferred, raising, semantic,
      call("_rank_surface", {{"question", "The alpha?"}, {"rows", Json::array()}}),
      call("_rank_surface", {{"question", "q"}, {"rows", Json::array({Json{{"evidence_id", "x"}}})}}),
  });
  const Json& records = out[0]["result"]["records"];
  ASSERT_EQ(records.size(), 3u) << out[0];
  EXPECT_EQ(records[0]["evidence_id"], "a");
  EXPECT_EQ(records[1]["evidence_id"], "m");
  EXPECT_EQ(records[2]["evidence_id"], "z");  // the span's first row; "q" quoted the same span
  EXPECT_EQ(records[0]["lexical_score"], 0.0);
  EXPECT_EQ(records[0]["semantic_score"], nullptr);
  EXPECT_EQ(records[1]["semantic_score"], 1.0);
  EXPECT_EQ(records[1]["matched_terms"], Json::array({"alpha"}));
  EXPECT_EQ(records[2]["matched_terms"], Json::array({"alpha", "gamma"}));
  EXPECT_EQ(records[2]["lexical_score"], 1.0);
  // Ranking leaves these fields at their starting values; the combined score, base rank and fused
  // score are written later, when a plan copies the selected records.
  for (const auto& r : records) {
    EXPECT_EQ(r["combined_score"], 0.0);
    EXPECT_EQ(r["authority"], "non_authoritative");
    EXPECT_EQ(r["base_rank"], 0);
    EXPECT_EQ(r["fused_score"], nullptr);
  }
  // "What", "about" and "and" are dropped as stop words, so only the two content words take part
  // in matching.
  EXPECT_EQ(out[0]["result"]["query_terms"], Json::array({"alpha", "gamma"}));
  EXPECT_EQ(out[1]["result"], out[0]["result"]);  // preferences change nothing
  // A raising embedder costs the semantic scores only.
  EXPECT_EQ(out[2]["result"]["records"][1]["semantic_score"], nullptr);
  EXPECT_EQ(out[2]["result"]["records"][2]["lexical_score"], 1.0);
  EXPECT_EQ(out[3]["embed_calls"], Json::array({"other text"}));
  EXPECT_EQ(out[3]["result"]["records"][2]["lexical_score"], 1.0);
  // The query terms are worked out even when there are no rows to rank.
  EXPECT_EQ(out[4]["result"], (Json{{"records", Json::array()}, {"query_terms", Json::array({"alpha"})}}));
  EXPECT_EQ(out[5]["result"], testsupport::probe_error("KeyError", "'evidence_hash'"));
}

// Quotation tokens are cached by evidence id; a different quotation under
// the same id must never be scored with the old tokens.
TEST(CardLociRanking, CachedTokensFollowTheQuotation) {
  // Row b stays the same in each call, so a change in the result can only come from the quotation
  // stored under id a.
  const auto rank = [](const std::string& quote) {
    return call("_rank_surface", {{"question", "alpha beta"}, {"rows", Json::array({row("a", quote), row("b", "beta")})}});
  };
  // The three calls go to one probe run so that they can meet the same token cache; separate runs
  // would start without it. The return to "alpha" checks that the tokens of "gamma" do not linger
  // under the same id.
  const auto out = testsupport::run_engine_probe({rank("alpha"), rank("gamma"), rank("alpha")});
  EXPECT_EQ(out[0]["result"]["records"][0]["matched_terms"], Json::array({"alpha"}));
  EXPECT_EQ(out[1]["result"]["records"][0]["matched_terms"], Json::array());
  EXPECT_EQ(out[2]["result"], out[0]["result"]);
}

}  // namespace
