// The read path through the engine probe: scripted decisions for a strict
// certificate refusal (the order of the decisions asked, the reasons each
// stamping carries), and the pure and coverage functions on a small ledger.
#include <gtest/gtest.h>

#include <fstream>

#include "../../facts/fact_ledger/ledger_fixture.hpp"
#include "support/engine_probe.hpp"
#include "support/engine_probe_table.hpp"
#include "support/user_home.hpp"

namespace {

using Json = nlohmann::ordered_json;

class ReadPathProbe : public fact_ledger_test::LedgerTest {
 protected:
  // The base set-up runs first, since the seeding below relies on the ledger that LedgerTest
  // provides. The one coverage row ends on 2023-05-31, while the purchase is dated 2024-03-05, so
  // the coffee fact lies outside the recorded span.
  void SetUp() override {
    LedgerTest::SetUp();
    home.env.set("QUILLMERE_PRODUCT", "scrivan");
    fact({.event_type = "purchase", .entity = "coffee", .value_num = 4, .unit = "$", .value_text = "$4",
          .t_valid = "2024-03-05", .quote = "I spent $4 on coffee"});
    db().execute("INSERT INTO fl_topic_coverage(session_id, entity, topic, t_first, t_last) "
                 "VALUES ('s1','coffee','coffee','2023-05-01','2023-05-31')");
    // The probe is handed the database by path, so these rows must be committed before another
    // connection can see them.
    db().commit();
  }

  // Writes one JSON object per line, in the order given, beside the ledger database. The stream
  // closes on return, so the script is complete before a caller starts the probe; a second call in
  // the same test would overwrite it.
  std::string decisions(const std::vector<Json>& results) {
    // The local name hides the fixture's path() even inside its own initializer, hence the
    // explicit this.
    const auto path = std::filesystem::path(this->path()).parent_path() / "decisions.jsonl";
    std::ofstream out(path);
    for (const auto& r : results) out << r.dump() << "\n";
    return path.string();
  }

  testsupport::UserHome home;
};

// A braced single string such as {"entity_000001"} arrives here as a one-element JSON array.
Json entity(const Json& ids) {
  return {{"selected_candidate_ids", ids}, {"fuzzy", false}, {"reason_code", "lexical_match"},
          {"policy_version", "quillmere-entity-resolution/t"}};
}
const Json kRefusedSurface = {{"disposition", "abstained"},        {"answer_allowed", false},
                              {"output_zone", "C"},                {"include_confidence", false},
                              {"reason_code", "explicit_abstention"}, {"policy_version", "quillmere-answer-surface/t"}};

TEST_F(ReadPathProbe, AStrictSumOutsideZoneAAbstainsWithTheCertificateReasons) {
  // Results are listed in the order the asked list below expects: two entity resolutions, one
  // certificate, two surface decisions.
  const std::string script = decisions(
      {entity({"entity_000001"}), entity({"entity_000001"}),
       Json{{"tier", "ABSTAIN"}, {"zone", "C"}, {"disposition", "abstained"}, {"answer_allowed", false},
            {"include_confidence", false}, {"reason_codes", {"scope_incomplete"}},
            {"policy_version", "quillmere-answer-certificate/t"}},
       kRefusedSurface, kRefusedSurface});
  // Both calls share one run, so decision_calls can report what route_question asked for.
  const auto out = testsupport::run_engine_probe(
      {Json{{"fn", "route_question"}, {"plan", {{"op", "SUM"}, {"entity", "coffee"}, {"project_id", "default"}}},
            {"strict", true}},
       Json{{"fn", "decision_calls"}}},
      {"--db", path(), "--decisions", script});
  const Json& r = out[0];
  EXPECT_EQ(r["route"], "abstain") << r;
  EXPECT_EQ(r["zone"], "C");
  EXPECT_EQ(r["reason"], "strict-certificate: Zone C cannot emit");
  EXPECT_EQ(r["refusal_code"], "strict_certificate");
  EXPECT_EQ(r["tier"], "ABSTAIN");
  EXPECT_EQ(r["surface"], "certified_state_memory");
  EXPECT_EQ(r["plan_unchanged"], true);
  // Order and repeats both count. The certificate supplies scope_incomplete, then the two refused
  // surface decisions account for two pairs of the strict message and explicit_abstention, giving
  // five entries.
  EXPECT_EQ(r["certificate_reasons"],
            Json::parse(R"(["scope_incomplete","strict-certificate: Zone C cannot emit","explicit_abstention",
                            "strict-certificate: Zone C cannot emit","explicit_abstention"])"));
  std::vector<std::string> asked;
  for (const auto& call : out[1]) asked.push_back(call["operation"]);
  EXPECT_EQ(asked, (std::vector<std::string>{"entity.resolve.v1", "entity.resolve.v1", "answer.certify.v1",
                                             "answer.surface.v1", "answer.surface.v1"}));
}

TEST_F(ReadPathProbe, PureAndCoverageFunctions) {
  using testsupport::ProbeCase;
  // Order matters: read_path_embed_calls comes last and expects a single "tea", so the coffee
  // lookups and the refused "*" lookup must add no entry. The span end is inclusive: t0 2023-05-31
  // is covered, 2023-06-01 is not. A zero vector gives cosine 0.0 instead of a division by zero,
  // and {3, 4} with itself gives 25 / (5 * 5) = 1.0.
  const std::vector<ProbeCase> cases = {
      {{{"fn", "_norm"}, {"s", "  Dentist\tVisit "}}, "dentist visit"},
      {{{"fn", "_norm"}, {"s", nullptr}}, ""},
      {{{"fn", "_cos"}, {"a", {0, 0}}, {"b", {3, 4}}}, 0.0},
      {{{"fn", "_cos"}, {"a", {3, 4}}, {"b", {3, 4}}}, 1.0},
      {{{"fn", "coverage_check"}, {"entity", "Coffee"}, {"t0", "2023-06-01"}},
       {{"covered", false}, {"kind", "uncovered_window"}, {"entity", "coffee"},
        {"detail", "'coffee' discussed, but never after 2023-05-31"}}},
      {{{"fn", "coverage_check"}, {"entity", "coffee"}, {"t0", "2023-05-31"}},
       {{"covered", true}, {"kind", "exact"}, {"entity", "coffee"}, {"detail", ""}}},
      {{{"fn", "coverage_check"}, {"entity", "tea"}, {"vectors", {{"tea", "raise"}}}},
       {{"covered", false}, {"kind", "uncovered_entity"}, {"entity", "tea"},
        {"detail", "no session ever mentions 'tea'"}}},
      {{{"fn", "coverage_check"}, {"entity", "tea"}, {"project_id", "*"}},
       testsupport::probe_error("TenantScopeError", "cross-project scan is disabled")},
      {{{"fn", "route_question"}, {"plan", {{"op", "SUM"}, {"entity", "coffee"}, {"project_id", "ANY"}}}},
       testsupport::probe_error("TenantScopeError", "cross-project scan is disabled")},
      {{{"fn", "read_path_embed_calls"}}, Json::array({"tea"})},
  };
  std::vector<Json> calls;
  for (const auto& c : cases) calls.push_back(c.call);
  const auto results = testsupport::run_engine_probe(calls, {"--db", path()});
  // Stops the test on a count mismatch, because the loop indexes results by case number.
  ASSERT_EQ(results.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(results[i], cases[i].expected) << cases[i].call.dump();
}

}  // namespace
