#include "core/ingestion/gitignore.hpp"

#include "common/logging.hpp"

#include "core/storage/db.hpp"

#include <cctype>
#include <cstdint>
#include <algorithm>
#include <optional>
#include <unordered_set>

namespace core::ingestion {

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

// Matching without backtracking. A glob is cut at its "/" into components;
// a component of two or more stars alone is a globstar, any other is
// matched against one component of the path, where "*" cannot meet a "/".
// Within a component the stars cut the pattern into segments of one
// character each (literal, "?", class): the first segment must start the
// name, the last must end it, and each one between is taken at its leftmost
// place after the one before (any later place leaves less text for what
// follows, never more). The globstars cut the components in the same way
// and the groups between them are placed leftmost likewise. Every star and
// globstar is passed once: a component costs at most its name's length
// times its longest segment, whatever the number of stars.

using Span = GitWildMatcher::Span;

bool is_globstar(std::string_view comp) { return comp.size() >= 2 && comp.find_first_not_of('*') == npos; }

// The components of `glob` (separators: "/", and "\/", which also stands
// for a "/"; an escaped "/" can only ever meet a separator).
void split_components(std::string_view glob, std::vector<Span>& out) {
  std::size_t begin = 0;
  for (std::size_t i = 0; i < glob.size(); ++i) {
    if (glob[i] == '[') {
      const std::size_t end = parse_bracket(glob, i, std::nullopt, nullptr);
      if (end != npos) {
        i = end - 1;
        continue;
      }
    }
    if (glob[i] == '\\' && i + 1 < glob.size()) {
      if (glob[i + 1] == '/') {
        out.push_back({begin, i});
        begin = i + 2;
      }
      ++i;
      continue;
    }
    if (glob[i] == '/') {
      out.push_back({begin, i});
      begin = i + 1;
    }
  }
  out.push_back({begin, glob.size()});
}

// Matches one pattern character at text[ti] (a whole code point). Returns
// the text position after it, or npos. `pi` moves past the pattern
// character.
std::size_t match_one(std::string_view p, std::size_t& pi, std::string_view t, std::size_t ti) {
  if (ti >= t.size()) return npos;
  std::uint32_t cp = 0;
  const std::size_t len = char_length(t, ti, &cp);
  const char c = p[pi];
  if (c == '?') {
    ++pi;
    return ti + len;
  }
  if (c == '[') {
    bool matched = false;
    const std::size_t end = parse_bracket(p, pi, cp, &matched);
    if (end == npos || !matched) return npos;
    pi = end;
    return ti + len;
  }
  std::size_t at = pi;
  if (c == '\\' && at + 1 < p.size()) ++at;
  const std::size_t plen = char_length(p, at);
  if (plen != len || p.compare(at, plen, t.substr(ti, len)) != 0) return npos;
  pi = at + plen;
  return ti + len;
}

// The segment p[pb, pe) (no star) matched at t[ti...]: the text position
// after it, or npos.
std::size_t match_segment(std::string_view p, std::size_t pb, std::size_t pe, std::string_view t, std::size_t ti) {
  std::size_t pi = pb;
  while (pi < pe) {
    ti = match_one(p, pi, t, ti);
    if (ti == npos) return npos;
  }
  return ti;
}

// How many text characters the segment p[pb, pe) consumes.
std::size_t segment_chars(std::string_view p, std::size_t pb, std::size_t pe) {
  std::size_t n = 0;
  for (std::size_t pi = pb; pi < pe; ++n) {
    if (p[pi] == '[') {
      const std::size_t end = parse_bracket(p, pi, std::nullopt, nullptr);
      pi = end == npos ? pi + 1 : end;
    } else {
      if (p[pi] == '\\' && pi + 1 < pe) ++pi;
      pi += char_length(p, pi);
    }
  }
  return n;
}

// The star-free segments of component p[pb, pe), in order; `starred` tells
// whether there was any star.
void split_segments(std::string_view p, std::size_t pb, std::size_t pe, std::vector<Span>& out, bool& starred) {
  starred = false;
  std::size_t begin = pb;
  for (std::size_t i = pb; i < pe; ++i) {
    if (p[i] == '[') {
      const std::size_t end = parse_bracket(p, i, std::nullopt, nullptr);
      if (end != npos) i = end - 1;
    } else if (p[i] == '\\' && i + 1 < pe) {
      ++i;
    } else if (p[i] == '*') {
      out.push_back({begin, i});
      starred = true;
      while (i + 1 < pe && p[i + 1] == '*') ++i;
      begin = i + 1;
    }
  }
  out.push_back({begin, pe});
}

// Whether the component glob p[pb, pe) matches the whole name `t`.
bool match_component(std::string_view p, Span comp, std::string_view t) {
  std::vector<Span> segs;
  bool starred = false;
  split_segments(p, comp.begin, comp.end, segs, starred);
  if (!starred) return match_segment(p, comp.begin, comp.end, t, 0) == t.size();
  std::size_t ti = match_segment(p, segs.front().begin, segs.front().end, t, 0);
  if (ti == npos) return false;
  for (std::size_t k = 1; k + 1 < segs.size(); ++k) {
    if (segs[k].begin == segs[k].end) continue;
    std::size_t found = npos;
    for (std::size_t s = ti; s < t.size(); s += char_length(t, s)) {
      found = match_segment(p, segs[k].begin, segs[k].end, t, s);
      if (found != npos) break;
    }
    if (found == npos) return false;
    ti = found;
  }
  // The last segment ends the name: it starts as many characters before
  // the end as it consumes (counted forward, as the matching counts).
  const Span last = segs.back();
  std::vector<std::size_t> starts;
  for (std::size_t s = ti; s < t.size(); s += char_length(t, s)) starts.push_back(s);
  starts.push_back(t.size());
  const std::size_t n = segment_chars(p, last.begin, last.end);
  if (n >= starts.size()) return false;
  return match_segment(p, last.begin, last.end, t, starts[starts.size() - 1 - n]) == t.size();
}

// The first `count` components of a path.
struct Names {
  const std::vector<std::string_view>& all;
  std::size_t count;
  std::size_t size() const { return count; }
  std::string_view operator[](std::size_t i) const { return all[i]; }
};

// Whether the consecutive glob components comps[gb, ge) match the path
// components names[at, at + ge - gb).
bool match_group(std::string_view glob, const std::vector<Span>& comps, std::size_t gb, std::size_t ge,
                 const Names& names, std::size_t at) {
  if (at + (ge - gb) > names.size()) return false;
  for (std::size_t k = gb; k < ge; ++k)
    if (!match_component(glob, comps[k], names[at + k - gb])) return false;
  return true;
}

// Whether `glob` (already cut into `comps`) matches the path `names`.
bool match_path(std::string_view glob, const std::vector<Span>& comps, const Names& names) {
  std::vector<std::size_t> stars;  // positions of the globstar components
  for (std::size_t k = 0; k < comps.size(); ++k)
    if (is_globstar(glob.substr(comps[k].begin, comps[k].end - comps[k].begin))) stars.push_back(k);
  if (stars.empty()) return comps.size() == names.size() && match_group(glob, comps, 0, comps.size(), names, 0);
  // The group before the first globstar starts the path.
  if (!match_group(glob, comps, 0, stars.front(), names, 0)) return false;
  std::size_t at = stars.front();
  // The last group ends it; a trailing globstar stands for at least one
  // more component (everything below a directory, not the directory).
  const std::size_t last_begin = stars.back() + 1;
  const std::size_t last_size = comps.size() - last_begin;
  const std::size_t tail = last_size == 0 ? 1 : last_size;
  if (names.size() < at + tail) return false;
  const std::size_t limit = names.size() - tail;  // the middle groups end by here
  for (std::size_t g = 0; g + 1 < stars.size(); ++g) {
    const std::size_t gb = stars[g] + 1, ge = stars[g + 1];
    if (gb == ge) continue;
    bool placed = false;
    for (std::size_t s = at; s + (ge - gb) <= limit; ++s)
      if (match_group(glob, comps, gb, ge, names, s)) {
        at = s + (ge - gb);
        placed = true;
        break;
      }
    if (!placed) return false;
  }
  if (last_size == 0) return true;
  return match_group(glob, comps, last_begin, comps.size(), names, names.size() - last_size);
}

std::vector<std::string_view> path_names(std::string_view text) {
  std::vector<std::string_view> names;
  std::size_t begin = 0;
  for (std::size_t i = 0; i <= text.size(); ++i)
    if (i == text.size() || text[i] == '/') {
      names.push_back(text.substr(begin, i - begin));
      begin = i + 1;
    }
  return names;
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

bool wildmatch_path(std::string_view pattern, std::string_view text) {
  std::vector<Span> comps;
  split_components(pattern, comps);
  const auto names = path_names(text);
  return match_path(pattern, comps, Names{names, names.size()});
}

GitWildMatcher::GitWildMatcher(const std::vector<std::string>& lines, std::size_t lines_over_limit)
    : lines_over_limit_(lines_over_limit) {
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
    split_components(pat.glob, pat.components);
    patterns_.push_back(std::move(pat));
  }
  // Only the last occurrence of a pattern can decide: drop the earlier ones
  // (the same ignore file in many folders is kept once).
  std::unordered_set<std::string> seen;
  std::vector<Pattern> kept;
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    std::string key = std::string(1, static_cast<char>('0' + (it->negated ? 2 : 0) + (it->dir_only ? 1 : 0))) + it->glob;
    if (seen.insert(std::move(key)).second) kept.push_back(std::move(*it));
  }
  std::reverse(kept.begin(), kept.end());
  kept.shrink_to_fit();
  patterns_ = std::move(kept);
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
  const std::vector<std::string_view> names = path_names(path);

  // The last pattern that meets the path or one of its ancestor directories
  // decides.
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    bool hit = false;
    for (std::size_t count = 1; count < names.size() && !hit; ++count)
      hit = match_path(it->glob, it->components, Names{names, count});
    // Walkers hand over files, so a directory-only pattern meets the path
    // only through its ancestors.
    if (!hit && !it->dir_only) hit = match_path(it->glob, it->components, Names{names, names.size()});
    if (hit) return !it->negated;
  }
  return false;
}

}  // namespace core::ingestion
