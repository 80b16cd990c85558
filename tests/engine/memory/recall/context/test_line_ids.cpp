// Line ids: the golden table of the independent script, the switch, and the
// rule that an id is kept only where its number is the line's position.
#include <gtest/gtest.h>

#include "support/json_file.hpp"
#include "support/test_env.hpp"
#include "engine/memory/recall/context/line_ids.hpp"

namespace {

using namespace engine::memory::context;

// Each golden text goes through twice, first plain and then as its own numbered output. The second
// pass must change nothing, since its ids already carry their positions.
TEST(LineIds, GoldenTexts) {
  const nlohmann::json golden =
      testsupport::read_json_file(testsupport::source_dir() / "tests/engine/memory/recall/context/golden/pack_golden.json");
  for (const auto& c : golden["line_ids"]) {
    const std::string text = c["text"];
    const std::string numbered = c["numbered"];
    const LineIdOptions options{.width = c["width"].get<std::size_t>()};
    EXPECT_EQ(number_pack_lines(text, options), numbered) << text.substr(0, 60);
    EXPECT_EQ(number_pack_lines(numbered, options), numbered) << "numbering its own output";
  }
}

TEST(LineIds, TableOfEdgeCases) {
  struct Case {
    std::string text, numbered;
    // Least number of digits, padded with zeros; a row that omits it gets three.
    std::size_t width = 3;
  };
  std::string thousand, thousand_numbered;
  for (int i = 1; i <= 1000; ++i) thousand += "x\n";
  for (int i = 1; i <= 1000; ++i) {
    char id[16];
    // %03d sets a minimum, so 1000 comes out as L1000 with four digits.
    std::snprintf(id, sizeof id, "L%03d ", i);
    thousand_numbered += std::string(id) + "x\n";
  }
  // A trailing newline opens no further line, and empty text stays empty. L003 survives on the
  // third line, while L009 there gets L003 put in front. L0001 before \x1c is kept as an id, but
  // L2 on the second line is prefixed although its number fits, as it has fewer than three digits.
  // The literal is split after \x1c because the hex escape would otherwise swallow the letter a.
  for (const Case& c : std::vector<Case>{
           {"", ""},
           {"\n", "L001 \n"},
           {"a\nb", "L001 a\nL002 b"},
           {"a\n\n", "L001 a\nL002 \n"},
           {"a\r\nb\r\n", "L001 a\r\nL002 b\r\n"},
           {"x", "L00001 x", 5},
           {thousand, thousand_numbered},
           {"a\nb\nL003 foo\nd", "L001 a\nL002 b\nL003 foo\nL004 d"},
           {"a\nb\nc\nd\nL2048 is the L2 size\n", "L001 a\nL002 b\nL003 c\nL004 d\nL005 L2048 is the L2 size\n"},
           {"a\nb\nL009 foo\nd", "L001 a\nL002 b\nL003 L009 foo\nL004 d"},
           {"L0001\x1c" "a\nL2 b", "L0001\x1c" "a\nL002 L2 b"},
       }) {
    EXPECT_EQ(number_pack_lines(c.text, {.width = c.width}), c.numbered) << c.text.substr(0, 40);
  }
  EXPECT_TRUE(number_pack_lines(thousand).ends_with("L1000 x\n"));
}

TEST(LineIds, TheSwitch) {
  const std::string text = "# Project memory: p1\n";
  engine::memory::LocalRuntimeConfig config;
  EXPECT_EQ(number_pack_lines(text, {.on = false}), text);
  EXPECT_EQ(number_pack_lines("", {.on = true}), "");
  EXPECT_EQ(apply_line_ids_if_enabled(text), text);
  EXPECT_EQ(apply_line_ids_if_enabled(text, &config), text);
  config.pack_line_ids = true;
  EXPECT_EQ(apply_line_ids_if_enabled(text, &config), "L001 # Project memory: p1\n");
}

}  // namespace
