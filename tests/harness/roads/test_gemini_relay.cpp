// The Gemini road's pieces that work on text alone: the cached-token tail of
// a stream and the model segment placed into the upstream path.
#include <gtest/gtest.h>

#include "harness/roads/gemini.hpp"
#include "harness/roads/gemini_relay.hpp"

namespace {

using harness::roads::CachedCountTail;

// Feeds the pieces in one at a time and then reads the figure. The largest occurrence still inside
// the kept tail wins, so 800 and 1200 give 1200 in either order. When no occurrence is left, the
// last figure found stays; when only a smaller one is left, that one takes over.
TEST(GeminiCachedTail, LargestOccurrenceInTheTail) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::int64_t expected;
  };
  // As long as the whole tail, so appending it pushes out everything before it.
  const std::string filler(harness::roads::CachedCountTail::TAIL_CHARS, 'x');
  // In the last case the pieces are 129 and TAIL_CHARS - 33 characters long, 96 too many together.
  // The first 96 fall out, and with them the 29 characters of the 900 entry, so 5 is the only
  // figure left.
  const std::vector<Case> cases = {
      {"sse event with usage", {"data: {\"usageMetadata\":{\"cachedContentTokenCount\":1200}}\n\n"}, 1200},
      {"800 then 1200", {"\"cachedContentTokenCount\": 800,", "\"cachedContentTokenCount\":1200"}, 1200},
      {"1200 then 800", {"\"cachedContentTokenCount\":1200,", "\"cachedContentTokenCount\":800"}, 1200},
      {"spaces around the colon (pretty array)", {"  \"cachedContentTokenCount\" :\n   77\n"}, 77},
      {"a quoted number is not taken", {"\"cachedContentTokenCount\":\"55\""}, 0},
      {"none at all", {"data: {\"candidates\":[]}\n\n"}, 0},
      {"key split across pieces is found in the tail", {"\"cachedContent", "TokenCount\":31"}, 31},
      {"an occurrence pushed out keeps its value", {"\"cachedContentTokenCount\":900", filler}, 900},
      {"the smaller one left in the tail takes over",
       {"\"cachedContentTokenCount\":900" + filler.substr(0, 100),
        "\"cachedContentTokenCount\":5" + filler.substr(0, harness::roads::CachedCountTail::TAIL_CHARS - 60), "y"},
       5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness::roads::CachedCountTail tail;
    for (const auto& p : c.pieces) tail.append(p);
    EXPECT_EQ(tail.cached_input_tokens(), c.expected);
  }
}

TEST(GeminiCachedTail, TailIsCountedInCharacters) {
  harness::roads::CachedCountTail tail;
  tail.append("\"cachedContentTokenCount\":42");
  // 65536 two-byte characters: the key (28 characters) is pushed out only
  // when counted in characters, and the figure found earlier stays.
  std::string wide;
  for (std::size_t i = 0; i < harness::roads::CachedCountTail::TAIL_CHARS; ++i) wide += "\xC3\xA9";
  tail.append(wide);
  EXPECT_EQ(tail.cached_input_tokens(), 42);
  // The kept 42 is not a minimum: its text has left the tail, so the smaller new figure replaces
  // it.
  tail.append("\"cachedContentTokenCount\":3");
  EXPECT_EQ(tail.cached_input_tokens(), 3);
}

// Characters that would change the meaning of the path are percent-encoded, and control characters
// give no segment at all.
TEST(GeminiModelSegment, NeverRewritesTheUpstreamRequest) {
  struct Case {
    std::string model;
    std::optional<std::string> segment;
  };
  // The explicit length 8 keeps the NUL and what follows it; without it the string would end at
  // "nul".
  const std::vector<Case> cases = {
      {"gemini-2.0-flash", "gemini-2.0-flash"},
      {"gemini-1.5-pro-latest", "gemini-1.5-pro-latest"},
      {"a#frag", "a%23frag"},
      {"a b", "a%20b"},
      {"100%", "100%25"},
      {"caf\xC3\xA9", "caf%C3%A9"},
      {"evil\r\nHost: x", std::nullopt},
      {std::string("nul\0byte", 8), std::nullopt},
      {"del\x7F", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(harness::roads::upstream_model_segment(c.model), c.segment);
  }
}

TEST(GeminiUrl, QueryNeverLogged) {
  EXPECT_EQ(harness::roads::url_without_query("http://h/v1beta/models/m:generateContent?key=SECRET&alt=sse"),
            "http://h/v1beta/models/m:generateContent");
  EXPECT_EQ(harness::roads::url_without_query("http://h/p"), "http://h/p");
}

}  // namespace
