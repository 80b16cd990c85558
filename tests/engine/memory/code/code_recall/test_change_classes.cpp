/*
 * Checks how a source edit is sorted into cosmetic, signature or body change, and which warning
 * band follows from that class. One table-driven test runs each before/after pair through
 * classify_change and band_for_diff, and the two must agree. The tables cover Python, whose
 * definitions are compared by structure, and further language keys, where the rules for defaults
 * and annotations differ. Separate tests fix the exact band texts, the text form of the enums, the
 * parsed Python signature and the behaviour on extreme nesting.
 */
#include "engine/memory/code/code_recall/change_policy.hpp"
#include "engine/memory/code/code_recall/diff_classifier.hpp"

#include <gtest/gtest.h>

using namespace engine::memory::code_recall;

namespace {

struct ClassCase {
  // Used as the test name by the generators below, so it may hold only letters, digits and
  // underscores and must be unique within its suite.
  const char* label;
  const char* lang;
  const char* before;
  const char* after;
  ChangeClass expected;
};

class ChangeClasses : public ::testing::TestWithParam<ClassCase> {};

TEST_P(ChangeClasses, Classify) {
  const auto& c = GetParam();
  EXPECT_EQ(classify_change(c.before, c.after, c.lang), c.expected);
  // The combined call must return the same class, and exactly the band that the policy gives for
  // it.
  const auto [cls, band] = band_for_diff(c.before, c.after, c.lang);
  EXPECT_EQ(cls, c.expected);
  EXPECT_EQ(band, band_for_change(c.expected));
}

constexpr auto COSMETIC = ChangeClass::COSMETIC;
constexpr auto SIGNATURE = ChangeClass::SIGNATURE;
constexpr auto BODY = ChangeClass::BODY_LOGIC;
// The "before" side of many Python cases. The default on b lets a case change a default value
// while all names stay the same.
const char* const F = "def f(a, b=1):\n    return a + b\n";

// For Python the signature is the first top-level definition's name with its parameter names or
// its plain base names. Defaults, annotations, decorators, async and a bare star are not part of
// it, so changing them is a body edit; so is changing a later definition. A dotted base is not
// recorded: A to m.A loses a plain name and is a signature change, while m.A to m.B is not. A
// definition on one side only counts as a signature change. Sources that do not parse are cosmetic
// if identical and body edits otherwise, even when only a comment differs.
INSTANTIATE_TEST_SUITE_P(
    Python, ChangeClasses,
    ::testing::Values(
        ClassCase{"identical", "python", F, F, COSMETIC},
        ClassCase{"comment_only", "python", F, "def f(a, b=1):\n    # add\n    return a + b  # sum\n", COSMETIC},
        ClassCase{"parameter_rename", "python", F, "def f(x, b=1):\n    return x + b\n", SIGNATURE},
        ClassCase{"parameter_added", "python", F, "def f(a, b=1, c=2):\n    return a + b\n", SIGNATURE},
        ClassCase{"function_renamed", "python", F, "def h(a, b=1):\n    return a + b\n", SIGNATURE},
        ClassCase{"default_value", "python", F, "def f(a, b=2):\n    return a + b\n", BODY},
        ClassCase{"annotation", "python", F, "def f(a: int, b=1) -> int:\n    return a + b\n", BODY},
        ClassCase{"decorator", "python", F, "@cache\ndef f(a, b=1):\n    return a + b\n", BODY},
        ClassCase{"made_async", "python", F, "async def f(a, b=1):\n    return a + b\n", BODY},
        ClassCase{"bare_star", "python", F, "def f(a, *, b=1):\n    return a + b\n", BODY},
        ClassCase{"star_to_double_star", "python", "def f(*rest):\n    return rest\n", "def f(**rest):\n    return rest\n", SIGNATURE},
        ClassCase{"body_edit", "python", F, "def f(a, b=1):\n    return a * b\n", BODY},
        ClassCase{"plain_base_changed", "python", "class C(A):\n    x = 1\n", "class C(B):\n    x = 1\n", SIGNATURE},
        ClassCase{"plain_base_to_dotted", "python", "class C(A):\n    x = 1\n", "class C(m.A):\n    x = 1\n", SIGNATURE},
        ClassCase{"dotted_base_changed", "python", "class C(m.A):\n    x = 1\n", "class C(m.B):\n    x = 1\n", BODY},
        ClassCase{"metaclass_changed", "python", "class C(A, metaclass=M):\n    x = 1\n", "class C(A, metaclass=N):\n    x = 1\n", BODY},
        ClassCase{"import_before_definition", "python", "import os\ndef f(a):\n    return a\n", "import os\ndef f(b):\n    return b\n", SIGNATURE},
        ClassCase{"second_definition_signature", "python", "def f(a):\n    return a\ndef g(x):\n    pass\n", "def f(a):\n    return a\ndef g(y):\n    pass\n", BODY},
        ClassCase{"no_definitions", "python", "x = 1\n", "x = 2\n", BODY},
        ClassCase{"definition_on_one_side", "python", "x = 1\n", "def x():\n    return 1\n", SIGNATURE},
        ClassCase{"unparsable_identical", "python", "def f(:\n", "def f(:\n", COSMETIC},
        ClassCase{"unparsable_differs", "python", "def f(:\n", "def f(: # c\n", BODY}),
    [](const auto& info) { return std::string(info.param.label); });

// Language keys are exact: "Python" and "py" miss the Python rules and give a body edit even when
// function and parameter are both renamed. In JavaScript and TypeScript, changed defaults and
// annotations do count as signature changes, unlike in Python. Only the first scope found is
// compared, also when it sits inside an if, so a change to the nested g leaves f's signature equal
// and is a body edit. With no scope, or an unknown language, a difference is a body edit.
INSTANTIATE_TEST_SUITE_P(
    TreeSitter, ChangeClasses,
    ::testing::Values(
        ClassCase{"capitalised_python_never_signature", "Python", "def f(a): pass", "def g(b): pass", BODY},
        ClassCase{"py_key_never_signature", "py", "def f(a): pass", "def g(b): pass", BODY},
        ClassCase{"js_comment", "javascript", "function f(a) { return a; }", "function f(a) { /* c */ return a; }", COSMETIC},
        ClassCase{"js_default_value", "javascript", "function f(a = 1) { return a; }", "function f(a = 2) { return a; }", SIGNATURE},
        ClassCase{"ts_annotation", "typescript", "function f(a: number) { return a; }", "function f(a: string) { return a; }", SIGNATURE},
        ClassCase{"js_body_edit", "javascript", "function f(a) { return a; }", "function f(a) { return a + 1; }", BODY},
        ClassCase{"class_without_parameters_renamed", "javascript", "class A { }", "class B { }", SIGNATURE},
        ClassCase{"class_without_parameters_body", "javascript", "class A { x = 1; }", "class A { x = 2; }", BODY},
        ClassCase{"nested_scope_never_compared", "javascript", "if (x) { function f(a) { function g(p) {} } }",
                  "if (x) { function f(a) { function g(q) {} } }", BODY},
        ClassCase{"first_scope_found_inside_a_construct", "javascript", "if (x) { function f(a) {} }",
                  "if (x) { function f(b) {} }", SIGNATURE},
        ClassCase{"no_scope", "javascript", "let x = 1;", "let x = 2;", BODY},
        ClassCase{"unknown_language", "cobol", "A.", "B.", BODY}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ChangePolicy, BandsAreFixedAndByteExact) {
  // A cosmetic change carries no label; the last member is true for the signature class alone.
  EXPECT_EQ(band_for_change(ChangeClass::COSMETIC), (Band{BandAction::SKIP, "", false}));
  EXPECT_EQ(band_for_change(ChangeClass::BODY_LOGIC),
            (Band{BandAction::WARNED, "[WARNED - logic changed since indexing; verify against current source]", false}));
  EXPECT_EQ(band_for_change(ChangeClass::SIGNATURE),
            (Band{BandAction::ESCALATE,
                  "[WARNED - interface (signature) changed; callers may be affected; read source and re-check callers]",
                  true}));
}

TEST(ChangePolicy, TextValuesRoundTrip) {
  std::vector<std::string> texts;
  // Collecting the texts in iteration order lets the check below fix the order and number of
  // CHANGE_CLASSES too, not only the spelling.
  for (ChangeClass c : CHANGE_CLASSES) {
    texts.emplace_back(to_text(c));
    EXPECT_EQ(change_class_from_text(to_text(c)), c);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"cosmetic", "signature", "body_logic"}));
  // Lookup is case-sensitive, and an unknown text gives an empty optional instead of an error.
  EXPECT_EQ(change_class_from_text("COSMETIC"), std::nullopt);
  EXPECT_EQ(to_text(BandAction::SKIP), "skip");
  EXPECT_EQ(to_text(BandAction::WARNED), "warned");
  EXPECT_EQ(to_text(BandAction::ESCALATE), "escalate");
}

TEST(ChangePolicy, PythonSignatureShapes) {
  // The assignment and the decorator before the definition are passed over, and the slash leaves
  // no trace. Positional-only a, plain b and keyword-only d share one list, while c and e are kept
  // apart as the star parameters.
  const auto sig = _python_signature("x = 1\n@d\ndef f(a, /, b, *c, d, **e):\n    pass\n");
  ASSERT_TRUE(sig.has_value());
  const auto* fn = std::get_if<PythonFunctionSignature>(&*sig);
  // The result can hold another kind of signature, in which case get_if gives null; the fatal
  // check stops before the pointer is used.
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(fn->name, "f");
  EXPECT_EQ(fn->params, (std::vector<std::string>{"a", "b", "d"}));
  EXPECT_EQ(fn->vararg, "c");
  EXPECT_EQ(fn->kwarg, "e");
  // A function inside an if is not top-level, so the module has no signature.
  EXPECT_EQ(_python_signature("if x:\n    def f():\n        pass\n"), std::nullopt);
  // Here a syntax error reaches the caller, whereas classify_change answers with a class for
  // source that does not parse.
  EXPECT_THROW(_python_signature("def f(:"), std::exception);
}

TEST(ChangePolicy, DeepNestingGivesBodyLogicNotACrash) {
  // The two sources are balanced and differ only in the innermost digit, so they are not equal
  // text, and the answer must still come back as an ordinary class.
  const std::string a = "x = " + std::string(5000, '(') + "1" + std::string(5000, ')') + "\n";
  const std::string b = "x = " + std::string(5000, '(') + "2" + std::string(5000, ')') + "\n";
  EXPECT_EQ(classify_change(a, b), ChangeClass::BODY_LOGIC);
}

}  // namespace
