// The scrivan product facade: construction's profile check, each switch
// read at the call (a switched-off mechanism still answers, inert), the
// test-context decision passed through unchanged and a speculative run
// with the default timeout.
#include "engine/coding/scrivan_product.hpp"

#include "../memory/code/speculative_plan/speculative_fixture.hpp"
#include "support/engine_probe.hpp"
#include "support/engine_probe_table.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testsupport::probe_call;
using testsupport::probe_error;

namespace {

// The whole message is compared, so it has to match the constructor's text exactly.
const std::string REFUSED = "ScrivanProduct requires the scrivan product profile";

// The expected answer of a successful construction. The profile is fixed, since any other is
// refused.
Json switches(bool context, bool edits, bool runs) {
  return Json{{"product_profile", "scrivan"},
              {"scrivan_exact_test_context_on", context},
              {"scrivan_witness_edits_on", edits},
              {"scrivan_speculative_tests_on", runs}};
}

TEST(ScrivanProduct, ConstructionTable) {
  // Each pair is a call and its expected answer. No config and a null config both give the
  // product's settings with every switch on, while an empty object is refused because it names no
  // profile. The name is compared with case, so "Scrivan" is refused, and switching everything on
  // does not help another profile.
  testsupport::expect_probe_table({
      {Json{{"fn", "ScrivanProduct"}}, switches(true, true, true)},
      {Json{{"fn", "ScrivanProduct"}, {"config", nullptr}}, switches(true, true, true)},
      {Json{{"fn", "ScrivanProduct"}, {"config", Json::object()}}, probe_error("ValueError", REFUSED)},
      {Json{{"fn", "ScrivanProduct"},
            {"config", Json{{"product_profile", "basal"},
                            {"scrivan_exact_test_context_on", true},
                            {"scrivan_witness_edits_on", true},
                            {"scrivan_speculative_tests_on", true}}}},
       probe_error("ValueError", REFUSED)},
      {Json{{"fn", "ScrivanProduct"}, {"config", Json{{"product_profile", "Scrivan"}}}},
       probe_error("ValueError", REFUSED)},
      // The engine's own defaults under the scrivan id: every switch off.
      {Json{{"fn", "ScrivanProduct"}, {"config", Json{{"product_profile", "scrivan"}}}}, switches(false, false, false)},
      {Json{{"fn", "ScrivanProduct"}, {"config_changes", Json{{"scrivan_witness_edits_on", false}}}},
       switches(true, false, true)},
  });
  // Constructs the class directly, where the table above goes through the probe.
  EXPECT_EQ(engine::coding::ScrivanProduct().config.product_profile, "scrivan");
}

// Switched off after construction, each method still calls its mechanism,
// which answers its inert result without looking at the arguments.
TEST(ScrivanProduct, SwitchesReadAtTheCallGiveTheInertResults) {
  // Each object turns off one switch and leaves the other two on, so a method that read the wrong
  // switch would not answer as disabled.
  const Json off_context{{"scrivan_exact_test_context_on", false}};
  const Json off_edits{{"scrivan_witness_edits_on", false}};
  const Json off_runs{{"scrivan_speculative_tests_on", false}};
  // The fingerprint is enough for an index here: the disabled lookup copies it into its answer and
  // reads nothing else from it.
  const Json index{{"source_fingerprint", "fp"}};
  // The arguments are chosen to be unusable: roots that do not exist, an absolute path as the
  // relative one, a timeout of -1. A mechanism that looked at any of them would answer with
  // another reason or an error instead of its disabled result.
  testsupport::expect_probe_table({
      {Json{{"fn", "ScrivanProduct.resolve_test_context"}, {"config_changes", off_context}, {"index", index},
            {"test_id", "not a test id"}, {"source_root", "/nonexistent"}},
       Json{{"status", "disabled"}, {"test_id", "not a test id"}, {"payloads", Json::array()},
            {"reason", "feature-disabled"}, {"source_fingerprint", "fp"}}},
      {Json{{"fn", "ScrivanProduct.apply_edit_with_witnesses"}, {"config_changes", off_edits},
            {"repo_root", "/nonexistent"}, {"relative_path", "/etc/passwd"}, {"new_source", "x"},
            {"facts", Json::array()}, {"expected_before_sha256", ""}, {"event_id", ""},
            {"actor_principal_id", ""}, {"authentication_key", ""}},
       Json{{"enabled", false}, {"applied", false}, {"receipt", nullptr}, {"witness", nullptr}}},
      {Json{{"fn", "ScrivanProduct.execute_speculative_tests"}, {"config_changes", off_runs}, {"index", index},
            {"repo_root", "/nonexistent"}, {"base_commit", "x"}, {"edits", Json::array()},
            {"sandbox_venv_root", "/nonexistent"}, {"timeout", -1}},
       Json{{"status", "disabled"}, {"reason", "feature-disabled"}, {"pytest_nodes", Json::array()},
            {"tests_passed", nullptr}, {"returncode", nullptr}, {"stdout", ""}, {"stderr", ""}, {"elapsed_s", 0.0},
            {"output_truncated", false}, {"user_tree_unchanged", true}}},
  });
}

// Switched on, the mechanisms run their own checks; the facade adds none.
TEST(ScrivanProduct, SwitchedOnTheMechanismsCheckTheirArguments) {
  const Json index{{"source_fingerprint", "fp"}};
  // Builds a call whose arguments are complete but whose commit is not valid; entries in extra are
  // added or replace those of the same name.
  auto run = [&](const Json& extra) {
    Json call{{"fn", "ScrivanProduct.execute_speculative_tests"}, {"index", index}, {"repo_root", "/nonexistent"},
              {"base_commit", "x"}, {"edits", Json::array()}, {"sandbox_venv_root", "/nonexistent"}};
    for (const auto& [k, v] : extra.items()) call[k] = v;
    return call;
  };
  // Answers come back in the order of the calls, so the indexes below follow this list.
  const auto results = testsupport::run_engine_probe({
      run(Json::object()),
      run(Json{{"timeout", 300.5}}),
      run(Json{{"timeout", 0}}),
      Json{{"fn", "ScrivanProduct.apply_edit_with_witnesses"}, {"repo_root", "/nonexistent"},
           {"relative_path", "tessary_orvo/a.py"}, {"new_source", "x"}, {"facts", Json::array()},
           {"expected_before_sha256", ""}, {"event_id", "e"}, {"actor_principal_id", "a"},
           {"authentication_key", ""}},
  });
  // Without a timeout the run sees 30.0: past the timeout check, refused
  // for the commit.
  EXPECT_EQ(results[0].value("reason", ""), "invalid-base-commit") << results[0];
  // The commit is just as invalid here, yet the timeout is named as the reason, so the timeout is
  // checked first. That order is what makes results[0] meaningful: reaching the commit check shows
  // that the default was accepted.
  EXPECT_EQ(results[1].value("reason", ""), "invalid-timeout") << results[1];
  EXPECT_EQ(results[2].value("reason", ""), "invalid-timeout") << results[2];
  // The repository is missing, and the error from looking for it reaches the caller unchanged, not
  // turned into an answer.
  EXPECT_EQ(results[3].value("error", ""), "FileNotFoundError") << results[3];
  // Ties the default to its number; the probe results alone show only that it is in the accepted
  // range.
  EXPECT_EQ(engine::coding::ScrivanSpeculativeArgs{}.timeout, 30.0);
}

// On a recorded repository: the facade's decision is the lookup's own, and
// a speculative run without a timeout executes the selected tests.
TEST(ScrivanProduct, DecisionUnchangedAndARealRunWithTheDefaultTimeout) {
  // The rest depends on the recorded repository, so a failed set-up ends the test here with its
  // message.
  ASSERT_EQ(speculative_fixture::base().error, "");
  // The test works on its own copy and leaves the shared base to the other tests.
  speculative_fixture::Copy copy;
  const std::string recorded = (speculative_fixture::base().dir / "repo").string();
  // The coverage root is the base repository, while the data file and the later source roots
  // belong to the copy.
  const Json index = probe_call(Json{{"fn", "build_runtime_test_index"}, {"coverage_root", recorded},
                                     {"data_file", copy.data.string()}});
  ASSERT_TRUE(index.contains("source_fingerprint")) << index;
  std::vector<Json> calls;
  // One id with recorded context, one well-formed but unknown, and one malformed, so that refusals
  // are compared as well as a hit. Each id adds two neighbouring calls, first the facade and then
  // the lookup itself.
  for (const std::string test_id : {"tests/test_calc.py::test_add", "tests/test_calc.py::nope", "bad id"}) {
    calls.push_back(Json{{"fn", "ScrivanProduct.resolve_test_context"}, {"index", index}, {"test_id", test_id},
                         {"source_root", copy.repo.string()}});
    calls.push_back(Json{{"fn", "resolve_runtime_context_for_test_key"}, {"index", index}, {"test_id", test_id},
                         {"source_root", copy.repo.string()}, {"enabled", true}});
  }
  std::string calc;
  {
    // Binary mode keeps the line endings, so the new source differs from the file only in the
    // replaced expression.
    std::ifstream in(copy.repo / "tessary_orvo/calc.py", std::ios::binary);
    calc.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Same behaviour, another body: the scope changes and its tests run.
  const std::string from = "return a + b";
  // Without this check a changed fixture would make replace() throw instead of giving a readable
  // failure.
  ASSERT_NE(calc.find(from), std::string::npos);
  calc.replace(calc.find(from), from.size(), "return b + a");
  // An edit is a pair of path and complete new source. The file in the copy is not written by the
  // test; the new text exists only in this call.
  calls.push_back(Json{{"fn", "ScrivanProduct.execute_speculative_tests"}, {"index", index},
                       {"repo_root", copy.repo.string()}, {"base_commit", copy.commit},
                       {"edits", Json::array({Json::array({"tessary_orvo/calc.py", calc})})},
                       {"sandbox_venv_root", copy.venv.string()}});
  const auto results = testsupport::run_engine_probe(calls);
  // Seven answers: the pairs 0/1, 2/3 and 4/5 are compared, and the bound i + 1 < 7 ends the loop
  // before the speculative run at index 6.
  for (std::size_t i = 0; i + 1 < results.size(); i += 2) EXPECT_EQ(results[i], results[i + 1]) << i;
  // Equal pairs could also be equal refusals; this shows that the first id really found its
  // context.
  EXPECT_EQ(results[0].value("reason", ""), "exact-test-key-context") << results[0];
  const Json& run = results.back();
  EXPECT_EQ(run.value("status", ""), "executed") << run;
  EXPECT_EQ(run.value("reason", ""), "tests-passed") << run;
  // The fallback is false, so an answer without this field fails too.
  EXPECT_EQ(run.value("user_tree_unchanged", false), true) << run;
}

}  // namespace
