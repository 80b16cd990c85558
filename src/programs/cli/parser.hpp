// A small table-driven command-line parser with the behaviour and output
// layout of Python's argparse: nested subcommands, long options written as
// any unambiguous prefix, `--opt=value`, attached short values (`-n5`),
// typed values, choices, repeatable options, hidden flags, `-h/--help` at
// every level, and "usage: ..." / "<prog>: error: ..." on usage errors.
//
// The grammar itself lives in cli/entry.cpp; this module knows nothing about the
// commands. Not thread-safe per object; separate parsers are independent.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace programs::cli {

struct ParsedArgs;

/// A command handler. It receives the whole parsed-arguments record. It ends
/// normally (process status 0) or with an explicit status by throwing
/// `ExitStatus` (see cli/entry.hpp); any other exception is reported by `main` and
/// gives status 1.
using Handler = void (*)(const ParsedArgs&);

/// The value of one field of the record. `std::monostate` is "none".
using ArgValue =
    std::variant<std::monostate, bool, std::int64_t, double, std::string, std::vector<std::string>>;

/// The parsed-arguments record: the command word, the handler and one field
/// per destination of the chosen command and subcommand (and no others).
/// Fields not given on the command line hold their defaults.
struct ParsedArgs {
  std::string command;
  Handler func = nullptr;
  std::map<std::string, ArgValue, std::less<>> fields;

  /// Whether the chosen command has this field.
  bool has(std::string_view field) const;
  /// Typed readers. Each throws std::logic_error when the command has no
  /// such field or the field holds another type (a programming error);
  /// `text`, `integer` and `decimal` return nullopt for a field that is none.
  std::optional<std::string> text(std::string_view field) const;
  std::optional<std::int64_t> integer(std::string_view field) const;
  std::optional<double> decimal(std::string_view field) const;
  bool flag(std::string_view field) const;
  const std::vector<std::string>& list(std::string_view field) const;

 private:
  const ArgValue& at(std::string_view field) const;
};

enum class ArgAction {
  store,       // an option or positional that stores one value
  store_true,  // a flag
  append,      // a repeatable option; each use appends to a list
  help,        // -h/--help: prints the help of its parser and ends with 0
  version,     // --version: prints the version text and ends with 0
};

enum class ArgType { text, integer, decimal };

/// One argument of a parser. An argument without option strings is a
/// positional.
struct ArgumentSpec {
  std::vector<std::string> option_strings;  // e.g. {"--lines", "-n"}; empty: positional
  std::string dest;                          // field name
  ArgAction action = ArgAction::store;
  ArgType type = ArgType::text;
  bool optional_positional = false;  // positional that may be left out
  ArgValue default_value;
  std::optional<std::string> help;  // nullopt: listed without a help text
  bool hidden = false;              // accepted, but left out of help and usage
  std::string metavar;              // empty: dest (positionals) or DEST (options)
  std::vector<std::string> choices;
  std::string version_text;  // for ArgAction::version
};

/// One parser: the program level, a command or a subcommand.
class ArgumentParser {
 public:
  ArgumentParser(std::string prog, std::string description = {}, std::string epilog = {});

  /// Adds an argument (options and positionals keep their declaration order).
  ArgumentParser& add_argument(ArgumentSpec spec);
  /// Adds `--version`, which prints `text` and exits.
  ArgumentParser& add_version_option(std::string text);
  /// Declares the required subcommands of this parser. `dest` receives the
  /// subcommand word; `metavar` is the placeholder shown in usage and errors.
  void add_subcommands(std::string dest, std::string metavar);
  /// Adds a subcommand (after add_subcommands) and returns its parser, whose
  /// prog is this prog followed by the word.
  ArgumentParser& add_subcommand(const std::string& word, std::string help);
  /// The handler put into the record when this parser is the one chosen
  /// (innermost wins), like argparse's set_defaults(func=...).
  void set_handler(Handler handler) { handler_ = handler; }
  /// Text shown as written at the end of this parser's help.
  void set_epilog(std::string epilog) { epilog_ = std::move(epilog); }

  const std::string& prog() const { return prog_; }

  /// Help and usage text; `width` is the terminal width (argparse uses
  /// COLUMNS or the terminal's width, minus 2).
  std::string format_help(int width) const;
  std::string format_usage(int width) const;

  /// Outcome of parsing: the record, or the status with which the process
  /// is to end (help or version printed: 0; usage error: 2).
  struct Outcome {
    std::optional<ParsedArgs> args;
    int status = 0;
  };
  /// Parses `args` (the words after the program name). Help and version go
  /// to `out`; usage errors (usage line + "<prog>: error: <message>") to
  /// `err`. `width` as for format_help.
  Outcome parse(std::span<const std::string> args, std::ostream& out, std::ostream& err,
                int width) const;

 private:
  struct Subcommand {
    std::string word;
    std::string help;
    std::unique_ptr<ArgumentParser> parser;
  };
  struct Run;  // one parse in progress (cli/parser.cpp)

  std::string prog_;
  std::string description_;
  std::string epilog_;
  std::vector<ArgumentSpec> arguments_;
  std::optional<std::string> subcommand_dest_;
  std::string subcommand_metavar_;
  std::vector<Subcommand> subcommands_;
  Handler handler_ = nullptr;

  friend struct Run;
  friend class HelpFormatter;
};

/// Terminal width the way argparse finds it: $COLUMNS when it is a positive
/// number, else the width of the terminal on standard output, else 80.
int terminal_width();

}  // namespace programs::cli
