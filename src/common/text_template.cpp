/*
 * Copies the template to the output in one left-to-right scan, swapping placeholders for their
 * values on the way.
 */
#include "common/text_template.hpp"

namespace common {

std::string format_template(std::string_view tmpl, const TemplateFills& fills) {
  std::string out;
  out.reserve(tmpl.size() + 256);
  for (std::size_t i = 0; i < tmpl.size();) {
    const char c = tmpl[i];
    // Pairs are tested before single braces, so "{{{name}}}" reads as "{{", "{name}", "}}" and
    // yields the value inside one pair of braces.
    if ((c == '{' || c == '}') && i + 1 < tmpl.size() && tmpl[i + 1] == c) {
      out.push_back(c);
      i += 2;
      continue;
    }
    if (c == '}') throw TemplateError("single '}' encountered in format string");
    if (c != '{') {
      out.push_back(c);
      ++i;
      continue;
    }
    const auto close = tmpl.find('}', i);
    if (close == std::string_view::npos) throw TemplateError("single '{' encountered in format string");
    const std::string_view name = tmpl.substr(i + 1, close - i - 1);
    const auto it = fills.find(name);
    if (it == fills.end()) throw TemplateError("no value for placeholder {" + std::string(name) + "}");
    out += it->second;
    i = close + 1;
  }
  return out;
}

}  // namespace common
