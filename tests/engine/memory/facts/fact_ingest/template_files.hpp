// The shipped prompt templates read straight from the source tree, apart
// from the loader, so that a prompt can be compared with the file itself.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/test_env.hpp"

namespace extractortest {

inline std::string template_file(const std::string& name) {
  std::ifstream in(testsupport::source_dir() / "resources" / "prompts" / name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

/// The template with `text` in place of its one `placeholder`.
inline std::string filled(const std::string& name, const std::string& placeholder, const std::string& text) {
  std::string tmpl = template_file(name);
  const auto at = tmpl.find(placeholder);
  EXPECT_NE(at, std::string::npos) << name << " lacks " << placeholder;
  EXPECT_EQ(tmpl.find(placeholder, at + 1), std::string::npos) << name << ": one placeholder expected";
  return at == std::string::npos ? tmpl : tmpl.replace(at, placeholder.size(), text);
}

}  // namespace extractortest
