// Reading values out of parsed TOML the way the configuration loaders need
// it: strict UTF-8 parsing with a typed error, truthiness and the text form
// of a value found where text is expected.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <toml++/toml.h>

namespace settings {

/// Parses TOML 1.0 text. Throws UnicodeDecodeError for bytes that are not
/// UTF-8 and TOMLDecodeError (with `source`, line and column) for bad syntax.
toml::table parse_toml_document(std::string_view text, std::string_view source);

/// Truth value: booleans as they are, numbers unless zero, strings, arrays
/// and tables unless empty; dates and times are true.
bool toml_truthy(const toml::node& node);

/// Text form of a value: strings unchanged, integers in decimal, floats as
/// Python writes them, booleans as True/False, arrays and tables in Python's
/// list and dict notation, dates and times in ISO form.
std::string toml_text_form(const toml::node& node);

/// A configured profile value as the profile selection takes it: nullopt when
/// the node is missing or not truthy, else its text form.
std::optional<std::string> toml_configured_text(const toml::node* node);

}  // namespace settings
