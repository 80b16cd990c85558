// The ledger's pure parts: normal form, keys, rendering, clock, time forms,
// JSON arrays, importance and provenance rules.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/hashing.hpp"
#include "common/pytext.hpp"
#include "support/json_file.hpp"
#include "support/test_env.hpp"
#include "engine/memory/base/ledger/assertions.hpp"
#include "engine/memory/base/ledger/clock.hpp"
#include "engine/memory/base/ledger/errors.hpp"
#include "engine/memory/base/ledger/text.hpp"
#include "engine/memory/base/ledger/values.hpp"

using namespace engine::memory::ledger;
using engine::ValueError;

namespace {
// Reads the expected results on the first call and keeps them in a function-local static, so later
// tests share the same object and the reference stays valid. The object is const, so its [] cannot
// add a missing key: each name used below has to exist in the file.
const nlohmann::json& golden() {
  static const nlohmann::json g =
      testsupport::read_json_file(testsupport::source_dir() / "tests/engine/memory/base/ledger/golden/ledger_golden.json");
  return g;
}

// Maps a JSON null to an absent value. Anything else has to be a string, or get() throws.
std::optional<std::string> opt_text(const nlohmann::json& v) {
  if (v.is_null()) return std::nullopt;
  return v.get<std::string>();
}
}  // namespace

TEST(LedgerText, NormalFormKeyAndHashMatchOracle) {
  for (const auto& c : golden()["texts"]) {
    const std::string text = c["text"];
    SCOPED_TRACE(common::py_repr(text));
    EXPECT_EQ(normalize_text(text), c["normal"].get<std::string>());
    EXPECT_EQ(text_hash(text), c["hash"].get<std::string>());
    EXPECT_EQ(normalize_entity(text), c["entity"].get<std::string>());
  }
}

TEST(LedgerText, NamedCasesOfTheNormalForm) {
  // Punctuation is deleted, not replaced by a blank: "foo.bar" joins to "foobar", while the
  // underscore stays. Runs of blanks shrink to one, and a blank left at the end, as after the
  // removed euro sign, goes too.
  const std::pair<std::string, std::string> cases[] = {
      {"Hello,   World!", "hello world"},
      {"Gr\u00f6\u00dfe: 5 \u20ac", "gr\u00f6\u00dfe 5"},
      {"...", ""},
      {"e\u0301x", "ex"},  // a combining mark is not a word character
      {"\u0130stanbul", "istanbul"},  // lowercasing adds U+0307, which goes
      {"x\u00b2\u00bd", "x\u00b2\u00bd"},  // superscripts and fractions are numerics
      {"don't foo.bar snake_case", "dont foobar snake_case"},
  };
  for (const auto& [text, normal] : cases) EXPECT_EQ(normalize_text(text), normal) << common::py_repr(text);

  EXPECT_EQ(text_hash("The API port is 8443."), text_hash("the api port, is 8443"));
  // Pins the digest itself. Hashes are stored with the facts, so a change to the normal form or
  // the hash would leave stored rows with keys that the same text no longer produces.
  EXPECT_EQ(text_hash("The API port is 8443."), "1f5d7696592c2aef96e236947369e120fce4bc61934b0adc52188386389f8435");
  EXPECT_EQ(text_hash("?!..."), common::sha256_hex(""));
}

TEST(LedgerText, EntityKeysDropArticlesButNeverEverything) {
  // An article is dropped only if something remains after it. Alone, it is kept as the key.
  EXPECT_EQ(normalize_entity("The"), "the");
  EXPECT_EQ(normalize_entity(""), "");
  EXPECT_EQ(normalize_entity("a customer's card"), normalize_entity("the customer's card"));
  EXPECT_EQ(normalize_entity("the customer's card"), "customers card");
}

TEST(LedgerText, AssertionRenderingMatchesOracle) {
  for (const auto& c : golden()["assertion_text"]) {
    const auto object = opt_text(c["object"]);
    // The view points into object, which therefore has to live as long as obj. Both last for one
    // pass of the loop.
    std::optional<std::string_view> obj;
    if (object) obj = *object;
    EXPECT_EQ(assertion_text(c["subject"].get<std::string>(), c["relation"].get<std::string>(), obj),
              c["expect"].get<std::string>())
        << c.dump();
  }
  // Subject and relation are trimmed before they are joined. In the next case the joining blank
  // and the object's two leading blanks make three, and only its trailing blank is cut.
  EXPECT_EQ(assertion_text(" s ", " r ", std::nullopt), "s r");
  EXPECT_EQ(assertion_text("s", "r", "  o "), "s r   o");  // the object's leading blanks stay
}

TEST(LedgerClock, NowIsTwentyCharactersOfUtcWithZAndNoFraction) {
  common::FixedClock clock(common::UtcTime(std::chrono::microseconds(1769900705123456)));  // 2026-01-31T23:05:05.123456Z
  // Declared after the clock it refers to, so it is destroyed first and the clock outlives its
  // use.
  ScopedLedgerClock scope(clock);
  const std::string now = _now();
  // The fraction .123456 is cut off. With one fixed width and zone, comparing two such texts also
  // orders them by time.
  EXPECT_EQ(now, "2026-01-31T23:05:05Z");
  EXPECT_EQ(now.size(), 20u);
}

TEST(LedgerClock, SystemClockFormToo) {
  // Runs on the real clock, so only the form can be checked, not the value.
  const std::string now = _now();
  ASSERT_EQ(now.size(), 20u);
  EXPECT_EQ(now.back(), 'Z');
  EXPECT_EQ(now.find("+00:00"), std::string::npos);
  EXPECT_EQ(now.find('.'), std::string::npos);
}

// Callers' times are compared with stored clock texts, so they are brought to
// the clock's one form first; unreadable ones count as absent for writers and
// are refused by the as-of reads.
TEST(LedgerClock, CallersTimesTakeTheClocksFormAsOracle) {
  for (const auto& c : golden()["ledger_time"]) {
    const std::string text = c["text"];
    SCOPED_TRACE(text);
    const auto expect = opt_text(c["expect"]);
    // Both functions have to agree on every readable time. They differ only on an unreadable one,
    // where ledger_time returns nothing and as_of_time throws.
    EXPECT_EQ(ledger_time(text), expect);
    if (expect) {
      EXPECT_EQ(as_of_time(text), *expect);
    } else {
      EXPECT_THROW(as_of_time(text), ValueError);
    }
  }
  EXPECT_EQ(ledger_time(std::nullopt), std::nullopt);
  try {
    as_of_time("soon");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Invalid isoformat string: 'soon'");
  }
}

TEST(LedgerValues, JsonArraysMatchOracle) {
  for (const auto& c : golden()["id_lists"]) {
    EXPECT_EQ(id_list_json(c["ids"].get<std::vector<std::int64_t>>()), c["expect"].get<std::string>());
  }
  for (const auto& c : golden()["name_lists"]) {
    EXPECT_EQ(name_list_json(c["names"].get<std::vector<std::string>>()), c["expect"].get<std::string>());
  }
  // An empty list and an absent one both give no JSON at all, which is how the reference columns
  // come to hold NULL instead of [].
  EXPECT_EQ(name_list_json(std::vector<std::string>{}), std::nullopt);
  EXPECT_EQ(name_list_json(std::nullopt), std::nullopt);
}

TEST(LedgerValues, ConfidenceBandsMatchOracle) {
  for (const auto& c : golden()["confidence"]) {
    EXPECT_EQ(_confidence_for(c["n"].get<std::int64_t>()), c["expect"].get<std::string>()) << c["n"];
  }
}

TEST(LedgerValues, ImportanceConvertsLikeIntThenChecksTheRange) {
  struct Case {
    Importance given;
    std::optional<std::int64_t> expect;  // nullopt: "importance must be 1..10"
  };
  // Conversion cuts towards zero before the range is checked. So 10.99 becomes 10 and passes,
  // while 0.5 and -0.5 both become 0 and are refused. 1e300 does not fit a 64-bit integer and
  // still has to give the range message. Blanks around a text are ignored, and true counts as 1.
  const Case cases[] = {{1, 1},        {10, 10},      {0, std::nullopt},  {11, std::nullopt},
                        {"7", 7},      {" 7 ", 7},     {9.9, 9},           {0.5, std::nullopt},
                        {-0.5, std::nullopt}, {10.99, 10}, {1e300, std::nullopt}, {true, 1}};
  for (const auto& c : cases) {
    if (c.expect) {
      EXPECT_EQ(c.given.checked(), *c.expect);
    } else {
      try {
        c.given.checked();
        // ADD_FAILURE records the failure and goes on, so the remaining cases still run. FAIL
        // would leave the test here.
        ADD_FAILURE() << "accepted";
      } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "importance must be 1..10");
      }
    }
  }
  try {
    // A text is parsed as a whole number and not cut like a floating-point value: the number 4.2
    // would give 4, but the text "4.2" is refused.
    Importance("4.2").checked();
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "invalid literal for int() with base 10: '4.2'");
  }
  EXPECT_THROW(Importance(std::nan("")).checked(), ValueError);
}

TEST(LedgerValues, ProvenanceIsMandatoryAndKeepsOrderAndDuplicates) {
  // The repeated 4 is kept, unlike in merge_fact, which adds only ids that are not there yet.
  EXPECT_EQ(_require_provenance(std::vector<std::int64_t>{4, 4, 9}, "source_fact_ids"), "[4, 4, 9]");
  // An absent list and an empty one are refused with the same message, which quotes the field name
  // passed in.
  for (const auto& ids : {std::optional<std::vector<std::int64_t>>{}, std::optional(std::vector<std::int64_t>{})}) {
    try {
      _require_provenance(ids, "source_episode_ids");
      FAIL();
    } catch (const ProvenanceRequired& e) {
      EXPECT_STREQ(e.what(), "source_episode_ids must be a non-empty list (provenance is mandatory)");
    }
  }
  // Callers that handle invalid values handle the ledger's named refusals.
  EXPECT_THROW(throw ProvenanceRequired("x"), ValueError);
  EXPECT_THROW(throw ExactRecordProtected("x"), ValueError);
  try {
    // The same wording reaches callers of create_fact when a new fact has an unknown status.
    check_status("live");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "unknown status 'live'");
  }
}
