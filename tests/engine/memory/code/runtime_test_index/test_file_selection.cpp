// Selection by whole files and the attachment of source-read edges, through
// engine-probe, plus the attachment's immutability and error causes.
#include "engine/memory/code/runtime_test_index/file_selection.hpp"

#include "common/hashing.hpp"
#include "support/engine_probe_table.hpp"
#include "support/test_env.hpp"
#include "engine/errors.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;
namespace rti = engine::memory::runtime_test_index;
using Json = nlohmann::ordered_json;
using testsupport::probe_error;

namespace {

// The harness id sorts before both tests/ ids, so expected lists put T3 first wherever it is
// selected. A result left in insertion order would fail for a.py, whose coverage entries T1 and T2
// come before the read entries T3 and T1.
const std::string T1 = "tests/test_a.py::t1";
const std::string T2 = "tests/test_a.py::t2";
const std::string T3 = "harness/tests/test_h.py::t3";

// The two maps overlap on purpose: a.py is in both, with T1 repeated, b.py has coverage alone,
// c.py has source reads alone, and empty.py is known to both but has no tests. Json::array() is
// spelled out because an empty brace list would not give an empty JSON array.
Json selection_index() {
  return {{"file_tests", {{"tessary_orvo/a.py", {T1, T2}}, {"tessary_orvo/b.py", {T2}}, {"tessary_orvo/empty.py", Json::array()}}},
          {"source_read_tests", {{"tessary_orvo/a.py", {T3, T1}}, {"tessary_orvo/c.py", {T3}}, {"tessary_orvo/empty.py", Json::array()}}}};
}

Json select(const std::vector<std::string>& files) {
  return {{"fn", "select_runtime_tests_for_files"}, {"index", selection_index()}, {"changed_files", files}};
}

// Selection by whole files names no scopes, so changed_scopes is an empty array in both the
// resolved and the refused answers.
Json decision(const std::string& status, const std::vector<std::string>& nodes, const std::string& reason) {
  return {{"status", status}, {"pytest_nodes", nodes}, {"changed_scopes", Json::array()}, {"reason", reason}};
}

// A refusal carries no test ids at all, even when some of the given files have tests.
Json refused(const std::string& reason) { return decision("fallback_required", {}, reason); }

}  // namespace

// Results are the sorted union of both maps without repeats: a.py gives T1, T2 from coverage and
// T3, T1 from reads, hence T3, T1, T2. Paths are normalised before the lookup, so a backslash or
// "./" and a double slash name the same entry. One unknown file refuses the whole request, while a
// file that is known but has no tests gets its own reason.
TEST(RuntimeFileSelection, Outcomes) {
  testsupport::expect_probe_table({
      {select({"tessary_orvo\\b.py"}), decision("resolved", {T2}, "runtime-file-coverage")},
      {select({}), refused("empty-changed-file")},
      {select({"tessary_orvo/a.py", "tessary_orvo/unknown.py"}), refused("unknown-runtime-file")},
      {select({"tessary_orvo/c.py"}), decision("resolved", {T3}, "runtime-file-coverage")},
      {select({"tessary_orvo/a.py", "./tessary_orvo//a.py"}), decision("resolved", {T3, T1, T2}, "runtime-file-coverage")},
      {select({"tessary_orvo/b.py", "tessary_orvo/c.py"}), decision("resolved", {T3, T2}, "runtime-file-coverage")},
      {select({"tessary_orvo/empty.py"}), refused("no-runtime-tests")},
  });
}

// Gives every test a small source tree under root, plus one file beside root that can be reached
// only by a link or by "..".
class RuntimeAttach : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path() / "root";
    // billing/c.py gives the tests a package root besides the two used for most paths, and
    // harness/tests/test_h.py shows that test files under harness can be attached.
    for (const char* rel : {"tessary_orvo/a.py", "tessary_orvo/b.py", "harness/tests/test_h.py", "billing/c.py"}) {
      fs::create_directories((root / rel).parent_path());
      std::ofstream(root / rel) << "# " << rel << "\n";
    }
    std::ofstream(dir.path() / "outside.py") << "x = 1\n";
    // The link sits inside the root but its target does not. The table below expects such a path
    // to be reported as missing, although opening it would succeed.
    fs::create_symlink(dir.path() / "outside.py", root / "tessary_orvo/link_out.py");
  }
  // Rebuilds the text SetUp writes for rel instead of reading the file, so the two must change
  // together.
  std::string sha(const std::string& rel) { return common::sha256_hex("# " + rel + "\n"); }
  // package_roots is left out of the call when roots is null, which puts the engine's own default
  // list to work. Passing an array replaces that list.
  Json attach(const Json& edges, const Json& index, const Json& roots = nullptr) {
    Json call = {{"fn", "attach_source_read_tests"}, {"index", index}, {"source_read_tests", edges},
                 {"source_root", root.string()}};
    if (!roots.is_null()) call["package_roots"] = roots;
    return call;
  }

  testsupport::TempDir dir;
  fs::path root;
};

TEST_F(RuntimeAttach, EdgesPinsAndMessages) {
  // This digest differs from that of a.py's bytes, so a pin that was replaced can be told from one
  // that was kept.
  const std::string zeros(64, '0');
  // z.py is pinned but does not exist on disk: attaching must carry its pin over without trying to
  // read the file. The pins are listed with z.py before a.py, while the expected results have them
  // in path order.
  const Json base = {{"scope_tests", {{"tessary_orvo/a.py::f", {T1}}}},
                     {"file_tests", {{"tessary_orvo/a.py", {T1}}}},
                     {"source_sha256", {{"tessary_orvo/z.py", zeros}, {"tessary_orvo/a.py", zeros}}},
                     {"source_fingerprint", "stale"},
                     {"parse_errors", {"tessary_orvo/bad.py"}},
                     {"invalid_test_contexts", {"test|"}},
                     {"source_read_tests", {{"tessary_orvo/old.py", {T2}}}},
                     {"test_scopes", {{T1, {"tessary_orvo/a.py::f"}}}}};
  const Json pins_after = {{"harness/tests/test_h.py", sha("harness/tests/test_h.py")},
                           {"tessary_orvo/a.py", sha("tessary_orvo/a.py")},
                           {"tessary_orvo/z.py", zeros}};
  // Starting from a copy of base states that scopes, file tests, parse errors and the other keys
  // pass through unchanged; just the three keys set below may differ.
  Json attached = base;
  attached["source_read_tests"] = {{"harness/tests/test_h.py", {T3}}, {"tessary_orvo/a.py", {T1, T2}}};
  attached["source_sha256"] = pins_after;
  // The fingerprint has to be computed anew over the merged pins, so the "stale" text in base must
  // not survive.
  attached["source_fingerprint"] = rti::_fingerprint({{"harness/tests/test_h.py", sha("harness/tests/test_h.py")},
                                                      {"tessary_orvo/a.py", sha("tessary_orvo/a.py")},
                                                      {"tessary_orvo/z.py", zeros}});
  // With no edges given, the old ones are still dropped, because attaching replaces the edge map
  // rather than merging into it. The pins keep their values, and the fingerprint is recomputed all
  // the same.
  Json emptied = base;
  emptied["source_read_tests"] = Json::object();
  emptied["source_sha256"] = {{"tessary_orvo/a.py", zeros}, {"tessary_orvo/z.py", zeros}};
  emptied["source_fingerprint"] = rti::_fingerprint({{"tessary_orvo/a.py", zeros}, {"tessary_orvo/z.py", zeros}});
  const auto err = [](const std::string& message) { return probe_error("ValueError", message); };
  testsupport::expect_probe_table({
      // A replaced pin, a backslash path, a harness test file, the old edges dropped.
      {attach({{"tessary_orvo\\a.py", {T2, T1, T2}}, {"harness/tests/test_h.py", {T3}}}, base), attached},
      {attach(Json::object(), base), emptied},
      {attach({{"tessary_orvo/data.json", {T1}}}, base), err("unsupported source-read path: tessary_orvo/data.json")},
      {attach({{"tests/test_a.py", {T1}}}, base), err("unsupported source-read path: tests/test_a.py")},
      {attach({{"tessary_orvo/a.py", Json::array()}}, base), err("invalid source-read test ids: tessary_orvo/a.py")},
      {attach({{"tessary_orvo/a.py", {T1, "src/a.py::t"}}}, base), err("invalid source-read test ids: tessary_orvo/a.py")},
      {attach({{"tessary_orvo/missing.py", {T1}}}, base), err("missing source-read path: tessary_orvo/missing.py")},
      {attach({{"tessary_orvo/link_out.py", {T1}}}, base), err("missing source-read path: tessary_orvo/link_out.py")},
      {attach({{"tessary_orvo/../../outside.py", {T1}}}, base), err("missing source-read path: tessary_orvo/../../outside.py")},
      // The first bad entry in ascending order of the given paths decides.
      {attach({{"tessary_orvo/x.txt", {T1}}, {"billing/missing.py", {T1}}, {"harness/b.py", Json::array()}}, base),
       err("missing source-read path: billing/missing.py")},
      // A custom list of roots replaces the default one.
      {attach({{"tessary_orvo/a.py", {T1}}}, base, Json::array({"billing"})),
       err("unsupported source-read path: tessary_orvo/a.py")},
  });
}

// Calls the library directly, since the probe's error answer has a type and a message but no
// nested cause to look at.
TEST_F(RuntimeAttach, GivenIndexStaysAsItWasAndCausesAreKept) {
  rti::RuntimeTestIndex index;
  index.source_sha256 = {{"tessary_orvo/a.py", std::string(64, '0')}};
  index.source_fingerprint = rti::_fingerprint(index.source_sha256);
  // A full copy taken before the call lets the comparison below catch a change to any compared
  // field of the input.
  const rti::RuntimeTestIndex copy = index;
  const auto out = rti::attach_source_read_tests(index, {{"billing/c.py", {T1}}}, {.source_root = root});
  EXPECT_EQ(index, copy);
  EXPECT_EQ(out.source_read_tests, (rti::TestMap{{"billing/c.py", {T1}}}));
  // The new edge adds a pin for billing/c.py, and a different set of pins must give a different
  // fingerprint.
  EXPECT_NE(out.source_fingerprint, index.source_fingerprint);
  try {
    rti::attach_source_read_tests(index, {{"billing/gone.py", {T1}}}, {.source_root = root});
    // Without this line the test would pass when nothing is thrown, as the checks below run only
    // inside the handler.
    ADD_FAILURE() << "missing file attached";
  } catch (const engine::ValueError& e) {
    EXPECT_STREQ(e.what(), "missing source-read path: billing/gone.py");
    // std::rethrow_if_nested returns quietly when there is no nested exception, so this fails
    // unless the filesystem error was kept as the cause.
    EXPECT_THROW(std::rethrow_if_nested(e), fs::filesystem_error);
  }
}
