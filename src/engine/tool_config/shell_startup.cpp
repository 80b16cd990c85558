#include "engine/tool_config/shell_startup.hpp"

#include <glob.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "common/exec_path.hpp"
#include "common/pytext.hpp"
#include "settings/paths.hpp"
#include "engine/profile_text.hpp"

namespace engine::tool_config::shells {

namespace fs = std::filesystem;

namespace {

// The shells looked for, in the order they are named.
constexpr const char* kKnownShells[] = {"bash", "zsh", "fish", "sh", "dash", "ksh", "mksh", "tcsh", "csh",
                                        "nu", "xonsh", "elvish", "pwsh", "yash"};

bool known_shell(std::string_view name) {
  return std::any_of(std::begin(kKnownShells), std::end(kKnownShells), [&](const char* s) { return name == s; });
}

std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

bool name_char(char c, bool first) {
  return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (!first && c >= '0' && c <= '9');
}

// "NAME=..." (a shell assignment word): the name's length, else 0.
std::size_t assignment_name(std::string_view word) {
  std::size_t i = 0;
  while (i < word.size() && name_char(word[i], i == 0)) ++i;
  return i > 0 && i < word.size() && word[i] == '=' ? i : 0;
}

bool valid_name(std::string_view word) {
  if (word.empty()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (!name_char(word[i], i == 0)) return false;
  return true;
}

// Whether the quote `quote` that holds text[i], a backslash, lets it escape
// the next character: in double quotes, and in fish's single quotes before
// a quote or a backslash (a POSIX single quote ends at the next quote).
bool quoted_escape(std::string_view text, std::size_t i, char quote, bool fish) {
  if (text[i] != '\\' || i + 1 >= text.size()) return false;
  return quote == '"' || (fish && quote == '\'' && (text[i + 1] == '\'' || text[i + 1] == '\\'));
}

// A line cut into the commands a shell runs one after another: at ";",
// "&", "|" (and their doubles) outside quotes, up to a comment.
std::vector<std::string_view> statements_of(std::string_view line, bool fish = false) {
  std::vector<std::string_view> out;
  std::size_t start = 0, i = 0;
  char quote = 0;
  const auto cut = [&](std::size_t end) {
    const std::string_view s = common::strip(line.substr(start, end - start));
    if (!s.empty()) out.push_back(s);
  };
  for (; i < line.size(); ++i) {
    const char c = line[i];
    if (quote) {
      if (quoted_escape(line, i, quote, fish)) ++i;
      else if (c == quote) quote = 0;
      continue;
    }
    if (c == '\\') {
      ++i;
    } else if (c == '\'' || c == '"' || c == '`') {
      quote = c;
    } else if (c == '#' && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t' || line[i - 1] == ';')) {
      break;
    } else if (c == ';' || c == '&' || c == '|') {
      cut(i);
      while (i + 1 < line.size() && (line[i + 1] == ';' || line[i + 1] == '&' || line[i + 1] == '|')) ++i;
      start = i + 1;
    }
  }
  cut(std::min(i, line.size()));
  return out;
}

// A command cut into its words at blanks outside quotes; each word as written.
std::vector<std::string_view> words_of(std::string_view stmt, bool fish = false) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < stmt.size()) {
    while (i < stmt.size() && (stmt[i] == ' ' || stmt[i] == '\t')) ++i;
    if (i >= stmt.size()) break;
    const std::size_t start = i;
    char quote = 0;
    for (; i < stmt.size(); ++i) {
      const char c = stmt[i];
      if (quote) {
        if (quoted_escape(stmt, i, quote, fish)) ++i;
        else if (c == quote) quote = 0;
      } else if (c == '\\') {
        ++i;
      } else if (c == '\'' || c == '"' || c == '`') {
        quote = c;
      } else if (c == ' ' || c == '\t') {
        break;
      }
    }
    out.push_back(stmt.substr(start, std::min(i, stmt.size()) - start));
  }
  return out;
}

// "$HOME" or "${HOME}" at `text[i]`: its length, else 0.
std::size_t home_reference(std::string_view text, std::size_t i) {
  if (text.substr(i, 7) == "${HOME}") return 7;
  if (text.substr(i, 5) == "$HOME" && (i + 5 >= text.size() || !name_char(text[i + 5], false))) return 5;
  return 0;
}

// A word as a POSIX shell expands it, when that needs nothing but the home
// folder: quotes and backslashes resolved, a leading "~" and $HOME
// replaced; nullopt for any other expansion or an open quote.
std::optional<std::string> posix_word(std::string_view text, const std::string& home) {
  std::string out;
  std::size_t i = 0;
  const std::size_t n = text.size();
  if (n > 0 && text[0] == '~' && (n == 1 || text[1] == '/')) {
    out = home;
    i = 1;
  }
  while (i < n) {
    const char c = text[i];
    if (c == '\'') {
      const auto close = text.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      out.append(text.substr(i + 1, close - i - 1));
      i = close + 1;
    } else if (c == '"') {
      ++i;
      while (i < n && text[i] != '"') {
        if (text[i] == '\\' && i + 1 < n && std::strchr("$`\"\\", text[i + 1])) {
          out += text[i + 1];
          i += 2;
        } else if (const std::size_t h = home_reference(text, i)) {
          out += home;
          i += h;
        } else if (text[i] == '$' || text[i] == '`') {
          return std::nullopt;
        } else {
          out += text[i++];
        }
      }
      if (i >= n) return std::nullopt;
      ++i;
    } else if (c == '\\') {
      if (i + 1 >= n) return std::nullopt;
      out += text[i + 1];
      i += 2;
    } else if (const std::size_t h = home_reference(text, i)) {
      out += home;
      i += h;
    } else if (std::strchr("$`;&|<>()", c)) {
      return std::nullopt;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

// A word as fish expands it, on the same terms.
std::optional<std::string> fish_word(std::string_view text, const std::string& home) {
  std::string out;
  std::size_t i = 0;
  const std::size_t n = text.size();
  if (n > 0 && text[0] == '~' && (n == 1 || text[1] == '/')) {
    out = home;
    i = 1;
  }
  while (i < n) {
    const char c = text[i];
    if (c == '\'') {
      for (++i; i < n && text[i] != '\''; ++i) {
        if (text[i] == '\\' && i + 1 < n && (text[i + 1] == '\'' || text[i + 1] == '\\')) ++i;
        out += text[i];
      }
      if (i >= n) return std::nullopt;
      ++i;
    } else if (c == '"') {
      for (++i; i < n && text[i] != '"'; ++i) {
        if (text[i] == '\\' && i + 1 < n && std::strchr("\"\\$", text[i + 1])) {
          out += text[++i];
        } else if (text.substr(i, 5) == "$HOME" && (i + 5 >= n || !name_char(text[i + 5], false))) {
          out += home;
          i += 4;
        } else if (text[i] == '$') {
          return std::nullopt;
        } else {
          out += text[i];
        }
      }
      if (i >= n) return std::nullopt;
      ++i;
    } else if (c == '\\') {
      if (i + 1 >= n) return std::nullopt;
      out += text[i + 1];
      i += 2;
    } else if (text.substr(i, 5) == "$HOME" && (i + 5 >= n || !name_char(text[i + 5], false))) {
      out += home;
      i += 5;
    } else if (std::strchr("$()*?{}[]<>", c)) {
      return std::nullopt;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

// The files a loop's word list names: each word expanded, a glob matched
// (in name order; a pattern that matches nothing stays as written, as the
// shell leaves it).
std::optional<std::vector<std::string>> loop_items(const std::vector<std::string_view>& words,
                                                   const std::string& home) {
  std::vector<std::string> items;
  for (const auto word : words) {
    const auto text = posix_word(word, home);
    if (!text) return std::nullopt;
    if (text->find_first_of("*?[") == std::string::npos) {
      items.push_back(*text);
      continue;
    }
    glob_t g{};
    if (::glob(text->c_str(), 0, nullptr, &g) == 0)
      for (std::size_t k = 0; k < g.gl_pathc; ++k) items.emplace_back(g.gl_pathv[k]);
    else
      items.push_back(*text);
    ::globfree(&g);
  }
  return items;
}

// "$f", "${f}" (quoted or not): the name, else "".
std::string variable_reference(std::string_view word) {
  if (word.size() >= 2 && word.front() == '"' && word.back() == '"') word = word.substr(1, word.size() - 2);
  if (word.starts_with("${") && word.ends_with("}")) word = word.substr(2, word.size() - 3);
  else if (word.starts_with("$")) word = word.substr(1);
  else return {};
  return valid_name(word) ? std::string(word) : std::string();
}

std::string kind_of_file(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  if (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) != 0) return "dangling";
  if (S_ISREG(st.st_mode)) return "file";
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISDIR(st.st_mode)) return "a folder";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  return "a device";
}

bool below(const fs::path& path, const fs::path& folder) {
  const std::string p = path.lexically_normal().string();
  const std::string f = folder.lexically_normal().string();
  return p.size() > f.size() && p.compare(0, f.size(), f) == 0 && (f.ends_with("/") || p[f.size()] == '/');
}

}  // namespace

std::vector<std::string_view> lines_of(std::string_view raw) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < raw.size()) {
    auto lf = raw.find('\n', pos);
    if (lf == std::string_view::npos) lf = raw.size();
    std::string_view line = raw.substr(pos, lf - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    pos = lf + 1;
  }
  return lines;
}

bool UserShells::has(std::string_view name) const {
  return std::find(installed.begin(), installed.end(), name) != installed.end();
}

UserShells user_shells() {
  UserShells out;
  std::vector<std::string> listed;
  if (std::ifstream in("/etc/shells"); in) {
    std::string line;
    while (std::getline(in, line)) {
      const std::string_view entry = common::strip(line);
      if (entry.empty() || entry.front() == '#') continue;
      std::error_code ec;
      if (fs::exists(fs::path(entry), ec)) listed.push_back(fs::path(entry).filename().string());
    }
  }
  std::string login = fs::path(env_text("SHELL")).filename().string();
  if (login.empty())
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_shell)
      login = fs::path(entry->pw_shell).filename().string();
  if (known_shell(login)) out.login = login;
  for (const char* name : kKnownShells) {
    const bool present = std::find(listed.begin(), listed.end(), name) != listed.end() ||
                         common::find_on_path(name).has_value() || out.login == name;
    if (present) out.installed.emplace_back(name);
  }
  return out;
}

fs::path zsh_dir() {
  const std::string dir = env_text("ZDOTDIR");
  return dir.empty() ? settings::paths_detail::home_dir() : fs::path(dir);
}

namespace {

// Whether ~/.zshenv assigns ZDOTDIR itself (`export ZDOTDIR=...`,
// `ZDOTDIR=...`, `typeset -x ZDOTDIR=...`).
bool home_zshenv_sets_zdotdir() {
  std::optional<std::string> raw;
  try {
    const fs::path file = settings::paths_detail::home_dir() / ".zshenv";
    if (kind_of_file(file) != "file") return false;
    raw = read_profile_bytes(file);
  } catch (const std::exception&) {
    return false;
  }
  for (const auto line : lines_of(*raw))
    for (const auto stmt : statements_of(line))
      for (const auto word : words_of(stmt))
        if (assignment_name(word) && word.substr(0, assignment_name(word)) == "ZDOTDIR") return true;
  return false;
}

}  // namespace

fs::path zsh_env_dir() {
  const fs::path home = settings::paths_detail::home_dir();
  const std::string dir = env_text("ZDOTDIR");
  // A ZDOTDIR that ~/.zshenv exports was not there when zsh looked for its
  // first file: that was ~/.zshenv, and zsh reads no other .zshenv after it.
  if (dir.empty() || home_zshenv_sets_zdotdir()) return home;
  return dir;
}

fs::path fish_dir() {
  const std::string xdg = env_text("XDG_CONFIG_HOME");
  if (!xdg.empty() && xdg.front() == '/') return fs::path(xdg) / "fish";
  return settings::paths_detail::home_dir() / ".config" / "fish";
}

std::vector<View> views_for(const UserShells& shells) {
  std::vector<View> views;
  if (shells.has("bash")) {
    views.push_back({"bash terminals", "bash", false});
    views.push_back({"bash login shells", "bash", true});
  }
  if (shells.has("zsh")) {
    views.push_back({"zsh terminals", "zsh", false});
    views.push_back({"zsh login shells", "zsh", true});
  }
  if (shells.has("fish")) views.push_back({"fish", "fish", false});
  if (shells.login == "sh" || shells.login == "dash") views.push_back({shells.login + " login shells", shells.login, true});
  std::stable_partition(views.begin(), views.end(), [&](const View& v) { return v.shell == shells.login; });
  return views;
}

struct Reader::Event {
  enum Op { assign, export_mark, unexport, erase, wildcard } op;
  std::string name;
  std::optional<std::string> value;  // assign: nullopt when it cannot be told
  std::string why;                   // assign without a value, wildcard
  bool exported = false;             // assign: exports the name too
  bool in_block = false;
};

Reader::Reader(Markers markers, ContentOf content_of) : markers_(markers), content_of_(std::move(content_of)) {}
Reader::~Reader() = default;

std::optional<std::string> Reader::bytes_of(const fs::path& file) {
  if (content_of_)
    if (auto given = content_of_(file)) return given;
  const std::string kind = kind_of_file(file);
  if (kind == "missing") return std::nullopt;
  if (kind == "dangling") throw std::runtime_error(file.string() + " is a symbolic link to a file that does not exist");
  if (kind != "file") throw std::runtime_error(file.string() + " is " + kind + ", not a file the shell can read");
  try {
    return read_profile_bytes(file);
  } catch (const std::exception& e) {
    throw std::runtime_error(file.string() + " cannot be read (" + e.what() + ")");
  }
}

std::optional<std::string> Reader::enter(const fs::path& file, int depth, std::vector<Event>& out,
                                         std::vector<std::string>& stack) {
  if (depth > 8 || std::find(stack.begin(), stack.end(), file.string()) != stack.end()) return std::nullopt;
  std::optional<std::string> raw;
  try {
    raw = bytes_of(file);
  } catch (const std::exception& e) {
    out.push_back({Event::wildcard, "", std::nullopt, e.what()});
    return std::nullopt;
  }
  if (raw) stack.push_back(file.string());
  return raw;
}

void Reader::read_posix(const fs::path& file, int depth, std::vector<Event>& out, std::vector<std::string>& stack) {
  const std::optional<std::string> raw = enter(file, depth, out, stack);
  if (!raw) return;
  const std::string home = settings::paths_detail::home_dir().string();
  struct Loop {
    std::string var;
    std::vector<std::string> items;
  };
  std::vector<Loop> loops;
  bool in_block = false, in_ignore = false;
  const auto source = [&](std::string_view stmt, std::string_view word) {
    const std::string var = variable_reference(word);
    for (auto it = loops.rbegin(); !var.empty() && it != loops.rend(); ++it) {
      if (it->var != var) continue;
      for (const auto& item : it->items) {
        const fs::path p = fs::path(item).is_absolute() ? fs::path(item) : fs::path(home) / item;
        if (below(p, home)) read_posix(p, depth + 1, out, stack);
      }
      return;
    }
    const auto path = posix_word(word, home);
    if (!path) {
      out.push_back({Event::wildcard, "", std::nullopt,
                     file.string() + " runs `" + std::string(stmt) + "`, which cannot be followed"});
      return;
    }
    const fs::path p = fs::path(*path).is_absolute() ? fs::path(*path) : fs::path(home) / *path;
    // Files outside the home folder are the system's: they set none of the
    // variables this system manages.
    if (below(p, home)) read_posix(p, depth + 1, out, stack);
  };
  const auto assign = [&](std::string_view word, bool exported) {
    const std::size_t n = assignment_name(word);
    const std::string name(word.substr(0, n));
    const std::string_view value = word.substr(n + 1);
    auto text = posix_word(value, home);
    std::string why = text ? std::string() : file.string() + " sets it to " + std::string(value);
    out.push_back({Event::assign, name, std::move(text), std::move(why), exported, in_block});
  };
  for (const auto line : lines_of(*raw)) {
    const std::string_view stripped = common::strip(line);
    if (stripped.find(markers_.block_begin) != std::string_view::npos) in_block = true;
    if (stripped.find(markers_.ignore_begin) != std::string_view::npos) in_ignore = true;
    if (stripped.find(markers_.block_end) != std::string_view::npos) in_block = false;
    if (stripped.find(markers_.ignore_end) != std::string_view::npos) {
      in_ignore = false;
      continue;
    }
    if (in_ignore) continue;
    for (const auto stmt : statements_of(line)) {
      std::vector<std::string_view> words = words_of(stmt);
      static constexpr std::string_view kKeywords[] = {"then", "do", "else", "elif", "if", "while", "until", "{", "!"};
      while (!words.empty() && std::find(std::begin(kKeywords), std::end(kKeywords), words.front()) != std::end(kKeywords))
        words.erase(words.begin());
      if (words.empty()) continue;
      const std::string_view cmd = words.front();
      if (cmd == "for") {
        Loop loop;
        if (words.size() > 1) loop.var = std::string(words[1]);
        if (words.size() > 3 && words[2] == "in") {
          const auto items = loop_items({words.begin() + 3, words.end()}, home);
          if (items) loop.items = *items;
        }
        loops.push_back(std::move(loop));
      } else if (cmd == "done") {
        if (!loops.empty()) loops.pop_back();
      } else if (cmd == "." || cmd == "source") {
        if (words.size() > 1) source(stmt, words[1]);
      } else if (cmd == "eval") {
        // Text made when the shell runs: what it sets cannot be told here.
        out.push_back({Event::wildcard, "", std::nullopt,
                       file.string() + " runs `" + std::string(stmt) + "`, which cannot be followed"});
      } else if (cmd == "export" || cmd == "declare" || cmd == "typeset" || cmd == "readonly") {
        bool exported = cmd == "export", unexport = false;
        std::size_t k = 1;
        for (; k < words.size() && (words[k].starts_with("-") || words[k].starts_with("+")); ++k) {
          if (words[k] == "--") {
            ++k;
            break;
          }
          const bool minus = words[k].front() == '-';
          for (const char flag : words[k].substr(1)) {
            if (flag == 'f' || flag == 'F' || flag == 'p') k = words.size();  // functions, or a listing
            if (flag == 'x' && cmd != "export") (minus ? exported : unexport) = true;
            if (flag == 'n' && cmd == "export") unexport = true;
            if (k == words.size()) break;
          }
          if (k == words.size()) break;
        }
        for (; k < words.size(); ++k) {
          if (assignment_name(words[k])) {
            assign(words[k], exported && !unexport);
            if (unexport) out.push_back({Event::unexport, std::string(words[k].substr(0, assignment_name(words[k])))});
          } else if (valid_name(words[k]) && (exported || unexport)) {
            out.push_back({unexport ? Event::unexport : Event::export_mark, std::string(words[k])});
          }
        }
      } else if (cmd == "unset") {
        for (std::size_t k = 1; k < words.size(); ++k) {
          if (words[k] == "-f") break;
          if (valid_name(words[k])) out.push_back({Event::erase, std::string(words[k])});
        }
      } else if (assignment_name(cmd)) {
        // Assignments alone set shell variables; before a command they are
        // only that command's environment.
        const bool alone = std::all_of(words.begin(), words.end(), [](auto w) { return assignment_name(w) > 0; });
        if (alone)
          for (const auto word : words) assign(word, false);
      }
    }
  }
  stack.pop_back();
}

void Reader::read_fish(const fs::path& file, int depth, std::vector<Event>& out, std::vector<std::string>& stack) {
  const std::optional<std::string> raw = enter(file, depth, out, stack);
  if (!raw) return;
  const std::string home = settings::paths_detail::home_dir().string();
  bool in_block = false;
  for (const auto line : lines_of(*raw)) {
    const std::string_view stripped = common::strip(line);
    if (stripped.find(markers_.block_begin) != std::string_view::npos) in_block = true;
    if (stripped.find(markers_.block_end) != std::string_view::npos) in_block = false;
    for (const auto stmt : statements_of(line, /*fish=*/true)) {
      std::vector<std::string_view> words = words_of(stmt, /*fish=*/true);
      static constexpr std::string_view kKeywords[] = {"if", "else", "and", "or", "not", "begin", "then"};
      while (!words.empty() && std::find(std::begin(kKeywords), std::end(kKeywords), words.front()) != std::end(kKeywords))
        words.erase(words.begin());
      if (words.empty()) continue;
      if ((words[0] == "source" || words[0] == ".") && words.size() > 1) {
        const auto path = fish_word(words[1], home);
        if (!path) {
          out.push_back({Event::wildcard, "", std::nullopt,
                         file.string() + " runs `" + std::string(stmt) + "`, which cannot be followed"});
          continue;
        }
        const fs::path p = fs::path(*path).is_absolute() ? fs::path(*path) : fs::path(home) / *path;
        if (below(p, home)) read_fish(p, depth + 1, out, stack);
        continue;
      }
      if (words[0] != "set") continue;
      bool exported = false, unexport = false, erase = false, local = false, partial = false;
      std::size_t k = 1;
      for (; k < words.size() && words[k].starts_with("-"); ++k) {
        const std::string_view opt = words[k];
        if (opt == "--export") exported = true;
        else if (opt == "--unexport") unexport = true;
        else if (opt == "--erase") erase = true;
        else if (opt == "--local" || opt == "--function") local = true;
        else if (opt == "--append" || opt == "--prepend" || opt == "--query" || opt == "--names") partial = true;
        else if (!opt.starts_with("--"))
          for (const char flag : opt.substr(1)) {
            if (flag == 'x') exported = true;
            if (flag == 'u') unexport = true;
            if (flag == 'e') erase = true;
            if (flag == 'l' || flag == 'f') local = true;
            if (flag == 'a' || flag == 'p' || flag == 'q' || flag == 'n' || flag == 'S') partial = true;
          }
      }
      if (k >= words.size() || local || !valid_name(words[k])) continue;
      const std::string name(words[k]);
      if (erase) {
        out.push_back({Event::erase, name});
        continue;
      }
      if (partial) {
        out.push_back({Event::assign, name, std::nullopt, file.string() + " changes it with `" + std::string(stmt) + "`",
                       exported, in_block});
        continue;
      }
      std::optional<std::string> value = std::string();
      for (std::size_t v = k + 1; v < words.size() && value; ++v) {
        const auto part = fish_word(words[v], home);
        if (!part) value.reset();
        else *value += (v == k + 1 ? "" : " ") + *part;  // an exported list is joined by spaces
      }
      const std::string why = value ? std::string() : file.string() + " sets it with `" + std::string(stmt) + "`";
      out.push_back({Event::assign, name, value, why, exported && !unexport, in_block});
      if (unexport) out.push_back({Event::unexport, name});
    }
  }
  stack.pop_back();
}

const std::vector<Reader::Event>& Reader::events(const View& view) {
  const auto cached = cache_.find(view.label);
  if (cached != cache_.end()) return cached->second;
  std::vector<Event> out;
  std::vector<std::string> stack;
  const fs::path home = settings::paths_detail::home_dir();
  if (view.shell == "bash" && !view.login) {
    read_posix(home / ".bashrc", 0, out, stack);
  } else if (view.shell == "bash") {
    // bash takes the first that exists, following links (a dangling link
    // counts as absent).
    for (const char* login : {".bash_profile", ".bash_login", ".profile"})
      if (std::error_code ec; fs::exists(home / login, ec)) {
        read_posix(home / login, 0, out, stack);
        break;
      }
  } else if (view.shell == "zsh") {
    read_posix(zsh_env_dir() / ".zshenv", 0, out, stack);
    // The later files come from the ZDOTDIR that .zshenv leaves.
    fs::path dir = zsh_dir();
    for (const Event& e : out)
      if (e.op == Event::assign && e.name == "ZDOTDIR" && e.value && !e.value->empty()) dir = *e.value;
    for (const char* name : {".zprofile", ".zshrc", ".zlogin"}) {
      const bool login_only = std::string_view(name) != ".zshrc";
      if (!login_only || view.login) read_posix(dir / name, 0, out, stack);
    }
  } else if (view.shell == "fish") {
    const fs::path dir = fish_dir();
    std::vector<fs::path> conf;
    std::error_code ec;
    for (fs::directory_iterator it(dir / "conf.d", ec), end; !ec && it != end; it.increment(ec))
      if (it->path().extension() == ".fish") conf.push_back(it->path());
    std::sort(conf.begin(), conf.end(), [](const fs::path& a, const fs::path& b) {
      return a.filename().string() < b.filename().string();
    });
    for (const auto& p : conf) read_fish(p, 0, out, stack);
    read_fish(dir / "config.fish", 0, out, stack);
  } else {
    read_posix(home / ".profile", 0, out, stack);
  }
  return cache_.emplace(view.label, std::move(out)).first->second;
}

Value Reader::value(const View& view, std::string_view name) {
  Value v;
  bool exported = false;
  for (const Event& e : events(view)) {
    if (e.op == Event::wildcard) {
      v = {Value::unknown, e.why, false};
      exported = true;
      continue;
    }
    if (e.name != name) continue;
    switch (e.op) {
      case Event::assign:
        v = e.value ? Value{Value::set, *e.value, e.in_block} : Value{Value::unknown, e.why, e.in_block};
        exported = exported || e.exported;
        break;
      case Event::export_mark:
        exported = true;
        break;
      case Event::unexport:
        exported = false;
        break;
      case Event::erase:
        v = {};
        exported = false;
        break;
      case Event::wildcard:
        break;
    }
  }
  if (v.kind == Value::unknown) return v;
  if (v.kind == Value::set && exported) return v;
  return {};
}

}  // namespace engine::tool_config::shells
