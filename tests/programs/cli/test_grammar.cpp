// The command-line grammar, parsed in-process: every command's fields and
// defaults, typed values, prefixes, repeatable options, and the help and
// usage-error output against goldens made with Python's argparse from a model
// of the same grammar (golden/gen_cli_golden.py).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "programs/cli/entry.hpp"
#include "programs/cli/handlers.hpp"

namespace {

using programs::cli::ArgValue;
using programs::cli::Handler;
using programs::cli::ParsedArgs;
using Fields = std::map<std::string, programs::cli::ArgValue>;
using Strings = std::vector<std::string>;

// The result of one parse with both output streams as text. args is empty when the parse ended in
// help, the version or an error, and status then tells which: 0 for the first two, 2 for a usage
// error.
struct Parsed {
  std::optional<programs::cli::ParsedArgs> args;
  int status;
  std::string out;
  std::string err;
};

// Each call builds its own parser, so no case can influence the next. The width is passed in
// rather than taken from the terminal, which keeps line breaks in the output the same everywhere.
Parsed parse(const Strings& words, int columns = 80) {
  // Two separate streams let the tests see that help goes to one and errors to the other.
  std::ostringstream out, err;
  auto outcome = programs::cli::_build_parser().parse(words, out, err, columns);
  return {std::move(outcome.args), outcome.status, out.str(), err.str()};
}

// Names the words in failure messages: {"start", "--port"} becomes [start --port].
std::string describe(const Strings& words) {
  std::string s;
  for (const auto& w : words) s += (s.empty() ? "" : " ") + w;
  return "[" + s + "]";
}

// A field that exists but was given no value. This is not the same as a field the command does not
// have, for which has() is false.
const programs::cli::ArgValue none{};

// Every command and subcommand with nothing but its words: the record holds
// exactly these fields, with these defaults, and the command's handler.
struct DefaultsCase {
  Strings words;
  std::string command;
  // Compared for equality with the handler in the record, so a command that is wired to the
  // handler of another one is found.
  Handler handler;
  // The complete set of fields. A field that is added to a command, dropped or renamed must be
  // changed here as well.
  Fields fields;
};

const std::vector<DefaultsCase>& defaults_cases() {
  using programs::cli::ArgValue;
  // Built once at the first call and then shared by reference. The numbers are written as
  // std::int64_t or as a double such as 120.0 because the type of a value counts in the
  // comparison, not just its size. A list option that was not given is an empty list, not an empty
  // value.
  static const std::vector<DefaultsCase> cases = {
      {{"install"}, "install", programs::cli::_cmd_install, {{"port", none}, {"yes_start_at_login", false}}},
      {{"uninstall"}, "uninstall", programs::cli::_cmd_uninstall, {}},
      {{"status"}, "status", programs::cli::_cmd_status, {}},
      {{"start"}, "start", programs::cli::_cmd_start, {{"port", none}, {"detached", false}}},
      {{"api"}, "api", programs::cli::_cmd_api, {{"port", none}}},
      {{"tray"}, "tray", programs::cli::_cmd_tray, {}},
      {{"stop"}, "stop", programs::cli::_cmd_stop, {{"port", none}}},
      {{"logs"}, "logs", programs::cli::_cmd_logs, {{"lines", std::int64_t{50}}}},
      {{"config", "get"}, "config", programs::cli::_cmd_config, {{"config_action", "get"}, {"key", none}}},
      {{"config", "set"},
       "config",
       programs::cli::_cmd_config,
       {{"config_action", "set"}, {"key", none}, {"value", none}}},
      {{"project", "add", "/p"},
       "project",
       programs::cli::_cmd_project,
       {{"project_action", "add"}, {"path", "/p"}, {"quiet", false}, {"print_route_prefix", false}}},
      {{"project", "list"}, "project", programs::cli::_cmd_project, {{"project_action", "list"}, {"json", false}}},
      {{"counterfactual", "status"}, "counterfactual", programs::cli::_cmd_counterfactual, {{"cf_action", "status"}}},
      {{"counterfactual", "enable"}, "counterfactual", programs::cli::_cmd_counterfactual, {{"cf_action", "enable"}}},
      {{"counterfactual", "disable"}, "counterfactual", programs::cli::_cmd_counterfactual, {{"cf_action", "disable"}}},
      {{"product", "status"}, "product", programs::cli::_cmd_product, {{"product_action", "status"}}},
      {{"product", "set", "basal"},
       "product",
       programs::cli::_cmd_product,
       {{"product_action", "set"}, {"profile", "basal"}}},
      {{"init"}, "init", programs::cli::_cmd_init, {{"window", false}}},
      {{"env", "apply"}, "env", programs::cli::_cmd_env, {{"env_action", "apply"}, {"force", false}}},
      {{"env", "remove"}, "env", programs::cli::_cmd_env, {{"env_action", "remove"}}},
      {{"env", "status"}, "env", programs::cli::_cmd_env, {{"env_action", "status"}}},
      {{"doctor"}, "doctor", programs::cli::_cmd_doctor, {}},
      {{"diagnose"},
       "diagnose",
       programs::cli::_cmd_diagnose,
       {{"full", false},
        {"require_provider", Strings{}},
        {"since", none},
        {"project", none},
        {"output", none},
        {"json", false}}},
      {{"support-bundle"}, "support-bundle", programs::cli::_cmd_support_bundle, {{"output", none}}},
      {{"consolidate"}, "consolidate", programs::cli::_cmd_consolidate, {{"project", "default"}, {"undo", none}}},
      {{"ingest"},
       "ingest",
       programs::cli::_cmd_ingest,
       {{"file", none}, {"project", "default"}, {"producer", "quillmere-cli/0.1"}, {"verify_chain", false}}},
      {{"governance-relay"},
       "governance-relay",
       programs::cli::_cmd_governance_relay,
       {{"endpoint", none},
        {"worker_id", "quillmere-product-relay"},
        {"max_rows", std::int64_t{100}},
        {"lease_seconds", std::int64_t{30}},
        {"max_attempts", std::int64_t{8}},
        {"allow_insecure_http", false}}},
      {{"backfill-embeddings"},
       "backfill-embeddings",
       programs::cli::_cmd_backfill_embeddings,
       {{"project", none}, {"max_embeds", std::int64_t{200}}, {"max_seconds", 120.0}}},
  };
  return cases;
}

// Copies the fields into the map type of the table, so one comparison covers names and values and
// also fails on a field too many or too few.
Fields as_fields(const programs::cli::ParsedArgs& args) { return Fields(args.fields.begin(), args.fields.end()); }

TEST(CliGrammar, EveryCommandHasExactlyItsFieldsWithTheirDefaults) {
  std::map<std::string, bool> commands_seen;
  for (const auto& c : defaults_cases()) {
    auto r = parse(c.words);
    // This must end the test on failure, because the lines below read the record. The error text
    // of the parser is added to show why the words were refused.
    ASSERT_TRUE(r.args) << describe(c.words) << ": " << r.err;
    EXPECT_EQ(r.args->command, c.command) << describe(c.words);
    EXPECT_EQ(r.args->func, c.handler) << describe(c.words);
    EXPECT_EQ(as_fields(*r.args), c.fields) << describe(c.words);
    // A parse that succeeds has to stay silent on both streams.
    EXPECT_TRUE(r.out.empty() && r.err.empty()) << describe(c.words);
    // Subcommands share an entry: config get and config set both mark config.
    commands_seen[c.command] = true;
  }
  // The number of distinct commands, not of rows. It guards against rows that get lost, and a new
  // command needs both its rows and a higher number here.
  EXPECT_EQ(commands_seen.size(), 21u);
}

// Words given to commands, and the fields they produce (only the fields
// named here are checked; the rest keep their defaults, see above).
struct ValueCase {
  Strings words;
  Fields expected;
};

TEST(CliGrammar, OptionValuesPrefixesAndPositionals) {
  // A long option may be shortened as long as it stays unique: --p is enough for start, but the
  // relay needs --max-r and --max-a to tell rows from attempts. A repeated --port keeps the last
  // value, so 1 and then 2 gives 2, while a repeated --require-provider collects them all. For the
  // short option, "-n 7", "-n7" and "-n=8" are all accepted. After "--" a word such as -x.jsonl is
  // a plain file name.
  const std::vector<ValueCase> cases = {
      {{"start", "--port", "9000"}, {{"port", std::int64_t{9000}}}},
      {{"start", "--port=9001"}, {{"port", std::int64_t{9001}}}},
      {{"start", "--po", "9002", "--det"}, {{"port", std::int64_t{9002}}, {"detached", true}}},
      {{"start", "--p=9003"}, {{"port", std::int64_t{9003}}}},
      {{"start", "--detached", "--port", "1", "--port", "2"}, {{"port", std::int64_t{2}}, {"detached", true}}},
      // int() rules: blanks around, underscores between digits, a sign.
      {{"start", "--port", " 42 "}, {{"port", std::int64_t{42}}}},
      {{"start", "--port", "8_080"}, {{"port", std::int64_t{8080}}}},
      {{"stop", "--port", "-5"}, {{"port", std::int64_t{-5}}}},  // a negative number is a value
      {{"api"}, {{"port", none}}},
      {{"api", "--port", "8123"}, {{"port", std::int64_t{8123}}}},
      {{"logs", "-n", "7"}, {{"lines", std::int64_t{7}}}},
      {{"logs", "-n7"}, {{"lines", std::int64_t{7}}}},
      {{"logs", "-n=8"}, {{"lines", std::int64_t{8}}}},
      {{"logs", "--li", "9"}, {{"lines", std::int64_t{9}}}},
      {{"config", "get", "harness.listen_port"}, {{"key", "harness.listen_port"}, {"config_action", "get"}}},
      {{"config", "set", "harness.listen_port", "8090"}, {{"key", "harness.listen_port"}, {"value", "8090"}}},
      {{"config", "set", "tessary.api_key"}, {{"key", "tessary.api_key"}, {"value", none}}},
      {{"project", "add", "/w/p", "--print-route-prefix", "--quiet"},
       {{"path", "/w/p"}, {"print_route_prefix", true}, {"quiet", true}}},
      {{"project", "add", "--pr", "/w/p"}, {{"path", "/w/p"}, {"print_route_prefix", true}}},
      {{"project", "list", "--json"}, {{"json", true}}},
      {{"product", "set", "wardel"}, {{"profile", "wardel"}}},
      {{"env", "apply", "--force"}, {{"force", true}}},
      {{"diagnose", "--require-provider", "openai", "--require-provider", "xai"},
       {{"require_provider", Strings{"openai", "xai"}}}},
      {{"diagnose", "--require-p=openai", "--since", "2026-01-01T00:00:00Z", "-o", "r.json", "--project", "/w"},
       {{"require_provider", Strings{"openai"}},
        {"since", "2026-01-01T00:00:00Z"},
        {"output", "r.json"},
        {"project", "/w"}}},
      {{"diagnose", "-or.json", "--full", "--json"}, {{"output", "r.json"}, {"full", true}, {"json", true}}},
      {{"support-bundle", "--output", "b.zip"}, {{"output", "b.zip"}}},
      {{"consolidate", "--undo", "12", "--project", "p1"}, {{"undo", std::int64_t{12}}, {"project", "p1"}}},
      {{"ingest", "items.jsonl", "--project", "p", "--verify-chain"},
       {{"file", "items.jsonl"}, {"project", "p"}, {"verify_chain", true}}},
      {{"ingest", "--project", "p", "items.jsonl"}, {{"file", "items.jsonl"}, {"project", "p"}}},
      {{"ingest", "-"}, {{"file", "-"}}},
      {{"ingest", "--", "-x.jsonl"}, {{"file", "-x.jsonl"}}},
      {{"ingest", "--producer=me/1"}, {{"producer", "me/1"}}},
      {{"governance-relay", "--max-r", "5", "--max-a", "2", "--lease", "9", "--allow", "--endpoint", "https://v"},
       {{"max_rows", std::int64_t{5}},
        {"max_attempts", std::int64_t{2}},
        {"lease_seconds", std::int64_t{9}},
        {"allow_insecure_http", true},
        {"endpoint", "https://v"}}},
      {{"governance-relay", "--worker-id", "w-2"}, {{"worker_id", "w-2"}}},
      {{"backfill-embeddings", "--max-seconds", "2.5"}, {{"max_seconds", 2.5}}},
      {{"backfill-embeddings", "--max-seconds", "3", "--max-e", "10", "--project", "p"},
       {{"max_seconds", 3.0}, {"max_embeds", std::int64_t{10}}, {"project", "p"}}},
      {{"backfill-embeddings", "--max-seconds", "1e1"}, {{"max_seconds", 10.0}}},
  };
  for (const auto& c : cases) {
    auto r = parse(c.words);
    ASSERT_TRUE(r.args) << describe(c.words) << ": " << r.err;
    for (const auto& [field, value] : c.expected) {
      // Looked up before the value is read, so a missing field is reported with its name and the
      // words, and not as an exception from at().
      ASSERT_TRUE(r.args->has(field)) << describe(c.words) << " lacks " << field;
      EXPECT_EQ(r.args->fields.at(field), value) << describe(c.words) << " field " << field;
    }
  }
}

// The readers turn the stored values into plain types and keep three situations apart: a value, a
// field without a value, and a wrong question. The last one throws, since it is a mistake in the
// calling code and not in the input.
TEST(CliGrammar, TypedReadersOfTheRecord) {
  auto r = parse({"backfill-embeddings", "--max-seconds", "2.5"});
  ASSERT_TRUE(r.args);
  const programs::cli::ParsedArgs& a = *r.args;
  EXPECT_EQ(a.decimal("max_seconds"), 2.5);
  // The option was not given, so this reads the default through the same reader as a typed value.
  EXPECT_EQ(a.integer("max_embeds"), 200);
  // The field belongs to the command but has no value, so the reader answers with an empty
  // optional instead of throwing.
  EXPECT_EQ(a.text("project"), std::nullopt);
  EXPECT_FALSE(a.has("port"));
  // The cast to void drops the result, as only the exception matters here.
  EXPECT_THROW((void)a.integer("port"), std::logic_error);        // not a field of this command
  EXPECT_THROW((void)a.text("max_embeds"), std::logic_error);     // another type

  // A second command is needed because backfill-embeddings has neither a list nor a switch among
  // its fields.
  auto d = parse({"diagnose", "--require-provider", "openai"});
  ASSERT_TRUE(d.args);
  EXPECT_EQ(d.args->list("require_provider"), Strings{"openai"});
  EXPECT_FALSE(d.args->flag("json"));
}

TEST(CliGrammar, HiddenFlagIsAcceptedButNotShown) {
  auto help = parse({"project", "add", "-h"});
  EXPECT_EQ(help.status, 0);
  // The name is searched without its leading hyphens anywhere in the text, so neither the usage
  // line nor the list of options may mention it.
  EXPECT_EQ(help.out.find("print-route-prefix"), std::string::npos) << help.out;
  auto r = parse({"project", "add", "/p", "--print-route-prefix"});
  ASSERT_TRUE(r.args);
  EXPECT_TRUE(r.args->flag("print_route_prefix"));
}

TEST(CliGrammar, HelpEndsAtOnceAndEarlierErrorsWin) {
  // Help is acted on where it stands: a bad value before it is reported first.
  auto before = parse({"start", "--port", "abc", "-h"});
  // The words are handled from left to right: abc is refused as a number before -h is reached, so
  // the status is 2.
  EXPECT_EQ(before.status, 2);
  auto after = parse({"start", "-h", "--port", "abc"});
  // The same words with -h in front end with 0, and abc is never looked at.
  EXPECT_EQ(after.status, 0);
  EXPECT_TRUE(after.out.starts_with("usage: quillmere-scrivan start")) << after.out;
  // frobnicate is no command and would give status 2 by itself. The version option comes first and
  // ends the parse before that word is judged.
  auto version_first = parse({"--version", "frobnicate"});
  EXPECT_EQ(version_first.status, 0);
  EXPECT_EQ(version_first.out, "quillmere-scrivan 0.6.32\n");
}

// Words that a command does not know are reported by that command, with its
// own usage line (argparse would show the program's usage instead).
TEST(CliGrammar, UnrecognizedWordsAreReportedByTheirCommand) {
  struct Case {
    Strings words;
    // The program name with the command words, as it must stand both in the usage line and in
    // front of the error.
    std::string prog;
    std::string message;
  };
  // --prot is not the beginning of --port, so it is unknown, and the 80 after it is left over and
  // reported with it. After "--" the word --port is no longer an option, and start takes no plain
  // words, so both are listed. An option in front of the command, as in --port=80 start, is
  // reported by the program itself. The 20 digits of the last case exceed 9223372036854775807, the
  // largest 64-bit value.
  const std::vector<Case> cases = {
      {{"start", "--prot", "80"}, "quillmere-scrivan start", "unrecognized arguments: --prot 80"},
      {{"start", "--version"}, "quillmere-scrivan start", "unrecognized arguments: --version"},
      {{"config", "get", "a", "b"}, "quillmere-scrivan config get", "unrecognized arguments: b"},
      {{"config", "set", "a", "b", "c"}, "quillmere-scrivan config set", "unrecognized arguments: c"},
      {{"ingest", "a", "b"}, "quillmere-scrivan ingest", "unrecognized arguments: b"},
      {{"start", "--", "--port"}, "quillmere-scrivan start", "unrecognized arguments: -- --port"},
      {{"product", "set", "basal", "extra"}, "quillmere-scrivan product set", "unrecognized arguments: extra"},
      {{"doctor", "--full"}, "quillmere-scrivan doctor", "unrecognized arguments: --full"},
      {{"config", "get", "--json"}, "quillmere-scrivan config get", "unrecognized arguments: --json"},
      {{"--port=80", "start"}, "quillmere-scrivan", "unrecognized arguments: --port=80"},
      // Outside the 64-bit range: refused here rather than by the server later.
      {{"api", "--port", "99999999999999999999"},
       "quillmere-scrivan api",
       "argument --port: invalid int value: '99999999999999999999'"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.words);
    EXPECT_EQ(r.status, 2) << describe(c.words);
    EXPECT_FALSE(r.args);
    EXPECT_TRUE(r.out.empty());
    // The usage must come first and belong to the command concerned. The blank after the name
    // keeps a longer name from matching.
    EXPECT_TRUE(r.err.starts_with("usage: " + c.prog + " ")) << describe(c.words) << "\n" << r.err;
    // The leading line break makes sure that the message fills the whole last line and nothing
    // follows it.
    EXPECT_TRUE(r.err.ends_with("\n" + c.prog + ": error: " + c.message + "\n")) << describe(c.words) << "\n"
                                                                                  << r.err;
  }
}

// Reads the expected outputs once, at the first call, and keeps them for the rest of the run.
const nlohmann::json& golden() {
  static const nlohmann::json g = [] {
    // The path is built from the place of this source file, so the test does not depend on the
    // working directory but needs the source tree when it runs. If the file cannot be opened the
    // text is empty, and parsing it throws instead of returning no cases.
    std::ifstream in(std::filesystem::path(__FILE__).parent_path() / "golden/cli_golden.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return nlohmann::json::parse(ss.str());
  }();
  return g;
}

// Help screens of the program and of every command and subcommand at several
// widths, --version, and the usage errors argparse reports the same way.
TEST(CliGrammar, OutputMatchesArgparseGoldens) {
  // Without this check an empty list would let the loop below pass with nothing compared.
  ASSERT_TRUE(golden().is_array() && !golden().empty());
  for (const auto& c : golden()) {
    // at() throws on a missing key, so an incomplete entry fails the test and is not taken for an
    // empty value.
    Strings words = c.at("args").get<Strings>();
    int columns = c.at("columns").get<int>();
    auto r = parse(words, columns);
    // The width is part of the message because the same words occur at several widths and may fail
    // at just one of them.
    std::string where = describe(words) + " at " + std::to_string(columns) + " columns";
    EXPECT_EQ(r.status, c.at("status").get<int>()) << where;
    // The text is compared character by character, line breaks and indentation included, so a
    // change of wording or wrapping in the grammar needs new goldens.
    EXPECT_EQ(r.out, c.at("stdout").get<std::string>()) << where;
    EXPECT_EQ(r.err, c.at("stderr").get<std::string>()) << where;
  }
}

// Repeatable options are where state could leak: a default list that the parser appends to would
// still hold x in the next parse.
TEST(CliGrammar, EachCallBuildsAnIndependentParser) {
  auto first = programs::cli::_build_parser();
  auto second = programs::cli::_build_parser();
  std::ostringstream out, err;
  // Only this parse names a provider. The second parser then shows that two parsers share nothing,
  // and the first one, used again, shows that a parse leaves nothing behind.
  auto a = first.parse(Strings{"diagnose", "--require-provider", "x"}, out, err, 80);
  auto b = second.parse(Strings{"diagnose"}, out, err, 80);
  auto c = first.parse(Strings{"diagnose"}, out, err, 80);
  // All three records are needed before any is read, so a failed parse ends the test here.
  ASSERT_TRUE(a.args && b.args && c.args);
  EXPECT_EQ(b.args->list("require_provider"), Strings{});
  EXPECT_EQ(c.args->list("require_provider"), Strings{});  // no list shared between parses
}

}  // namespace
