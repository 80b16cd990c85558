#include <gtest/gtest.h>

#include <iterator>
#include <random>

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "proxy/providers/injection.hpp"
#include "proxy/providers/shim_fixture.hpp"

using proxy::providers::InjectionMode;
using proxy::providers::Json;

namespace {

const std::string H = "0123456789abcdef";
const std::string H_OLD = "fedcba9876543210";

const common::Clock& fixed() { return shimtest::golden_clock(); }

std::string marked(const std::string& text, const std::string& hash) {
  return proxy::providers::wrap_block_with_markers(text, hash, {}, fixed());
}

std::string wire(const Json& v) { return common::dumps(v); }

}  // namespace

TEST(Markers, WrappedBlockHasTheExactForm) {
  EXPECT_EQ(marked("body", H),
            "<!-- ty:hash=0123456789abcdef ts=2024-05-01T12:00:00Z -->\nbody\n<!-- /ty -->");
  EXPECT_EQ(proxy::providers::wrap_block_with_markers("b", "h1", "id7", fixed()),
            "<!-- ty:hash=h1 ts=2024-05-01T12:00:00Z block_id=id7 -->\nb\n<!-- /ty -->");
}

TEST(Markers, TimestampIsCutToTheSecond) {
  common::FixedClock c(common::UtcTime(std::chrono::microseconds(1714564800LL * 1000000 + 999999)));
  EXPECT_EQ(proxy::providers::marker_timestamp(c), "2024-05-01T12:00:00Z");
}

TEST(Markers, OpeningMarkerRecognition) {
  struct Case {
    std::string text;
    std::optional<std::string> hash;
  } cases[] = {
      {"<!-- ty:hash=abc123 ts=2024-01-01T00:00:00Z -->", "abc123"},
      {"x<!--ty:hash=abc-->y", "abc"},
      {"<!--\n\t ty:hash=abc \n ts=t block_id=b -->", "abc"},
      {"<!-- ty:hash=abc ts=2024-01-01T00:00:00Z-->", "abc"},  // the ts run gives "--" back
      {"<!-- ty:hash=abc\x1cts=t -->", "abc"},                  // file separator is whitespace there
      {"<!-- ty:hash=abc\u3000-->", "abc"},
      {"<!-- ty:hash=ABC ts=t -->", std::nullopt},            // uppercase hash
      {"<!-- ty:hash=abc other=1 -->", std::nullopt},         // unknown field
      {"<!-- ty:hash=abc block_id=b ts=t -->", std::nullopt}, // fields out of order
      {"<!-- ty:hash= ts=t -->", std::nullopt},
      {"<!-- ty:hash=abc ts= -->", std::nullopt},
      {"<!-- ty:hash=zz --> <!-- ty:hash=dd -->", "dd"},      // first recognisable marker counts
      {"no marker here", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto m = proxy::providers::find_marker_open(c.text);
    EXPECT_EQ(m ? std::optional(m->hash) : std::nullopt, c.hash) << common::py_repr(c.text);
  }
  EXPECT_TRUE(proxy::providers::delta_open_re().contains("<!-- ty:delta from_hash=ab to_hash=cd ts=x -->"));
  EXPECT_FALSE(proxy::providers::delta_open_re().contains("<!-- ty:delta from_hash=ab to_hash=cd ts=x extra=y -->"));
}

// One look at a text answers whether it holds the hash text and where its
// first opening marker is, as the two searches apart do: on texts where the
// two answers lie apart, overlap or mislead (a marker whose "<!--" stands
// before Unicode white space, a colon-heavy text that leaves the fast road,
// a first candidate whose pattern fails), and on random mixes of such fragments.
TEST(Markers, OneLookFindsTheHashTextAndTheMarkerAsTwoSearchesDo) {
  const std::string h = "ab12";
  auto check = [&](const std::string& text) {
    const auto marks = proxy::providers::hash_marks(text, h);
    EXPECT_EQ(marks.holds_hash, text.find("ty:hash=" + h) != std::string::npos) << common::py_repr(text);
    const auto plain = proxy::providers::find_marker_open(text);
    ASSERT_EQ(marks.marker.has_value(), plain.has_value()) << common::py_repr(text);
    if (plain) {
      EXPECT_EQ(marks.marker->start, plain->start) << common::py_repr(text);
      EXPECT_EQ(marks.marker->end, plain->end) << common::py_repr(text);
      EXPECT_EQ(marks.marker->hash, plain->hash) << common::py_repr(text);
    }
  };
  const std::string colons(5000, ':');
  const std::string cases[] = {
      "", "t", "ty:", "ty:hash=", "ty:hash=ab", "ty:hash=ab12", "<!--ty:hash=ab12-->", "<!-- ty:hash=ab12 -->",
      "x ty:hash=ab12 then <!-- ty:hash=cd -->",          // the hash text before another block's marker
      "<!-- ty:hash=cd --> then ty:hash=ab12",            // and after it
      "<!-- ty:hash=ab123 -->",                           // a longer hash holds the text too
      "<!--\xc2\xa0ty:hash=ab12 -->",                      // no-break space
      "<!--\xe3\x80\x80\x1c ty:hash=ab12 -->",             // ideographic space, file separator
      "<!--\xe2\x80\x8bty:hash=ab12 -->",                   // a zero-width space is none
      "<!-- x ty:hash=ab12 -->",                          // a word between
      "<!-- ty:hash=ZZ --> <!-- ty:hash=ab12 -->",        // the first candidate's pattern fails
      "<!-- ty:hash=ab12 x=1 --> <!-- ty:hash=ab12 -->",  // so does this one's, further on
      "<!--- ty:hash=ab12 -->", "<!- ty:hash=ab12 -->", "<!--<!-- ty:hash=ab12 -->",
      "<!-- ty:hash=ab12 ts=t block_id=b -->", "<!-- ty:hash=ab12 -- >",
      "\xc3\xa9<!-- ty:hash=ab12 \xc3\xa9-->",
      colons + "<!-- ty:hash=ab12 -->", colons + "ty:hash=ab12", colons + "<!-- ty:hash=cd -->" + colons,
      "ty:hash=ab" + colons + "<!--\nty:hash=ab12-->",
  };
  for (const std::string& text : cases) check(text);
  const std::string fragments[] = {"<!--", " ", "\xc2\xa0", "ty:hash=", "ab12", "ab", "cd", "-->", ":", "x",
                                   "\xe2\x80\x83", "ts=t", "<", "-", "\n"};
  std::mt19937 rng(77);
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    for (int k = static_cast<int>(rng() % 12); k > 0; --k) text += fragments[rng() % std::size(fragments)];
    check(text);
  }
}

// A block keeps the stamp of its first wrapping: wrapped again seconds later
// (the next turn of a conversation) it is the same bytes, so a provider's
// prompt cache keeps serving the prompt it starts. Another block is stamped
// at its own first wrapping, and the delta announcing a block takes its stamp.
TEST(Markers, ABlockKeepsTheStampOfItsFirstWrapping) {
  common::FixedClock later(fixed().now() + std::chrono::seconds(5));
  const std::string a = marked("same", H);
  const std::string b = proxy::providers::wrap_block_with_markers("same", H, {}, later);
  EXPECT_EQ(a, b);
  EXPECT_EQ(proxy::providers::find_marker_open(b)->hash, H);
  EXPECT_EQ(proxy::providers::block_timestamp(H, later), "2024-05-01T12:00:00Z");

  const std::string other = proxy::providers::wrap_block_with_markers("next", "abc987", {}, later);
  EXPECT_EQ(other, "<!-- ty:hash=abc987 ts=2024-05-01T12:00:05Z -->\nnext\n<!-- /ty -->");
  EXPECT_EQ(proxy::providers::wrap_block_with_markers("next", "abc987", {}, fixed()), other);
  EXPECT_NE(proxy::providers::format_delta_message(H, "abc987", std::nullopt, fixed()).find("ts=2024-05-01T12:00:05Z"),
            std::string::npos);
}

// Past BLOCK_STAMPS_KEPT hashes the least recently used one is forgotten and
// stamped anew at its next use; one used meanwhile keeps its stamp.
TEST(Markers, StampsOfTheLeastRecentlyUsedBlocksAreForgotten) {
  common::FixedClock first(fixed().now() + std::chrono::hours(1));
  common::FixedClock second(fixed().now() + std::chrono::hours(2));
  const std::string kept = proxy::providers::block_timestamp("aaaa0001", first);
  const std::string dropped = proxy::providers::block_timestamp("aaaa0002", first);
  for (std::size_t i = 0; i < proxy::providers::BLOCK_STAMPS_KEPT - 1; ++i) {
    if (i % 512 == 0) {
      EXPECT_EQ(proxy::providers::block_timestamp("aaaa0001", second), kept);
    }
    proxy::providers::block_timestamp("f" + std::to_string(i), second);
  }
  EXPECT_EQ(proxy::providers::block_timestamp("aaaa0001", second), kept);
  EXPECT_NE(proxy::providers::block_timestamp("aaaa0002", second), dropped);
}

TEST(Markers, MarkedBlockSearchIsLazyAndLiteral) {
  const std::string text = "a <!-- ty:hash=" + H_OLD + " --> one <!-- /ty --> b <!-- /ty --> c";
  const auto span = proxy::providers::find_marked_block(text, H_OLD);
  ASSERT_TRUE(span);
  EXPECT_EQ(text.substr(span->start, span->end - span->start),
            "<!-- ty:hash=" + H_OLD + " --> one <!-- /ty -->");
  EXPECT_FALSE(proxy::providers::find_marked_block("<!-- ty:hash=" + H_OLD + " --> no close", H_OLD));
  // A hash with characters that mean something in a pattern is taken literally.
  EXPECT_TRUE(proxy::providers::find_marked_block("<!-- ty:hash=a.b* -->x<!-- /ty -->", "a.b*"));
  EXPECT_FALSE(proxy::providers::find_marked_block("<!-- ty:hash=axbb -->x<!-- /ty -->", "a.b*"));
  EXPECT_EQ(proxy::providers::remove_marked_blocks("1" + marked("x", H) + "2" + marked("y", H) + "3", H), "123");
}

TEST(InspectMessages, FindsTheFirstMarkerInAnyRole) {
  struct Case {
    const char* name;
    Json messages;
    proxy::providers::InjectionMode mode;
    std::optional<std::size_t> index;
  } cases[] = {
      {"empty", Json::array(), proxy::providers::InjectionMode::FRESH_FULL, std::nullopt},
      {"none", Json::array({Json{{"role", "user"}, {"content", "hi"}}}), proxy::providers::InjectionMode::FRESH_FULL, std::nullopt},
      {"same hash in assistant",
       Json::array({Json{{"role", "user"}, {"content", "q"}}, Json{{"role", "assistant"}, {"content", marked("b", H)}}}),
       proxy::providers::InjectionMode::SKIP, 1},
      {"old hash", Json::array({Json{{"role", "user"}, {"content", "x" + marked("b", H_OLD)}}}), proxy::providers::InjectionMode::REPLACE, 0},
      {"first of two decides",
       Json::array({Json{{"role", "system"}, {"content", marked("b", H_OLD)}}, Json{{"role", "user"}, {"content", marked("b", H)}}}),
       proxy::providers::InjectionMode::REPLACE, 0},
      {"array content",
       Json::array({Json{{"role", "user"}, {"content", Json::array({Json{{"type", "text"}, {"text", marked("b", H)}}})}}}),
       proxy::providers::InjectionMode::SKIP, 0},
      {"null and number content hold nothing",
       Json::array({Json{{"role", "user"}, {"content", nullptr}}, Json{{"role", "user"}, {"content", 3}}}),
       proxy::providers::InjectionMode::FRESH_FULL, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto st = proxy::providers::inspect_messages_for_marker(c.messages, H);
    EXPECT_EQ(st.mode, c.mode) << c.name;
    EXPECT_EQ(st.marker_message_index, c.index) << c.name;
    EXPECT_EQ(st.existing_hash.has_value(), c.index.has_value()) << c.name;
  }
}

TEST(InjectMessages, PlacementTable) {
  const std::string w = marked("BLOCK", H);
  struct Case {
    const char* name;
    Json in;
    Json expect;
  } cases[] = {
      {"empty array", Json::array(), Json::array({Json{{"role", "system"}, {"content", w}}})},
      {"system text merged, other members kept in place",
       Json::array({Json{{"name", "n"}, {"role", "system"}, {"content", "mine"}, {"z", 1}}}),
       Json::array({Json{{"name", "n"}, {"role", "system"}, {"content", w + "\n\nmine"}, {"z", 1}}})},
      {"user first gets a system message in front",
       Json::array({Json{{"role", "user"}, {"content", "q"}}}),
       Json::array({Json{{"role", "system"}, {"content", w}}, Json{{"role", "user"}, {"content", "q"}}})},
      {"developer first is not merged",
       Json::array({Json{{"role", "developer"}, {"content", "d"}}}),
       Json::array({Json{{"role", "system"}, {"content", w}}, Json{{"role", "developer"}, {"content", "d"}}})},
      {"array system content keeps every part (image and non-object included)",
       Json::array({Json{{"role", "system"}, {"content", Json::array({Json{{"type", "text"}, {"text", "t"}},
                                                                       Json{{"type", "image_url"}, {"image_url", "u"}}, 5})}}}),
       Json::array({Json{{"role", "system"}, {"content", Json::array({Json{{"type", "text"}, {"text", w}},
                                                                       Json{{"type", "text"}, {"text", "t"}},
                                                                       Json{{"type", "image_url"}, {"image_url", "u"}}, 5})}}})},
      {"replace in the third message only",
       Json::array({Json{{"role", "user"}, {"content", "a"}}, Json{{"role", "assistant"}, {"content", "b"}},
                    Json{{"role", "user"}, {"content", "pre " + marked("old", H_OLD) + " post"}}}),
       Json::array({Json{{"role", "user"}, {"content", "a"}}, Json{{"role", "assistant"}, {"content", "b"}},
                    Json{{"role", "user"}, {"content", "pre " + w + " post"}}})},
      {"replace edits only the text part holding the block",
       Json::array({Json{{"role", "user"}, {"content", Json::array({Json{{"type", "image_url"}, {"image_url", "u"}},
                                                                     Json{{"type", "text"}, {"text", "x" + marked("o", H_OLD)}}})}}}),
       Json::array({Json{{"role", "user"}, {"content", Json::array({Json{{"type", "image_url"}, {"image_url", "u"}},
                                                                     Json{{"type", "text"}, {"text", "x" + w}}})}}})},
      {"old marker without close stays",
       Json::array({Json{{"role", "system"}, {"content", "<!-- ty:hash=" + H_OLD + " --> open"}}}),
       Json::array({Json{{"role", "system"}, {"content", "<!-- ty:hash=" + H_OLD + " --> open"}}})},
      {"same hash: unchanged",
       Json::array({Json{{"role", "user"}, {"content", marked("other text", H)}}}),
       Json::array({Json{{"role", "user"}, {"content", marked("other text", H)}}})},
  };
  for (const auto& c : cases) {
    const std::string before = wire(c.in);
    EXPECT_EQ(wire(proxy::providers::inject_into_openai_messages(c.in, "BLOCK", H, fixed())), wire(c.expect)) << c.name;
    EXPECT_EQ(wire(c.in), before) << c.name;
  }
}

TEST(InjectMessages, ReplacementTextIsLiteral) {
  const std::string block = R"(C:\Users\$1\x \\server $& \g<0> \1)";
  const Json in = Json::array({Json{{"role", "user"}, {"content", "a " + marked("old", H_OLD) + " b"}}});
  const Json out = proxy::providers::inject_into_openai_messages(in, block, H, fixed());
  EXPECT_EQ(out[0]["content"], "a " + marked(block, H) + " b");
}

TEST(DecideMode, Table) {
  struct Session {
    std::int64_t turn_id;
    double last_turn_at;
    std::optional<std::string> last_block_hash;
  };
  struct Case {
    Session s;
    double now;
    proxy::providers::InjectionMode expect;
  } cases[] = {
      {{1, 1000.0, H}, 1001.0, proxy::providers::InjectionMode::FRESH_FULL},
      {{2, 1000.0, H}, 4600.0, proxy::providers::InjectionMode::SKIP},          // exactly 3600 s idle is not stale
      {{2, 1000.0, H}, 4600.5, proxy::providers::InjectionMode::FRESH_FULL},
      {{2, 1000.0, H_OLD}, 1010.0, proxy::providers::InjectionMode::APPEND_DELTA},
      {{5, 1000.0, std::nullopt}, 1010.0, proxy::providers::InjectionMode::APPEND_DELTA},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(proxy::providers::decide_injection_mode(c.s, H, c.now), c.expect) << c.s.turn_id << " " << c.now;
  }
  EXPECT_EQ(proxy::providers::decide_injection_mode(Session{2, 0.0, H}, H, 20.0, 10.0), proxy::providers::InjectionMode::FRESH_FULL);
  EXPECT_EQ(proxy::providers::to_string(proxy::providers::InjectionMode::APPEND_DELTA), "append_delta");
}

TEST(Delta, MessageTextAndPlacement) {
  EXPECT_EQ(proxy::providers::format_delta_message("aa", "bb", std::nullopt, fixed()),
            "<!-- ty:delta from_hash=aa to_hash=bb ts=2024-05-01T12:00:00Z -->\n"
            "Context updated to hash bb\n<!-- /ty -->");
  EXPECT_EQ(proxy::providers::format_delta_message("aa", "bb", "", fixed()),
            "<!-- ty:delta from_hash=aa to_hash=bb ts=2024-05-01T12:00:00Z -->\n\n<!-- /ty -->");
  const std::string delta = proxy::providers::format_delta_message("aa", "bb", "new $1", fixed());
  EXPECT_TRUE(proxy::providers::delta_open_re().contains(delta));

  const Json delta_msg = Json{{"role", "system"}, {"content", delta}};
  EXPECT_EQ(wire(proxy::providers::append_delta_to_messages(Json::array(), "aa", "bb", "new $1", fixed())),
            wire(Json::array({delta_msg})));
  const Json one = Json::array({Json{{"role", "user"}, {"content", "q"}}});
  EXPECT_EQ(wire(proxy::providers::append_delta_to_messages(one, "aa", "bb", "new $1", fixed())),
            wire(Json::array({delta_msg, one[0]})));
  const Json three = Json::array({Json{{"role", "system"}, {"content", marked("b", "aa")}},
                                  Json{{"role", "assistant"}, {"content", "x"}},
                                  Json{{"role", "tool"}, {"content", "last"}}});
  const Json out = proxy::providers::append_delta_to_messages(three, "aa", "bb", "new $1", fixed());
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(wire(out[0]), wire(three[0]));
  EXPECT_EQ(wire(out[1]), wire(three[1]));
  EXPECT_EQ(wire(out[2]), wire(delta_msg));
  EXPECT_EQ(wire(out[3]), wire(three[2]));
  // The list taken over gives what the copy gives, whatever it holds.
  for (const Json& messages : {Json::array(), one, three, Json("not a list"), Json(nullptr)}) {
    Json taken = messages;
    EXPECT_EQ(wire(proxy::providers::append_delta_to_messages(std::move(taken), "aa", "bb", "new $1", fixed())),
              wire(proxy::providers::append_delta_to_messages(messages, "aa", "bb", "new $1", fixed())))
        << wire(messages);
  }
}

TEST(HashKeyLook, TheClientsBytesTellWhenNoValueCanHoldTheKey) {
  const struct {
    const char* text;
    bool may_hold;
  } cases[] = {
      {R"({"messages":[{"role":"user","content":"plain text: a=b"}]})", false},
      {R"({"messages":[{"role":"user","content":"<!-- ty:hash=abc -->"}]})", true},
      {R"({"model":"ty:hash=abc"})", true},
      {R"({"k":"caf\u00e9 \u2014 \n \" \\ \/"})", false},
      {R"({"k":"t\u0079:hash=abc"})", true},
      {R"({"k":"ty\u003Ahash=abc"})", true},
      {R"({"k":"ty:has\u0068=abc"})", true},
      {R"({"k":"\u00e9\u00E9\u005c"})", true},  // an escaped character of the key's range: looked at
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(proxy::providers::client_text_may_hold_hash_key(c.text), c.may_hold) << c.text;
}
