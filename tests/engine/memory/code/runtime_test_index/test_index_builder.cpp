// The index builder over a real recorded pytest run (make_fixture.py) and
// hand-made data files with odd contexts, through engine-probe; the
// coverage data reader against coverage's own answers.
#include "fixture_repo.hpp"

#include "common/hashing.hpp"
#include "core/sqlite_compat.hpp"
#include "support/engine_probe.hpp"

#include <gtest/gtest.h>

#include <fstream>

using Json = nlohmann::ordered_json;

namespace {

// Keys in extra are written last, so they can add a data_file or source_root and can also override
// the coverage_root set here.
Json build(const Json& extra) {
  Json call = {{"fn", "build_runtime_test_index"}, {"coverage_root", runtime_fixture::repo()}};
  for (const auto& [k, v] : extra.items()) call[k] = v;
  return testsupport::probe_call(call);
}

const char* const SHAPES = "tessary_orvo/shapes.py";

class RuntimeIndexBuild : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so a fixture that could not be
  // built is reported once here and not as a series of wrong indexes.
  void SetUp() override { ASSERT_NE(runtime_fixture::dir(), nullptr) << "make_fixture.py failed"; }
};

}  // namespace

// Expectations written from the fixture's sources (make_fixture.py): which
// test runs which lines, and so which scopes.
TEST_F(RuntimeIndexBuild, RecordedRunGivesTheExpectedIndex) {
  // Scope ids join nested names with dots, while test ids keep pytest's "::", so
  // TestTools.test_fetch and TestTools::test_fetch are the same function in two notations. Test
  // functions under harness/tests are scopes themselves; those under tests/ are not, as their
  // files are not indexed.
  const Json expected_scopes = Json::parse(R"({
    "harness/tests/test_tools.py::TestTools.test_fetch": ["harness/tests/test_tools.py::TestTools::test_fetch"],
    "harness/tests/test_tools.py::test_double": ["harness/tests/test_tools.py::test_double"],
    "harness/tools.py::double": ["harness/tests/test_tools.py::test_double"],
    "harness/tools.py::fetch": ["harness/tests/test_tools.py::TestTools::test_fetch"],
    "tessary_orvo/shapes.py::Box.__init__": ["tests/test_shapes.py::test_size_read", "tests/test_shapes.py::test_size_write"],
    "tessary_orvo/shapes.py::Box.size": ["tests/test_shapes.py::test_size_read", "tests/test_shapes.py::test_size_write"],
    "tessary_orvo/shapes.py::area": ["tests/test_shapes.py::test_area"],
    "tessary_orvo/shapes.py::area.scaled": ["tests/test_shapes.py::test_area"],
    "tessary_orvo/shapes.py::trace.wrapper": ["tests/test_shapes.py::test_area"]
  })");
  // late.py is listed here but has no row among the scopes: a test ran lines of it, yet none of
  // them belongs to a function.
  const Json expected_files = Json::parse(R"({
    "harness/tests/test_tools.py": ["harness/tests/test_tools.py::TestTools::test_fetch", "harness/tests/test_tools.py::test_double"],
    "harness/tools.py": ["harness/tests/test_tools.py::TestTools::test_fetch", "harness/tests/test_tools.py::test_double"],
    "tessary_orvo/late.py": ["tests/test_late.py::test_import_late"],
    "tessary_orvo/shapes.py": ["tests/test_shapes.py::test_area", "tests/test_shapes.py::test_size_read", "tests/test_shapes.py::test_size_write"]
  })");
  // This is the scope table turned round. test_import_late is absent because it reached no scope,
  // which shows that a test without scopes gets no empty entry.
  const Json expected_test_scopes = Json::parse(R"({
    "harness/tests/test_tools.py::TestTools::test_fetch": ["harness/tests/test_tools.py::TestTools.test_fetch", "harness/tools.py::fetch"],
    "harness/tests/test_tools.py::test_double": ["harness/tests/test_tools.py::test_double", "harness/tools.py::double"],
    "tests/test_shapes.py::test_area": ["tessary_orvo/shapes.py::area", "tessary_orvo/shapes.py::area.scaled", "tessary_orvo/shapes.py::trace.wrapper"],
    "tests/test_shapes.py::test_size_read": ["tessary_orvo/shapes.py::Box.__init__", "tessary_orvo/shapes.py::Box.size"],
    "tests/test_shapes.py::test_size_write": ["tessary_orvo/shapes.py::Box.__init__", "tessary_orvo/shapes.py::Box.size"]
  })");
  // Data recorded as lines and data recorded as arcs must lead to the same index, so both files
  // are held against one set of expectations.
  for (const char* data : {"lines.coverage", "arcs.coverage"}) {
    SCOPED_TRACE(data);
    const Json index = build({{"data_file", runtime_fixture::data(data)}});
    EXPECT_EQ(index["scope_tests"], expected_scopes);
    EXPECT_EQ(index["file_tests"], expected_files);
    EXPECT_EQ(index["test_scopes"], expected_test_scopes);
    // Indexed files include those no test ran (the packages' __init__.py).
    std::vector<std::string> files;
    // Keys are collected in the order they are returned, so the comparison also requires the
    // digests to be in path order.
    for (const auto& [path, digest] : index["source_sha256"].items()) files.push_back(path);
    EXPECT_EQ(files, (std::vector<std::string>{"harness/__init__.py", "harness/tests/test_tools.py", "harness/tools.py",
                                               "tessary_orvo/__init__.py", "tessary_orvo/late.py", SHAPES}));
    EXPECT_EQ(index["parse_errors"], Json::array());
    EXPECT_EQ(index["invalid_test_contexts"], Json::array());
    EXPECT_EQ(index["source_read_tests"], Json::object());
    // This checks that the fingerprint belongs to the digests returned with it. The exact value
    // for a known map is pinned in the records tests.
    EXPECT_EQ(index["source_fingerprint"],
              testsupport::probe_call({{"fn", "_fingerprint"}, {"source_sha256", index["source_sha256"]}}));
    // The digest is that of the bytes on disk.
    std::ifstream in(runtime_fixture::repo() + "/" + SHAPES, std::ios::binary);
    // The stream is opened in binary mode and read by raw character iterators, so neither line
    // ends nor white space are altered before hashing. The empty braces stand for the
    // end-of-stream iterator.
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(index["source_sha256"][SHAPES], common::sha256_hex(bytes));
  }
}

// The contexts here include ids that are no valid test, a backslash path, lines outside functions
// and files that must not be indexed.
TEST_F(RuntimeIndexBuild, OddContextsOfAHandMadeDataFile) {
  const Json index = build({{"data_file", runtime_fixture::data("odd.coverage")}});
  // A decorator line counts for the decorated function, a nested line only
  // for the nested function, module-level and class-body lines for the file.
  EXPECT_EQ(index["scope_tests"], Json::parse(R"({
    "harness/tools.py::double": ["harness/tests/t.py::TestK::test_m[case-1]"],
    "tessary_orvo/shapes.py::area": ["tests/test_odd.py::test_decorator"],
    "tessary_orvo/shapes.py::area.scaled": ["tests/test_odd.py::test_nested"],
    "tessary_orvo/shapes.py::trace.wrapper": ["tests\\a.py::t"]
  })"));
  // The backslash id stays as it was recorded: its path is normalised when the id is judged, not
  // when it is stored. test_module appears here, though it has no scope, because module-level
  // lines still count for the file.
  EXPECT_EQ(index["file_tests"][SHAPES],
            Json::parse(R"(["tests/test_odd.py::test_decorator", "tests/test_odd.py::test_module",
                           "tests/test_odd.py::test_nested", "tests\\a.py::t"])"));
  // Having run no function's lines, this test is known through file_tests and must not get an
  // entry with an empty scope list.
  EXPECT_FALSE(index["test_scopes"].contains("tests/test_odd.py::test_module"));
  // Invalid contexts are reported whole, with their "test|" prefix, whereas valid ids are stored
  // without it. The first has nothing after the prefix and the second lies outside the test
  // directories. The "other|" context does not carry the prefix, so it is ignored here.
  EXPECT_EQ(index["invalid_test_contexts"], Json::parse(R"(["test|", "test|src/a.py::t"])"));
  // Missing from the sources: a parse error, no digest. Outside the root or
  // the package roots: skipped.
  EXPECT_EQ(index["parse_errors"], Json::parse(R"(["tessary_orvo/gone.py"])"));
  EXPECT_EQ(index["source_sha256"].size(), 2U);
  EXPECT_TRUE(index["source_sha256"].contains("harness/tools.py"));

  // The same data listed in the opposite order gives the same index.
  EXPECT_EQ(build({{"data_file", runtime_fixture::data("odd-reversed.coverage")}}), index);

  // An empty prefix takes every context as a test id: the empty context and
  // "other|..." become invalid ones (a parse error's contexts are never read).
  const Json bare = build({{"data_file", runtime_fixture::data("odd.coverage")}, {"context_prefix", ""}});
  // With nothing stripped, "test|tests/test_odd.py::test_module" is itself taken as the id. It
  // starts with neither tests/ nor harness/tests/, so contexts that were good before are now
  // invalid too.
  EXPECT_EQ(bare["invalid_test_contexts"],
            Json::parse(R"(["", "other|tests/a.py::t", "test|", "test|harness/tests/t.py::TestK::test_m[case-1]",
                           "test|src/a.py::t", "test|tests/test_odd.py::test_decorator",
                           "test|tests/test_odd.py::test_module",
                           "test|tests/test_odd.py::test_nested", "test|tests\\a.py::t"])"));
  // No package roots: every file under the coverage root is indexed.
  const Json all = build({{"data_file", runtime_fixture::data("odd.coverage")}, {"package_roots", Json::array()}});
  // setup.py lies in no package root and shows up once the filter is gone. An empty list therefore
  // means no restriction for the builder, unlike in the scope diff, where an empty list makes
  // every path unsupported.
  EXPECT_EQ(all["parse_errors"], Json::parse(R"(["setup.py", "tessary_orvo/gone.py"])"));
}

// The coverage was recorded against one tree while the sources are read from a changed copy of it,
// so recorded files can be absent or broken by the time they are indexed.
TEST_F(RuntimeIndexBuild, FileMissingFromTheSourceSnapshot) {
  testsupport::TempDir snapshot;
  // The target directory exists already, so the recursive copy puts the repository's contents
  // straight into it and relative paths stay the same.
  std::filesystem::copy(runtime_fixture::repo(), snapshot.path(), std::filesystem::copy_options::recursive);
  std::filesystem::remove(snapshot.path() / "tessary_orvo/late.py");
  // A file that does not parse in the snapshot is a parse error too.
  std::ofstream(snapshot.path() / "harness/tools.py") << "def broken(:\n";
  // coverage_root keeps its default, the recorded repository, because the names in the data file
  // are made relative to it. source_root changes only where the bytes are read from.
  const Json index = build({{"data_file", runtime_fixture::data("lines.coverage")}, {"source_root", snapshot.path().string()}});
  EXPECT_EQ(index["parse_errors"], Json::parse(R"(["harness/tools.py", "tessary_orvo/late.py"])"));
  // A file that cannot be read gets no digest and no tests, even though the coverage data still
  // holds contexts for it.
  EXPECT_FALSE(index["source_sha256"].contains("tessary_orvo/late.py"));
  EXPECT_FALSE(index["file_tests"].contains("tessary_orvo/late.py"));
  // Without a parse there are no line spans to match against, so the functions the old tools.py
  // had must not linger in the scope table.
  EXPECT_FALSE(index["scope_tests"].contains("harness/tools.py::double"));
  Json pins = index["source_sha256"];
  // The fingerprint covers the digests that are left, so a dropped file must not take part in it.
  EXPECT_EQ(index["source_fingerprint"], testsupport::probe_call({{"fn", "_fingerprint"}, {"source_sha256", pins}}));
}

// Coverage's own library, run by coverage_oracle.py under the fixture's Python, supplies the
// expected answers, so no expectation about the data format is written by hand.
TEST_F(RuntimeIndexBuild, ReaderAgreesWithCoverageItself) {
  for (const char* data : {"lines.coverage", "arcs.coverage", "odd.coverage"}) {
    SCOPED_TRACE(data);
    const auto run = testsupport::run_program(
        runtime_fixture::PYTHON, {(runtime_fixture::here() / "coverage_oracle.py").string(), runtime_fixture::data(data)});
    // Asserted, not just expected: the output of a failed run could not be parsed as JSON, and its
    // error text says more.
    ASSERT_EQ(run.status, 0) << run.err;
    const Json oracle = Json::parse(run.out);
    // The first call asks for the file list and one call per file follows in the oracle's order,
    // so answers[0] holds the names and answers[1] belongs to the first file.
    std::vector<Json> calls = {{{"fn", "coverage_measured_files"}, {"data_file", runtime_fixture::data(data)}}};
    for (const auto& [name, lines] : oracle["files"].items()) {
      calls.push_back({{"fn", "coverage_contexts_by_lineno"}, {"data_file", runtime_fixture::data(data)}, {"filename", name}});
    }
    const auto answers = testsupport::run_engine_probe(calls);
    Json names = Json::array();
    for (const auto& [name, lines] : oracle["files"].items()) names.push_back(name);
    // Array comparison depends on order, so the reader must list the files in the same order as
    // the oracle.
    EXPECT_EQ(answers[0], names);
    // Starts at 1 to step over the answer with the file names; from there it advances together
    // with the oracle's files.
    std::size_t i = 1;
    for (const auto& [name, lines] : oracle["files"].items()) EXPECT_EQ(answers[i++], lines) << name;
  }
  // Names are matched as recorded. This relative spelling matches none of them and gives an empty
  // object, not an error.
  EXPECT_EQ(testsupport::probe_call({{"fn", "coverage_contexts_by_lineno"},
                                     {"data_file", runtime_fixture::data("lines.coverage")},
                                     {"filename", "tessary_orvo/shapes.py"}}),
            Json::object());
}

// Tells apart three failures: a coverage file with another schema version, an SQLite database
// without coverage's tables, and a path where there is no file.
TEST(RuntimeCoverageReader, RefusesWhatIsNoCoverageDataOfItsSchema) {
  testsupport::TempDir dir;
  const std::string old = (dir.path() / "old.coverage").string();
  {
    core::Connection db(old);
    // The version row alone has to be enough to refuse the file, as no other table exists. The
    // refusal names both versions, 6 found and 7 wanted.
    db.executescript("CREATE TABLE coverage_schema (version integer); INSERT INTO coverage_schema VALUES (6);");
  }
  const std::string other = (dir.path() / "other.db").string();
  // The connection is a temporary that ends with this statement, so the database is closed before
  // the probe opens it.
  core::Connection(other).executescript("CREATE TABLE t (x);");
  const std::string missing = (dir.path() / "missing.coverage").string();
  const auto answers = testsupport::run_engine_probe({
      {{"fn", "coverage_measured_files"}, {"data_file", old}},
      {{"fn", "coverage_measured_files"}, {"data_file", other}},
      {{"fn", "coverage_measured_files"}, {"data_file", missing}},
  });
  EXPECT_EQ(answers[0], Json({{"error", "ValueError"}, {"message", "Couldn't use data file '" + old + "': wrong schema: 6 instead of 7"}}));
  EXPECT_EQ(answers[1], Json({{"error", "ValueError"}, {"message", "Data file '" + other + "' doesn't seem to be a coverage data file"}}));
  EXPECT_EQ(answers[2]["error"], "OperationalError");
  // SQLite by default creates a missing database when it opens one, so reading has to be done in a
  // mode that leaves no empty file behind.
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST(RuntimeIndexBuildLinks, RecordedNameThroughALinkIsAskedUnderTheRealPath) {
  testsupport::TempDir dir;
  // The temporary directory may itself be reached through a link. Taking the canonical root makes
  // the names built from it real paths, so alias.py is the only link in play.
  const auto root = std::filesystem::canonical(dir.path());
  std::filesystem::create_directories(root / "tessary_orvo");
  std::ofstream(root / "tessary_orvo/real.py") << "def f():\n    return 1\n";
  std::filesystem::create_symlink(root / "tessary_orvo/real.py", root / "tessary_orvo/alias.py");
  const std::string alias = (root / "tessary_orvo/alias.py").string();
  const std::string real = (root / "tessary_orvo/real.py").string();
  const Json index = testsupport::probe_call(
      {{"fn", "build_runtime_test_index"},
       {"coverage_root", root.string()},
       {"coverage", {{"files", {{alias, {{"2", {"test|tests/t.py::under_alias"}}}},
                                {real, {{"2", {"test|tests/t.py::under_real"}}}}}}}}});
  // Both recorded names resolve to real.py, and the contexts are then looked up under that path.
  // The ones stored under the alias are not merged in, so under_alias must not appear.
  EXPECT_EQ(index["scope_tests"], Json::parse(R"({"tessary_orvo/real.py::f": ["tests/t.py::under_real"]})"));
  EXPECT_EQ(index["file_tests"], Json::parse(R"({"tessary_orvo/real.py": ["tests/t.py::under_real"]})"));
  // One real file gives one digest, however many recorded names lead to it.
  EXPECT_EQ(index["source_sha256"].size(), 1U);
}
