// Prompt and message templates in the scripting world's str.format form:
// "{name}" is a placeholder, "{{" and "}}" stand for single braces.
//
// Pure; any thread.
#pragma once

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

namespace common {

/// A template that names a placeholder the caller did not fill, or holds a
/// single brace that opens or closes nothing.
class TemplateError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

using TemplateFills = std::map<std::string, std::string, std::less<>>;

/// Fills every placeholder and turns every doubled brace into one, in one
/// pass: text inserted for a placeholder is never scanned again, so braces
/// inside it stay as they are. Throws TemplateError for an unknown name or a
/// stray brace (a fault of the template, not of the inserted text).
std::string format_template(std::string_view tmpl, const TemplateFills& fills);

}  // namespace common
