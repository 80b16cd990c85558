#include "quillmere/layer3/ingestion/gitignore.hpp"

#include "common/logging.hpp"

#include "quillmere/layer3/db.hpp"

#include <cctype>
#include <cstdint>
#include <optional>

namespace quillmere::layer3::ingestion {

namespace {

constexpr std::size_t npos = std::string_view::npos;

std::shared_ptr<spdlog::logger> log() {
  // The matcher is part of the file policy and logs under its name.
  return common::named_logger("quillmere.layer3.ingestion.denylist");
}

// One code point at `pos` (a byte that starts no valid sequence counts as
// itself), so that "?" and classes consume whole characters.
std::size_t char_length(std::string_view s, std::size_t pos, std::uint32_t* cp = nullptr) {
  auto b = static_cast<unsigned char>(s[pos]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 1;
  if (pos + len > s.size()) len = 1;
  for (std::size_t i = 1; i < len; ++i)
    if ((static_cast<unsigned char>(s[pos + i]) & 0xc0) != 0x80) len = 1;
  if (cp) {
    std::uint32_t v = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
    for (std::size_t i = 1; i < len; ++i) v = (v << 6) | (static_cast<unsigned char>(s[pos + i]) & 0x3f);
    *cp = v;
  }
  return len;
}

bool in_class(std::string_view name, std::uint32_t c) {
  if (c > 0x7f) return false;
  auto ch = static_cast<char>(c);
  auto is = [&](std::string_view n) { return name == n; };
  if (is("alnum")) return std::isalnum(static_cast<unsigned char>(ch));
  if (is("alpha")) return std::isalpha(static_cast<unsigned char>(ch));
  if (is("blank")) return ch == ' ' || ch == '\t';
  if (is("cntrl")) return std::iscntrl(static_cast<unsigned char>(ch));
  if (is("digit")) return ch >= '0' && ch <= '9';
  if (is("graph")) return std::isgraph(static_cast<unsigned char>(ch));
  if (is("lower")) return ch >= 'a' && ch <= 'z';
  if (is("print")) return std::isprint(static_cast<unsigned char>(ch));
  if (is("punct")) return std::ispunct(static_cast<unsigned char>(ch));
  if (is("space")) return std::isspace(static_cast<unsigned char>(ch));
  if (is("upper")) return ch >= 'A' && ch <= 'Z';
  if (is("xdigit")) return std::isxdigit(static_cast<unsigned char>(ch));
  return false;
}

bool known_class(std::string_view name) {
  for (std::string_view n : {"alnum", "alpha", "blank", "cntrl", "digit", "graph", "lower", "print",
                             "punct", "space", "upper", "xdigit"})
    if (n == name) return true;
  return false;
}

// Parses the bracket expression that starts at `pat[pos] == '['`. Returns the
// position just past its closing "]", or npos when it is not well formed.
// When `c` is given, `*matched` tells whether the class accepts it.
std::size_t parse_bracket(std::string_view pat, std::size_t pos, std::optional<std::uint32_t> c,
                          bool* matched) {
  std::size_t i = pos + 1;
  bool negate = false;
  if (i < pat.size() && (pat[i] == '!' || pat[i] == '^')) {
    negate = true;
    ++i;
  }
  bool hit = false;
  bool first = true;
  while (i < pat.size()) {
    if (pat[i] == ']' && !first) {
      if (matched) *matched = (hit != negate);
      return i + 1;
    }
    first = false;
    if (pat[i] == '[' && i + 1 < pat.size() && pat[i + 1] == ':') {
      auto close = pat.find(":]", i + 2);
      if (close == npos) return npos;
      auto name = pat.substr(i + 2, close - i - 2);
      if (!known_class(name)) return npos;
      if (c && in_class(name, *c)) hit = true;
      i = close + 2;
      continue;
    }
    std::uint32_t lo = 0;
    if (pat[i] == '\\') {
      if (++i >= pat.size()) return npos;
    }
    i += char_length(pat, i, &lo);
    std::uint32_t hi = lo;
    if (i + 1 < pat.size() && pat[i] == '-' && pat[i + 1] != ']') {
      ++i;
      if (pat[i] == '\\' && ++i >= pat.size()) return npos;
      i += char_length(pat, i, &hi);
    }
    if (c && *c >= lo && *c <= hi) hit = true;
  }
  return npos;
}

// The answer depends only on the two positions, so each (pi, ti) state that
// failed is remembered: a pattern with many stars then costs at most
// |pattern| x |text| steps instead of backtracking through every way of
// spreading the text over its stars (a hostile ignore file could stall a
// walk for hours otherwise).
class WildMatch {
 public:
  WildMatch(std::string_view p, std::string_view t) : p_(p), t_(t) {
    if (p.find('*') != npos) failed_.assign((p.size() + 1) * (t.size() + 1), false);
  }

  bool operator()(std::size_t pi, std::size_t ti) {
    if (failed_.empty()) return run(pi, ti);
    const std::size_t state = pi * (t_.size() + 1) + ti;
    if (failed_[state]) return false;
    const bool hit = run(pi, ti);
    if (!hit) failed_[state] = true;
    return hit;
  }

 private:
  bool run(std::size_t pi, std::size_t ti);

  std::string_view p_, t_;
  std::vector<bool> failed_;
};

bool WildMatch::run(std::size_t pi, std::size_t ti) {
  const std::string_view p = p_, t = t_;
  auto& wm = *this;
  while (pi < p.size()) {
    char c = p[pi];
    if (c == '*') {
      std::size_t q = pi;
      while (q < p.size() && p[q] == '*') ++q;
      bool whole_component = (q - pi >= 2) && (pi == 0 || p[pi - 1] == '/') &&
                             (q == p.size() || p[q] == '/');
      if (whole_component) {
        if (q == p.size()) return true;  // trailing "**": everything below
        std::size_t rest = q + 1;        // "**/": zero or more directories
        if (wm(rest, ti)) return true;
        for (std::size_t s = ti; s < t.size(); ++s)
          if (t[s] == '/' && wm(rest, s + 1)) return true;
        return false;
      }
      // Any other run of stars is one "*": never crosses "/".
      if (q == p.size()) return t.find('/', ti) == npos;
      for (std::size_t s = ti;;) {
        if (wm(q, s)) return true;
        if (s >= t.size() || t[s] == '/') return false;
        s += char_length(t, s);
      }
    }
    if (ti >= t.size()) return false;
    if (c == '?') {
      if (t[ti] == '/') return false;
      ti += char_length(t, ti);
      ++pi;
      continue;
    }
    if (c == '[') {
      if (t[ti] == '/') return false;
      std::uint32_t cp = 0;
      std::size_t len = char_length(t, ti, &cp);
      bool matched = false;
      std::size_t end = parse_bracket(p, pi, cp, &matched);
      if (end == npos || !matched) return false;
      pi = end;
      ti += len;
      continue;
    }
    if (c == '\\') {
      if (++pi >= p.size()) return false;
      c = p[pi];
    }
    if (t[ti] != c) return false;
    ++pi;
    ++ti;
  }
  return ti == t.size();
}

// Why a pattern cannot be interpreted, or empty when it can.
std::string_view validate_glob(std::string_view glob) {
  if (glob.empty()) return "names nothing";
  for (std::size_t i = 0; i < glob.size(); ++i) {
    if (glob[i] == '\\') {
      if (i + 1 >= glob.size()) return "trailing backslash";
      ++i;
    } else if (glob[i] == '[') {
      std::size_t end = parse_bracket(glob, i, std::nullopt, nullptr);
      if (end == npos) return "unclosed or malformed bracket expression";
      i = end - 1;
    }
  }
  return {};
}

// Git trims trailing blanks unless they are escaped with a backslash.
std::string_view trim_trailing_spaces(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0 && s[end - 1] == ' ') {
    std::size_t backslashes = 0;
    for (std::size_t k = end - 1; k > 0 && s[k - 1] == '\\'; --k) ++backslashes;
    if (backslashes % 2 == 1) break;
    --end;
  }
  return s.substr(0, end);
}

}  // namespace

bool wildmatch_path(std::string_view pattern, std::string_view text) { return WildMatch(pattern, text)(0, 0); }

GitWildMatcher::GitWildMatcher(const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    std::string_view s = trim_trailing_spaces(line);
    if (s.empty() || s.front() == '#') continue;
    Pattern pat;
    if (s.front() == '!') {
      pat.negated = true;
      s.remove_prefix(1);
    }
    if (!s.empty() && s.back() == '/') {
      // An escaped "/" would still be a separator; only the plain one marks
      // a directory pattern.
      pat.dir_only = true;
      s.remove_suffix(1);
    }
    bool anchored = s.find('/') != npos;
    if (!s.empty() && s.front() == '/') s.remove_prefix(1);
    std::string_view why = validate_glob(s);
    if (why.empty() && s.find_first_not_of('/') == npos) why = "names nothing";
    if (!why.empty()) {
      log()->debug("gitignore pattern skipped ({}): {}", why, line);
      skipped_.push_back(line);
      continue;
    }
    pat.glob = anchored ? std::string(s) : "**/" + std::string(s);
    patterns_.push_back(std::move(pat));
  }
}

bool GitWildMatcher::matches(std::string_view relative_path) const {
  std::string path(relative_path);
#ifdef _WIN32
  for (auto& ch : path)
    if (ch == '\\') ch = '/';
#endif
  while (path.size() > 2 && path.compare(0, 2, "./") == 0) path.erase(0, 2);
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (path.empty()) return false;

  // The path itself and each of its ancestor directories, shortest first.
  std::vector<std::string_view> prefixes;
  std::string_view whole(path);
  for (std::size_t i = 0; i < whole.size(); ++i)
    if (whole[i] == '/' && i > 0) prefixes.push_back(whole.substr(0, i));

  bool ignored = false;
  for (const auto& pat : patterns_) {
    bool hit = false;
    for (auto prefix : prefixes)
      if (WildMatch(pat.glob, prefix)(0, 0)) {
        hit = true;
        break;
      }
    // Walkers hand over files, so a directory-only pattern meets the path
    // only through its ancestors.
    if (!hit && !pat.dir_only) hit = WildMatch(pat.glob, whole)(0, 0);
    if (hit) ignored = !pat.negated;
  }
  return ignored;
}

}  // namespace quillmere::layer3::ingestion
