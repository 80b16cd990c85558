/*
 * Feeds calls to the engine probe, one per line, and checks that a malformed call, an unknown
 * function name or text that is not JSON answers with an error of its own kind while a valid call
 * after it still gets its result.
 */
#include "support/engine_probe.hpp"
#include "support/test_env.hpp"

#include <gtest/gtest.h>

namespace {

using Json = nlohmann::ordered_json;

// Bad lines answer an error of their kind and the next line is still read.
TEST(EngineProbe, BadLinesAnswerAnErrorAndTheNextLineIsRead) {
  struct Case {
    Json call;
    std::string kind;
  } cases[] = {
      {Json::array({1, 2}), "bad_request"},
      {Json{{"no_fn", 1}}, "bad_request"},
      {Json{{"fn", "no_such_function"}}, "unknown_function"},
  };
  std::vector<Json> calls;
  for (const auto& c : cases) calls.push_back(c.call);
  calls.push_back(Json{{"fn", "_functions"}});
  // Results are matched to calls by index, so the valid call goes last.
  auto results = testsupport::run_engine_probe(calls);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_TRUE(results[i].is_object()) << results[i];
    EXPECT_EQ(results[i].value("error", ""), cases[i].kind) << cases[i].call;
  }
  EXPECT_TRUE(results.back().is_array());
}

TEST(EngineProbe, TextThatIsNotJsonIsABadJsonLine) {
  // The text goes in raw, since run_engine_probe takes Json values.
  auto run = testsupport::run_program(testsupport::engine_probe_path(), {}, {},
                                      "{not json\n{\"fn\":\"_functions\"}\n");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("\"error\":\"bad_json\""), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\"_functions\""), std::string::npos) << run.out;
}

}  // namespace
