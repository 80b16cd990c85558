/*
 * Checks how source text is cut into named scopes, which symbols a scope mentions, and how its
 * text is hashed. The chunk functions return pairs of name and exact source segment; for Python
 * these rest on a parser that is also tested directly through its definitions, symbols and dump.
 * Strict calls throw on bad Python, while chunk_source and extract_symbols return nothing. The
 * last tests push nesting and chain length to the parser's limits, one of them on a thread with a
 * deliberately small stack.
 */
#include "engine/memory/code/code_recall/code_chunk_index.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <functional>

using namespace engine::memory::code_recall;
namespace python = engine::memory::code_recall::python;

namespace {

using Scopes = std::vector<Scope>;

// Runs `f` on a thread with a stack of `bytes`, and waits for it.
void run_on_stack(std::size_t bytes, std::function<void()> f) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, bytes);
  pthread_t thread;
  // A lambda without captures converts to the plain function pointer that pthread_create takes, so
  // the callable travels through the void pointer instead.
  auto body = [](void* p) -> void* {
    (*static_cast<std::function<void()>*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, body, &f), 0);
  // Joining before returning keeps f alive while the thread uses it, and lets the caller read what
  // f wrote without a lock.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}
using Names = std::set<std::string>;

TEST(ChunkPython, SourcesWithoutDefinitionsGiveNoScopes) {
  EXPECT_TRUE(chunk_python("").empty());
  EXPECT_TRUE(chunk_python("x = 1\n").empty());
  EXPECT_TRUE(chunk_javascript("let x = 1;").empty());
  EXPECT_TRUE(chunk_source("x = 1\n", "python").empty());
}

TEST(ChunkPython, ClassThenMethodWithTheMethodsOwnIndentation) {
  // The method appears twice in the result, inside the class text and as its own scope. Its own
  // segment starts at def, so the first line loses its indentation while the following lines keep
  // all eight spaces. The final newline belongs to neither segment.
  const std::string source = "class Store:\n    def save(self, item):\n        self.items.append(item)\n";
  EXPECT_EQ(chunk_python(source),
            (Scopes{{"Store", "class Store:\n    def save(self, item):\n        self.items.append(item)"},
                    {"save", "def save(self, item):\n        self.items.append(item)"}}));
}

TEST(ChunkPython, BreadthFirstOrderByNestingLevel) {
  const std::string source =
      "if a:\n    def f1():\n        pass\nclass C:\n    def m(self):\n        pass\nif b:\n    def f2():\n        pass\n";
  Scopes scopes = chunk_python(source);
  std::vector<std::string> names;
  for (const auto& s : scopes) names.push_back(s.first);
  // C is the only definition at the top level and comes first, although f1 stands before it in the
  // source. The other three share the next level and follow in source order.
  EXPECT_EQ(names, (std::vector<std::string>{"C", "f1", "m", "f2"}));
}

TEST(ChunkPython, ElifAndElseBranchesSitOneLevelDeeper) {
  const std::string source =
      "if a:\n    def t():\n        pass\nelif b:\n    def e():\n        pass\nelse:\n    def z():\n        pass\n";
  // An elif is an if nested in the else part of the one before it. So t is at level 2 inside the
  // outer if, and e at level 3 inside the nested one; z is also at level 3, because the final else
  // belongs to the elif.
  const auto defs = python::parse(source).definitions();
  ASSERT_EQ(defs.size(), 3U);
  EXPECT_EQ(defs[0].name, "t");
  EXPECT_EQ(defs[0].level, 2U);
  EXPECT_EQ(defs[1].name, "e");
  EXPECT_EQ(defs[1].level, 3U);
  EXPECT_EQ(defs[2].name, "z");
  EXPECT_EQ(defs[2].level, 3U);
}

TEST(ChunkPython, DecoratedBodyStartsAtDefAndEndsBeforeATrailingComment) {
  const std::string source = "@cache\n@trace(level=2)\ndef f(x):\n    y = x  # keep\n    # between\n    return y  # gone\n# after\n";
  // The segment runs from def to the end of the last statement. Comments within that span stay;
  // the decorators before it and the comments after it are cut.
  EXPECT_EQ(chunk_python(source), (Scopes{{"f", "def f(x):\n    y = x  # keep\n    # between\n    return y"}}));
}

TEST(ChunkPython, SameNameInTwoClassesGivesTwoScopes) {
  const std::string source =
      "class A:\n    def __init__(self):\n        self.a = 1\nclass B:\n    def __init__(self, b):\n        self.b = b\n";
  const Scopes scopes = chunk_python(source);
  ASSERT_EQ(scopes.size(), 4U);
  // Scopes are a list, not a map by name, so neither __init__ replaces the other; both classes
  // come first at indexes 0 and 1.
  EXPECT_EQ(scopes[2], (Scope{"__init__", "def __init__(self):\n        self.a = 1"}));
  EXPECT_EQ(scopes[3], (Scope{"__init__", "def __init__(self, b):\n        self.b = b"}));
}

TEST(ChunkPython, NonAsciiAndCrLfSegmentsAreExact) {
  // Accented letters take two bytes each, so mixing up byte and character columns would cut the
  // segment in the wrong place. The line ending inside it must stay as CR LF.
  const std::string source = "x = 'é'\r\nasync def café(név):\r\n    return 'ü'  # ß\r\n";
  EXPECT_EQ(chunk_python(source), (Scopes{{"café", "async def café(név):\r\n    return 'ü'"}}));
}

TEST(ChunkSource, PythonSyntaxErrorRaisesOrGivesNothing) {
  const std::string bad = "def ok():\n    pass\ndef broken(:\n    pass\n";
  EXPECT_THROW(chunk_python(bad), python::SyntaxError);
  // One broken function costs the whole source: the valid ok() is not returned either.
  EXPECT_TRUE(chunk_source(bad, "python").empty());
}

TEST(ChunkSource, AliasesAndCaseSensitiveKeys) {
  const std::string js = "const h = () => 1;\nfunction g() {}\n";
  EXPECT_FALSE(chunk(js, "javascript").empty());
  EXPECT_EQ(chunk_source(js, "js"), chunk(js, "javascript"));
  const std::string ts = "interface I { x: number }\nenum E { A }\n";
  EXPECT_EQ(chunk_source(ts, "ts"), chunk(ts, "typescript"));
  // The interface and the enum each form a scope.
  EXPECT_EQ(chunk_source(ts, "ts").size(), 2U);
  const std::string py = "def f():\n    pass\n";
  // Without a language argument the source is read as Python; the capitalised key below is unknown
  // and gives nothing.
  EXPECT_EQ(chunk_source(py).size(), 1U);
  EXPECT_TRUE(chunk_source(py, "Python").empty());
}

TEST(ChunkJavascript, ScopesByNodeWithNameFieldOnly) {
  // The arrow function has no name of its own, and the variable it is assigned to is not used in
  // its place.
  EXPECT_EQ(chunk_javascript("const Foo = () => {};"), (Scopes{{"<anon>", "() => {}"}}));
  EXPECT_EQ(chunk_javascript("class A {\n  m() { return 1; }\n}"),
            (Scopes{{"A", "class A {\n  m() { return 1; }\n}"}, {"m", "m() { return 1; }"}}));
  // A class expression without a name is no scope at all, unlike the arrow function above, but its
  // method still is.
  EXPECT_EQ(chunk_javascript("const c = class { k() {} };"), (Scopes{{"k", "k() {}"}}));
}

TEST(ScopeSymbols, ThePartsExamples) {
  // Of a.b only the base a counts; the attribute name is dropped.
  EXPECT_EQ(extract_symbols("def f(a):\n    return g(a.b)\n"), (Names{"f", "g", "a"}));
  // The parameter b is not a symbol, but its default c is. Likewise the keyword name key stays out
  // while its value v goes in, and a is there because the body reads it.
  EXPECT_EQ(extract_symbols("def f(a, b=c):\n    import os\n    obj.method(key=v)\n    return a\n"),
            (Names{"f", "c", "obj", "v", "a"}));
}

TEST(ScopeSymbols, WhatStaysOut) {
  const std::string body =
      "def f(p, *args, **kw):\n"
      "    global G\n"
      "    from m import n as alias\n"
      "    try:\n"
      "        pass\n"
      "    except Exception as err:\n"
      "        x = 'text y'  # comment z\n"
      "    for i in items:\n"
      "        del i\n"
      "    with ctx() as w:\n"
      "        pass\n"
      "    return [q for q in w if q], lambda lp: lp, (walrus := 1)\n";
  // Parameters, the global declaration, import names, the except alias, strings and comments add
  // nothing. Names that are assigned or read do count, so lp is present through the lambda's body
  // and not through its parameter list.
  EXPECT_EQ(extract_symbols(body),
            (Names{"f", "Exception", "x", "i", "items", "ctx", "w", "q", "lp", "walrus"}));
}

TEST(ScopeSymbols, InvalidPythonGivesNothing) {
  EXPECT_TRUE(extract_symbols("function f(a) { return g(a); }").empty());
  // Indented code at the top level is a syntax error, so a method's text can be read only if it
  // starts at def, as the chunker cuts it.
  EXPECT_TRUE(extract_symbols("    def f():\n        pass\n").empty());
}

TEST(ScopeHash, TwelveHexDigitsOverTheExactText) {
  EXPECT_EQ(scope_hash(""), "da39a3ee5e6b");
  EXPECT_EQ(scope_hash("def f():\n    pass"), scope_hash("def f():\n    pass"));
  // The text is not normalised before hashing: one more space, or CR LF instead of LF, gives
  // another hash.
  EXPECT_NE(scope_hash("def f():\n    pass"), scope_hash("def f():\n     pass"));
  EXPECT_NE(scope_hash("def f():\n    pass"), scope_hash("def f():\r\n    pass"));
}

TEST(PythonFrontEnd, DeepNestingIsRefusedNotACrash) {
  // Indentation grows quadratically in bytes; 1,000 levels show the rule.
  std::string indented;
  // Line i is indented by i spaces, so each if is the body of the one before it.
  for (int i = 0; i < 1000; ++i) indented += std::string(static_cast<std::size_t>(i), ' ') + "if x:\n";
  indented += std::string(1000, ' ') + "pass\n";
  EXPECT_THROW(python::parse(indented), python::SyntaxError);
  const std::string brackets = "x = " + std::string(5000, '(') + "1" + std::string(5000, ')') + "\n";
  EXPECT_THROW(python::parse(brackets), python::SyntaxError);
  std::string calls = "x = ";
  for (int i = 0; i < 5000; ++i) calls += "f(";
  // The closing brackets balance the calls, so depth alone is the reason for the refusal.
  calls += std::string(5000, ')') + "\n";
  EXPECT_THROW(python::parse(calls), python::SyntaxError);
  std::string attributes = "x = a";
  // An attribute chain has no brackets, but each step wraps the previous expression and so deepens
  // the tree as well.
  for (int i = 0; i < 5000; ++i) attributes += ".b";
  EXPECT_THROW(python::parse(attributes), python::SyntaxError);
}

// An annotated assignment's target is judged after its value was read, and
// a long value grows the tree many times over in between.
TEST(PythonFrontEnd, AnnotatedTargetsKeepTheirKindWhileALongValueIsRead) {
  std::string items;
  // Joins the numbers 0 to 199 with commas, leaving out the comma before the first.
  for (int i = 0; i < 200; ++i) items += (i ? ", " : "") + std::to_string(i);
  struct Case {
    std::string source;
    const char* simple;  // the flag as dumped, or null for a refused source
  };
  // Only a bare name as target gives simple=1. A name in parentheses, an attribute and a subscript
  // are accepted with simple=0, and a tuple is refused. The function case places the target after
  // other nodes in the tree.
  for (const Case& c : {Case{"table: list = [" + items + "]\n", "simple=1"},
                        Case{"def f():\n    x = 1\n    table: list = [" + items + "]\n", "simple=1"},
                        Case{"(table): list = [" + items + "]\n", "simple=0"},
                        Case{"obj.table: list = [" + items + "]\n", "simple=0"},
                        Case{"rows[0]: list = [" + items + "]\n", "simple=0"},
                        Case{"(a, b): list = [" + items + "]\n", nullptr}}) {
    SCOPED_TRACE(c.source.substr(0, 30));
    if (!c.simple) {
      EXPECT_THROW(python::parse(c.source), python::SyntaxError);
      continue;
    }
    const std::string dump = python::parse(c.source).dump();
    // On failure only the end of the dump is printed; the size test keeps the unsigned subtraction
    // from wrapping on a short dump.
    EXPECT_NE(dump.find(c.simple), std::string::npos) << dump.substr(dump.size() > 80 ? dump.size() - 80 : 0);
  }
}

// Operator chains are built in a loop: any length parses, and the deepest
// construct the front-end accepts fits a small thread stack.
TEST(PythonFrontEnd, LongChainsAndTheDeepestAcceptedNestingFitASmallStack) {
  std::string chain = "x = 1";
  for (int i = 0; i < 5000; ++i) chain += " + y";
  std::string attributes = "x = a";
  // Stays ten levels below the limit, which leaves room for the constructs around the chain.
  // Adding to i instead of subtracting from the limit avoids unsigned wrap-around.
  for (std::size_t i = 0; i + 10 < python::MAX_NESTING; ++i) attributes += ".b";
  std::set<std::string> chain_symbols, attribute_symbols;
  // The stack is 1 MiB. The thread only fills the two sets, and the checks run after the join.
  run_on_stack(1 << 20, [&] {
    chain_symbols = python::parse(chain).symbols();
    attribute_symbols = python::parse(attributes).symbols();
  });
  EXPECT_EQ(chain_symbols, (Names{"x", "y"}));
  EXPECT_EQ(attribute_symbols, (Names{"x", "a"}));
}

}  // namespace
