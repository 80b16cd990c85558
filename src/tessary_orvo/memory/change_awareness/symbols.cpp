#include "tessary_orvo/memory/change_awareness/symbols.hpp"

#include "common/regex.hpp"

namespace tessary_orvo::memory::change_awareness {

namespace {
// PCRE2 with UCP gives \w, \b and case-insensitive matching the Unicode
// meaning these patterns are written for; [A-Za-z] ranges stay ASCII. \s is
// widened by U+001C..U+001F, which the patterns' home dialect counts as
// whitespace and PCRE2 does not.
struct Patterns {
  common::Regex file{
      R"((?:[\w./\\-]+[/\\])?[\w.-]+\.(?:py|js|ts|tsx|jsx|toml|ya?ml|json|txt|md|env|cfg|ini|lock|rs|go|java|rb|sql|sh|cpp|hpp|c|h)\b)",
      common::Regex::Options{.caseless = true}};
  common::Regex dotfile{R"((?<![\w.])(\.(?:env|gitignore|dockerignore|npmrc))\b)"};
  common::Regex call{R"(\b([a-zA-Z_][a-zA-Z0-9_]*)[\s\x{1c}-\x{1f}]*\()"};
  common::Regex snake{R"(\b([A-Za-z][A-Za-z0-9]*(?:_[A-Za-z0-9]+)+)\b)"};
  common::Regex constant{R"(\b([A-Z][A-Z0-9]*(?:_[A-Z0-9]+)+)\b)"};
  common::Regex camel{R"(\b((?:[A-Z][a-z0-9]+){2,}|[A-Z]{2,}[a-z][A-Za-z0-9]*)\b)"};
  common::Regex dotted{R"(\b([A-Za-z_][A-Za-z0-9_]*(?:\.[A-Za-z_][A-Za-z0-9_]*)+)\b)"};
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

void add_matches(const common::Regex& re, std::string_view text, std::size_t group,
                 std::set<std::string>& out) {
  for (const auto& m : re.find_all(text)) out.emplace(m.str(group));
}

bool ends_with_any(const std::set<std::string>& files, std::string_view name) {
  for (const auto& f : files)
    if (f.size() >= name.size() && std::string_view(f).substr(f.size() - name.size()) == name) return true;
  return false;
}
}  // namespace

std::pair<std::vector<std::string>, std::vector<std::string>> extract_symbols(
    std::optional<std::string_view> text) {
  if (!text || text->empty()) return {};
  const Patterns& p = patterns();
  std::set<std::string> files;
  add_matches(p.file, *text, 0, files);
  add_matches(p.dotfile, *text, 1, files);
  std::set<std::string> symbols;
  for (const common::Regex* re : {&p.call, &p.snake, &p.constant, &p.camel}) add_matches(*re, *text, 1, symbols);
  // The file set is complete here: a dotted name that is a file, or the tail
  // of one ("helpers.py" of "utils/helpers.py"), is not a symbol.
  for (const auto& m : p.dotted.find_all(*text)) {
    const std::string_view name = m.str(1);
    if (!ends_with_any(files, name)) symbols.emplace(name);
  }
  // std::set<std::string> orders by bytes, which for UTF-8 is code-point order.
  return {std::vector<std::string>(symbols.begin(), symbols.end()),
          std::vector<std::string>(files.begin(), files.end())};
}

std::set<std::string> query_symbols(std::optional<std::string_view> text) {
  auto [symbols, files] = extract_symbols(text);
  std::set<std::string> out(symbols.begin(), symbols.end());
  out.insert(files.begin(), files.end());
  return out;
}

}  // namespace tessary_orvo::memory::change_awareness
