// One-pass template filling: placeholders, doubled braces, inserted text
// that is never scanned again, and the faults of a template.
#include <gtest/gtest.h>

#include "common/text_template.hpp"

namespace {

TEST(TextTemplate, FillsInOnePass) {
  const common::TemplateFills fills{{"a", "{b}"}, {"b", "B"}, {"empty", ""}};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"x{a}y", "x{b}y"},  // inserted text is not filled again
      {"{b}{b}", "BB"},
      {"{{b}} {{ }}", "{b} { }"},
      {"{{{b}}}", "{B}"},
      {"[{empty}]", "[]"},
      {"no placeholders", "no placeholders"},
      {"", ""},
  };
  for (const auto& [tmpl, want] : cases) EXPECT_EQ(common::format_template(tmpl, fills), want) << tmpl;
}

TEST(TextTemplate, FaultsOfTheTemplateThrow) {
  const common::TemplateFills fills{{"a", "1"}};
  for (const char* bad : {"{missing}", "open { only", "close } only", "{a"})
    EXPECT_THROW(common::format_template(bad, fills), common::TemplateError) << bad;
}

}  // namespace
