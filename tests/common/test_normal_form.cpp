/*
 * Pins normal_form against fixed input and output pairs, and collapse_whitespace with one case of
 * its own.
 */
#include "common/normal_form.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/pytext.hpp"

TEST(NormalForm, FoldsCompatibilityCaseAndSpacing) {
  // Some literals are split because a hex escape takes in each hex digit after it: \x9f followed
  // directly by e would read as one oversized escape.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  Favorite   Color ", "favorite color"},
      {"\xef\xbc\xa6\xef\xbc\xaf\xef\xbc\xaf Bar", "foo bar"},  // full-width FOO
      {"\xef\xac\x81le", "file"},                               // the ligature fi
      {"Stra\xc3\x9f" "e", "strasse"},
      {"e\xcc\x81", "\xc3\xa9"},                                // e + combining acute
      {"a\xc2\xa0" "b\xe2\x80\x83" "c\x1f" "d", "a b c d"},     // no-break, em space, U+001F
      {"\t\n", ""},
      {"", ""},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(common::normal_form(text), expected) << common::py_repr(text);
  }
  EXPECT_EQ(common::collapse_whitespace("  a \t b\n"), "a b");
}
