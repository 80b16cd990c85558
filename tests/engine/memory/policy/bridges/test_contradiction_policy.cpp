// The conflict block in front of recalled sessions: claims cut out of the
// chunks, the pairs and their overlaps as sent, and the rendering of what
// the service selects.
#include <gtest/gtest.h>

#include "support/scripted_decision_client.hpp"
#include "engine/memory/policy/bridges/bridge_fixtures.hpp"
#include "engine/memory/policy/bridges/private_contradiction_policy.hpp"

namespace {

using namespace engine::memory::bridges;
using namespace bridge_fixtures;
using testsupport::DecisionFailure;
using testsupport::ScriptedDecisionClient;
using engine::memory::store::SessionChunk;

// Feeds scripted answers to augment_pack and checks both directions of the exchange: the JSON
// built from the question and the chunks, and the text and report built from the answer. Chunks
// are cut into claims, a denial and an affirmation make a pair, and the answer picks pairs by id;
// the conflicts picked are rendered in front of the pack. An answer has to be queued on the client
// before the call that consumes it. An id in the selected list must also be in the detected list,
// or the call ends in the fallback.
Json selection(const std::vector<std::string>& selected, const std::vector<std::string>& detected,
               const std::string& reason = "selected") {
  Json r = json(R"({"policy_version":"quillmere-contradiction/1"})");
  r["selected_pair_ids"] = id_list(selected);
  r["detected_pair_ids"] = id_list(detected);
  r["reason_code"] = reason;
  return r;
}

// The options hold the client's address, so the client has to outlive the augment_pack call they
// are passed to.
AugmentOptions with(ScriptedDecisionClient& client, bool question_ranked = false) {
  AugmentOptions o;
  o.question_ranked = question_ranked;
  o.decision = {std::string("scrivan"), &client};
  return o;
}

// Both claims come from one chunk, yet their ranks are 0 and 1, so rank counts claims and not
// chunks. Words such as have, never and been leave no term, so the denial keeps only lisbon while
// the affirmation keeps went and lisbon. One shared term over the smaller set is 1/1, a topic
// overlap of 1.0.
TEST(Contradiction, LisbonWorkedCaseRendersByteForByte) {
  const std::vector<SessionChunk> chunks{
      {1, "s1", "user: I have never been to Lisbon.\nassistant: You went to Lisbon in May.", 0.5}};
  ScriptedDecisionClient client;
  client.answer(selection({"pair_00000000_00000001"}, {"pair_00000000_00000001"}), "wm_c");
  const auto [text, report] = augment_pack("Have I ever been to Lisbon?", chunks, "PACK", with(client, true));
  EXPECT_EQ(client.calls()[0].operation, "contradiction.select.v1");
  // Compared as text, so key order, spacing and 1.0 as against 1 all count. A change in
  // serialization fails here even if the values stay equal.
  EXPECT_EQ(client.calls()[0].input,
            R"({"claims":[{"id":"claim_00000000","negated":true,"rank":0,"term_count":1,"update_language":false},)"
            R"({"id":"claim_00000001","negated":false,"rank":1,"term_count":2,"update_language":false}],)"
            R"("enabled":true,"negative_ever_window":false,"pairs":[{"affirmation_id":"claim_00000001",)"
            R"("denial_id":"claim_00000000","id":"pair_00000000_00000001","question_overlap":1.0,"topic_overlap":1.0}],)"
            R"("positive_ever_window":true,"question_ranked":true})");
  // The block ends with an empty line and the pack follows unchanged.
  EXPECT_EQ(text,
            "[conflicting claims \u2014 the conversation asserts BOTH of these; surface the conflict rather than "
            "choosing a side]\n"
            "  \u2022 denied: \u00abI have never been to Lisbon.\u00bb\n"
            "    asserted: \u00abYou went to Lisbon in May.\u00bb\n"
            "\nPACK");
  ASSERT_EQ(report.conflicts.size(), 1U);
  EXPECT_EQ(report.conflicts[0].denial.terms, (std::set<std::string>{"lisbon"}));
  EXPECT_EQ(report.conflicts[0].affirmation.terms, (std::set<std::string>{"went", "lisbon"}));
  EXPECT_EQ(report.conflicts[0].denial.session, "s1");
  EXPECT_EQ(report.reason, "selected");
  EXPECT_EQ(report.watermark, "wm_c");
  EXPECT_EQ(report.detected_count, 1);
}

// Each row runs one chunk through the splitter. A speaker label is dropped only at the start, in
// either case and with a space before its colon, so "said user: hi" stays whole. A piece ends at a
// line break or at closing punctuation followed by whitespace, which keeps "Wait!Really?"
// together, and blank lines give no claim. Negation and update words match as whole words:
// "nowhere" sets neither flag, though it contains both "no" and "now".
TEST(Contradiction, ClaimsAreCutFromTheChunks) {
  struct Case {
    std::string text;
    std::vector<std::string> claims;
    std::vector<bool> negated;
    std::vector<bool> update;
  };
  for (const Case& c : std::vector<Case>{
           {"USER : hello there. said user: hi", {"hello there.", "said user: hi"}, {false, false}, {false, false}},
           {"Assistant:   Wait!Really? yes\n\n  \nI don't know", {"Wait!Really?", "yes", "I don't know"},
            {false, false, true}, {false, false, false}},
           {"We moved to Porto. Haven't been since.  It is now blue.", {"We moved to Porto.", "Haven't been since.",
            "It is now blue."}, {false, true, false}, {true, false, true}},
           {"I did not go. Knowledge is nowhere.", {"I did not go.", "Knowledge is nowhere."}, {true, false},
            {false, false}},
       }) {
    // One chunk per row, so the order of the claims is the order of the text.
    const std::vector<SessionChunk> chunks{{1, "s", c.text, 0.0}};
    const auto claims = _split_claims(chunks);
    std::vector<std::string> texts;
    std::vector<bool> negated;
    std::vector<bool> update;
    for (const auto& claim : claims) {
      texts.push_back(claim.text);
      negated.push_back(claim.negated);
      update.push_back(claim.update_language);
    }
    EXPECT_EQ(texts, c.claims) << c.text;
    EXPECT_EQ(negated, c.negated) << c.text;
    EXPECT_EQ(update, c.update) << c.text;
  }
  // Terms are lower-cased and split at punctuation, so "Ferry-Boat" gives two. The contraction
  // "don't" and the two-digit parts of 10:45 leave nothing, while 2024 is kept.
  EXPECT_EQ(_topic_terms("I don't know the Ferry-Boat at 10:45, ABCD 2024"),
            (std::set<std::string>{"know", "ferry", "boat", "abcd", "2024"}));
  // Runs of whitespace, line breaks included, shrink to one space and the ends are stripped.
  EXPECT_EQ(_trim("  a\n\n b\t c  "), "a b c");
  // The limit of 160 counts characters and not bytes: 158 x, one space and one two-byte letter
  // make 160, and no letter is split in the middle.
  EXPECT_EQ(_trim(std::string(158, 'x') + " \u00e9\u00e9\u00e9"), std::string(158, 'x') + " \u00e9");
}

// Topic overlap is the number of shared terms over the size of the smaller term set. In the
// "thirds" row only coffee is shared and the denial has four terms, giving 1/4 = 0.25. Question
// overlap is the share of the question's terms found in the pair: coffee and beans out of coffee,
// beans and taste, 2/3, sent as 0.666667. An empty question or a claim without terms gives 0.0 and
// not a division by zero, and a pair with no overlap is still sent.
TEST(Contradiction, PairsAndOverlaps) {
  struct Case {
    std::string label;
    std::string question;
    std::string text;
    std::string pairs;
  };
  for (const Case& c : std::vector<Case>{
           {"one polarity only", "", "I like tea. I like coffee.", "[]"},
           {"no shared term", "", "I never drink coffee. Tables are wooden.",
            R"([{"affirmation_id":"claim_00000001","denial_id":"claim_00000000","id":"pair_00000000_00000001",)"
            R"("question_overlap":0.0,"topic_overlap":0.0}])"},
           {"claim without terms", "coffee", "I never do. I drink coffee.",
            R"([{"affirmation_id":"claim_00000001","denial_id":"claim_00000000","id":"pair_00000000_00000001",)"
            R"("question_overlap":1.0,"topic_overlap":0.0}])"},
           {"thirds", "how coffee beans taste",
            "I never roast coffee beans daily. Coffee plants grow where rain falls.",
            R"([{"affirmation_id":"claim_00000001","denial_id":"claim_00000000","id":"pair_00000000_00000001",)"
            R"("question_overlap":0.666667,"topic_overlap":0.25}])"},
       }) {
    const std::vector<SessionChunk> chunks{{1, "s", c.text, 0.0}};
    ScriptedDecisionClient client;
    // The answer has no influence on the pairs already sent. Its reason code comes back with the
    // underscores turned into spaces.
    client.answer(selection({}, {}, "no_opposing_polarities"));
    const auto [text, report] = augment_pack(c.question, chunks, "PACK", with(client));
    EXPECT_EQ(client.input()["pairs"].dump(), c.pairs) << c.label;
    EXPECT_EQ(text, "PACK");
    EXPECT_EQ(report.reason, "no opposing polarities");
  }
  // Topic overlap 1/3 is sent to 6 places and kept to 3 on the conflict.
  const std::vector<SessionChunk> thirds{{1, "s", "Never alpha bravo charlie. alpha delta echo foxtrot.", 0.0}};
  // The denial has three terms and the affirmation four, with alpha in common, hence 1/3 over the
  // smaller set.
  ScriptedDecisionClient client;
  client.answer(selection({"pair_00000000_00000001"}, {"pair_00000000_00000001"}));
  const auto [text, report] = augment_pack("", thirds, "PACK", with(client));
  EXPECT_EQ(client.input()["pairs"][0]["topic_overlap"].get<double>(), 0.333333);
  ASSERT_EQ(report.conflicts.size(), 1U);
  EXPECT_EQ(report.conflicts[0].overlap, 0.333);
}

// Also pins the numbering: claim ids start at 0, so the last claim kept is 127.
TEST(Contradiction, BoundsOnClaimsAndPairs) {
  // 130 pieces alternating denial and affirmation: the 129th and 130th are
  // ignored, and 64 x 64 pairs reach the cap exactly.
  std::string text;
  // Even numbers deny and odd ones affirm. Of the 128 claims kept, 64 fall on each side. The line
  // break closes each piece.
  for (int i = 0; i < 130; ++i) text += (i % 2 == 0 ? "I never saw item " : "I saw item ") + std::to_string(i) + ".\n";
  const std::vector<SessionChunk> chunks{{1, "s", text, 0.0}};
  ScriptedDecisionClient client;
  client.answer(selection({}, {}, "ambiguous"));
  augment_pack("", chunks, "PACK", with(client));
  const Json sent = client.input();
  ASSERT_EQ(sent["claims"].size(), 128U);
  EXPECT_EQ(sent["claims"].back()["id"], "claim_00000127");
  ASSERT_EQ(sent["pairs"].size(), 4096U);
  EXPECT_EQ(sent["pairs"][0]["id"], "pair_00000000_00000001");
  EXPECT_EQ(sent["pairs"].back()["id"], "pair_00000126_00000127");
}

// Claim ids run on across chunks: the first chunk holds claims 0 to 2, and the only claim of the
// second is 3. That is why the Oslo pair is 2 and 3, a denial and an affirmation from different
// sessions.
TEST(Contradiction, AnswersAndRendering) {
  const std::vector<SessionChunk> chunks{
      {1, "s", "I never  visited   Rome.\nI visited Rome twice.\nI never visited Oslo.", 0.0},
      {2, "t", "I visited Oslo and " + std::string(200, 'z'), 0.0}};
  struct Case {
    std::string label;
    std::vector<std::string> selected;
    std::vector<std::string> detected;
    std::size_t conflicts;
  };
  // A selected id that matches no pair sent is skipped without failing the call, and the pack then
  // comes back bare. A repeated id is not merged, so it gives two conflicts. The detected count is
  // the length of the answer's list, unknown ids included: 2 in the first row, where no conflict
  // results.
  for (const Case& c : std::vector<Case>{
           {"unknown ids only", {"pair_00000099_00000100"}, {"pair_00000099_00000100", "pair_00000000_00000001"}, 0},
           {"repeated id repeats", {"pair_00000002_00000003", "pair_00000002_00000003"}, {"pair_00000002_00000003"}, 2},
       }) {
    ScriptedDecisionClient client;
    client.answer(selection(c.selected, c.detected));
    const auto [text, report] = augment_pack("", chunks, "PACK", with(client));
    EXPECT_EQ(report.conflicts.size(), c.conflicts) << c.label;
    EXPECT_EQ(report.detected_count, static_cast<std::int64_t>(c.detected.size())) << c.label;
    EXPECT_EQ(report.reason, "selected");
    EXPECT_EQ(text == "PACK", c.conflicts == 0) << c.label;
  }
  ScriptedDecisionClient client;
  client.answer(selection({"pair_00000000_00000001", "pair_00000002_00000003"},
                          {"pair_00000000_00000001", "pair_00000002_00000003"}));
  const auto [text, report] = augment_pack("", chunks, "PACK", with(client));
  // The argument limits how many conflicts are shown: two are held and one is rendered, with no
  // line break at the end. The double spaces of the first claim are already gone.
  EXPECT_EQ(report.render(1),
            "[conflicting claims \u2014 the conversation asserts BOTH of these; surface the conflict rather than "
            "choosing a side]\n  \u2022 denied: \u00abI never visited Rome.\u00bb\n    asserted: \u00abI visited Rome "
            "twice.\u00bb");
  // The Oslo affirmation is one piece of 219 characters, shown cut to 160.
  const std::string oslo = report.conflicts[1].render();
  EXPECT_EQ(oslo, "  \u2022 denied: \u00abI never visited Oslo.\u00bb\n    asserted: \u00abI visited Oslo and " +
                      std::string(141, 'z') + "\u00bb");
  // With no conflicts even the heading is left out, so nothing is put in front of the pack.
  EXPECT_EQ(ConflictReport{}.render(), "");
}

// An empty chunk list does not short-cut the call: the service is asked with empty lists, and its
// reason and version reach the report.
TEST(Contradiction, NoChunksStillAsksAndFailuresKeepThePack) {
  ScriptedDecisionClient client;
  client.answer(selection({}, {}, "no_topic_match"));
  const auto [text, report] = augment_pack("Have I ever?", {}, "PACK", with(client));
  EXPECT_EQ(client.calls()[0].input,
            R"({"claims":[],"enabled":true,"negative_ever_window":false,"pairs":[],"positive_ever_window":true,)"
            R"("question_ranked":false})");
  EXPECT_EQ(text, "PACK");
  EXPECT_EQ(report.reason, "no topic match");
  EXPECT_EQ(report.policy_version, "quillmere-contradiction/1");

  // A selected id outside the detected list is refused by the client.
  ScriptedDecisionClient refusing;
  // The pair itself is valid here, so the refusal comes only from its absence in the detected
  // list.
  refusing.answer(selection({"pair_00000000_00000001"}, {}));
  const std::vector<SessionChunk> chunks{{1, "s", "I never went. I went.", 0.0}};
  const auto [kept, fallback] = augment_pack("haven't I ever", chunks, "PACK", with(refusing));
  EXPECT_EQ(refusing.input()["negative_ever_window"], true);
  EXPECT_EQ(kept, "PACK");
  // The fallback raises nothing. It leaves version and watermark empty and the count at 0, so
  // nothing of the refused answer gets through.
  EXPECT_EQ(fallback.reason, "private contradiction policy unavailable");
  EXPECT_EQ(fallback.policy_version, "");
  EXPECT_EQ(fallback.watermark, "");
  EXPECT_EQ(fallback.detected_count, 0);
}

}  // namespace
