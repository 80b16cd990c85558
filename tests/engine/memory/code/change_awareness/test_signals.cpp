// Revert and confirmation signals against what Python itself gives
// (golden/gen_signals_golden.py).
#include <gtest/gtest.h>

#include "common/pytext.hpp"
#include "support/json_file.hpp"
#include "support/test_env.hpp"
#include "engine/errors.hpp"
#include "engine/memory/code/change_awareness/signals.hpp"

namespace ca = engine::memory::change_awareness;
using ca::PyValue;

namespace {

// The function-local static reads and parses the file once, at the first call, and hands each test
// the same const object, so no test can change the data another one sees.
const nlohmann::json& golden() {
  static const nlohmann::json g = testsupport::read_json_file(
      testsupport::source_dir() / "tests/engine/memory/code/change_awareness/golden/signals_golden.json");
  return g;
}

// Turns a literal into a value by the same route as production input: it becomes the right side of
// a one-line assignment. EXPECT_EQ records a failure but does not stop, so an empty result falls
// back to None instead of indexing element 0.
PyValue value_of(const std::string& rhs) {
  const auto map = ca::_top_level_values("X = " + rhs + "\n");
  EXPECT_EQ(map.size(), 1u) << rhs;
  return map.empty() ? PyValue::none() : map[0].second;
}

// The record the memory kernel hands over (fields of the session ingest's
// candidate, in order).
struct Candidate {
  std::string text;
  std::string type = "mutable_fact";
  int importance = 5;
  std::vector<std::string> entities;
  std::string valid_from;
  // These two flags are what classify_candidate rewrites; the test below also checks that text
  // comes through untouched.
  bool is_revert = false;
  bool unverified = false;
  std::string world = "main";
};

}  // namespace

TEST(LiteralValues, DisplayTextsAndErrorsMatchTheOracle) {
  for (const auto& c : golden()["literals"]) {
    const std::string rhs = c["rhs"];
    SCOPED_TRACE(rhs);
    const std::string src = "X = " + rhs + "\n";
    // Each golden literal has one of three outcomes: an exception, a name silently left out of the
    // result, or a value whose display text is compared. An error other than TypeError is taken to
    // be an OverflowError.
    if (c.contains("error")) {
      if (c["error"] == "TypeError") {
        EXPECT_THROW(ca::_top_level_values(src), engine::TypeError);
      } else {
        EXPECT_THROW(ca::_top_level_values(src), engine::OverflowError);
      }
    } else if (c.contains("skipped")) {
      EXPECT_TRUE(ca::_top_level_values(src).empty());
    } else {
      const auto map = ca::_top_level_values(src);
      // A fatal assertion, because the next line indexes the first entry.
      ASSERT_EQ(map.size(), 1u);
      EXPECT_EQ(ca::py_display(map[0].second), c["display"].get<std::string>());
    }
  }
}

TEST(LiteralValues, EqualityAcrossKindsMatchesTheOracle) {
  for (const auto& c : golden()["equality"]) {
    const PyValue a = value_of(c["a"]), b = value_of(c["b"]);
    const bool equal = c["equal"];
    SCOPED_TRACE(c["a"].get<std::string>() + " == " + c["b"].get<std::string>());
    EXPECT_EQ(a == b, equal);
    // Compared in both orders, so that a mixed-kind comparison that works in one direction only is
    // caught.
    EXPECT_EQ(b == a, equal);
    // Equal values must hash alike even across kinds, or a set would hold both 1 and 1.0. Unequal
    // pairs are left out because their hashes may collide, and dict, list and set because Python
    // cannot hash them.
    if (equal && a.kind() != PyValue::Kind::Dict && a.kind() != PyValue::Kind::List &&
        a.kind() != PyValue::Kind::Set) {
      EXPECT_EQ(ca::py_hash(a), ca::py_hash(b));
    }
  }
}

TEST(LiteralValues, BuiltValuesDisplayAsTheLanguageDoes) {
  PyValue set = PyValue::empty_set();
  set.add(PyValue::integer(1));
  // 1.0 equals the 1 already present, so the set keeps its first member and displays 1, not 1.0.
  set.add(PyValue::floating(1.0));
  // The text contains a single quote, so its display form switches to double quotes.
  set.add(PyValue::str("a'b"));
  EXPECT_EQ(ca::py_display(set), "{1, \"a'b\"}");
  const PyValue copy = set;
  set.add(PyValue::bytes("\x80"));  // the copy keeps its own members
  EXPECT_EQ(ca::py_display(copy), "{1, \"a'b\"}");
  EXPECT_EQ(ca::py_display(set), "{1, \"a'b\", b'\\x80'}");
  // A tuple is hashed through its members, so the list inside makes this one unhashable although
  // tuples as such can be set members.
  EXPECT_THROW(set.add(PyValue::tuple({PyValue::integer(1), PyValue::list({})})), engine::TypeError);
  // Sign and leading zeros are normalised: negative zero is plain 0 for an integer.
  EXPECT_EQ(ca::py_display(PyValue::integer("-000")), "0");
  EXPECT_EQ(ca::py_display(PyValue::floating(1180591620717411303424.0)), "1.1805916207174113e+21");
  // The number is 2 to the power 70: too large for 64 bits, yet exact as a double. Equality
  // therefore has to hold without narrowing the integer.
  EXPECT_TRUE(PyValue::integer("1180591620717411303424") == PyValue::floating(1180591620717411303424.0));
  EXPECT_FALSE(PyValue::floating(std::nan("")) == PyValue::floating(std::nan("")));
  EXPECT_EQ(ca::py_display(PyValue::complex(std::nan(""), 1)), "(nan+1j)");
}

TEST(TopLevelValues, ValueMapsOfSampleSources) {
  for (const auto& c : golden()["sources"]) {
    const std::string src = c["src"];
    SCOPED_TRACE(src);
    std::vector<std::vector<std::string>> got;
    // The pairs are collected in a vector, so the comparison covers their order as well as names
    // and display texts.
    for (const auto& [name, value] : ca::_top_level_values(src)) got.push_back({name, ca::py_display(value)});
    EXPECT_EQ(got, c["values"].get<std::vector<std::vector<std::string>>>());
  }
  // The list used as a dict key is unhashable. The error ends the whole call, so the valid A = 1
  // before it is not returned either.
  EXPECT_THROW(ca::_top_level_values("A = 1\nX = {[1]: 2}\n"), engine::TypeError);
}

TEST(AstConfirms, ChangedValuesWithTheTargetDisplayText) {
  for (const auto& c : golden()["confirms"]) {
    const std::string pre = c["pre"], post = c["post"];
    SCOPED_TRACE(pre + " -> " + post + " : " + c.dump());
    // A string in the golden data is passed as text, anything else as a Python integer taken from
    // value_int. The const lookup needs the "value" key to be present in each case, even when it
    // holds no string.
    const bool got = c["value"].is_string()
                         ? ca::ast_confirms(pre, post, c["value"].get<std::string>())
                         : ca::ast_confirms(pre, post, PyValue::integer(c["value_int"].get<std::int64_t>()));
    EXPECT_EQ(got, c["confirms"].get<bool>());
  }
}

TEST(RevertSignals, PatternsMatchTheOracle) {
  for (const auto& c : golden()["reverts"]) {
    const std::string message = c["message"];
    SCOPED_TRACE(common::py_repr(message));
    EXPECT_EQ(ca::is_revert_commit(message), c["is_revert"].get<bool>());
    const auto sha = ca::reverted_sha(message);
    if (c["sha"].is_null()) {
      EXPECT_FALSE(sha);
    } else {
      // Comparing the optional itself means that a missing sha fails the check without being
      // dereferenced.
      EXPECT_EQ(sha, c["sha"].get<std::string>());
    }
  }
  // An absent message counts as no revert and yields no sha.
  EXPECT_FALSE(ca::is_revert_commit(std::nullopt));
  EXPECT_FALSE(ca::reverted_sha(std::nullopt));
}

TEST(ClassifyCandidate, SetsBothFlagsInPlace) {
  const std::string revert = "Revert \"Bump port\"\n\nThis reverts commit 0123abcd.\n";
  const struct {
    const char* name;
    // The flags the candidate starts with; the last two fields are the flags expected after the
    // call. Starting values matter because is_revert is overwritten from the message (true becomes
    // false when the message is empty), while unverified changes only if an object value and two
    // non-empty sources are given. In the first row PORT goes from 4173 to 5173 and the object
    // text is "5173", so unverified goes from true to false.
    bool built_revert, built_unverified;
    std::string message, pre, post;
    std::optional<PyValue> object;
    bool is_revert, unverified;
  } cases[] = {
      {"revert commit, confirmed value", false, true, revert, "PORT = 4173\n", "PORT = 5173\n", PyValue::str("5173"),
       true, false},
      {"unconfirmed value", false, false, "Bump", "PORT = 4173\n", "PORT = 5173\n", PyValue::str("4173"), false,
       true},
      {"syntax error in a source", false, false, "", "PORT = 4173\n", "PORT = (\n", PyValue::str("5173"), false,
       true},
      {"no object value keeps unverified", true, true, "", "A = 1\n", "A = 2\n", std::nullopt, false, true},
      {"empty pre source keeps unverified", false, true, revert, "", "A = 2\n", PyValue::str("2"), true, true},
      {"empty post source keeps unverified", false, false, "", "A = 1\n", "", PyValue::str("2"), false, false},
      {"empty object text counts as given", false, false, "", "K = 'a'\n", "K = ''\n", PyValue::str(""), false,
       false},
  };
  for (const auto& c : cases) {
    Candidate cand{.text = "the port is 5173", .is_revert = c.built_revert, .unverified = c.built_unverified};
    Candidate& out = ca::classify_candidate(
        cand, {.commit_message = c.message, .pre_src = c.pre, .post_src = c.post, .object_value = c.object});
    // The result must be the caller's own object, not a copy, hence the comparison of addresses.
    EXPECT_EQ(&out, &cand) << c.name;
    EXPECT_EQ(cand.is_revert, c.is_revert) << c.name;
    EXPECT_EQ(cand.unverified, c.unverified) << c.name;
    EXPECT_EQ(cand.text, "the port is 5173") << c.name;
  }
  // An unhashable literal raises after is_revert is set; unverified stays.
  Candidate cand{.text = "x"};
  EXPECT_THROW(ca::classify_candidate(cand, {.commit_message = revert,
                                             .pre_src = "S = {[1]}\n",
                                             .post_src = "S = 1\n",
                                             .object_value = PyValue::str("1")}),
               engine::TypeError);
  EXPECT_TRUE(cand.is_revert);
  EXPECT_FALSE(cand.unverified);
}
