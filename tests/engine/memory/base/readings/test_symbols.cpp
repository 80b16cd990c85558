#include <gtest/gtest.h>

#include <filesystem>

#include "common/pytext.hpp"
#include "support/json_file.hpp"
#include "support/test_env.hpp"
#include "engine/memory/base/readings/symbols.hpp"

namespace readings = engine::memory::readings;
using Strings = std::vector<std::string>;

namespace {
const nlohmann::json& golden() {
  static const nlohmann::json g =
      testsupport::read_json_file(testsupport::source_dir() / "tests/engine/memory/base/readings/golden/symbols_golden.json");
  return g;
}
}  // namespace

// The oracle runs the same patterns on the scripting world's own engine:
// Unicode \w and \b, the case-insensitive file pattern, the fixed-width
// lookbehind, and the dotted-name filter against the finished file set.
TEST(ExtractSymbols, MatchesOracle) {
  for (const auto& c : golden()) {
    const std::string text = c["text"];
    SCOPED_TRACE(common::py_repr(text));
    const auto [symbols, files] = readings::extract_symbols(text);
    EXPECT_EQ(symbols, c["symbols"].get<Strings>());
    EXPECT_EQ(files, c["files"].get<Strings>());
  }
}

TEST(ExtractSymbols, AbsentTextGivesTwoEmptyListsAndQuerySymbolsUnitesBoth) {
  const auto [symbols, files] = readings::extract_symbols(std::nullopt);
  EXPECT_TRUE(symbols.empty());
  EXPECT_TRUE(files.empty());
  EXPECT_TRUE(readings::query_symbols("").empty());
  EXPECT_EQ(readings::query_symbols("Call os.path.join(a, b) in utils/helpers.py"),
            (std::set<std::string>{"join", "os.path.join", "utils/helpers.py"}));
}

TEST(ExtractSymbols, ReferenceMentionedTwiceIsListedOnceAndNoStringIsInBothLists) {
  const auto [symbols, files] = readings::extract_symbols("run_it() then run_it() on a.py and a.py and b.c.d");
  EXPECT_EQ(symbols, (Strings{"b.c.d", "run_it"}));
  EXPECT_EQ(files, (Strings{"a.py", "b.c"}));
}
