// The fact writers driven through engine-probe over a core database file:
// the session ingest with a scripted model (the recorded prompts, a
// transcript holding placeholder names, a failing hook and its retry), the
// patch pass and the repairs.
#include <gtest/gtest.h>

#include <fstream>

#include "common/json_text.hpp"
#include "support/engine_probe.hpp"
#include "engine/memory/facts/fact_ledger/ledger_fixture.hpp"

namespace {

using Json = nlohmann::ordered_json;

// Adds the two files a probe run exchanges with the test: scripted model replies going in and
// recorded prompts coming out. Both take the database path as their prefix, so they lie beside
// core.db in the fixture's temporary directory.
class FactWritersProbe : public fact_ledger_test::LedgerTest {
 protected:
  // Writes one JSON value per line. The stream is closed when the method returns, so the whole
  // script is on disk before a probe is started with its path.
  std::string script(const std::string& name, const std::vector<Json>& turns) {
    const std::string file = path() + "." + name;
    std::ofstream out(file);
    for (const auto& t : turns) out << common::dumps(t) << "\n";
    return file;
  }
  // A file that can't be opened gives an empty list, not an error, so a caller checks the size
  // before it indexes.
  std::vector<Json> recorded(const std::string& file) {
    std::vector<Json> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) out.push_back(common::parse_json(line));
    return out;
  }
};

TEST_F(FactWritersProbe, IngestRecordsItsPromptsAndRollsBackAFailingHook) {
  db().commit();
  const std::string transcript = "user: I bought a lamp for $40 {session} {{x}}.\nassistant: ok";
  const Json lamp_row = Json::parse(
      R"({"event_type": "purchase", "status": "realized", "aspect": "episodic", "entity": "lamp",
          "predicate": "bought", "value": "$40", "date": null, "date_phrase": null,
          "quote": "I bought a lamp for $40"})");
  const Json reply{{"reply", common::dumps(Json{{"topics", {"home"}}, {"rows", {lamp_row}}})}};
  const Json empty{{"reply", "{\"rows\": []}"}};
  // Two ingests reach the model and take two replies each: the failing one and the counted one.
  // The plain last call is skipped, so no further reply is scripted for it.
  const std::string model = script("model", {reply, empty, reply, empty});
  const std::string prompts = path() + ".prompts";
  const Json call{{"fn", "ingest_session"}, {"raw_text", transcript}, {"t_occurred", "2024-03-26"},
                  {"shape_first", "v3"},    {"flash_extract", true}};
  Json failing = call;
  failing["preactivation"] = Json{{"raise", "hook down"}};
  Json counted = call;
  counted["preactivation"] = Json{{"counts", {{"replacements_inserted", 3}}}};

  // The failing call goes first, on an empty ledger. Had it left its session behind, the counted
  // call with the same transcript would be skipped, as the fourth call is.
  const auto r = testsupport::run_engine_probe(
      {failing, Json{{"fn", "first_pass_prompt"}, {"shape_first", "v3"}, {"raw_text", transcript},
                     {"t_occurred", "2024-03-26"}},
       counted, call},
      {"--db", path(), "--model", model, "--prompts-out", prompts});
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0]["error"], "exception") << common::dumps(r[0]);
  EXPECT_EQ(r[0]["message"], "hook down");
  const auto seen = recorded(prompts);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0]["prompt"], r[1]);  // the first pass as recorded is the filled prompt
  EXPECT_NE(r[1].get<std::string>().find("SESSION (occurred 2024-03-26):\n" + transcript), std::string::npos);

  EXPECT_EQ(r[2]["skipped"], false);
  EXPECT_EQ(r[2]["n_committed"], 2);  // the model's row and the flash row ("I bought a lamp for $40 {session}")
  EXPECT_EQ(r[2]["n_flash"], 1);
  EXPECT_EQ(r[2]["n_surgical_replacements"], 3);
  EXPECT_EQ(r[2]["topics"], Json::array({"home"}));
  EXPECT_EQ(r[2]["preactivation_event_ids"].size(), 2u);
  EXPECT_EQ(r[3]["skipped"], true);
  EXPECT_EQ(r[3]["session_id"], r[2]["session_id"]);
  EXPECT_EQ(db().scalar("SELECT COUNT(*) FROM fl_sessions")->as_int(), 1);
}

TEST_F(FactWritersProbe, PatchPassAndRepairs) {
  session("s1", "default", "2023-06-01");
  // No t_valid is given: the day stands in the quote and the year comes from the session's
  // 2023-06-01. The quote's 20 at $7.5 make 150, not the 30 stored, and the entity joins two
  // things with «and».
  fact({.session = "s1", .event_type = "purchase", .entity = "peace lily and succulent", .value_num = 30.0,
        .quote = "on March 5th I sold 20 jars at $7.5 each"});
  db().commit();
  const std::string model = script(
      "model", {Json{{"reply", R"({"quote": "I paid $12 on March 5th", "entity": "lunch", "value": 12, "unit": "$"})"}}});
  // Order matters, as the calls work on what earlier ones left: the patch row must exist before
  // the date repair can count two, and the split must come before the word-number repair, whose
  // single hit is the split copy.
  const auto r = testsupport::run_engine_probe(
      {Json{{"fn", "g3_repair"}, {"session_id", "s1"}, {"text", "I paid $12 on March 5th."}},
       Json{{"fn", "repair_date_anchors"}}, Json{{"fn", "deterministic_repairs"}},
       Json{{"fn", "repair_word_numbers"}}, Json{{"fn", "rule_inventory"}}},
      {"--db", path(), "--model", model});
  EXPECT_EQ(r[0], 1);
  EXPECT_EQ(r[1], 2);  // the source row and the patch row get 2023-03-05
  EXPECT_EQ(common::dumps(r[2]),
            R"({"word_numbers":0,"compound_splits":1,"unit_price_closure":1,"years_to_months":0,"precision":0})");
  EXPECT_EQ(r[3], 1);  // the split copy "succulent" had no value: 20 jars
  EXPECT_EQ(r[4].size(), 8u);
  EXPECT_EQ(r[4]["recurring_frequency"], Json::array({"activity", "habitual", "entity", "value"}));
}

}  // namespace
