// The scope table and the scope diff against independent Python oracles
// over the machine's Python standard library: `ast` rows for every file
// both parsers accept, and a reference diff (ast.dump without attributes,
// the same docstring and Shell rules) over mutated copies.
#include "fixture_repo.hpp"

#include "engine/memory/code/runtime_test_index/scope_diff.hpp"
#include "engine/memory/code/runtime_test_index/scopes.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <map>

namespace fs = std::filesystem;
namespace rti = engine::memory::runtime_test_index;
using Json = nlohmann::json;

namespace {

Json run_oracle(const std::string& script, const std::vector<std::string>& args = {}) {
  // -B: the diff oracle imports the table oracle; leave no cache in the tree.
  std::vector<std::string> argv = {"-B", (runtime_fixture::here() / script).string()};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto run = testsupport::run_program(runtime_fixture::PYTHON, argv);
  if (run.status != 0) return nullptr;
  return Json::parse(run.out);
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

}  // namespace

TEST(RuntimeScopeOracle, ScopeTablesMatchAstOverTheStandardLibrary) {
  const Json oracle = run_oracle("scope_table_oracle.py");
  ASSERT_TRUE(oracle.is_object()) << "scope_table_oracle.py did not run";
  const fs::path root = oracle["root"].get<std::string>();
  std::size_t accepted = 0, compared = 0;
  for (const auto& [rel, rows] : oracle["files"].items()) {
    if (rows.is_null()) continue;
    ++accepted;
    std::vector<rti::ScopeRow> ours;
    try {
      ours = rti::_qual_scopes(rti::_source_text(read_bytes(root / rel)), rel);
    } catch (const rti::python::SyntaxError&) {
      continue;  // a file only the interpreter accepts
    }
    ++compared;
    Json got = Json::array();
    for (const auto& r : ours) got.push_back(Json::array({r.start, r.end, r.scope_id}));
    EXPECT_EQ(got, rows) << rel;
  }
  // Nearly every file must be compared, or the check says little.
  EXPECT_GE(compared * 100, accepted * 95) << compared << " of " << accepted;
}

TEST(RuntimeScopeOracle, DiffMatchesTheReferenceOverMutatedFiles) {
  const Json oracle = run_oracle("scope_diff_oracle.py");
  ASSERT_TRUE(oracle.is_object()) << "scope_diff_oracle.py did not run";
  const fs::path root = oracle["root"].get<std::string>();
  std::size_t compared = 0;
  std::map<std::string, bool> accepted;  // by the front-end, per file
  for (const auto& c : oracle["cases"]) {
    const std::string file = c["file"], path = c["path"];
    const std::string before = read_bytes(root / file);
    if (!accepted.count(file)) {
      try {
        rti::_qual_scopes(before, file);
        accepted[file] = true;
      } catch (const rti::python::SyntaxError&) {
        accepted[file] = false;
      }
    }
    if (!accepted[file]) continue;
    std::string after = before;
    after.replace(c["offset"].get<std::size_t>(), c["remove"].get<std::size_t>(), c["insert"].get<std::string>());
    const auto ours = rti::diff_runtime_scopes({{path, before}}, {{path, after}});
    ++compared;
    const std::string what = file + " " + c["mutation"].get<std::string>();
    EXPECT_EQ(ours.status, c["status"]) << what;
    EXPECT_EQ(ours.reason, c["reason"]) << what;
    EXPECT_EQ(Json(ours.changed_scopes), c["changed_scopes"]) << what;
  }
  EXPECT_GT(compared, 0U);
}
