#include <gtest/gtest.h>

#include <thread>

#include "common/pytext.hpp"
#include "common/regex.hpp"

using common::Regex;

TEST(Regex, UnicodeClassesAndCaseless) {
  struct Case {
    const char* pattern;
    const char* subject;
    bool caseless;
    const char* expect;  // nullptr: no match
  } cases[] = {
      {R"(\d+)", "x\u0663\u0664y", false, "\u0663\u0664"},
      {R"(\w+)", "  caf\u00e9!", false, "caf\u00e9"},
      {R"(\s+)", "a\u00a0\u3000b", false, "\u00a0\u3000"},
      {"stra\u00dfe", "STRASSE", true, nullptr},  // simple folding only, as there
      {"\u00e9cole", "\u00c9COLE", true, "\u00c9COLE"},
      {R"((?<=@)\w+)", "mail me@host now", false, "host"},
      {R"([^]]+)", "ab]c", false, "ab"},
      {R"(^b$)", "a\nb\nc", false, nullptr},
  };
  for (const auto& c : cases) {
    Regex re(c.pattern, Regex::Options{.caseless = c.caseless});
    auto m = re.search(c.subject);
    if (c.expect == nullptr) {
      EXPECT_FALSE(m) << c.pattern;
    } else {
      ASSERT_TRUE(m) << c.pattern;
      EXPECT_EQ(m->str(), c.expect) << c.pattern;
    }
  }
  Regex multi("^b$", Regex::Options{.multiline = true});
  EXPECT_TRUE(multi.contains("a\nb\nc"));
}

TEST(Regex, ReplacementIsLiteral) {
  Regex re(R"(<(\w+)>)");
  EXPECT_EQ(re.replace_literal("a <x> b <y>", R"($1 \1 \\ \g<1>)"),
            R"(a $1 \1 \\ \g<1> b $1 \1 \\ \g<1>)");
  EXPECT_EQ(re.replace_literal("a <x> b <y>", "Z", 1), "a Z b <y>");
  EXPECT_EQ(re.replace_with("<a><bc>", [](const common::RegexMatch& m) {
    return std::string(m[1]) + std::to_string(m.str(1).size());
  }), "a1bc2");
}

TEST(Regex, EmptyMatchesAdvanceLikeFinditer) {
  Regex re("x*");
  // re.sub('x*', '-', 'abxd') == '-a-b--d-'
  EXPECT_EQ(re.replace_literal("abxd", "-"), "-a-b--d-");
  Regex empty("");
  EXPECT_EQ(empty.find_all("\u00e9\u4e2d").size(), 3u);  // advances by code point
  Regex comma(R"(\s*,\s*)");
  EXPECT_EQ(comma.split("a , b,c"), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(Regex, AnchoredForms) {
  Regex re(R"(\d+)");
  EXPECT_TRUE(re.match("12ab"));
  EXPECT_FALSE(re.match("ab12"));
  EXPECT_TRUE(re.match("ab12", 2));
  EXPECT_TRUE(re.full_match("123"));
  EXPECT_FALSE(re.full_match("123a"));
  Regex alt("a|ab");
  EXPECT_TRUE(alt.full_match("ab"));  // full match backtracks into the longer branch
}

TEST(Regex, GroupsAndNames) {
  Regex re(R"((?<key>\w+)=(?<val>\w+)?)");
  auto m = re.search("k=");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->str(re.group_index("key")), "k");
  EXPECT_FALSE(m->has(re.group_index("val")));
  EXPECT_EQ(m->str(re.group_index("val")), "");
  EXPECT_THROW(re.group_index("nope"), common::RegexError);
}

TEST(Regex, ErrorsAreTyped) {
  EXPECT_THROW(Regex("(unclosed"), common::RegexError);
  Regex re("a");
  EXPECT_THROW(re.search("\xff" "a"), common::RegexError);
}

TEST(Regex, LongSubjectIsLinearAndThreadSafe) {
  // 4 MB subject, many matches: validated once, matched with JIT.
  std::string big;
  for (int i = 0; i < 400000; ++i) big += "w\u00e9rd ";
  Regex re(R"(\w+)");
  std::vector<std::thread> threads;
  std::vector<std::size_t> counts(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] { counts[static_cast<std::size_t>(t)] = re.find_all(big).size(); });
  }
  for (auto& th : threads) th.join();
  for (auto n : counts) EXPECT_EQ(n, 400000u);
}

TEST(Regex, Escape) {
  const std::string text = "a.b*c$1\\(\u00e9)";
  Regex re(common::regex_escape(text));
  EXPECT_TRUE(re.full_match(text));
}

// PY_SPACE is exactly str.isspace over every code point, where PCRE2's own
// \s misses the information separators U+001C..U+001F.
TEST(Regex, PySpaceIsTheScriptingWorldsWhiteSpace) {
  const Regex space(common::PY_SPACE);
  const Regex with_hyphen("[" + std::string(common::PY_SPACE_SET) + "-]");
  for (char32_t cp = 1; cp < 0x110000; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    if (cp > 0x3100 && cp < 0x10000) continue;  // no white space there; keeps the sweep short
    std::string text;
    common::append_utf8(text, cp);
    ASSERT_EQ(space.full_match(text).has_value(), common::is_space_cp(cp)) << std::hex << static_cast<unsigned>(cp);
    if (cp == 0x10100) cp = 0x10FFF0;  // spot-check the top of the range
  }
  EXPECT_TRUE(with_hyphen.full_match("-"));
  EXPECT_TRUE(with_hyphen.full_match("\x1d"));
  EXPECT_FALSE(with_hyphen.full_match("_"));

  // A carried-over pattern reads its \s the same way; an escaped backslash
  // before "s" stays a backslash and a letter.
  const Regex carried(common::with_py_space(R"(a\s+b|c\\s)"));
  EXPECT_TRUE(carried.full_match("a\x1f\u3000b"));
  EXPECT_TRUE(carried.full_match("c\\s"));
  EXPECT_FALSE(carried.full_match("c\\ "));
}
