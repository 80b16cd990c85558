// The fact writers against golden values written by an independent
// standard-library script (golden/gen_fact_writers_golden.py): the pattern
// extractor's rows with their bindings, run there by Python's own regular
// expressions, and the filled prompts of the session ingest. Every input
// runs through the engine probe.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/json_text.hpp"
#include "support/engine_probe.hpp"
#include "support/test_env.hpp"

namespace {

using Json = nlohmann::ordered_json;

// Parsed once, on the first call, and shared by the tests below. The anonymous namespace lets this
// function have the same name as helpers in other test files.
const Json& golden() {
  static const Json g = [] {
    std::ifstream in(testsupport::source_dir() / "tests/engine/memory/golden/fact_writers_golden.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return common::parse_json(ss.str());
  }();
  return g;
}

// Key order is ignored in this text form, but the order of the rows in a list is not.
std::string sorted(const Json& v) { return common::dumps(v, common::json_style::compact_sorted); }

TEST(FactWritersGolden, FlashRows) {
  std::vector<Json> calls;
  for (const auto& c : golden()["flash"]) calls.push_back(Json{{"fn", "extract_flash_rows"}, {"user_text", c["text"]}});
  const auto results = testsupport::run_engine_probe(calls);
  // Replies are matched to golden cases by index, so the counts must agree before the loop.
  ASSERT_EQ(results.size(), golden()["flash"].size());
  for (std::size_t i = 0; i < results.size(); ++i)
    EXPECT_EQ(sorted(results[i]), sorted(golden()["flash"][i]["rows"])) << golden()["flash"][i]["text"];
}

// The prompts are compared as whole strings without any normalising, so a changed blank or line
// break in a template fails here and calls for new golden values.
TEST(FactWritersGolden, FirstPassPromptsByteForByte) {
  std::vector<Json> calls;
  for (const auto& c : golden()["first_prompts"])
    calls.push_back(Json{{"fn", "first_pass_prompt"},
                         {"shape_first", c["shape_first"]},
                         {"raw_text", c["transcript"]},
                         {"t_occurred", c["t_occurred"]}});
  const auto results = testsupport::run_engine_probe(calls);
  ASSERT_EQ(results.size(), golden()["first_prompts"].size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    const auto& c = golden()["first_prompts"][i];
    EXPECT_EQ(results[i], c["prompt"]) << "shape_first " << c["shape_first"].dump() << " over "
                                       << c["transcript"].get<std::string>().substr(0, 20);
  }
}

TEST(FactWritersGolden, CompletenessAndValuePrompts) {
  const auto& g = golden();
  // Each prompt has a single golden case, and replies follow call order: 0 is completeness, 1 is
  // the value pass. The date is written here and not read from the golden file, so the golden
  // prompt has to be generated for the same day.
  const auto results = testsupport::run_engine_probe(
      {Json{{"fn", "completeness_prompt"}, {"kept_rows", g["completeness"]["kept"]},
            {"raw_text", g["completeness"]["transcript"]}},
       Json{{"fn", "value_pass_prompt"}, {"raw_text", g["value_pass"]["transcript"]}, {"t_occurred", "2024-03-05"}}});
  EXPECT_EQ(results[0], g["completeness"]["prompt"]);
  EXPECT_EQ(results[1], g["value_pass"]["prompt"]);
}

}  // namespace
