/*
 * Pins down which edits to a piece of source leave its canonical_logic_hash unchanged and which
 * must change it. Pairs of before and after texts go through one parameterized test, instantiated
 * once for Python and once for languages compared by their tokens. The single tests below cover
 * what the pairs can't: comments-only text, the raw hash used for an unknown language key or for
 * nesting too deep to parse, the format of the result, and how _sha treats bytes that are not
 * UTF-8.
 */
#include "engine/memory/code/code_recall/logic_hash.hpp"

#include "common/hashing.hpp"

#include <gtest/gtest.h>

using namespace engine::memory::code_recall;

namespace {

struct HashCase {
  // Becomes the test's name, so it must be unique within its suite and hold just letters, digits
  // and underscores.
  const char* label;
  const char* lang;
  const char* before;
  const char* after;
  // False matters as much as true: such a pair fails when the canonical form drops a difference
  // that changes the logic.
  bool same;
};

class LogicHashPairs : public ::testing::TestWithParam<HashCase> {};

TEST_P(LogicHashPairs, SameHashExactlyForCommentsAndLayout) {
  const auto& c = GetParam();
  const std::string a = canonical_logic_hash(c.before, c.lang);
  const std::string b = canonical_logic_hash(c.after, c.lang);
  if (c.same) EXPECT_EQ(a, b);
  else EXPECT_NE(a, b);
}

const char* const BASE = "def f(a, b):\n    total = a + b\n    return g(total, 'x')\n";

// Python is compared by parsed meaning, not spelling. 'ab\n' and 'a' "b\x0a" are the same three
// characters, and 255 equals 0xff, while 1 and 1.0 differ in type. "a and b and c" is one chain of
// three operands, "(a and b) and c" a chain inside a chain. Text that does not parse, such as "def
// f(:" or an indented first line, is hashed raw, so there even a comment counts.
INSTANTIATE_TEST_SUITE_P(
    Python, LogicHashPairs,
    ::testing::Values(
        HashCase{"comment", "python", BASE, "def f(a, b):\n    # sum\n    total = a + b  # here\n    return g(total, 'x')\n", true},
        HashCase{"reindent", "python", BASE, "def f(a, b):\n  total = a + b\n  return g(total, 'x')\n", true},
        HashCase{"call_split_over_lines", "python", BASE, "def f(a, b):\n    total = a + b\n    return g(\n        total,\n        'x',\n    )\n", true},
        HashCase{"quote_style", "python", BASE, "def f(a, b):\n    total = a + b\n    return g(total, \"x\")\n", true},
        HashCase{"redundant_parentheses", "python", BASE, "def f(a, b):\n    total = (a + b)\n    return (g(total, 'x'))\n", true},
        HashCase{"semicolon_and_continuation", "python", BASE, "def f(a, b):\n    total = a + \\\n        b; return g(total, 'x')\n", true},
        HashCase{"adjacent_strings_and_escapes", "python", "x = 'ab\\n'\n", "x = 'a' \"b\\x0a\"\n", true},
        HashCase{"hex_and_decimal", "python", "x = 255\n", "x = 0xff\n", true},
        HashCase{"int_and_float", "python", "x = 1\n", "x = 1.0\n", false},
        HashCase{"docstring", "python", "def f():\n    '''One.'''\n    return 1\n", "def f():\n    '''Two.'''\n    return 1\n", false},
        HashCase{"local_rename", "python", BASE, "def f(a, b):\n    s = a + b\n    return g(s, 'x')\n", false},
        HashCase{"operator", "python", BASE, "def f(a, b):\n    total = a - b\n    return g(total, 'x')\n", false},
        HashCase{"argument_order", "python", BASE, "def f(a, b):\n    total = a + b\n    return g('x', total)\n", false},
        HashCase{"bool_chain_grouping", "python", "x = a and b and c\n", "x = (a and b) and c\n", false},
        HashCase{"empty_and_comments_only", "python", "", "# only\n# comments\n", true},
        HashCase{"syntax_error_comment_counts", "python", "def f(:\n    return 1\n", "def f(:\n    return 1  # c\n", false},
        HashCase{"indented_first_line_is_raw", "python", "    x = 1\n", "    x = 1  # c\n", false}),
    [](const auto& info) { return std::string(info.param.label); });

// Here the token sequence decides: layout and comments vanish, but redundant parentheses and a
// trailing comma are tokens and change the hash, unlike the parentheses in the Python suite.
// Language keys must match exactly: "js" and "Python" are not known, so two spaces or a comment
// are enough to make a difference.
INSTANTIATE_TEST_SUITE_P(
    Tokens, LogicHashPairs,
    ::testing::Values(
        HashCase{"js_comment", "javascript", "function f(a) { return a + 1; }",
                 "function f(a) {\n  // one more\n  return a + 1; /* done */\n}", true},
        HashCase{"js_layout", "javascript", "function f(a) { return a + 1; }", "function f(a)\n{\n\treturn a+1;\n}", true},
        HashCase{"js_redundant_parentheses", "javascript", "function f(a) { return a + 1; }",
                 "function f(a) { return (a + 1); }", false},
        HashCase{"js_trailing_comma", "javascript", "f(a, b);", "f(a, b,);", false},
        HashCase{"go_comment", "go", "package p\nfunc f() int { return 1 }\n", "package p\n// doc\nfunc f() int {\n\treturn 1\n}\n", true},
        HashCase{"rust_rename", "rust", "fn f() -> i32 { let x = 1; x }", "fn f() -> i32 { let y = 1; y }", false},
        HashCase{"short_key_is_raw", "js", "function f(a) { return a; }", "function f(a) {  return a; }", false},
        HashCase{"capitalised_python_is_raw", "Python", "x = 1\n", "x = 1  # c\n", false}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(LogicHash, CommentsOnlyHashLikeTheEmptyText) {
  EXPECT_EQ(canonical_logic_hash("// nothing\n/* here */", "javascript"), _sha(""));
  EXPECT_EQ(canonical_logic_hash("", "javascript"), _sha(""));
  // An empty canonical text is a result, distinct from the nullopt that an unknown language gives.
  EXPECT_EQ(_treesitter_canonical("// c", "javascript"), std::optional<std::string>(""));
}

TEST(LogicHash, UnknownKeysFallBackToTheRawHash) {
  const std::string body = "function f(a) { return a; }";
  EXPECT_EQ(canonical_logic_hash(body, "js"), _sha(body));
  EXPECT_EQ(canonical_logic_hash(body, "javascript"), _sha(*_treesitter_canonical(body, "javascript")));
  EXPECT_NE(canonical_logic_hash(body, "js"), canonical_logic_hash(body, "javascript"));
  EXPECT_EQ(_treesitter_canonical(body, "cobol"), std::nullopt);
  // The canonical form is the tokens joined by single spaces, so text already spaced that way
  // comes back as it went in.
  EXPECT_EQ(_treesitter_canonical("function f ( a ) { }", "javascript"), "function f ( a ) { }");
}

TEST(LogicHash, EveryResultIsSixteenLowerHexDigits) {
  for (const auto& [body, lang] : std::vector<std::pair<std::string, std::string>>{
           {"", "python"}, {"def f(:", "python"}, {"x = 1", "python"}, {"int main() {}", "c"}, {"é\xff", "nope"}}) {
    const std::string h = canonical_logic_hash(body, lang);
    EXPECT_EQ(h.size(), 16U);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << h;
  }
  // The hash is the first 16 of SHA-1's 40 hex digits.
  EXPECT_EQ(_sha("abc"), common::sha1_hex("abc").substr(0, 16));
  // The invalid byte is dropped before hashing. The literal is split because b is a hex digit and
  // would otherwise extend the \xff escape.
  EXPECT_EQ(_sha("a\xff" "b"), _sha("ab"));
}

TEST(LogicHash, DeepNestingGivesAResultNotACrash) {
  // With 5000 nested brackets the parse gives way to the raw hash. For JavaScript below, just the
  // length of the result is checked, so either path is accepted.
  const std::string python = "x = " + std::string(5000, '[') + std::string(5000, ']') + "\n";
  EXPECT_EQ(canonical_logic_hash(python), _sha(python));
  std::string js;
  for (int i = 0; i < 5000; ++i) js += "if (x) {";
  js += std::string(5000, '}');
  EXPECT_EQ(canonical_logic_hash(js, "javascript").size(), 16U);
}

}  // namespace
