// The answer program's pure steps: the scoping of a plan, the decision a
// surface payload gives, the decision record and the reader's answer.
#include <gtest/gtest.h>

#include "engine/errors.hpp"
#include "engine/memory/answer/certified/answer_program.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace cert = engine::memory::certified;

// Compares whole plans. Equality of ordered_json objects depends on key order, so the expected
// texts also fix where keys land: project_id is replaced in place when the plan has one and
// appended otherwise, and the two closed flags come last.
TEST(AnswerProgram, ScopedPlanTable) {
  const Json plan = Json::parse(R"({"op":"SUM","entity":"tickets","project_id":"elsewhere"})");
  const Json scoped_before = Json::parse(R"({"op":"SUM","coverage_scope_session_ids":["s0"]})");
  struct Row {
    const char* name;
    Json plan;
    // A single option, population_closed, drives both flags in the result: with it set,
    // population_closed and coverage_scope_closed are both true, and by default both are false.
    cert::AnswerProgramOptions options;
    Json expected;
  };
  const std::vector<Row> rows = {
      {"defaults; the plan's own project is replaced", plan, {},
       Json::parse(R"({"op":"SUM","entity":"tickets","project_id":"p1","population_closed":false,
                       "coverage_scope_closed":false})")},
      {"an empty id list leaves the key as it was", scoped_before, {.scope_session_ids = std::vector<std::string>{}},
       Json::parse(R"({"op":"SUM","coverage_scope_session_ids":["s0"],"project_id":"p1","population_closed":false,
                       "coverage_scope_closed":false})")},
      {"two ids in order, population closed", plan,
       {.scope_session_ids = std::vector<std::string>{"s2", "s1"}, .population_closed = true},
       Json::parse(R"({"op":"SUM","entity":"tickets","project_id":"p1","coverage_scope_session_ids":["s2","s1"],
                       "population_closed":true,"coverage_scope_closed":true})")},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(cert::_scope_plan(row.plan, "p1", row.options), row.expected) << row.name;
  }
}

// A payload counts as certified only when its status is exactly "certified". Every other payload
// gives an abstention without answer or ids, whatever it carried: "CERTIFIED" with "$40" and id 1
// ends with a null answer and an empty list.
TEST(AnswerProgram, PayloadDecisionTable) {
  const Json plan = Json::parse(R"({"op":"SUM"})");
  struct Row {
    const char* name;
    Json payload;
    // Second in line for an abstention's reason, after the payload's own and before the fixed "not
    // certified". Empty texts count as missing, so "" in both places gives "not certified".
    std::optional<std::string> route_reason;
    Json expected;  // to_dict
  };
  // The expected record of an abstention. Answer and ids are fixed, so a row can vary only the
  // reason and the certificate reasons, which an abstention keeps.
  const auto abstained = [&](const char* reason, Json reasons = Json::array()) {
    return Json{{"status", "abstained"}, {"answer", nullptr}, {"reason", reason}, {"plan", plan},
                {"support_ids", Json::array()}, {"certificate_reasons", reasons}};
  };
  const std::vector<Row> rows = {
      {"certified with ids as integers and texts",
       Json::parse(R"({"status":"certified","answer":"$40","zone":"A","support_ids":[7," 12 "],
                       "certificate_reasons":["derivable",3]})"),
       std::nullopt,
       Json{{"status", "certified"}, {"answer", "$40"}, {"reason", "strict-zone-a"}, {"plan", plan},
            {"support_ids", {7, 12}}, {"certificate_reasons", {"derivable", "3"}}}},
      {"certified without ids, empty answer", Json::parse(R"({"status":"certified","answer":""})"), std::nullopt,
       Json{{"status", "certified"}, {"answer", ""}, {"reason", "strict-zone-a"}, {"plan", plan},
            {"support_ids", Json::array()}, {"certificate_reasons", Json::array()}}},
      {"upper-case status abstains", Json::parse(R"({"status":"CERTIFIED","answer":"$40","support_ids":[1]})"),
       std::nullopt, abstained("not certified")},
      {"no status abstains with the route's reason", Json::parse(R"({"answer":"$40"})"), "coverage: none",
       abstained("coverage: none")},
      {"payload reason first, with its certificate reasons",
       Json::parse(R"({"status":"abstained","reason":"explicit_abstention","certificate_reasons":["a"]})"),
       "route reason", abstained("explicit_abstention", {"a"})},
      {"empty reasons everywhere", Json::parse(R"({"status":"abstained","reason":""})"), "",
       abstained("not certified")},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(cert::_payload_decision(row.payload, row.route_reason, plan).to_dict(), row.expected) << row.name;
  }
  // Text ids are accepted when they are integers once trimmed, as " 12 " is above. These values
  // are refused with an error, not rounded, skipped or read as 1, so one bad id fails the whole
  // decision.
  for (const char* bad : {R"([1.5])", R"(["12a"])", R"([true])", R"([null])", R"([""])"}) {
    Json payload{{"status", "certified"}, {"answer", "1"}, {"support_ids", Json::parse(bad)}};
    EXPECT_THROW(cert::_payload_decision(payload, std::nullopt, plan), engine::ValueError) << bad;
  }
}

TEST(AnswerProgram, DecisionRecordAndTheReadersAnswer) {
  // Without a second argument the decision has no plan, which appears in the record as null and
  // not as an empty object.
  const cert::AnswerProgramDecision abstention = cert::abstain("plan rejected");
  EXPECT_EQ(abstention.to_dict(), (Json{{"status", "abstained"}, {"answer", nullptr}, {"reason", "plan rejected"},
                                        {"plan", nullptr}, {"support_ids", Json::array()},
                                        {"certificate_reasons", Json::array()}}));
  EXPECT_FALSE(abstention.fired());

  // to_dict shares nothing with the decision.
  const cert::AnswerProgramDecision certified("certified", "$40", "strict-zone-a",
                                              Json::parse(R"({"op":"SUM","entity_set":["a"]})"), {3}, {"r"});
  // Changes a nested array and a top-level one, because a shallow copy could pass on the second
  // alone. The decision must still show one entity and the single id 3.
  Json copy = certified.to_dict();
  copy["plan"]["entity_set"].push_back("b");
  copy["support_ids"].push_back(4);
  EXPECT_EQ(certified.plan()->at("entity_set").size(), 1u);
  EXPECT_EQ(certified.to_dict()["support_ids"], Json::array({3}));

  struct Row {
    const char* name;
    cert::AnswerProgramDecision decision;
    std::string reader;
    std::string expected;
  };
  // Only an exact "certified" replaces the reader's text; "Certified" can be constructed but never
  // fires. An empty certified answer still counts as an answer, so "reader" becomes "".
  const std::vector<Row> rows = {
      {"abstention keeps the reader's bytes", cert::abstain("x", Json::object()), " Paris\t\n", " Paris\t\n"},
      {"abstention keeps an empty reader answer", cert::abstain("x"), "", ""},
      {"a status that is not exactly certified never fires",
       cert::AnswerProgramDecision("Certified", "$1", "strict-zone-a", std::nullopt, {}, {}), "reader", "reader"},
      {"certified answer replaces it", certified, "reader", "$40"},
      {"certified empty answer replaces it",
       cert::AnswerProgramDecision("certified", "", "strict-zone-a", std::nullopt, {}, {}), "reader", ""},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(cert::apply_answer_program(row.reader, row.decision), row.expected) << row.name;
  }
  // A missing answer differs from an empty one. The constructor accepts this combination, and the
  // violation is raised only when the decision is applied, instead of falling back to the reader's
  // text.
  const cert::AnswerProgramDecision hollow("certified", std::nullopt, "strict-zone-a", std::nullopt, {}, {});
  EXPECT_THROW(cert::apply_answer_program("reader", hollow), cert::InvariantViolation);
}

}  // namespace
