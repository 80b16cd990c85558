// Content text, visible user messages, request kinds, continuation and the
// client fingerprint (golden ids from gen_memory_golden.py).
#include <gtest/gtest.h>

#include <random>

#include "common/pytext.hpp"
#include "core_test_util.hpp"
#include "proxy/memory_client/request_classification.hpp"

using namespace proxy;
using namespace proxy::memory_client;
using Json = nlohmann::ordered_json;

namespace {

// Feeds message lists to the classifier and checks what it takes from them: the text of a content
// value, the user messages that count as visible, the kind of request, and whether the last
// visible turn is still going on. Separate tests compare header fingerprints with stored ids. The
// last two tests build random texts and compare the fast normaliser and its prefix forms with a
// simple definition. This helper parses into ordered JSON, the type the classifier is given
// throughout.
Json J(const char* text) { return Json::parse(text); }

TEST(ContentText, Shapes) {
  struct Case {
    const char* content;
    const char* text;
  };
  // Parts of a list are joined by line breaks, and parts without text, such as 5, are skipped.
  // "content" is read only when "text" is empty or zero: the list ["x"] is neither, so it blocks
  // the fallback and yields nothing, as it is not a string.
  std::vector<Case> cases = {
      {R"("  padded  ")", "padded"},
      {R"(["a", {"text": "b"}, {"type": "tool_result", "content": "c"}, 5])", "a\nb\nc"},
      {R"({"text": "", "content": "  from content "})", "from content"},
      {R"([{"text": ["x"], "content": "ignored"}])", ""},
      {R"([{"text": 0, "content": "zero text falls back"}])", "zero text falls back"},
      {R"(null)", ""},
      {R"(12)", ""},
      {R"({"text": {"nested": 1}})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(_content_text(J(c.content)), c.text) << c.content;
}

// Looks like a tool result sent in the user role. The text alone does not decide: the tests below
// put it after different entries, and it is hidden only when the assistant entry before it asked
// for a tool.
const char* kToolResult = "Tool output for read_file tool call:\n\nfile contents";

TEST(VisibleUserMessages, ClientToolResultsAndEmptyMessages) {
  Json after_plain = J(R"([{"role":"user","content":"q"},{"role":"assistant","content":"plain answer"}])");
  after_plain.push_back({{"role", "user"}, {"content", kToolResult}});
  EXPECT_EQ(user_message_sequence(after_plain).size(), 2u) << "no tool request before it: a visible message";

  Json after_tool = J(R"([{"role":"user","content":"q"},{"role":"assistant","content":"","tool_calls":[{"id":"1"}]}])");
  after_tool.push_back({{"role", "user"}, {"content", kToolResult}});
  EXPECT_EQ(user_message_sequence(after_tool), memory_client::UserMessageSequence{"q"});
  // The hidden result does not open a new turn, so "q" is still the last visible message and what
  // follows it continues that turn.
  EXPECT_TRUE(continues_visible_turn(after_tool));

  // The tool request may also stand in the assistant's text as a fenced tool block, with no
  // "tool_calls" field.
  Json fenced = J(R"([{"role":"user","content":"q"},{"role":"assistant","content":"```tool\nTOOL_NAME: read_file\n```"}])");
  fenced.push_back({{"role", "user"}, {"content", kToolResult}});
  EXPECT_EQ(user_message_sequence(fenced), memory_client::UserMessageSequence{"q"});

  Json first = Json::array({{{"role", "user"}, {"content", kToolResult}}});
  EXPECT_EQ(user_message_sequence(first).size(), 1u) << "the first entry is never a tool result";

  // An image alone yields no text, so the entry does not count as a visible message although its
  // role is user.
  EXPECT_TRUE(user_message_sequence(J(R"([{"role":"user","content":[{"type":"image","source":{}}]}])")).empty());
  EXPECT_TRUE(user_message_sequence(J(R"([{"role":"system","content":"s"}])")).empty());
  // Entries that are not maps are skipped and do not count as indices.
  EXPECT_EQ(user_message_sequence(J(R"(["x", 3, {"role":"user","content":"a"}])")), memory_client::UserMessageSequence{"a"});
}

TEST(VisibleUserMessages, OddMessageValues) {
  // Empty or false values, strings and maps are accepted as a list without messages. A map that
  // itself looks like a message is not read as one.
  for (const char* empty : {"null", "false", "0", "[]", "{}", "\"text\"", "{\"role\":\"user\"}"})
    EXPECT_TRUE(user_message_sequence(J(empty)).empty()) << empty;
  // A non-zero number and true are rejected with an exception, unlike 0 and false above, so a
  // caller has to be ready for a throw on malformed input.
  EXPECT_THROW(user_message_sequence(J("5")), std::invalid_argument);
  EXPECT_THROW(request_kind(J("true")), std::invalid_argument);
}

const char* kTitle =
    "Given the following... please reply with a title for the chat that is 3-4 words in length, all words used "
    "should be directly related to the content of the chat, avoid using verbs unless they are directly related to "
    "the content of the chat, no additional text or explanation, you don't need ending punctuation.\n\nhello";

// Everything but the closing output rule is fixed, so rows of the table that differ in that rule
// alone show its effect.
std::string apply_prompt(const char* output_rule) {
  return std::string("Original Code:\n```python\nx = 1\n```\n\n\nSuggested edit: ```\nx = 2\n```\n\nApply the "
                     "suggested edit to the original code. ") +
         output_rule;
}

TEST(RequestKind, TitleAndApplyContracts) {
  Json title = Json::array({{{"role", "system"}, {"content", "sys"}}, {{"role", "user"}, {"content", kTitle}}});
  EXPECT_EQ(request_kind(title), REQUEST_KIND_SESSION_TITLE);
  // The title prompt is still the first user message, but a second one makes this an ordinary
  // conversation.
  title.push_back({{"role", "user"}, {"content", "second"}});
  EXPECT_EQ(request_kind(title), REQUEST_KIND_USER);

  struct Case {
    std::string prompt;
    std::string assistant;
    bool with_system;
    std::string_view kind;
    const char* why;
  };
  // An edit request needs all of these: the prompt as the first entry, a rule asking for the final
  // code or for the complete file with nothing but code, and an assistant entry that begins with a
  // fence. Each of the last three rows breaks one condition and falls back to the user kind.
  std::vector<Case> cases = {
      {apply_prompt("Output the final code."), "```python\nx = 2\n```", false, REQUEST_KIND_EDIT_APPLY, "final code"},
      {apply_prompt("OUTPUT THE COMPLETE MODIFIED FILE\n\nand NOTHING else."), "```", false, REQUEST_KIND_EDIT_APPLY,
       "capitals and blank lines"},
      {apply_prompt("Output the complete modified file, output only code."), "```", false, REQUEST_KIND_EDIT_APPLY,
       "only code"},
      {apply_prompt("Output the complete modified file."), "```", false, REQUEST_KIND_USER, "no only-code rule"},
      {apply_prompt("Output the final code."), "Sure: ```", false, REQUEST_KIND_USER, "assistant not a fence"},
      {apply_prompt("Output the final code."), "```", true, REQUEST_KIND_USER, "system message first"},
  };
  for (const auto& c : cases) {
    Json messages = Json::array();
    // The system entry must go in before the prompt, since its place at the front is what the last
    // row tests.
    if (c.with_system) messages.push_back({{"role", "system"}, {"content", "s"}});
    messages.push_back({{"role", "user"}, {"content", c.prompt}});
    messages.push_back({{"role", "assistant"}, {"content", c.assistant}});
    EXPECT_EQ(request_kind(messages), c.kind) << c.why;
  }
}

TEST(Continuation, Cases) {
  struct Case {
    const char* messages;
    bool continues;
  };
  // Only an assistant or tool entry after the last user message continues the turn. In the last
  // row the assistant entry comes before the user's and a developer entry follows, so the result
  // is false. A role given as a list is not read as "assistant".
  std::vector<Case> cases = {
      {R"([{"role":"user","content":"a"}])", false},
      {R"([{"role":"user","content":"a"},{"role":"assistant","content":"b"}])", true},
      {R"([{"role":"user","content":"a"},{"role":"tool","content":"r"}])", true},
      {R"([{"role":"system","content":"s"}])", false},
      {R"([{"role":"user","content":"a"},{"role":"user","content":""}])", false},
      {R"([{"role":"user","content":"a"},{"role":["assistant"],"content":"b"}])", false},
      {R"([{"role":"assistant","content":"b"},{"role":"user","content":"a"},{"role":"developer","content":"x"}])",
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(continues_visible_turn(J(c.messages)), c.continues) << c.messages;
}

TEST(Fingerprint, EqualsTheGoldenIds) {
  for (const auto& c : coretest::memory_golden()["fingerprints"]) {
    common::net::Headers headers;
    for (const auto& h : c["headers"]) headers.add(h[0], h[1]);
    EXPECT_EQ(request_fingerprint(headers), c["id"].get<std::string>()) << c["headers"].dump();
  }
  // The same ids again, each asked twice in a row and in reverse order: a
  // remembered digest is never handed to other headers.
  const auto& golden = coretest::memory_golden()["fingerprints"];
  for (auto it = golden.rbegin(); it != golden.rend(); ++it) {
    common::net::Headers headers;
    for (const auto& h : (*it)["headers"]) headers.add(h[0], h[1]);
    for (int k = 0; k < 2; ++k) EXPECT_EQ(request_fingerprint(headers), (*it)["id"].get<std::string>()) << k;
  }
}

TEST(Fingerprint, CredentialsNeverChangeIt) {
  common::net::Headers a;
  a.add("user-agent", "tool/1");
  // The copy shares the user agent, so the two sets differ in the credential headers alone. If
  // those counted, a change of key would make the same client look like another one.
  common::net::Headers b = a;
  b.add("Authorization", "Bearer one");
  b.add("x-api-key", "two");
  EXPECT_EQ(request_fingerprint(a), request_fingerprint(b));
}

}  // namespace

// The prefix normaliser against the plain definition on random texts built
// from the pieces that matter: cased and case-changing letters (final sigma,
// dotted capital I, Kelvin sign, capital sharp s), Unicode and ASCII white
// space runs, case-ignorable marks, the contract phrases, and heads long
// enough that the normaliser must grow its window several times.
TEST(NormalisedPrefix, AgreesWithThePlainDefinitionOnRandomTexts) {
  const std::vector<std::string> pieces = {
      "Tool", "OUTPUT", "for", "tool output for ", " tool call:", "Given the following...", " please reply",
      "ORIGINAL CODE: ```", "a", "Z", "\xCE\xA3",          /* capital sigma */
      "\xCE\x91\xCE\xA3",                                  /* alpha sigma: a final sigma */
      "\xC4\xB0",                                          /* dotted capital I */
      "\xE2\x84\xAA",                                      /* Kelvin sign */
      "\xE1\xBA\x9E",                                      /* capital sharp s */
      "'", ".", "\xCC\x81",                                /* combining acute */
      " ", "  ", "\n", "\t", "\r\n", "\x1c", "\xC2\xA0",   /* no-break space */
      "\xE2\x80\x83",                                      /* em space */
      "\xE3\x80\x80",                                      /* ideographic space */
      std::string(150, ' '), std::string(90, 'W')};
  // The empty phrase must match every text. The last two are the final and the ordinary small
  // sigma, which tell apart the two ways a leading capital sigma can be lowered.
  const std::vector<std::string> phrases = {"tool output for ", "given the following... please reply",
                                            "original code: ```", "a", "", "\xCF\x82", "\xCF\x83"};
  // The fixed seed, with plain remainders in place of library distributions, gives the same texts
  // on each platform, so a failing round can be repeated.
  std::mt19937 random(20261217);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int count = static_cast<int>(random() % 60);
    for (int i = 0; i < count; ++i) text += pieces[random() % pieces.size()];
    const std::string whole = normalised_text(text);
    for (std::size_t min_bytes : {std::size_t{0}, std::size_t{1}, std::size_t{16}, std::size_t{61}, std::size_t{400}}) {
      const std::string head = normalised_prefix(text, min_bytes);
      ASSERT_EQ(whole.compare(0, head.size(), head), 0) << "not a prefix: " << text;
      // The minimum applies to the normalised bytes and is capped by the whole: if the whole has
      // 25 bytes and 400 are asked for, all 25 must come back. A longer head than asked for is
      // allowed.
      ASSERT_GE(head.size(), std::min(min_bytes, whole.size())) << "too short: " << text;
    }
    // rfind with position 0 can match only at the start, so it serves as a plain starts-with test
    // on the full text.
    for (const auto& phrase : phrases)
      ASSERT_EQ(normalised_starts_with(text, phrase), whole.rfind(phrase, 0) == 0) << phrase << " in " << text;
  }
}

// ASCII text is normalised in one pass; on random texts of ASCII letters,
// white space of every kind and control bytes (now and then with a
// non-ASCII character, which takes the general way) it must give the plain
// definition: lower-cased, split on white space, joined by one blank.
TEST(NormalisedText, AgreesWithThePlainDefinitionOnRandomTexts) {
  // The three non-ASCII pieces must stay at the end, because the ASCII-only rounds leave them out
  // by position. The NUL is built by length, since a "\0" literal would convert to an empty
  // string.
  const std::vector<std::string> pieces = {"a", "Z", "Q", "~", "0", " ", "\t", "\n", "\r", "\x0b", "\x0c",
                                           "\x1c", "\x1f", std::string(1, '\0'), "\x01", "\x7f", "  ",
                                           "\xC3\x89", "\xC2\xA0", "\xCE\xA3"};
  std::mt19937 random(4848);
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    const bool ascii_only = round % 2 == 0;
    const int count = static_cast<int>(random() % 40);
    for (int i = 0; i < count; ++i) {
      // Even rounds draw from the first 17 of the 20 pieces, odd rounds from all of them.
      const std::string& piece = pieces[random() % (ascii_only ? pieces.size() - 3 : pieces.size())];
      text += piece;
    }
    std::string plain;
    for (const auto& word : common::split_whitespace(common::lower(text))) {
      // The blank goes in only between words, so white space at either end vanishes and a run
      // collapses: "a", tab, blank, "Z" becomes "a z".
      if (!plain.empty()) plain.push_back(' ');
      plain += word;
    }
    ASSERT_EQ(normalised_text(text), plain) << text;
  }
}
