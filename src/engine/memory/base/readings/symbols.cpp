#include "engine/memory/base/readings/symbols.hpp"

#include <string>

#include "common/regex.hpp"

namespace engine::memory::readings {

namespace {
// The classes are written out so that the extraction sees text the way the
// patterns' home dialect does, whatever PCRE2's own defaults are:
// - a word character is a letter or a number of any script, or "_"; marks
//   (U+0301) and connector punctuation (U+203F) are not, although PCRE2 10.43
//   and later count them in its UCP \w;
// - white space includes U+001C..U+001F and U+0085, which PCRE2's \s leaves
//   out.
// Every \b of these patterns stands next to a character that the pattern
// itself requires to be a word character ([A-Za-z_] first, a letter or digit
// last, an extension's letters), so each boundary is the one-sided test: no
// word character before the start, none after the end.
const std::string W = R"([\p{L}\p{N}_])";
const std::string S = R"([\t\n\x0b\f\r\x1c-\x20\x85\xa0\x{1680}\x{2000}-\x{200a}\x{2028}\x{2029}\x{202f}\x{205f}\x{3000}])";
// The ASCII test first: it turns down positions inside an ASCII word
// without a Unicode property lookup.
const std::string START = "(?<![A-Za-z0-9_])(?<!" + W + ")";
const std::string END = "(?!" + W + ")";

// The file pattern, "(?:[\w./\\-]+[/\\])?[\w.-]+\.(?:ext)\b", is matched
// case-insensitively with the home dialect's folding, which also pairs "i"
// with U+0130 and U+0131 (PCRE2 pairs only k with U+212A and s with U+017F,
// as it does).
//
// Searched as written, it is quadratic: inside a long run of path characters
// without a usable extension ("a.b.a.b..." or "x.py" followed by such a run)
// every start position scans to the end of the run. Its matches can only
// start where a run of path characters D = [\w./\\-] starts, or one
// character later when the run starts with a separator: from the run's start
// the pattern can already reach every segment between separators that a
// later start could reach, except the one right after a leading separator,
// and after a match no segment of the run further right can end another one
// (the match already ends in the rightmost segment that has a usable
// extension, at its rightmost one). So the pattern below only tries those
// two positions and each run is scanned a bounded number of times.
const std::string D = R"([\p{L}\p{N}_./\\-])";
const std::string EXT =
    R"((?:py|js|ts|tsx|jsx|toml|ya?ml|json|txt|md|env|cfg|ini|lock|rs|go|java|rb|sql|sh|cpp|hpp|c|h))";
std::string file_pattern() {
  std::string ext = EXT;
  // "ini" with the dotted and dotless i.
  ext.replace(ext.find("|ini|"), 5, R"(|[i\x{130}\x{131}]n[i\x{130}\x{131}]|)");
  return "(?:(?<!" + D + ")(?:" + D + "+[/\\\\])?|(?<=(?<!" + D + ")[/\\\\]))" + R"([\p{L}\p{N}_.-]+\.)" + ext +
         END;
}

struct Patterns {
  common::Regex file{file_pattern(), common::Regex::Options{.caseless = true}};
  common::Regex dotfile{"(?<![\\p{L}\\p{N}_.])(\\.(?:env|gitignore|dockerignore|npmrc))" + END};
  common::Regex call{START + "([a-zA-Z_][a-zA-Z0-9_]*)" + S + "*\\("};
  common::Regex snake{START + "([A-Za-z][A-Za-z0-9]*(?:_[A-Za-z0-9]+)+)" + END};
  common::Regex constant{START + "([A-Z][A-Z0-9]*(?:_[A-Z0-9]+)+)" + END};
  common::Regex camel{START + "((?:[A-Z][a-z0-9]+){2,}|[A-Z]{2,}[a-z][A-Za-z0-9]*)" + END};
  common::Regex dotted{START + "([A-Za-z_][A-Za-z0-9_]*(?:\\.[A-Za-z_][A-Za-z0-9_]*)+)" + END};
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

}  // namespace engine::memory::readings
