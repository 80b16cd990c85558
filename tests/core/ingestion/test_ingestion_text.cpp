// The text forms a file's bytes take before they are chunked: UTF-8 with
// each invalid stretch replaced (as Python's decode with "replace" does)
// and line ends made LF (as its universal newlines do). The expected bytes
// come from Python 3 (`b.decode("utf-8", "replace")`
// and the newline translation of `open(path, newline=None)`).
#include "core/ingestion/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace text = core::ingestion::text;

namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

struct Case {
  std::string in;
  std::string want;
};

const std::vector<Case>& decode_cases() {
  static const std::vector<Case> cases = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"\x7f\x01", "\x7f\x01"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"\xe2\x82\xac euro", "\xe2\x82\xac euro"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\x80", R},
      {"\xc0\xaf", R + R},                       // overlong lead byte
      {"\xc2", R},                               // cut short at the end
      {"\xe0\x80\x80", R + R + R},               // overlong three-byte form
      {"\xe0\xa0", R},                           // one maximal subpart
      {"\xed\xa0\x80", R + R + R},               // a surrogate
      {"\xf4\x90\x80\x80", R + R + R + R},       // past U+10FFFF
      {"\xf0\x9f\x98", R},
      {"\xf5\x80", R + R},
      {"\xff\xfe", R + R},
      {"a\xe2\x82", "a" + R},
      {"\xe2\x82" "a", R + "a"},
      {"\xf0\x9f\x98\x80\x80", "\xf0\x9f\x98\x80" + R},
  };
  return cases;
}

TEST(IngestionText, DecodeReplacesEachInvalidStretchAsPythonDoes) {
  for (const auto& c : decode_cases()) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(text::decode_utf8_replace(c.in), c.want);
  }
}

// Each case again inside ASCII text, at every offset across two 8-byte words
// and with runs of every length after it: whatever the decoder does with
// runs of plain bytes, the stretch is found and replaced at its place.
TEST(IngestionText, DecodeFindsEachStretchAtAnyOffsetInPlainText) {
  for (const auto& c : decode_cases()) {
    for (std::size_t before = 0; before <= 17; ++before) {
      for (std::size_t after : {0, 1, 7, 8, 9, 23}) {
        const std::string head(before, 'x'), tail(after, 'y');
        SCOPED_TRACE(testing::PrintToString(c.in) + " after " + std::to_string(before) + " plain bytes, before " +
                     std::to_string(after));
        EXPECT_EQ(text::decode_utf8_replace(head + c.in + tail), head + c.want + tail);
        // Two stretches with plain text between them.
        EXPECT_EQ(text::decode_utf8_replace(c.in + head + c.in + tail), c.want + head + c.want + tail);
      }
    }
  }
}

TEST(IngestionText, UniversalNewlinesMakeEveryLineEndLf) {
  const std::vector<Case> cases = {
      {"", ""},
      {"no line end", "no line end"},
      {"a\nb\n", "a\nb\n"},
      {"a\r\nb\r\n", "a\nb\n"},
      {"a\rb\r", "a\nb\n"},
      {"\r\r\n\n\r", "\n\n\n\n"},
      {"a\r", "a\n"},
      {"\r\n", "\n"},
      {"x\r\r\ny", "x\n\ny"},
      {std::string(20, 'p') + "\r\n" + std::string(9, 'q') + "\r", std::string(20, 'p') + "\n" + std::string(9, 'q') + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(text::universal_newlines(c.in), c.want);
  }
}

}  // namespace
