// A plain BM25 over a Python tree's functions and classes: the fixed
// yardstick that the block's code recall is measured beside. Deliberately
// simple and independent of the engine's code: scopes are found by their
// `def`/`class` line and indentation, words are lower-case ASCII runs of
// letters and digits (an identifier's parts are words), nothing is stemmed.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

struct PlainScope {
  std::string file;  // as given to plain_scopes_of (a relative path)
  std::string name;  // the bare name of the def or class
  std::vector<std::string> terms;
  std::string text;  // the scope's lines
};

/// Lower-case ASCII words and numbers of a text.
std::vector<std::string> plain_words(std::string_view text);

/// Every def and class of a Python file: its line and the lines below it
/// that are indented deeper.
std::vector<PlainScope> plain_scopes_of(const std::string& file, const std::string& text);

/// The scopes of every .py file under `root`, files named relative to it.
/// `files_with_scopes` (when given) counts the files that have one.
std::vector<PlainScope> plain_scopes_under(const std::filesystem::path& root, int* files_with_scopes = nullptr);

/// Okapi BM25 (k1 1.2, b 0.75): the `k` best scopes for the query, ties in
/// the given order.
std::vector<const PlainScope*> plain_bm25(const std::vector<PlainScope>& scopes, const std::string& query,
                                          std::size_t k);

}  // namespace testsupport
