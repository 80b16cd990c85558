// Code symbols and file paths that a piece of free text mentions, found by
// pattern alone (no parsing) and tuned for recall: a spurious reference only
// makes an item be looked at again when that "file" changes.
//
// Memory writers store the two lists with each fact (and assertion);
// retrieval compares the query's references with them; dirty marking reads
// them back when a file or symbol changes.
//
// Pure functions; the patterns are compiled once and shared read-only, so any
// thread may call them.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace engine::memory::readings {

/// (symbols, files): each list free of duplicates and sorted by code point.
/// Files are paths ending in a known source, configuration or document
/// extension, and the dotfiles .env, .gitignore, .dockerignore and .npmrc;
/// symbols are call names, snake_case, CONSTANT_CASE, CamelCase and dotted
/// names (a dotted name that is a file, or the end of one, is left out).
/// Every reference is the exact substring of the text. Empty or absent text
/// gives two empty lists. Throws common::RegexError only for text that is
/// not valid UTF-8.
std::pair<std::vector<std::string>, std::vector<std::string>> extract_symbols(
    std::optional<std::string_view> text);

/// Both lists of `extract_symbols` as one set.
std::set<std::string> query_symbols(std::optional<std::string_view> text);

}  // namespace engine::memory::readings
