/*
 * Splits Python source into scopes by indentation and ranks them against a query with BM25.
 * plain_scopes_under finds the files and hands each text to plain_scopes_of, which cuts it into
 * scopes and stores their words. plain_bm25 splits the query with the same plain_words, so both
 * sides are compared in one form. Its result points into the caller's vector, which must outlive
 * it and stay unchanged.
 */
#include "support/plain_bm25.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace testsupport {

std::vector<std::string> plain_words(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  for (const char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (!word.empty()) {
      out.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

namespace {

// For a blank line this is npos, which callers test before they compare depths.
std::size_t indent_of(const std::string& line) { return line.find_first_not_of(' '); }

}  // namespace

std::vector<PlainScope> plain_scopes_of(const std::string& file, const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::vector<PlainScope> out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::size_t at = indent_of(lines[i]);
    if (at == std::string::npos) continue;
    std::string head = lines[i].substr(at);
    // Dropping the six characters of "async " leaves "def ", so both forms share the test below.
    if (head.starts_with("async def ")) head = head.substr(6);
    const std::size_t keyword = head.starts_with("def ") ? 4 : head.starts_with("class ") ? 6 : 0;
    if (!keyword) continue;
    // For "class Foo(Bar):" the keyword length is 6 and the bracket is at 9, so three characters,
    // "Foo", are taken.
    const std::string name = head.substr(keyword, head.find_first_of("(:[", keyword) - keyword);
    std::string body = lines[i];
    for (std::size_t j = i + 1; j < lines.size(); ++j) {
      const std::size_t inner = indent_of(lines[j]);
      // Blank lines do not end a scope. A nested def is part of its parent's body and also gets a
      // scope of its own, since the outer loop visits each line.
      if (inner != std::string::npos && inner <= at) break;
      body += "\n" + lines[j];
    }
    out.push_back(PlainScope{file, name, plain_words(body), body});
  }
  return out;
}

std::vector<PlainScope> plain_scopes_under(const std::filesystem::path& root, int* files_with_scopes) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
    if (entry.is_regular_file() && entry.path().extension() == ".py") files.push_back(entry.path());
  // Directory iteration has no specified order; sorting keeps tied scores in the same order from
  // run to run.
  std::sort(files.begin(), files.end());
  std::vector<PlainScope> scopes;
  int with = 0;
  for (const auto& path : files) {
    std::ifstream in(path, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto found = plain_scopes_of(std::filesystem::relative(path, root).string(), text);
    with += !found.empty();
    for (auto& s : found) scopes.push_back(std::move(s));
  }
  if (files_with_scopes) *files_with_scopes = with;
  return scopes;
}

std::vector<const PlainScope*> plain_bm25(const std::vector<PlainScope>& scopes, const std::string& query,
                                          std::size_t k) {
  if (scopes.empty()) return {};
  double average = 0;
  std::map<std::string, int> containing;
  for (const auto& s : scopes) {
    average += static_cast<double>(s.terms.size());
    // The set counts a word once per scope, however often it is repeated there.
    for (const auto& t : std::set<std::string>(s.terms.begin(), s.terms.end())) ++containing[t];
  }
  average /= static_cast<double>(scopes.size());
  const double n = static_cast<double>(scopes.size());
  const std::vector<std::string> query_words = plain_words(query);
  const std::set<std::string> terms(query_words.begin(), query_words.end());
  std::vector<std::pair<double, const PlainScope*>> ranked;
  for (const auto& s : scopes) {
    double score = 0;
    for (const auto& term : terms) {
      const double tf = static_cast<double>(std::count(s.terms.begin(), s.terms.end(), term));
      if (tf == 0) continue;
      const double df = containing[term];
      // With 3 scopes and the term in 1 of them, this is log(1 + 2.5 / 1.5), about 0.98. The added
      // 1 keeps it positive for terms found in every scope.
      const double idf = std::log(1 + (n - df + 0.5) / (df + 0.5));
      // In a scope of average length, one occurrence gives 2.2 / (1 + 1.2) = 1, so the term adds
      // exactly its idf.
      score += idf * tf * 2.2 / (tf + 1.2 * (0.25 + 0.75 * static_cast<double>(s.terms.size()) / average));
    }
    // Scopes that score 0 are ranked too, so a large k also returns scopes without a match.
    ranked.emplace_back(score, &s);
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<const PlainScope*> out;
  for (std::size_t i = 0; i < std::min(k, ranked.size()); ++i) out.push_back(ranked[i].second);
  return out;
}

}  // namespace testsupport
