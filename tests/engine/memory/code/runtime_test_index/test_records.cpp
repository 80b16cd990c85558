// Path, test-id and manifest rules of the runtime test index, and the scope
// table and digests of one Python file.
#include "engine/memory/code/runtime_test_index/records.hpp"
#include "engine/memory/code/runtime_test_index/scopes.hpp"

#include "engine/errors.hpp"

#include <gtest/gtest.h>

namespace rti = engine::memory::runtime_test_index;

namespace {

// Both strings have the length of a SHA-256 hex digest, 64 digits, so they can be used as values
// in a digest map.
const std::string ZEROS(64, '0');
const std::string EFFS(64, 'f');

}  // namespace

// Each row runs one string through both functions, which shows that a test id is judged after its
// path has been normalised: "./tests/a.py::t" and the backslash form are valid.
TEST(RuntimeIndexRecords, PathAndTestIdEdges) {
  struct Case {
    std::string value;
    std::string path;
    bool valid_test_id;
  };
  // Normalising drops "." parts, repeated slashes and a trailing slash but keeps "..", so
  // "tests/../x.py::t" still counts as lying under tests/. Exactly two leading slashes stay two,
  // while three become one. A valid id starts with tests/ or harness/tests/ and has a file path,
  // "::" and a non-empty name after it; the suffix is not checked, so tests/a.txt::t passes.
  const std::vector<Case> cases = {
      {"", ".", false},
      {"a\\b\\", "a/b", false},
      {"./tests/x.py", "tests/x.py", false},
      {"a/./b/../c", "a/b/../c", false},
      {"//x", "//x", false},
      {"///x", "/x", false},
      {"/", "/", false},
      {"//", "//", false},
      {".", ".", false},
      {"a//b/", "a/b", false},
      {"tests/test_a.py::test_x", "tests/test_a.py::test_x", true},
      {"harness/tests/t.py::TestK::test_m[case-1]", "harness/tests/t.py::TestK::test_m[case-1]", true},
      {"./tests/a.py::t", "tests/a.py::t", true},
      {"tests\\a.py::t", "tests/a.py::t", true},
      {"tests/a.txt::t", "tests/a.txt::t", true},
      {"tests/../x.py::t", "tests/../x.py::t", true},
      {"tests/a.py::t with space::more", "tests/a.py::t with space::more", true},
      {"tests/test_a.py", "tests/test_a.py", false},
      {"tests/test_a.py::", "tests/test_a.py::", false},
      {"::t", "::t", false},
      {"tests::t", "tests::t", false},
      {"tests/::t", "tests/::t", false},
      {"/tests/a.py::t", "/tests/a.py::t", false},
      {"src/tests/a.py::t", "src/tests/a.py::t", false},
      {"harness/test/a.py::t", "harness/test/a.py::t", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rti::_path(c.value), c.path) << c.value;
    EXPECT_EQ(rti::_valid_test_id(c.value), c.valid_test_id) << c.value;
  }
}

// Comparing two calls would not notice a new way of feeding the map into the hash, so fixed values
// are pinned as well. If they change, fingerprints stored in existing indexes no longer match.
TEST(RuntimeIndexRecords, FingerprintGoldensAndSensitivity) {
  EXPECT_EQ(rti::_fingerprint({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const rti::DigestMap two = {{"tessary_orvo/a.py", ZEROS}, {"harness/b.py", EFFS}};
  EXPECT_EQ(rti::_fingerprint(two), "f45101aefe2e9299984dc142844f0a39af5ed84257bbc8ac37a34d122fa5f7e8");
  rti::DigestMap changed = two;
  // Alters just the last digit of one digest, so a fingerprint built from shortened digests would
  // be caught.
  changed["harness/b.py"][63] = 'e';
  EXPECT_NE(rti::_fingerprint(changed), rti::_fingerprint(two));
  // Here the digests are the same and one path differs, which proves that paths go into the hash
  // along with the contents.
  EXPECT_NE(rti::_fingerprint({{"tessary_orvo/b.py", ZEROS}, {"harness/b.py", EFFS}}), rti::_fingerprint(two));
}

// Rows hold the first line, the last line and the qualified name, listed in source order with an
// outer function before its inner ones.
TEST(RuntimeScopeTable, RowsSpansAndNames) {
  struct Case {
    std::string name;
    std::string source;
    std::vector<rti::ScopeRow> rows;
  };
  const std::vector<Case> cases = {
      {"no functions", "x = 1\nclass C:\n    y = 2\n", {}},
      {"decorators on 3 and 4", "import a\n\n@a.d\n@a.e(\n)\ndef f():\n    x = 1\n\n    return x\n",
       {{3, 9, "p.py::f"}}},
      {"method and nested class",
       "class C:\n    def m(self):\n        pass\n    class D:\n        def n(self):\n            pass\n",
       {{2, 3, "p.py::C.m"}, {5, 6, "p.py::C.D.n"}}},
      {"nested function", "def outer():\n    def inner():\n        return 1\n    return inner\n",
       {{1, 4, "p.py::outer"}, {2, 3, "p.py::outer.inner"}}},
      {"compound statements add no name",
       "if x:\n    def f(): pass\ntry:\n    async def g(): pass\nexcept E:\n    pass\nwith y:\n    def h(): pass\n",
       {{2, 2, "p.py::f"}, {4, 4, "p.py::g"}, {8, 8, "p.py::h"}}},
      {"getter and setter",
       "class C:\n    @property\n    def x(self):\n        return 1\n    @x.setter\n    def x(self, v):\n        pass\n",
       {{2, 4, "p.py::C.x"}, {5, 7, "p.py::C.x"}}},
      {"lambdas and comprehensions", "f = lambda: 1\ndef g():\n    return [i for i in (lambda: [1])()]\n",
       {{2, 3, "p.py::g"}}},
      {"CR LF and lone CR end lines", "x = 1\r\ndef f():\r    return 2\r\n\x0c\ndef g(): pass\n",
       {{2, 3, "p.py::f"}, {5, 5, "p.py::g"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rti::_qual_scopes(c.source, "p.py"), c.rows) << c.name;
  }
  EXPECT_THROW(rti::_qual_scopes("def f(:\n", "p.py"), rti::python::SyntaxError);
  // A byte order mark left in the text is a syntax error, not something skipped. _source_text
  // keeps the mark, so such a file fails at this step.
  EXPECT_THROW(rti::_qual_scopes("\xEF\xBB\xBFx = 1\n", "p.py"), rti::python::SyntaxError);
}

// The digests split a file into one digest per function and one shell for what lies outside
// functions. Each case states which side an edit must show up on, and that the other stays the
// same.
TEST(RuntimeScopeDigests, WhatChangesWhichDigest) {
  struct Case {
    std::string name;
    std::string before;
    std::string after;
    std::vector<std::string> changed_scopes;  // scope ids whose digest differs
    bool shell_changes;
  };
  // Holds one of each thing the edits touch: an import, a constant, a default value, a docstring,
  // a class attribute and a function nested in a method.
  const std::string base =
      "import os\n\nK = 1\n\ndef f(a=1):\n    \"\"\"doc\"\"\"\n    return a\n\nclass C:\n    attr = 1\n\n"
      "    def m(self):\n        def inner():\n            return 2\n        return inner()\n";
  // Replaces the first match only, so the text searched for has to occur first at the place that
  // is meant; "return a" followed by a newline, for example, is found in f.
  auto edit = [&](const std::string& from, const std::string& to) {
    std::string s = base;
    const auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    s.replace(at, from.size(), to);
    return s;
  };
  // A function's digest takes in its nested functions, so changing inner also changes m, but
  // changing m leaves inner alone. Literals count by value: 1 and 0x1 are equal. Only the first
  // string of a body is a docstring: from 'a', 'b' the second remains, and a bytes literal is
  // ordinary code. Swapping two methods changes nothing. A class docstring is ignored beside an
  // attribute but changes the shell of a class that holds nothing but functions.
  const std::vector<Case> cases = {
      {"comments and blank lines", base, "# top\n\n" + edit("return a\n", "return (a)  # c\n"), {}, false},
      {"docstring text", base, edit("\"\"\"doc\"\"\"", "'''other doc'''"), {}, false},
      {"docstring removed", base, edit("    \"\"\"doc\"\"\"\n", ""), {}, false},
      {"literal spelling", base, edit("K = 1", "K = 0x1"), {}, false},
      {"default value", base, edit("a=1", "a=2"), {"p.py::f"}, false},
      {"class attribute", base, edit("attr = 1", "attr = 2"), {}, true},
      {"import", base, edit("import os", "import sys"), {}, true},
      {"nested body", base, edit("return 2", "return 3"), {"p.py::C.m", "p.py::C.m.inner"}, false},
      {"method body", base, edit("return inner()", "return inner() + 1"), {"p.py::C.m"}, false},
      {"two leading strings", "def f():\n    'a'\n    'b'\n    return 1\n", "def f():\n    'b'\n    return 1\n",
       {"p.py::f"}, false},
      {"bytes first is no docstring", "def f():\n    b'a'\n    return 1\n", "def f():\n    return 1\n", {"p.py::f"},
       false},
      {"class of functions gains a docstring", "class C:\n    def m(self): pass\n",
       "class C:\n    'doc'\n    def m(self): pass\n", {}, true},
      {"class with an attribute gains a docstring", "class C:\n    x = 1\n    def m(self): pass\n",
       "class C:\n    'doc'\n    x = 1\n    def m(self): pass\n", {}, false},
      {"method swap", "class C:\n    def a(self): pass\n    def b(self): return 1\n",
       "class C:\n    def b(self): return 1\n    def a(self): pass\n", {}, false},
      {"module function inside an if", "if x:\n    def f(): pass\n", "if x:\n    def f(): pass\n    y = 1\n", {}, true},
      {"decorator", "@d\ndef f(): pass\n", "@e\ndef f(): pass\n", {"p.py::f"}, false},
  };
  for (const auto& c : cases) {
    const auto a = rti::_scope_digests(c.before, "p.py");
    const auto b = rti::_scope_digests(c.after, "p.py");
    std::vector<std::string> changed;
    for (const auto& [scope, digest] : a.scopes) {
      auto it = b.scopes.find(scope);
      // Scopes found on one side only are left out, so this list shows changed bodies and not
      // added or removed functions.
      if (it != b.scopes.end() && it->second != digest) changed.push_back(scope);
    }
    EXPECT_EQ(changed, c.changed_scopes) << c.name;
    EXPECT_EQ(a.shell != b.shell, c.shell_changes) << c.name;
    for (const auto& [scope, digest] : a.scopes) EXPECT_EQ(digest.size(), 64U);
  }
  // The setter, defined later, owns the property's one digest.
  const auto prop = rti::_scope_digests(
      "class C:\n    @property\n    def x(self): return 1\n    @x.setter\n    def x(self, v): pass\n", "p.py");
  const auto setter_only = rti::_scope_digests("class C:\n    @x.setter\n    def x(self, v): pass\n", "p.py");
  // Equality with a class that has no getter at all shows that the getter's body leaves no trace
  // in the result, so an edit to the getter alone goes unseen by this digest.
  EXPECT_EQ(prop.scopes, setter_only.scopes);
  EXPECT_EQ(rti::_scope_digests("x = 1\n", "p.py").scopes.size(), 0U);
}

// The conversions must not tidy the source: line ends and the byte order mark come through as they
// are, and invalid UTF-8 is an error rather than replaced characters.
TEST(RuntimeScopeDigests, SourceConversions) {
  const std::string crlf = "x = 1\r\n";
  EXPECT_EQ(rti::_source_bytes(crlf), crlf);
  EXPECT_EQ(rti::_source_text("\xEF\xBB\xBFx = 1\n"), "\xEF\xBB\xBFx = 1\n");
  EXPECT_THROW(rti::_source_text("x = '\xff'\n"), engine::UnicodeDecodeError);
}
