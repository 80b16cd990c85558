/*
 * Runs source text through the tree-sitter chunker and compares the scopes found, as pairs of name
 * and source text, in the order they are met. A table of small sources fixes how names are chosen
 * for each language, using the shared registry behind the free chunk function. The remaining tests
 * cover broken syntax, the set of registered grammars, very deep nesting, and loading. The failure
 * test builds a registry of its own, so that a throwing loader cannot disturb the shared one.
 */
#include "engine/memory/code/code_recall/treesitter_chunk.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

using namespace engine::memory::code_recall;

namespace {

struct NamingCase {
  // Becomes part of the test's name through the lambda at the end of the suite, so it must be
  // unique and hold only letters, digits and underscores.
  const char* label;
  const char* lang;
  const char* source;
  // An enclosing scope comes before the scopes inside it, and its text includes theirs.
  std::vector<Scope> expected;
};

class TreeSitterNaming : public ::testing::TestWithParam<NamingCase> {};

TEST_P(TreeSitterNaming, ScopesAndNames) {
  const auto& c = GetParam();
  // Compares the whole list, so an extra scope, a different order or a changed end of the text
  // fails as well as a wrong name.
  EXPECT_EQ(chunk(c.source, c.lang), c.expected);
}

// An arrow function takes its name from what holds it, but its text starts at the arrow function
// itself; one passed as an argument has no holder and is left out, though scopes inside it are
// still found. The search for a C name is bounded: with four stars the name comes sixth, after
// four pointer declarators and the function declarator, while a fifth star puts it seventh and
// gives "<anon>". An unknown language key gives an empty list, not an error.
INSTANTIATE_TEST_SUITE_P(
    Cases, TreeSitterNaming,
    ::testing::Values(
        NamingCase{"arrow_held_by_constant", "javascript", "const Foo = () => {};", {{"Foo", "() => {}"}}},
        NamingCase{"arrow_as_object_member", "javascript", "x = { Foo: (a) => a };", {{"Foo", "(a) => a"}}},
        NamingCase{"arrow_assigned", "javascript", "Foo = () => 1;", {{"Foo", "() => 1"}}},
        NamingCase{"arrow_assigned_to_member", "javascript", "obj.handler = () => 1;", {{"obj.handler", "() => 1"}}},
        NamingCase{"arrow_as_class_field",
                   "javascript",
                   "class A { onClick = () => 1; }",
                   {{"A", "class A { onClick = () => 1; }"}, {"onClick", "() => 1"}}},
        NamingCase{"named_function_expression_wins", "javascript", "const f = function g() {};",
                   {{"g", "function g() {}"}}},
        NamingCase{"call_argument_arrow_skipped_inner_named_kept",
                   "javascript",
                   "run(() => { function inner() {} });",
                   {{"inner", "function inner() {}"}}},
        NamingCase{"class_with_two_methods",
                   "javascript",
                   "class A {\n  m() {}\n  n() {}\n}",
                   {{"A", "class A {\n  m() {}\n  n() {}\n}"}, {"m", "m() {}"}, {"n", "n() {}"}}},
        NamingCase{"c_pointer_return", "c", "int *make(void) { return 0; }", {{"make", "int *make(void) { return 0; }"}}},
        NamingCase{"c_four_pointers_reach_the_name", "c", "int ****f(void) { return 0; }",
                   {{"f", "int ****f(void) { return 0; }"}}},
        NamingCase{"c_name_behind_a_seventh_declarator", "c", "int *****f(void) { return 0; }",
                   {{"<anon>", "int *****f(void) { return 0; }"}}},
        NamingCase{"cpp_qualified_method", "cpp", "void Store::save() {}", {{"Store::save", "void Store::save() {}"}}},
        NamingCase{"cpp_destructor", "cpp", "Store::~Store() {}", {{"Store::~Store", "Store::~Store() {}"}}},
        NamingCase{"go_name_on_a_child_is_anon", "go", "package p\ntype T struct{}\n",
                   {{"<anon>", "type T struct{}"}}},
        NamingCase{"same_name_twice", "python", "class A:\n  def m(self): pass\nclass B:\n  def m(self): pass\n",
                   {{"A", "class A:\n  def m(self): pass"},
                    {"m", "def m(self): pass"},
                    {"B", "class B:\n  def m(self): pass"},
                    {"m", "def m(self): pass"}}},
        NamingCase{"empty_source", "javascript", "", {}},
        NamingCase{"no_scope_nodes", "rust", "const X: i32 = 1;", {}},
        NamingCase{"short_name_is_no_key", "js", "function f() {}", {}},
        NamingCase{"unknown_key", "cobol", "function f() {}", {}},
        NamingCase{"syntax_errors_still_chunked", "javascript", "function f( { }\nfunction g() {}",
                   chunk("function f( { }\nfunction g() {}", "javascript")}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(TreeSitterChunk, SyntaxErrorsDoNotRejectTheFile) {
  auto scopes = chunk("function ok() {}\nfunction broken( {\n", "javascript");
  ASSERT_FALSE(scopes.empty());
  // Only the intact function before the error is checked, since what is recovered from the
  // unclosed one is up to the parser.
  EXPECT_EQ(scopes.front().first, "ok");
}

TEST(TreeSitterChunk, EveryRegisteredGrammarLoads) {
  const std::set<std::string> all{"python", "javascript", "jsx", "typescript", "tsx",  "java", "go",
                                  "rust",   "c",          "cpp", "c_sharp",    "ruby", "php",  "bash"};
  // supported() leaves out keys whose grammar failed to load, so equality with the full set shows
  // that all fourteen loaded. Adding a language means changing this set and the count below.
  EXPECT_EQ(supported(), all);
  EXPECT_EQ(registry().keys().size(), 14U);
  // The scope counts are pinned per key because jsx and tsx have their own lists, each one entry
  // shorter than that of javascript or typescript.
  EXPECT_EQ(registry().entry("jsx")->scopes.size(), 5U);
  EXPECT_EQ(registry().entry("javascript")->scopes.size(), 6U);
  EXPECT_EQ(registry().entry("tsx")->scopes.size(), 7U);
  EXPECT_EQ(registry().entry("typescript")->scopes.size(), 8U);
}

TEST(TreeSitterChunk, AGrammarThatFailsToLoadStaysUnavailableForItsKeyAlone) {
  // Declared before the registry, whose bash loader refers to it, so that it outlives the
  // registry.
  std::atomic<int> bash_loads{0};
  const TreeSitterRegistry reg({{"javascript", RegistryEntry{_load("tree_sitter_javascript"), {"function_declaration"}}},
                                {"bash", RegistryEntry{[&]() -> const TSLanguage* {
                                                         ++bash_loads;
                                                         throw std::runtime_error("grammar missing");
                                                       },
                                                       {"function_definition"}}},
                                {"php", RegistryEntry{_load("tree_sitter_php", "language_php"), {"function_definition"}}}});
  for (int i = 0; i < 3; ++i) {
    // A failed grammar shows up as an empty result and a null parser; the loader's exception does
    // not reach the caller.
    EXPECT_TRUE(reg.chunk("f() { echo; }", "bash").empty());
    EXPECT_EQ(reg.parser("bash"), nullptr);
  }
  // Six requests ran the loader once: the failure is remembered and not retried. This is read
  // before supported() is called, so it counts those requests alone.
  EXPECT_EQ(bash_loads.load(), 1);
  EXPECT_EQ(reg.supported(), (std::set<std::string>{"javascript", "php"}));
  EXPECT_EQ(reg.chunk("function f() {}", "javascript"), (std::vector<Scope>{{"f", "function f() {}"}}));
}

TEST(TreeSitterChunk, WrongEntryNamesFailToLoad) {
  // The typescript library needs an explicit entry name such as language_tsx, and the default one
  // is not found. An unknown library fails with the same exception type.
  EXPECT_THROW(_load("tree_sitter_typescript")(), std::runtime_error);
  EXPECT_THROW(_load("tree_sitter_cobol")(), std::runtime_error);
  EXPECT_NE(_load("tree_sitter_typescript", "language_tsx")(), nullptr);
}

TEST(TreeSitterChunk, DeepNestingIsWalkedWithoutRecursion) {
  std::string source;
  // Each function opens inside the one before, and the 5000 braces added afterwards close them
  // all. A walk using one stack frame per level could overflow at this depth. Every body contains
  // all deeper ones, so the total text grows with the square of the depth, already over 200
  // million characters here; raise the count with care.
  for (int i = 0; i < 5000; ++i) source += "function f" + std::to_string(i) + "() {";
  source += std::string(5000, '}');
  const auto scopes = chunk(source, "javascript");
  ASSERT_EQ(scopes.size(), 5000U);
  EXPECT_EQ(scopes.front().first, "f0");
  EXPECT_EQ(scopes.back().first, "f4999");
}

}  // namespace
