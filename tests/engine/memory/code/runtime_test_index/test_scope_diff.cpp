// The runtime scope diff and both diff-based selectors over one table of
// edits, through engine-probe, and the scope selection's own refusals.
#include "common/hashing.hpp"
#include "support/engine_probe_table.hpp"
#include "engine/memory/code/runtime_test_index/records.hpp"

#include <gtest/gtest.h>

namespace rti = engine::memory::runtime_test_index;
using Json = nlohmann::ordered_json;

namespace {

const std::string A = "tessary_orvo/a.py";
const std::string B = "tessary_orvo/b.py";
// Each part serves some edit below: attr and the import for changes outside functions, m and inner
// for nesting, f for the docstring and the rename, and unused for a function without a coverage
// entry. The index pins the hash of this exact text.
const std::string A_SRC =
    "import os\n\nclass C:\n    attr = 1\n\n    def m(self):\n        def inner():\n            return 1\n"
    "        return inner()\n\ndef f(x=1):\n    \"\"\"doc\"\"\"\n    return x\n\ndef unused():\n    return 0\n";
const std::string B_SRC = "def g():\n    return 2\n";

// Changes the first match only. A text that is not found fails the expectation and comes back
// unchanged, so the remaining cases can still run.
std::string edit(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

const std::string T_M = "tests/test_a.py::test_m";
const std::string T_INNER = "tests/test_a.py::test_inner";
const std::string T_F = "tests/test_a.py::test_f";
// Known through the file's coverage alone and tied to no scope, so its presence in a result shows
// that selection went by file.
const std::string T_MOD = "tests/test_a.py::test_module";
const std::string T_B = "tests/test_b.py::test_b";
// Its harness/ path sorts before the tests/ ids, so it comes first in every expected list that
// includes it.
const std::string T_READ = "harness/tests/test_reads.py::test_reads_a";

// The pins are hashes of A_SRC and B_SRC, which makes a baseline fresh only if it matches them
// byte for byte. "unused" has no scope entry while g has an empty one: the first must be refused
// as unknown, the second as having no tests.
Json index(bool with_reads) {
  Json pins = {{A, common::sha256_hex(A_SRC)}, {B, common::sha256_hex(B_SRC)}};
  Json out = {{"scope_tests",
               {{A + "::C.m", {T_M}}, {A + "::C.m.inner", {T_INNER}}, {A + "::f", {T_F}}, {B + "::g", Json::array()}}},
              {"file_tests", {{A, {T_F, T_INNER, T_M, T_MOD}}, {B, {T_B}}}},
              {"source_sha256", pins},
              {"source_fingerprint", "unchecked here"}};
  // The key is left out rather than set to an empty map, so most cases also run against an index
  // without any source-read edges.
  if (with_reads) out["source_read_tests"] = {{A, {T_READ}}};
  return out;
}

Json change(const std::string& status, const std::vector<std::string>& scopes, const std::vector<std::string>& files,
            const std::string& reason) {
  return {{"status", status}, {"changed_scopes", scopes}, {"changed_files", files}, {"reason", reason}};
}

Json decision(const std::string& status, const std::vector<std::string>& nodes, const std::vector<std::string>& scopes,
              const std::string& reason) {
  return {{"status", status}, {"pytest_nodes", nodes}, {"changed_scopes", scopes}, {"reason", reason}};
}

// scopes may be non-empty in a refusal: once the diff has found changed scopes, the answer names
// them even though no tests were chosen.
Json refused(const std::string& reason, const std::vector<std::string>& scopes = {}) {
  return decision("fallback_required", {}, scopes, reason);
}

// One edit with three expected answers: diff for the bare scope diff, strict for selection by
// scopes alone, and widening for the selector that may fall back to whole files.
struct Edit {
  std::string name;
  Json before;
  Json after;
  Json diff;
  Json strict;
  Json widening;
  bool reads = false;
  // Goes to the diff call only; both selectors run with their default roots in every case.
  Json package_roots = nullptr;
};

}  // namespace

// Running the same edits through all three functions shows where they part. A change of the scope
// set or of module-level code, and a scope unknown to the index, make the widening selector take
// the file's tests; the strict one refuses.
TEST(RuntimeScopeDiff, EditsThroughTheDiffAndBothSelectors) {
  const Json ab = {{A, A_SRC}, {B, B_SRC}};
  const std::vector<std::string> both = {A, B};
  const std::vector<std::string> a_only = {A};
  // Includes T_MOD, which no scope leads to, so this list cannot be mistaken for the union of the
  // scopes' tests.
  const Json a_file_tests = decision("resolved", {T_F, T_INNER, T_M, T_MOD}, {}, "runtime-file-coverage");
  const std::string m_body = edit(A_SRC, "return inner()", "return inner() + 1");
  // The selectors check the baseline against the pins before judging paths: docs/a.py is
  // unsupported for the diff but stale for them. An unsupported path in turn comes before an added
  // file. Parse errors, stale baselines and edits that change no scope are not widened, and
  // neither is a scope that is known but has no tests, although b.py has file coverage. With
  // source reads present, widening adds T_READ even when the scopes resolve, and the reason
  // changes to say so.
  const std::vector<Edit> edits = {
      {"nothing", Json::object(), Json::object(), change("fallback_required", {}, {}, "empty-file-set"),
       refused("empty-file-set"), refused("empty-file-set")},
      {"backslash key names the same file", {{"tessary_orvo\\a.py", A_SRC}}, {{A, m_body}},
       change("resolved", {A + "::C.m"}, a_only, "runtime-scope-diff"),
       decision("resolved", {T_M}, {A + "::C.m"}, "runtime-coverage"),
       decision("resolved", {T_M}, {A + "::C.m"}, "runtime-coverage")},
      {"unsupported path before added file", {{A, A_SRC}}, {{A, A_SRC}, {"tessary_orvo/data.json", "{}"}},
       change("fallback_required", {}, {A, "tessary_orvo/data.json"}, "unsupported-path"), refused("unsupported-path"),
       refused("unsupported-path")},
      {"harness tests are supported, added file", {{A, A_SRC}}, {{A, A_SRC}, {"harness/tests/test_a.py", "x = 1\n"}},
       change("fallback_required", {}, {"harness/tests/test_a.py", A}, "file-added-or-removed"),
       refused("file-added-or-removed"), refused("file-added-or-removed")},
      {"unpinned baseline outside the roots is stale", {{"docs/a.py", "x = 1\n"}}, {{"docs/a.py", "x = 2\n"}},
       change("fallback_required", {}, {"docs/a.py"}, "unsupported-path"), refused("stale-runtime-index"),
       refused("stale-runtime-index")},
      {"cosmetic edit", {{A, A_SRC}}, {{A, "# c\n" + edit(A_SRC, "\"\"\"doc\"\"\"", "'''other'''")}},
       change("fallback_required", {}, a_only, "no-runtime-scope-change"), refused("no-runtime-scope-change"),
       refused("no-runtime-scope-change")},
      {"identical sources", ab, ab, change("fallback_required", {}, both, "no-runtime-scope-change"),
       refused("no-runtime-scope-change"), refused("no-runtime-scope-change")},
      {"method body", {{A, A_SRC}}, {{A, m_body}}, change("resolved", {A + "::C.m"}, a_only, "runtime-scope-diff"),
       decision("resolved", {T_M}, {A + "::C.m"}, "runtime-coverage"),
       decision("resolved", {T_M}, {A + "::C.m"}, "runtime-coverage")},
      {"baseline as bytes is as fresh as text", {{A, {{"hex", common::to_hex(A_SRC)}}}}, {{A, m_body}},
       change("resolved", {A + "::C.m"}, a_only, "runtime-scope-diff"),
       decision("resolved", {T_M}, {A + "::C.m"}, "runtime-coverage"),
       decision("resolved", {T_M}, {A + "::C.m"}, "runtime-coverage")},
      {"nested change", {{A, A_SRC}}, {{A, edit(A_SRC, "return 1", "return 3")}},
       change("resolved", {A + "::C.m", A + "::C.m.inner"}, a_only, "runtime-scope-diff"),
       decision("resolved", {T_INNER, T_M}, {A + "::C.m", A + "::C.m.inner"}, "runtime-coverage"),
       decision("resolved", {T_INNER, T_M}, {A + "::C.m", A + "::C.m.inner"}, "runtime-coverage")},
      {"rename", {{A, A_SRC}}, {{A, edit(A_SRC, "def f(", "def f2(")}},
       change("fallback_required", {}, a_only, "scope-set-changed"), refused("scope-set-changed"), a_file_tests},
      {"class attribute", {{A, A_SRC}}, {{A, edit(A_SRC, "attr = 1", "attr = 2")}},
       change("fallback_required", {}, a_only, "module-or-class-level-change"),
       refused("module-or-class-level-change"), a_file_tests},
      {"module level first, b never parsed", ab, {{A, edit(A_SRC, "import os", "import sys")}, {B, "def g(:\n"}},
       change("fallback_required", {}, both, "module-or-class-level-change"), refused("module-or-class-level-change"),
       decision("resolved", {T_F, T_INNER, T_M, T_MOD, T_B}, {}, "runtime-file-coverage")},
      {"edited side does not parse", {{B, B_SRC}}, {{B, "def g(:\n"}},
       change("fallback_required", {}, {B}, "source-parse-error"), refused("source-parse-error"),
       refused("source-parse-error")},
      {"edited side is not UTF-8", {{B, B_SRC}}, {{B, {{"hex", common::to_hex("x = '\xff'\n")}}}},
       change("fallback_required", {}, {B}, "source-parse-error"), refused("source-parse-error"),
       refused("source-parse-error")},
      {"baseline one byte off", {{A, A_SRC + " "}}, {{A, m_body}},
       change("resolved", {A + "::C.m"}, a_only, "runtime-scope-diff"), refused("stale-runtime-index"),
       refused("stale-runtime-index")},
      {"function no test ran", {{A, A_SRC}}, {{A, edit(A_SRC, "return 0", "return 9")}},
       change("resolved", {A + "::unused"}, a_only, "runtime-scope-diff"),
       refused("unknown-runtime-scope", {A + "::unused"}), a_file_tests},
      {"scope with no tests", {{B, B_SRC}}, {{B, "def g():\n    return 3\n"}},
       change("resolved", {B + "::g"}, {B}, "runtime-scope-diff"), refused("no-runtime-tests", {B + "::g"}),
       refused("no-runtime-tests", {B + "::g"})},
      {"touched file with source-read tests", {{A, A_SRC}}, {{A, m_body}},
       change("resolved", {A + "::C.m"}, a_only, "runtime-scope-diff"),
       decision("resolved", {T_M}, {A + "::C.m"}, "runtime-coverage"),
       decision("resolved", {T_READ, T_M}, {A + "::C.m"}, "runtime-scope-plus-source-read"), true},
      {"file coverage includes source reads", {{A, A_SRC}}, {{A, edit(A_SRC, "def f(", "def f2(")}},
       change("fallback_required", {}, a_only, "scope-set-changed"), refused("scope-set-changed"),
       decision("resolved", {T_READ, T_F, T_INNER, T_M, T_MOD}, {}, "runtime-file-coverage"), true},
      {"no package roots", {{A, A_SRC}}, {{A, m_body}}, change("fallback_required", {}, a_only, "unsupported-path"),
       decision("resolved", {T_M}, {A + "::C.m"}, "runtime-coverage"),
       decision("resolved", {T_M}, {A + "::C.m"}, "runtime-coverage"), false, Json::array()},
  };
  std::vector<testsupport::ProbeCase> cases;
  for (const auto& e : edits) {
    Json diff_call = {{"fn", "diff_runtime_scopes"}, {"before", e.before}, {"after", e.after}, {"case", e.name}};
    // A null value means the key is not sent. An empty array is sent, and then no path is
    // supported.
    if (!e.package_roots.is_null()) diff_call["package_roots"] = e.package_roots;
    cases.push_back({diff_call, e.diff});
    // The index is built afresh for each edit, with source-read edges only if the edit asks for
    // them.
    cases.push_back({{{"fn", "select_runtime_tests_for_diff"}, {"index", index(e.reads)}, {"before", e.before},
                      {"after", e.after}, {"case", e.name}},
                     e.strict});
    cases.push_back({{{"fn", "select_runtime_tests_for_diff_with_file_fallback"}, {"index", index(e.reads)},
                      {"before", e.before}, {"after", e.after}, {"case", e.name}},
                     e.widening});
  }
  testsupport::expect_probe_table(cases);
}

// These diffs take no index, so a baseline that does not parse reaches the parser here. In the
// selectors a baseline that differs from its pin is already refused as stale.
TEST(RuntimeScopeDiff, BareDiffAndWideningOfABrokenBaseline) {
  const Json broken = {{B, "def g(:\n"}};
  const Json fixed = {{B, B_SRC}};
  // The fallback variant turns a class attribute edit into a resolved answer with files but no
  // scopes, yet keeps a parse error as a refusal. In the last case both keys normalise to a.py;
  // the later text has no functions, so the scope set differs, and the file is listed once.
  testsupport::expect_probe_table({
      {{{"fn", "diff_runtime_scopes"}, {"before", broken}, {"after", fixed}},
       change("fallback_required", {}, {B}, "source-parse-error")},
      {{{"fn", "diff_runtime_scopes_with_file_fallback"}, {"before", {{A, A_SRC}}}, {"after", {{A, edit(A_SRC, "attr = 1", "attr = 5")}}}},
       change("resolved", {}, {A}, "runtime-file-coverage")},
      {{{"fn", "diff_runtime_scopes_with_file_fallback"}, {"before", broken}, {"after", fixed}},
       change("fallback_required", {}, {B}, "source-parse-error")},
      // Two keys that normalise alike: the later one's source is used.
      {{{"fn", "diff_runtime_scopes"}, {"before", {{A, A_SRC}}}, {"after", {{A, A_SRC}, {"tessary_orvo\\a.py", "x = 1\n"}}}},
       change("fallback_required", {}, {A}, "scope-set-changed")},
  });
}

TEST(RuntimeScopeSelection, RefusalsListTheSortedScopes) {
  // a.py is listed as a parse error and its scopes also have no tests, so the answer shows which
  // of the two reasons comes first. b.py's g has a test and would resolve alone.
  const Json idx = {{"scope_tests", {{A + "::f", Json::array()}, {A + "::g", Json::array()}, {B + "::g", {"tests/t.py::t"}}}},
                    {"parse_errors", {A}}};
  // g's tests are given out of order and share t.py::t with h, so the resolved case needs both
  // sorting and removal of repeats.
  const Json both_b = {{"scope_tests", {{B + "::g", {"tests/t.py::t", "tests/s.py::s"}}, {B + "::h", {"tests/t.py::t"}}}}};
  const Json empty_b = {{"scope_tests", {{B + "::g", Json::array()}, {B + "::h", Json::array()}}}};
  auto sel = [](const Json& index, const std::vector<std::string>& scopes) {
    return Json{{"fn", "select_runtime_tests"}, {"index", index}, {"changed_scopes", scopes}};
  };
  // One bad scope refuses the whole request, and the answer lists every requested scope, not just
  // the one at fault. A parse error is reported ahead of missing tests. In the last case h, g, h
  // becomes g, h, and their tests merge into s.py::s and t.py::t.
  testsupport::expect_probe_table({
      {sel(idx, {}), refused("empty-changed-scope")},
      {sel(idx, {B + "::g", A + "::f"}), refused("source-parse-error", {A + "::f", B + "::g"})},
      {sel(both_b, {B + "::h", B + "::x"}), refused("unknown-runtime-scope", {B + "::h", B + "::x"})},
      {sel(empty_b, {B + "::h", B + "::g"}), refused("no-runtime-tests", {B + "::g", B + "::h"})},
      {sel(both_b, {B + "::h", B + "::g", B + "::h"}),
       decision("resolved", {"tests/s.py::s", "tests/t.py::t"}, {B + "::g", B + "::h"}, "runtime-coverage")},
  });
}
