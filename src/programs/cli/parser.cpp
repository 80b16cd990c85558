/*
 * Parses command lines by the rules of Python's argparse and lays out usage and help text in the
 * same style. An ArgumentParser holds argument specs and, if declared, subcommands with parsers of
 * their own; a Run handles one level and hands the words after a subcommand to a nested Run that
 * writes into the same ParsedArgs. A Run first turns the words into a pattern string, then
 * alternates between matching positionals against that pattern and consuming options. Usage errors
 * and the help or version exit travel as exceptions to ArgumentParser::parse, which turns them
 * into a status. Command code then reads the record through typed accessors, which treat a wrong
 * field name or type as a programming error.
 */
#include "programs/cli/parser.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "common/pytext.hpp"

namespace programs::cli {

// ---------------------------------------------------------------------------
// ParsedArgs

bool ParsedArgs::has(std::string_view field) const { return fields.find(field) != fields.end(); }

// Run::parse stores a default for the arguments of each level it enters, so a missing field means
// that the code asked for a name its command does not declare, not that the user left something
// out.
const ArgValue& ParsedArgs::at(std::string_view field) const {
  auto it = fields.find(field);
  if (it == fields.end())
    throw std::logic_error("command '" + command + "' has no argument field '" + std::string(field) + "'");
  return it->second;
}

namespace {
// Separates two cases: a field that holds no value gives nullptr, while a field that holds a
// different type throws, since then the accessor does not fit the argument's declaration.
template <class T>
const T* typed(const ArgValue& value, std::string_view field) {
  if (std::holds_alternative<std::monostate>(value)) return nullptr;
  if (const T* v = std::get_if<T>(&value)) return v;
  throw std::logic_error("argument field '" + std::string(field) + "' holds another type");
}
}  // namespace

// Returns a copy, or nullopt when the argument was not given and has no default; callers add their
// own fallback with value_or.
std::optional<std::string> ParsedArgs::text(std::string_view field) const {
  const auto* v = typed<std::string>(at(field), field);
  return v ? std::optional<std::string>(*v) : std::nullopt;
}

std::optional<std::int64_t> ParsedArgs::integer(std::string_view field) const {
  const auto* v = typed<std::int64_t>(at(field), field);
  return v ? std::optional<std::int64_t>(*v) : std::nullopt;
}

std::optional<double> ParsedArgs::decimal(std::string_view field) const {
  const auto* v = typed<double>(at(field), field);
  return v ? std::optional<double>(*v) : std::nullopt;
}

// An unset flag reads false rather than throwing, because add_argument gives store_true arguments
// a false default.
bool ParsedArgs::flag(std::string_view field) const {
  const auto* v = typed<bool>(at(field), field);
  if (!v) throw std::logic_error("argument field '" + std::string(field) + "' is not a flag");
  return *v;
}

// The reference points into this record, so it must not outlive the record or a change of the
// field.
const std::vector<std::string>& ParsedArgs::list(std::string_view field) const {
  const auto* v = typed<std::vector<std::string>>(at(field), field);
  if (!v) throw std::logic_error("argument field '" + std::string(field) + "' is not a list");
  return *v;
}

// ---------------------------------------------------------------------------
// Text helpers

namespace {

// Layout counts code points, not UTF-8 bytes: an em dash takes three bytes but must count as one
// column, or lines holding one would break too early.
std::u32string decode(std::string_view s) { return common::to_u32(s); }
std::string encode(std::u32string_view s) { return common::from_u32(s); }
std::size_t length(std::string_view s) { return common::cp_len(s); }

// Space and the ASCII controls from tab to carriage return. A no-break space is not among them and
// therefore never becomes a break point.
bool is_space(char32_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
// Python's \w on the texts shown here: ASCII word characters, plus letters
// outside ASCII (punctuation and symbol blocks excluded).
bool is_word(char32_t c) {
  // The range test comes first because std::isalnum is defined just for unsigned char values and
  // EOF.
  if (c < 0x80) return std::isalnum(static_cast<int>(c)) || c == '_';
  // Below U+00C0 the feminine and masculine ordinals and the micro sign count as letters; the
  // multiplication and division signs above it do not.
  if (c < 0xC0 || c == 0xD7 || c == 0xF7) return c == 0xAA || c == 0xB5 || c == 0xBA;
  // Covers general punctuation, arrows and other symbols, so an em dash is not a word character.
  if (c >= 0x2000 && c <= 0x2BFF) return false;
  if (c >= 0x3000 && c <= 0x303F) return false;
  // Python's surrogateescape puts undecodable bytes into this range; they are not letters.
  if (c >= 0xDC80 && c <= 0xDCFF) return false;
  return true;
}
// An underscore passes as a letter here, since is_word accepts it and just the digits are taken
// out.
bool is_letter(char32_t c) { return is_word(c) && !is_digit(c); }
// The characters that may stand directly before a run of dashes for that run to become a chunk of
// its own.
bool is_word_punct(char32_t c) {
  return is_word(c) || c == '!' || c == '"' || c == '\'' || c == '&' || c == '.' || c == ',' ||
         c == '?';
}

// textwrap's chunking: whitespace runs, words, and words split after a
// hyphen that stands between letters ("start-at-login" -> "start-", "at-",
// "login").
std::vector<std::u32string> wrap_chunks(const std::u32string& t) {
  // The chunks joined in order give the text back unchanged; dropping blanks at line ends is left
  // to wrap.
  std::vector<std::u32string> chunks;
  const std::size_t n = t.size();
  auto letter_at = [&](std::size_t k) { return k < n && is_letter(t[k]); };
  // Two or more hyphens with a word character behind them act as a dash: "a--b" gives "a", "--"
  // and "b". A single hyphen never qualifies and is judged by the letter rules further down.
  auto hyphen_run_then_word = [&](std::size_t k) {
    std::size_t m = k;
    while (m < n && t[m] == '-') ++m;
    return m - k >= 2 && m < n && is_word(t[m]);
  };
  std::size_t i = 0;
  while (i < n) {
    if (is_space(t[i])) {
      std::size_t j = i;
      while (j < n && is_space(t[j])) ++j;
      chunks.push_back(t.substr(i, j - i));
      i = j;
      continue;
    }
    // The test on the previous character keeps a leading "--name" in one piece: at the start of
    // the text or after a blank the dashes belong to the word that follows.
    if (i > 0 && is_word_punct(t[i - 1]) && hyphen_run_then_word(i)) {
      std::size_t j = i;
      while (t[j] == '-') ++j;
      chunks.push_back(t.substr(i, j - i));
      i = j;
      continue;
    }
    std::size_t end = n;
    // Starting at i + 1 gives the chunk at least one character, so the outer loop always advances;
    // j == n ends the last word.
    for (std::size_t j = i + 1; j <= n; ++j) {
      if (j < n && t[j] == '-') {
        // Two letters, or letter-hyphen-letter, must precede the hyphen. "e-mail" therefore stays
        // whole, as a single letter stands before its hyphen.
        bool behind = (j >= 2 && is_letter(t[j - 2]) && is_letter(t[j - 1])) ||
                      (j >= 3 && is_letter(t[j - 3]) && t[j - 2] == '-' && is_letter(t[j - 1]));
        // The mirror rule for the text behind the hyphen: two letters or letter-hyphen-letter, so
        // "plan-b" is not split either.
        bool ahead = letter_at(j + 1) &&
                     (letter_at(j + 2) || (j + 2 < n && t[j + 2] == '-' && letter_at(j + 3)));
        if (behind && ahead) {
          // The hyphen stays with the left part, so a line broken here ends in it.
          end = j + 1;
          break;
        }
      }
      if (j == n || is_space(t[j])) {
        end = j;
        break;
      }
      // Stops the word in front of a dash run; the next pass of the outer loop then takes the run
      // as its own chunk.
      if (is_word_punct(t[j - 1]) && hyphen_run_then_word(j)) {
        end = j;
        break;
      }
    }
    chunks.push_back(t.substr(i, end - i));
    i = end;
  }
  return chunks;
}

bool blank(const std::u32string& s) {
  return std::all_of(s.begin(), s.end(), [](char32_t c) { return is_space(c); });
}

// textwrap.wrap(text, width) with its defaults.
std::vector<std::string> wrap(std::string_view text, std::size_t width) {
  auto chunks = wrap_chunks(decode(text));
  // Reversed so that the next chunk is at the back, where it can be taken or shortened cheaply.
  std::reverse(chunks.begin(), chunks.end());
  std::vector<std::string> lines;
  while (!chunks.empty()) {
    std::vector<std::u32string> line;
    std::size_t len = 0;
    // Blanks that would open a line are dropped, except on the first line, where leading blanks of
    // the text are kept.
    if (!lines.empty() && blank(chunks.back())) chunks.pop_back();
    while (!chunks.empty()) {
      if (len + chunks.back().size() <= width) {
        len += chunks.back().size();
        line.push_back(std::move(chunks.back()));
        chunks.pop_back();
      } else {
        break;
      }
    }
    // Reached with a word that fits on no line at all. It fills the rest of the current line: at
    // width 11, "see " uses 4 columns, so the first 7 characters of a 15-character word go here
    // and the other 8 onto the next line.
    if (!chunks.empty() && chunks.back().size() > width) {
      // A word longer than a whole line is broken, after a hyphen if it can be.
      std::size_t space_left = width < 1 ? 1 : width - len;
      auto& chunk = chunks.back();
      // On a line that is already full this is 0: an empty piece is pushed, dropped again as blank
      // below, and the word starts on the next line with the whole width.
      std::size_t end = space_left;
      if (chunk.size() > space_left && space_left > 0) {
        // The search stops at space_left - 1 so that the hyphen itself still fits. Something other
        // than hyphens must precede it, or a long "--option" would be cut right after its dashes.
        auto hyphen = chunk.rfind(U'-', space_left - 1);
        if (hyphen != std::u32string::npos && hyphen > 0 &&
            std::any_of(chunk.begin(), chunk.begin() + static_cast<long>(hyphen),
                        [](char32_t c) { return c != '-'; }))
          end = hyphen + 1;
      }
      line.push_back(chunk.substr(0, end));
      chunk.erase(0, end);
    }
    // A blank chunk at the end of a line is dropped; a line that held nothing else is then empty
    // and is not written.
    if (!line.empty() && blank(line.back())) line.pop_back();
    if (!line.empty()) {
      std::u32string joined;
      for (auto& c : line) joined += c;
      lines.push_back(encode(joined));
    }
  }
  return lines;
}

// A space is written just before the next visible character, so leading and trailing blanks vanish
// and inner runs, line breaks included, shrink to one. Working on bytes is sound because no byte
// of a multi-byte UTF-8 character falls in the tested range.
std::string collapse_whitespace(std::string_view text) {
  std::string out;
  bool in_space = false;
  for (char c : text) {
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
      in_space = true;
    } else {
      if (in_space && !out.empty()) out.push_back(' ');
      in_space = false;
      out.push_back(c);
    }
  }
  return out;
}

// Changes ASCII letters alone and leaves other bytes as they are. It makes the default value name
// of an option, "max_rows" to "MAX_ROWS".
std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string spaces(std::size_t n) { return std::string(n, ' '); }

// Internal control flow of one parse.
struct UsageError {
  // The level that failed, not the root, so that the message shows the usage of the subcommand the
  // words belonged to.
  const ArgumentParser* parser;
  std::string message;
};
struct EarlyExit {
  // Thrown after the help or version text has been written; it unwinds through nested levels and
  // skips the checks for missing and unknown arguments.
  int status;
};

}  // namespace

// COLUMNS wins if it is a number from 1 to 99999; other values are ignored, not reported. Next
// comes the terminal behind standard output, and 80 when there is none, for example when the
// output is piped.
int terminal_width() {
  if (const char* env = std::getenv("COLUMNS"); env && *env) {
    if (auto v = common::parse_int(env); v && *v > 0 && *v < 100000) return static_cast<int>(*v);
  }
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

// ---------------------------------------------------------------------------
// Help and usage, laid out like argparse's HelpFormatter

class HelpFormatter {
 public:
  // Two columns stay free at the right edge, so 80 columns give a width of 78. Help texts start at
  // column 24 at the latest and move left on narrow terminals: 30 columns give a width of 28 and a
  // limit of 8, and the limit never falls below 4.
  HelpFormatter(const ArgumentParser& parser, int columns)
      : p_(parser),
        width_(static_cast<std::size_t>(std::max(columns - 2, 1))),
        max_help_position_(std::min<std::size_t>(24, std::max<std::size_t>(width_ > 20 ? width_ - 20 : 0, 4))) {}

  // Returns a single line if it fits, else lines broken between parts, so "[--opt VALUE]" is never
  // torn apart. Options are listed before positionals, whatever the order of declaration.
  std::string usage_block() const {
    const std::string prefix = "usage: ";
    std::vector<std::string> opt_parts, pos_parts;
    for (const auto& a : p_.arguments_) {
      // Hidden arguments are left out of usage and help but still parse.
      if (a.hidden) continue;
      if (!a.option_strings.empty()) {
        // Usage shows the first spelling alone; help lists the others through invocation.
        if (takes_value(a))
          opt_parts.push_back("[" + a.option_strings.front() + " " + option_metavar(a) + "]");
        else
          opt_parts.push_back("[" + a.option_strings.front() + "]");
      } else if (a.optional_positional) {
        pos_parts.push_back("[" + positional_metavar(a) + "]");
      } else {
        pos_parts.push_back(positional_metavar(a));
      }
    }
    if (p_.subcommand_dest_) {
      pos_parts.push_back(p_.subcommand_metavar_);
      pos_parts.push_back("...");
    }
    std::vector<std::string> all = opt_parts;
    all.insert(all.end(), pos_parts.begin(), pos_parts.end());
    std::string usage = p_.prog_;
    if (!all.empty()) usage += " " + join(all, " ");
    const std::size_t text_width = width_;
    if (length(prefix) + length(usage) <= text_width) return prefix + usage + "\n";

    auto get_lines = [&](std::vector<std::string> parts, const std::string& indent,
                         const std::string* first_prefix) {
      std::vector<std::string> lines;
      std::vector<std::string> line;
      // Starts one short because a separator is counted with each part, including the first, which
      // has none: "usage: " counts as 6, and a 4-letter program name brings it to 11, the true
      // length of "usage: tool".
      std::size_t line_len = first_prefix ? length(*first_prefix) - 1 : indent.size() - 1;
      for (auto& part : parts) {
        // A part too wide for a line is still placed on one of its own; the check for a non-empty
        // line avoids writing an empty line before it.
        if (line_len + 1 + length(part) > text_width && !line.empty()) {
          lines.push_back(indent + join(line, " "));
          line.clear();
          line_len = indent.size() - 1;
        }
        line_len += length(part) + 1;
        line.push_back(std::move(part));
      }
      if (!line.empty()) lines.push_back(indent + join(line, " "));
      // The caller puts "usage: " in front of the first line, so the indent of equal purpose is
      // cut off there.
      if (first_prefix && !lines.empty()) lines[0] = lines[0].substr(indent.size());
      return lines;
    };
    std::vector<std::string> lines;
    // With a program name that leaves room, later lines align behind it. At a width of 78 the
    // limit is 58.5 columns, so a name of up to 51 characters qualifies.
    if (length(prefix) + length(p_.prog_) <= 0.75 * static_cast<double>(text_width)) {
      std::string indent = spaces(length(prefix) + length(p_.prog_) + 1);
      if (!opt_parts.empty()) {
        std::vector<std::string> parts{p_.prog_};
        parts.insert(parts.end(), opt_parts.begin(), opt_parts.end());
        lines = get_lines(parts, indent, &prefix);
        // Positionals start on a line of their own once the usage has to be wrapped.
        auto more = get_lines(pos_parts, indent, nullptr);
        lines.insert(lines.end(), more.begin(), more.end());
      } else if (!pos_parts.empty()) {
        std::vector<std::string> parts{p_.prog_};
        parts.insert(parts.end(), pos_parts.begin(), pos_parts.end());
        lines = get_lines(parts, indent, &prefix);
      } else {
        lines = {p_.prog_};
      }
    } else {
      std::string indent = spaces(length(prefix));
      // A long program name stands alone on the first line. The arguments are tried together
      // beneath it and separated into options and positionals if they need more than one line.
      lines = get_lines(all, indent, nullptr);
      if (lines.size() > 1) {
        lines = get_lines(opt_parts, indent, nullptr);
        auto more = get_lines(pos_parts, indent, nullptr);
        lines.insert(lines.end(), more.begin(), more.end());
      }
      lines.insert(lines.begin(), p_.prog_);
    }
    return prefix + join(lines, "\n") + "\n";
  }

  // Measures first and formats second: format_action reads action_max_length_, so the widths of
  // arguments and subcommands must be complete before the first entry is laid out.
  std::string help() {
    std::string out = usage_block() + "\n";
    if (!p_.description_.empty()) out += p_.description_ + "\n\n";

    // Like argparse, the column of the help texts depends on every listed
    // argument of both sections.
    for (const auto& a : p_.arguments_) {
      if (a.hidden) continue;
      action_max_length_ = std::max(action_max_length_, length(invocation(a)) + 2);
    }
    if (p_.subcommand_dest_) {
      std::size_t longest = length(p_.subcommand_metavar_);
      for (const auto& s : p_.subcommands_) longest = std::max(longest, length(s.word));
      action_max_length_ = std::max(action_max_length_, longest + 2);
    }

    std::string positionals, options;
    for (const auto& a : p_.arguments_) {
      if (a.hidden) continue;
      (a.option_strings.empty() ? positionals : options) += format_action(invocation(a), a.help, 2);
    }
    if (p_.subcommand_dest_) {
      // The subcommand group gets a heading line without help text, and its words follow two
      // columns deeper.
      positionals += format_action(p_.subcommand_metavar_, std::nullopt, 2);
      for (const auto& s : p_.subcommands_) positionals += format_action(s.word, s.help, 4);
    }
    if (!positionals.empty()) out += "positional arguments:\n" + positionals + "\n";
    if (!options.empty()) out += "options:\n" + options + "\n";
    if (!p_.epilog_.empty()) out += p_.epilog_;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    // The loop above strips trailing newlines, so the text ends in exactly one, whichever sections
    // were present.
    return out + "\n";
  }

  // Also used by Run to decide whether an option consumes a word, which keeps the help text and
  // the parsing in agreement.
  static bool takes_value(const ArgumentSpec& a) {
    return a.action == ArgAction::store || a.action == ArgAction::append;
  }
  static std::string option_metavar(const ArgumentSpec& a) {
    if (!a.metavar.empty()) return a.metavar;
    if (!a.choices.empty()) return "{" + join(a.choices, ",") + "}";
    return upper(a.dest);
  }
  // Unlike an option's value name, the fallback keeps the case of `dest`.
  static std::string positional_metavar(const ArgumentSpec& a) {
    if (!a.metavar.empty()) return a.metavar;
    if (!a.choices.empty()) return "{" + join(a.choices, ",") + "}";
    return a.dest;
  }
  // The value name is repeated after each spelling, as in "-p P, --project P"; a flag lists its
  // bare spellings.
  static std::string invocation(const ArgumentSpec& a) {
    if (a.option_strings.empty()) return positional_metavar(a);
    if (!takes_value(a)) return join(a.option_strings, ", ");
    std::vector<std::string> parts;
    for (const auto& o : a.option_strings) parts.push_back(o + " " + option_metavar(a));
    return join(parts, ", ");
  }

 private:
  std::string format_action(const std::string& header, const std::optional<std::string>& help,
                            std::size_t indent) const {
    // With a longest entry of 20, indent included, and a width of 78, help starts at column 22 and
    // has 56 columns. A header at indent 2 may then use 18 columns, and two blanks fill the gap.
    const std::size_t help_position = std::min(action_max_length_ + 2, max_help_position_);
    // At least 11 columns are granted to the help text, so on a very narrow terminal lines may run
    // past the edge instead of shrinking to nothing.
    const std::size_t help_width = std::max<std::size_t>(width_ > help_position ? width_ - help_position : 0, 11);
    const std::size_t action_width = help_position > indent + 2 ? help_position - indent - 2 : 0;
    std::string text = help ? collapse_whitespace(*help) : std::string();
    if (text.empty()) return spaces(indent) + header + "\n";
    std::string out;
    std::size_t first_indent = 0;
    if (length(header) <= action_width) {
      out = spaces(indent) + header + spaces(action_width - length(header)) + "  ";
    } else {
      out = spaces(indent) + header + "\n";
      // The header did not fit beside the help column, so the help begins on the next line and its
      // first line needs the full indent too.
      first_indent = help_position;
    }
    auto lines = wrap(text, help_width);
    for (std::size_t i = 0; i < lines.size(); ++i)
      out += spaces(i == 0 ? first_indent : help_position) + lines[i] + "\n";
    return out;
  }

  const ArgumentParser& p_;
  std::size_t width_;
  std::size_t max_help_position_;
  std::size_t action_max_length_ = 0;
};

// ---------------------------------------------------------------------------
// ArgumentParser

ArgumentParser::ArgumentParser(std::string prog, std::string description, std::string epilog)
    : prog_(std::move(prog)), description_(std::move(description)), epilog_(std::move(epilog)) {
  // Registered in the constructor, so subcommand parsers have it as well and it leads each options
  // list.
  ArgumentSpec help;
  help.option_strings = {"-h", "--help"};
  help.dest = "help";
  help.action = ArgAction::help;
  help.help = "show this help message and exit";
  arguments_.push_back(std::move(help));
}

ArgumentParser& ArgumentParser::add_argument(ArgumentSpec spec) {
  // Gives flags and lists a usable value before parsing, which flag() and list() rely on since
  // they throw on an empty field. Other arguments without a default stay empty and read as
  // nullopt.
  if (spec.action == ArgAction::store_true && std::holds_alternative<std::monostate>(spec.default_value))
    spec.default_value = false;
  if (spec.action == ArgAction::append && std::holds_alternative<std::monostate>(spec.default_value))
    spec.default_value = std::vector<std::string>{};
  arguments_.push_back(std::move(spec));
  return *this;
}

ArgumentParser& ArgumentParser::add_version_option(std::string text) {
  ArgumentSpec spec;
  spec.option_strings = {"--version"};
  spec.dest = "version";
  spec.action = ArgAction::version;
  spec.help = "show program's version number and exit";
  spec.version_text = std::move(text);
  return add_argument(std::move(spec));
}

// Setting the destination also makes a subcommand mandatory: Run::parse reports the metavar as
// missing when none was given.
void ArgumentParser::add_subcommands(std::string dest, std::string metavar) {
  subcommand_dest_ = std::move(dest);
  subcommand_metavar_ = std::move(metavar);
}

// Returns the new child parser, not this one, so that the caller can add the subcommand's
// arguments to it. The child is held by pointer and does not move when further subcommands are
// added. Its program name is the parent's plus the word, which its usage lines then show.
ArgumentParser& ArgumentParser::add_subcommand(const std::string& word, std::string help) {
  if (!subcommand_dest_) throw std::logic_error("add_subcommands first");
  subcommands_.push_back({word, std::move(help), std::make_unique<ArgumentParser>(prog_ + " " + word)});
  return *subcommands_.back().parser;
}

// A fresh formatter for each call, because help() accumulates the column width inside it.
std::string ArgumentParser::format_help(int width) const { return HelpFormatter(*this, width).help(); }

std::string ArgumentParser::format_usage(int width) const {
  return HelpFormatter(*this, width).usage_block();
}

// One parse of one parser level: a port of argparse's _parse_known_args for
// the argument kinds above.
struct ArgumentParser::Run {
  // How many words a positional takes: exactly one, one or none, or the subcommand word together
  // with everything after it.
  enum class Nargs { one, optional, parser };
  struct Positional {
    const ArgumentSpec* spec;  // nullptr: the subcommands
    Nargs nargs;
  };
  struct OptionMatch {
    const ArgumentSpec* action;  // nullptr: unknown option
    std::string option_string;
    // The text after "=" or glued to a short option. An empty string means "--opt=" and differs
    // from nullopt, where the value has to come from the next word.
    std::optional<std::string> explicit_arg;
  };

  const ArgumentParser& p;
  std::ostream& out;
  int width;
  // Shared with the nested levels, so parent and subcommand arguments end up in one record.
  ParsedArgs& record;
  std::vector<std::pair<std::string, const ArgumentSpec*>> option_table;  // declaration order
  // Addresses of the arguments that were taken; the address of p.subcommands_ stands for the
  // subcommand. The check for missing arguments compares against these.
  std::vector<const void*> seen;

  Run(const ArgumentParser& parser, std::ostream& o, int w, ParsedArgs& r)
      : p(parser), out(o), width(w), record(r) {
    for (const auto& a : p.arguments_)
      for (const auto& s : a.option_strings) option_table.emplace_back(s, &a);
  }

  [[noreturn]] void error(std::string message) const { throw UsageError{&p, std::move(message)}; }

  // The name used in error messages: "-p/--project" for an option, the value name or destination
  // for a positional.
  static std::string action_name(const ArgumentSpec& a) {
    if (!a.option_strings.empty()) return join(a.option_strings, "/");
    if (!a.metavar.empty()) return a.metavar;
    return a.dest;
  }

  const ArgumentSpec* exact(std::string_view s) const {
    for (const auto& [name, action] : option_table)
      if (name == s) return action;
    return nullptr;
  }

  // Finds the options a shortened word could mean. With --project and --producer declared,
  // "--proj=x" matches the first with the value "x", while "--pro=x" matches both and is refused
  // by parse_optional as ambiguous.
  std::vector<OptionMatch> prefix_matches(const std::string& arg) const {
    std::vector<OptionMatch> result;
    if (arg.size() >= 2 && arg[0] == '-' && arg[1] == '-') {
      std::string prefix = arg;
      std::optional<std::string> explicit_arg;
      if (auto eq = arg.find('='); eq != std::string::npos) {
        prefix = arg.substr(0, eq);
        explicit_arg = arg.substr(eq + 1);
      }
      for (const auto& [name, action] : option_table)
        if (name.starts_with(prefix)) result.push_back({action, name, explicit_arg});
    } else if (arg.size() >= 2 && arg[0] == '-') {
      // One dash can be read two ways: "-pfoo" is "-p" with the value "foo", or the beginning of a
      // longer option spelled with a single dash. Both readings are collected.
      std::string short_prefix = arg.substr(0, 2);
      std::string short_explicit = arg.substr(2);
      for (const auto& [name, action] : option_table) {
        if (name == short_prefix)
          result.push_back({action, name, short_explicit});
        else if (name.starts_with(arg))
          result.push_back({action, name, std::nullopt});
      }
    }
    return result;
  }

  // Accepts "-5", "-.5" and "-1.25", but not "-5." or "-1e3", which go on to be treated as unknown
  // options.
  static bool looks_negative_number(const std::string& s) {
    // ^-\d+$|^-\d*\.\d+$
    if (s.size() < 2 || s[0] != '-') return false;
    auto digits = [](std::string_view v) {
      return !v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    std::string_view rest(s);
    rest.remove_prefix(1);
    if (digits(rest)) return true;
    auto dot = rest.find('.');
    if (dot == std::string_view::npos) return false;
    auto before = rest.substr(0, dot);
    return (before.empty() || digits(before)) && digits(rest.substr(dot + 1));
  }

  // nullopt: a positional word. Throws on an ambiguous prefix.
  std::optional<OptionMatch> parse_optional(const std::string& arg) const {
    if (arg.empty() || arg[0] != '-') return std::nullopt;
    // The full spelling is tried before prefixes, or an option whose name begins another option's
    // name could never be chosen.
    if (const auto* a = exact(arg)) return OptionMatch{a, arg, std::nullopt};
    // A lone "-" is a plain word, which lets a command take it as the name of standard input.
    if (arg.size() == 1) return std::nullopt;
    if (auto eq = arg.find('='); eq != std::string::npos) {
      // Tests the part before "=" for an exact name, for the same reason as above; the value may
      // itself contain further "=" signs.
      if (const auto* a = exact(std::string_view(arg).substr(0, eq)))
        return OptionMatch{a, arg.substr(0, eq), arg.substr(eq + 1)};
    }
    auto matches = prefix_matches(arg);
    if (matches.size() > 1) {
      std::vector<std::string> names;
      for (const auto& m : matches) names.push_back(m.option_string);
      error("ambiguous option: " + arg + " could match " + join(names, ", "));
    }
    if (matches.size() == 1) return matches.front();
    // No option here looks like a negative number, so "-5" is a value.
    if (looks_negative_number(arg)) return std::nullopt;
    // A word with a space in it is taken for quoted text, not for a mistyped option.
    if (arg.find(' ') != std::string::npos) return std::nullopt;
    // An unknown option is not an error yet: it may belong to a subcommand that comes earlier on
    // the line, and that level classifies its words anew.
    return OptionMatch{nullptr, arg, std::nullopt};
  }

  // Turns the text into the declared type or raises a usage error that names the argument. Choices
  // are compared with the text as typed, so "07" does not match a choice "7" even for an integer.
  ArgValue convert(const ArgumentSpec& a, const std::string& text) const {
    ArgValue value;
    switch (a.type) {
      case ArgType::text:
        value = text;
        break;
      case ArgType::integer:
        if (auto v = common::parse_int(text))
          value = *v;
        else
          error("argument " + action_name(a) + ": invalid int value: " + common::py_repr(text));
        break;
      case ArgType::decimal:
        if (auto v = common::parse_float(text))
          value = *v;
        else
          error("argument " + action_name(a) + ": invalid float value: " + common::py_repr(text));
        break;
    }
    if (!a.choices.empty() && std::find(a.choices.begin(), a.choices.end(), text) == a.choices.end()) {
      std::vector<std::string> quoted;
      for (const auto& c : a.choices) quoted.push_back(common::py_repr(c));
      error("argument " + action_name(a) + ": invalid choice: " + common::py_repr(text) +
            " (choose from " + join(quoted, ", ") + ")");
    }
    return value;
  }

  void take_action(const ArgumentSpec& a, std::vector<std::string> values) {
    // Recorded before the value is converted; a failed conversion abandons the whole parse, so the
    // early mark does no harm.
    seen.push_back(&a);
    switch (a.action) {
      case ArgAction::help:
        // Printed as soon as the option is reached, so "--help" works even when required arguments
        // are absent.
        out << p.format_help(width);
        throw EarlyExit{0};
      case ArgAction::version:
        out << a.version_text << "\n";
        throw EarlyExit{0};
      case ArgAction::store_true:
        record.fields[a.dest] = true;
        return;
      case ArgAction::append: {
        auto& slot = record.fields[a.dest];
        // Given values are added behind the default list rather than replacing it; a slot holding
        // something other than a list starts afresh.
        if (!std::holds_alternative<std::vector<std::string>>(slot)) slot = std::vector<std::string>{};
        std::get<std::vector<std::string>>(slot).push_back(values.at(0));
        return;
      }
      case ArgAction::store:
        if (a.option_strings.empty()) {
          // argparse drops the first "--" from a positional's words.
          if (auto it = std::find(values.begin(), values.end(), "--"); it != values.end()) values.erase(it);
          // An optional positional that matched no words gets its default as declared, without
          // passing through convert or the choices.
          if (values.empty()) {
            record.fields[a.dest] = a.default_value;
            return;
          }
        }
        record.fields[a.dest] = convert(a, values.at(0));
        return;
    }
  }

  // Candidate lengths of one positional's pattern at `pos`, in the order in
  // which argparse's regular expressions would try them.
  static std::vector<std::size_t> candidates(Nargs nargs, std::string_view pattern, std::size_t pos) {
    // Longest first, so positionals are greedy and give words back just when a later one would
    // fail. For the pattern "A", an optional positional offers 1 and then 0; for "AAA", the
    // subcommand slot offers 3, 2 and 1.
    std::vector<std::size_t> result;
    std::size_t lead = 0;
    while (pos + lead < pattern.size() && pattern[pos + lead] == '-') ++lead;
    bool has_a = pos + lead < pattern.size() && pattern[pos + lead] == 'A';
    if (nargs == Nargs::parser) {
      // A subcommand needs at least its own word, so unlike an optional positional it has no empty
      // match.
      if (!has_a) return result;
      // Whatever follows the subcommand word counts, options included; these words are left for
      // the child parser to interpret.
      std::size_t rest = pattern.size() - (pos + lead + 1);
      for (std::size_t r = rest + 1; r-- > 0;) result.push_back(lead + 1 + r);
      return result;
    }
    if (has_a) {
      std::size_t trail = 0;
      while (pos + lead + 1 + trail < pattern.size() && pattern[pos + lead + 1 + trail] == '-') ++trail;
      for (std::size_t t = trail + 1; t-- > 0;) result.push_back(lead + 1 + t);
    }
    if (nargs == Nargs::optional)
      for (std::size_t l = lead + 1; l-- > 0;) result.push_back(l);
    return result;
  }

  static bool match_from(const std::vector<Positional>& ps, std::size_t k, std::size_t count,
                         std::string_view pattern, std::size_t pos, std::vector<std::size_t>& lengths) {
    // Depth-first search with backtracking, where `lengths` holds the current path. For an
    // optional positional followed by a required one and the pattern "A", the optional one first
    // takes the word, the required one fails, and the second try gives lengths 0 and 1.
    if (k == count) return true;
    for (std::size_t c : candidates(ps[k].nargs, pattern, pos)) {
      lengths.push_back(c);
      if (match_from(ps, k + 1, count, pattern, pos + c, lengths)) return true;
      lengths.pop_back();
    }
    return false;
  }

  static std::vector<std::size_t> match_partial(const std::vector<Positional>& ps, std::string_view pattern) {
    // Tries to satisfy all waiting positionals and drops the last one until the rest match. Those
    // left over wait for words that follow a later option.
    for (std::size_t i = ps.size(); i > 0; --i) {
      std::vector<std::size_t> lengths;
      if (match_from(ps, 0, i, pattern, 0, lengths)) return lengths;
    }
    return {};
  }

  void run_subcommand(const std::vector<std::string>& values) {
    const std::string& word = values.front();
    const Subcommand* chosen = nullptr;
    for (const auto& s : p.subcommands_)
      if (s.word == word) chosen = &s;
    if (!chosen) {
      std::vector<std::string> quoted;
      for (const auto& s : p.subcommands_) quoted.push_back(common::py_repr(s.word));
      error("argument " + p.subcommand_metavar_ + ": invalid choice: " + common::py_repr(word) +
            " (choose from " + join(quoted, ", ") + ")");
    }
    // The destination "command" has its own member in the record; another name becomes an ordinary
    // field that text() can read.
    if (*p.subcommand_dest_ == "command")
      record.command = word;
    else
      record.fields[*p.subcommand_dest_] = word;
    std::vector<std::string> rest(values.begin() + 1, values.end());
    // The child writes into the same record and reports its errors with its own usage. It must
    // finish here, since its slot has taken the remaining words.
    Run sub(*chosen->parser, out, width, record);
    sub.parse(rest);
  }

  void parse(const std::vector<std::string>& args) {
    // Defaults go in before any word is read. A nested level does the same when it starts, so if
    // it reuses a parent's `dest`, its default replaces the value the parent had stored.
    for (const auto& a : p.arguments_)
      if (a.action != ArgAction::help && a.action != ArgAction::version) record.fields[a.dest] = a.default_value;
    // The child level runs later, so the handler of the deepest level that has one wins.
    if (p.handler_) record.func = p.handler_;

    std::vector<Positional> positionals;
    for (const auto& a : p.arguments_)
      if (a.option_strings.empty()) positionals.push_back({&a, a.optional_positional ? Nargs::optional : Nargs::one});
    // The subcommand slot comes last because it swallows the rest of the line; positionals of this
    // level must be given before it.
    if (p.subcommand_dest_) positionals.push_back({nullptr, Nargs::parser});

    // Classify every word: 'O' option, 'A' argument, '-' the first "--".
    std::string pattern;
    // Keyed by word index. The pattern has one character per word, so the same index serves both:
    // "--project demo file" gives "OAA" with an entry at 0.
    std::map<std::size_t, OptionMatch> options;
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (args[i] == "--") {
        pattern.push_back('-');
        // Behind the first "--" words count as arguments even if they start with a dash: "x -- -y"
        // gives "A-A".
        pattern.append(args.size() - i - 1, 'A');
        break;
      }
      // Words meant for a subcommand are classified here too. In "ingest -h" the "-h" is marked as
      // an option, but the subcommand slot takes both words and the child prints its help.
      if (auto m = parse_optional(args[i])) {
        options.emplace(i, std::move(*m));
        pattern.push_back('O');
      } else {
        pattern.push_back('A');
      }
    }

    std::vector<std::string> extras;
    auto consume_positionals = [&](std::size_t start) {
      // Matches against the pattern from `start` on, so options further right are visible and end
      // a plain positional's reach, while the subcommand slot may run across them.
      auto lengths = match_partial(positionals, std::string_view(pattern).substr(start));
      for (std::size_t k = 0; k < lengths.size(); ++k) {
        std::vector<std::string> words(args.begin() + static_cast<long>(start),
                                       args.begin() + static_cast<long>(start + lengths[k]));
        start += lengths[k];
        if (positionals[k].nargs == Nargs::parser) {
          seen.push_back(&p.subcommands_);
          run_subcommand(words);
        } else {
          take_action(*positionals[k].spec, std::move(words));
        }
      }
      // Matched positionals are used up, including an optional one that matched no words and has
      // just received its default.
      positionals.erase(positionals.begin(), positionals.begin() + static_cast<long>(lengths.size()));
      return start;
    };

    auto consume_optional = [&](std::size_t start) -> std::size_t {
      // A copy, because the loop below rewrites it while it walks through a group of short flags.
      OptionMatch m = options.at(start);
      // Actions are collected and run after the whole word has been checked. With no "-x"
      // declared, "-hx" therefore ends in an error and prints no help.
      std::vector<std::pair<const ArgumentSpec*, std::vector<std::string>>> actions;
      std::size_t stop = start + 1;
      while (true) {
        if (!m.action) {
          extras.push_back(args[start]);
          return start + 1;
        }
        const bool needs_value = HelpFormatter::takes_value(*m.action);
        if (m.explicit_arg) {
          if (!needs_value && m.option_string[1] != '-' && !m.explicit_arg->empty()) {
            // "-hx": a short flag followed by more short options.
            actions.push_back({m.action, {}});
            // Peels off one letter at a time: in "-ab5", with -a a flag and -b taking a value, the
            // first pass records -a and leaves "-b" with the text "5", which becomes its value.
            std::string next = std::string("-") + m.explicit_arg->front();
            std::string remaining = m.explicit_arg->substr(1);
            if (const auto* a = exact(next)) {
              // An empty remainder must become nullopt, meaning that no text is attached, so that
              // a last option taking a value looks at the next word.
              m = {a, next, remaining.empty() ? std::nullopt : std::optional<std::string>(remaining)};
            } else {
              error("argument " + action_name(*m.action) + ": ignored explicit argument " +
                    common::py_repr(*m.explicit_arg));
            }
          } else if (needs_value) {
            // An attached value is taken whatever it looks like, so "--opt=-x" can pass a text
            // that would be read as an option if it stood alone.
            actions.push_back({m.action, {*m.explicit_arg}});
            break;
          } else {
            error("argument " + action_name(*m.action) + ": ignored explicit argument " +
                  common::py_repr(*m.explicit_arg));
          }
        } else {
          if (needs_value) {
            // The next word must be classified as an argument, so neither an option nor "--"
            // serves as a value. A negative number such as "-5" does.
            if (start + 1 >= pattern.size() || pattern[start + 1] != 'A')
              error("argument " + action_name(*m.action) + ": expected one argument");
            actions.push_back({m.action, {args[start + 1]}});
            stop = start + 2;
          } else {
            actions.push_back({m.action, {}});
          }
          break;
        }
      }
      for (auto& [action, values] : actions) take_action(*action, std::move(values));
      return stop;
    };

    std::size_t start = 0;
    const std::size_t max_option = options.empty() ? 0 : options.rbegin()->first;
    while (!options.empty() && start <= max_option) {
      // The loop condition keeps `start` at or before the last option, so lower_bound always finds
      // an entry.
      std::size_t next_option = options.lower_bound(start)->first;
      if (start != next_option) {
        std::size_t end = consume_positionals(start);
        // Some words were taken, possibly past the next option when a subcommand took the rest, so
        // the position is judged again from the loop's head.
        if (end > start) {
          start = end;
          continue;
        }
        start = end;
      }
      // No waiting positional wanted the words before the next option, so they are set aside as
      // unrecognized and parsing resumes at that option.
      if (!options.contains(start)) {
        extras.insert(extras.end(), args.begin() + static_cast<long>(start),
                      args.begin() + static_cast<long>(next_option));
        start = next_option;
      }
      start = consume_optional(start);
    }
    // Runs even with no words left, so that an optional positional still gets its turn. What
    // remains after it joins the unrecognized words.
    std::size_t stop = consume_positionals(start);
    extras.insert(extras.end(), args.begin() + static_cast<long>(std::min(stop, args.size())), args.end());

    std::vector<std::string> missing;
    // Missing arguments are reported before unrecognized words, so a line with both faults names
    // the missing ones.
    for (const auto& a : p.arguments_)
      if (a.option_strings.empty() && !a.optional_positional &&
          std::find(seen.begin(), seen.end(), &a) == seen.end())
        missing.push_back(action_name(a));
    if (p.subcommand_dest_ && std::find(seen.begin(), seen.end(), &p.subcommands_) == seen.end())
      missing.push_back(p.subcommand_metavar_);
    if (!missing.empty()) error("the following arguments are required: " + join(missing, ", "));
    // Reported by the parser the words were given to, with its own usage.
    if (!extras.empty()) error("unrecognized arguments: " + join(extras, " "));
  }
};

// Returns the filled record with status 0, or no record and the status to exit with: 2 after a
// usage error, 0 after help or version text. Callers must test for the record before using it. A
// std::logic_error from a wrongly built parser is not caught here.
ArgumentParser::Outcome ArgumentParser::parse(std::span<const std::string> args, std::ostream& out,
                                              std::ostream& err, int width) const {
  ParsedArgs record;
  try {
    Run run(*this, out, width, record);
    run.parse(std::vector<std::string>(args.begin(), args.end()));
  } catch (const UsageError& e) {
    // Usage comes from the level that raised the error, so a mistake after a subcommand shows that
    // subcommand's arguments. Help text goes to `out`, errors to `err`.
    err << e.parser->format_usage(width) << e.parser->prog() << ": error: " << e.message << "\n";
    return {std::nullopt, 2};
  } catch (const EarlyExit& e) {
    out.flush();
    return {std::nullopt, e.status};
  }
  return {std::move(record), 0};
}

}  // namespace programs::cli
