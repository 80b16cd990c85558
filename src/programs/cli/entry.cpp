/*
 * Turns the command line into one handler call and an exit status. Three tables are joined by
 * their words into a parser; main parses with it, and run_handler calls the handler the parser
 * attached. A handler returns for status 0 or throws: ExitStatus carries a chosen status, while
 * another std::exception becomes an error line and status 1. The product entry points set
 * environment variables before they call main, so that code run from there sees them. Signal
 * handlers and self-tests come before any parsing.
 */
#include "programs/cli/entry.hpp"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "programs/cli/first_run.hpp"
#include "programs/cli/handlers.hpp"
#include "programs/cli/self_tests.hpp"
#include "engine/local_ai.hpp"

namespace programs::cli {

std::string _separator() { return std::string(status_width, '-'); }


// ---------------------------------------------------------------------------
// The grammar, as three tables: commands, subcommands, arguments.

namespace {

// Used for the parser, the version line and error reports. The help texts and the interrupt
// message spell the name out themselves, so a rename has to change those too.
constexpr const char* kProgram = "quillmere-scrivan";

constexpr const char* kDescription =
    "Quillmere Scrivan - a local proxy and memory for LLM-assisted coding. Sits in the request "
    "path between your coding agent and the LLM provider, injecting project context automatically "
    "and recording per-turn telemetry.";

constexpr const char* kEpilog =
    "Quick start:\n"
    "  quillmere-scrivan init                           # accept the terms, set up\n"
    "  quillmere-scrivan install --yes-start-at-login   # start at every login\n"
    "  quillmere-scrivan status                         # confirm it's running\n"
    "\n"
    "For debugging:\n"
    "  quillmere-scrivan start     # run the proxy in the foreground on :8080\n";

// Shown for uninstall only. It tells users what is removed and what stays, so it has to change
// together with what _cmd_uninstall does.
constexpr const char* kUninstallEpilog =
    "Takes back: the autostart entry, the proxy variables that env apply\n"
    "wrote (values you set yourself stay), the MCP entries, the Codex and\n"
    "Grok Build providers, the Continue settings and the shell cd hooks.\n"
    "\n"
    "Leaves as it is: your consent record (start-at-login choice included),\n"
    "the settings (harness.toml), the core database and all memory, the\n"
    "provider keys in the credential store, the logs, and the copy of your\n"
    "profile that the cd hook kept (<profile>.ty-backup). It lists what it\n"
    "leaves, with sizes, and the command that removes it.\n";

// One top-level command. The action field and the placeholder belong together: both are set for a
// command with subcommands and both are nullptr otherwise. The handler finds the chosen subcommand
// under the action field's name.
struct CommandRow {
  const char* word;
  const char* help;
  Handler handler;
  const char* action_field;  // subcommand field, or nullptr without subcommands
  const char* placeholder;   // how the subcommands are shown in usage and errors
};

// In the order in which the help lists them.
const CommandRow kCommands[] = {
    {"install", "Register the proxy as a service that starts at login", _cmd_install, nullptr, nullptr},
    {"uninstall",
     "Remove the autostart service and undo env apply: proxy variables, MCP entries, Codex, Grok Build and "
     "Continue settings, shell hooks",
     _cmd_uninstall, nullptr, nullptr},
    {"status", "Show whether the proxy and the core are running", _cmd_status, nullptr, nullptr},
    {"start", "Run the proxy in the foreground (port 8080 by default)", _cmd_start, nullptr, nullptr},
    {"api", "Run the core API server on 127.0.0.1 (port 8000 by default)", _cmd_api, nullptr, nullptr},
    {"tray", "Open the Quillmere Scrivan tray app", _cmd_tray, nullptr, nullptr},
    {"stop", "Stop the proxy and the core API", _cmd_stop, nullptr, nullptr},
    {"logs", "Show the output of the running proxy and core", _cmd_logs, nullptr, nullptr},
    {"config", "Read or write harness.toml configuration", _cmd_config, "config_action", "get|set"},
    {"project", "Manage locally watched code projects", _cmd_project, "project_action", "add|list"},
    {"counterfactual", "Manage counterfactual shadow evaluation (opt-in, off by default)",
     _cmd_counterfactual, "cf_action", "status|enable|disable"},
    {"product", "Show or select the isolated product profile", _cmd_product, "product_action",
     "status|set"},
    {"init", "Run the first-run onboarding wizard", _cmd_init, nullptr, nullptr},
    {"env",
     "Manage persistent ANTHROPIC_BASE_URL / OPENAI_BASE_URL so terminal AI tools route through the "
     "proxy",
     _cmd_env, "env_action", "apply|remove|status"},
    {"doctor", "Check the proxy, the core API and the editor extensions", _cmd_doctor, nullptr, nullptr},
    {"diagnose", "Full Scrivan journey diagnostic; fails on any required broken path", _cmd_diagnose,
     nullptr, nullptr},
    {"support-bundle", "Generate a sanitized .zip for support tickets (never includes secrets)",
     _cmd_support_bundle, nullptr, nullptr},
    {"consolidate", "Run memory consolidation (manual trigger), or undo a run with --undo",
     _cmd_consolidate, nullptr, nullptr},
    {"ingest",
     "Commit items (JSONL, one item per line) into the fact ledger; deterministic, no model "
     "server needed",
     _cmd_ingest, nullptr, nullptr},
    {"governance-relay", "Deliver due local governance outbox rows to the evidence service", _cmd_governance_relay,
     nullptr, nullptr},
    {"backfill-embeddings", "Re-embed deterministic-mode (hash_v1) ingest rows with the real embedder",
     _cmd_backfill_embeddings, nullptr, nullptr},
};

// Joined to its command by comparing the text of the command word. A row whose command matches no
// CommandRow is silently left out of the parser.
struct SubcommandRow {
  const char* command;
  const char* word;
  const char* help;
};

// The words are also what the handlers compare. _cmd_config treats everything but "get" as set,
// _cmd_product everything but "status" as set, and _cmd_env everything but "apply" and "remove" as
// status. A new word here therefore needs its own branch in the handler, or it runs that default.
const SubcommandRow kSubcommands[] = {
    {"config", "get", "Read a config key"},
    {"config", "set", "Write a config key"},
    {"project", "add", "Add and watch a project folder"},
    {"project", "list", "List registered projects"},
    {"counterfactual", "status", "Show counterfactual sampling state"},
    {"counterfactual", "enable", "Enable counterfactual sampling"},
    {"counterfactual", "disable", "Disable counterfactual sampling"},
    {"product", "status", "Show the effective product"},
    {"product", "set", "Persist the product selection"},
    {"env", "apply", "Write the proxy vars at the OS user level"},
    {"env", "remove", "Undo apply: restore prior values, delete vars we created"},
    {"env", "status", "Show what is set in the user environment vs. the manifest"},
};

// One argument with the place it belongs to. Both words must match for it to be added, so a
// misspelled one makes the argument vanish without an error.
struct ArgumentRow {
  const char* command;
  const char* subcommand;  // nullptr: an argument of the command itself
  ArgumentSpec spec;
};

using Help = std::optional<std::string>;
// The default for options without a fixed fallback; their help texts name where the value comes
// from instead, if anywhere.
const ArgValue kNone{};

// Builds an option that takes a value. The field is the name under which a handler later asks for
// it, so it must agree with the handler's lookup.
ArgumentSpec option(std::vector<std::string> flags, std::string field, ArgType type, ArgValue fallback,
                    Help help, std::string metavar = {}) {
  ArgumentSpec a;
  a.option_strings = std::move(flags);
  a.dest = std::move(field);
  a.type = type;
  a.default_value = std::move(fallback);
  a.help = std::move(help);
  a.metavar = std::move(metavar);
  return a;
}

// An option that may be given several times. Its default is an empty list, so a handler gets a
// list even when the option was not given, and the append action collects the values.
ArgumentSpec repeatable(std::string flag, std::string field, Help help, std::string metavar) {
  ArgumentSpec a = option({std::move(flag)}, std::move(field), ArgType::text, std::vector<std::string>{},
                          std::move(help), std::move(metavar));
  a.action = ArgAction::append;
  return a;
}

// A switch without a value: false unless given. The two hidden ones, --window and
// --print-route-prefix, also carry no help text.
ArgumentSpec flag(std::string flag, std::string field, Help help, bool hidden = false) {
  ArgumentSpec a;
  a.option_strings = {std::move(flag)};
  a.dest = std::move(field);
  a.action = ArgAction::store_true;
  a.default_value = false;
  a.help = std::move(help);
  a.hidden = hidden;
  return a;
}

// Leaves option_strings empty, since a positional is known by its place and not by a flag. Their
// order in the table therefore matters: for `config set`, key has to come before value. Only the
// product profile passes a list of choices.
ArgumentSpec positional(std::string field, bool may_be_left_out, Help help,
                        std::vector<std::string> choices = {}) {
  ArgumentSpec a;
  a.dest = std::move(field);
  a.optional_positional = may_be_left_out;
  a.help = std::move(help);
  a.choices = std::move(choices);
  return a;
}

// Arguments in the order in which each command declares them.
std::vector<ArgumentRow> argument_rows() {
  // Shared by install and start; api and stop word their own port help.
  const std::string port_override = "Port override (default: harness.listen_port from config, usually 8080)";
  // Rows are picked by command, so only the order within one command counts, and the init row
  // between two project rows has no effect on either. Defaults are written in exact types, such as
  // std::int64_t{50}, std::string("default") and 120.0, to fit the ArgType beside them.
  return {
      {"install", nullptr, option({"--port"}, "port", ArgType::integer, kNone, port_override)},
      {"install", nullptr,
       flag("--yes-start-at-login", "yes_start_at_login",
            "Explicitly opt in to the recommended start-at-login service")},
      {"start", nullptr, option({"--port"}, "port", ArgType::integer, kNone, port_override)},
      {"start", nullptr,
       flag("--detached", "detached",
            "Suppress the interactive banner. Suitable for IDE extensions / services that spawn this as "
            "a detached background subprocess.")},
      {"api", nullptr,
       option({"--port"}, "port", ArgType::integer, kNone,
              "Port on 127.0.0.1 (default: the port of tessary.core_url from config, usually 8000)")},
      {"stop", nullptr,
       option({"--port"}, "port", ArgType::integer, kNone,
              "Port override (default: harness.listen_port from config)")},
      {"logs", nullptr,
       option({"--lines", "-n"}, "lines", ArgType::integer, std::int64_t{50}, "Number of lines (default: 50)")},
      {"config", "get", positional("key", true, "Config key (e.g. harness.listen_port)")},
      {"config", "set", positional("key", true, "Config key")},
      {"config", "set", positional("value", true, "New value (omit for a hidden tessary.api_key prompt)")},
      {"project", "add", positional("path", false, "Absolute project folder path")},
      {"init", nullptr, flag("--window", "window", std::nullopt, true)},
      {"project", "add", flag("--quiet", "quiet", "Suppress normal output")},
      {"project", "add", flag("--print-route-prefix", "print_route_prefix", std::nullopt, true)},
      {"project", "list", flag("--json", "json", "Emit JSON")},
      {"product", "set",
       positional("profile", false, std::nullopt, {"basal", "scrivan", "dialex", "lattis", "wardel"})},
      {"env", "apply",
       flag("--force", "force",
            "Overwrite existing values (records the prior value in the manifest so `remove` can restore "
            "it)")},
      {"diagnose", nullptr,
       flag("--full", "full", "Run the complete release matrix (default; retained for explicit automation)")},
      {"diagnose", nullptr,
       repeatable("--require-provider", "require_provider",
                  "Require a measured routed turn for NAME (repeatable; e.g. openai, xai)", "NAME")},
      {"diagnose", nullptr,
       option({"--since"}, "since", ArgType::text, kNone,
              "Count provider telemetry only at or after this ISO timestamp", "ISO_TIME")},
      {"diagnose", nullptr,
       option({"--project"}, "project", ArgType::text, kNone,
              "Require PATH to be registered and have indexed chunks", "PATH")},
      {"diagnose", nullptr,
       option({"--output", "-o"}, "output", ArgType::text, kNone,
              "JSON evidence path (default: ~/.quillmere-orvo/reports/quillmere-scrivan-diagnostics-<ts>.json)")},
      {"diagnose", nullptr, flag("--json", "json", "Emit the complete report as JSON on stdout")},
      {"support-bundle", nullptr,
       option({"--output", "-o"}, "output", ArgType::text, kNone,
              "Path to write the bundle (default: ~/.quillmere-orvo/reports/quillmere-scrivan-support-bundle-<ts>.zip)")},
      {"consolidate", nullptr,
       option({"--project"}, "project", ArgType::text, std::string("default"), "Project id to consolidate")},
      {"consolidate", nullptr,
       option({"--undo"}, "undo", ArgType::integer, kNone,
              "Atomically roll back consolidation run RUN_ID to its pre-run state", "RUN_ID")},
      {"ingest", nullptr, positional("file", true, "JSONL file of items ('-' = stdin)")},
      {"ingest", nullptr,
       option({"--project"}, "project", ArgType::text, std::string("default"), "Project id to ingest into")},
      {"ingest", nullptr,
       option({"--producer"}, "producer", ArgType::text, std::string("quillmere-cli/0.1"),
              "Producer tag recorded on the envelope")},
      {"ingest", nullptr, flag("--verify-chain", "verify_chain", "Verify the project's ack hash chain and exit")},
      {"governance-relay", nullptr,
       option({"--endpoint"}, "endpoint", ArgType::text, kNone, "Evidence service base URL (default: $VEP_ENDPOINT)")},
      {"governance-relay", nullptr,
       option({"--worker-id"}, "worker_id", ArgType::text, std::string("quillmere-product-relay"), std::nullopt)},
      {"governance-relay", nullptr,
       option({"--max-rows"}, "max_rows", ArgType::integer, std::int64_t{100}, std::nullopt)},
      {"governance-relay", nullptr,
       option({"--lease-seconds"}, "lease_seconds", ArgType::integer, std::int64_t{30}, std::nullopt)},
      {"governance-relay", nullptr,
       option({"--max-attempts"}, "max_attempts", ArgType::integer, std::int64_t{8}, std::nullopt)},
      {"governance-relay", nullptr,
       flag("--allow-insecure-http", "allow_insecure_http",
            "Allow plain HTTP only for an explicitly local development evidence service")},
      {"backfill-embeddings", nullptr,
       option({"--project"}, "project", ArgType::text, kNone, "Scope to one project (default: all)")},
      {"backfill-embeddings", nullptr,
       option({"--max-embeds"}, "max_embeds", ArgType::integer, std::int64_t{200}, "Embed budget per run")},
      {"backfill-embeddings", nullptr,
       option({"--max-seconds"}, "max_seconds", ArgType::decimal, 120.0, "Wall-clock budget")},
  };
}

// Compares text, not addresses, and lets nullptr equal only nullptr. The null test comes first
// because a string_view must not be built from a null pointer. With nullptr as the wanted
// subcommand, a row for "get" is refused and a row of the command itself is taken.
bool same(const char* a, const char* b) { return a && b ? std::string_view(a) == b : a == b; }

}  // namespace

// Joins the three tables into one parser. Each command gets its own arguments first; then, if it
// has an action field, its subcommands follow with theirs.
ArgumentParser _build_parser() {
  ArgumentParser parser(kProgram, kDescription, kEpilog);
  parser.add_version_option(std::string(kProgram) + " " + std::string(version));
  parser.add_subcommands("command", "<command>");

  const auto arguments = argument_rows();
  // Walks the whole table for each command and subcommand, which keeps the declared order of the
  // arguments. A nullptr subcommand selects the arguments of the command itself.
  auto add_arguments = [&](ArgumentParser& target, const char* command, const char* subcommand) {
    for (const auto& row : arguments)
      if (same(row.command, command) && same(row.subcommand, subcommand)) target.add_argument(row.spec);
  };
  for (const auto& c : kCommands) {
    ArgumentParser& cmd = parser.add_subcommand(c.word, c.help);
    cmd.set_handler(c.handler);
    if (std::string_view(c.word) == "uninstall") cmd.set_epilog(kUninstallEpilog);
    add_arguments(cmd, c.word, nullptr);
    if (!c.action_field) continue;
    cmd.add_subcommands(c.action_field, c.placeholder);
    for (const auto& s : kSubcommands) {
      if (!same(s.command, c.word)) continue;
      ArgumentParser& sub = cmd.add_subcommand(s.word, s.help);
      // The subcommand gets the handler of its command: `config get` and `config set` both reach
      // _cmd_config, which tells them apart by the action field.
      sub.set_handler(c.handler);
      add_arguments(sub, c.word, s.word);
    }
  }
  return parser;
}

// ---------------------------------------------------------------------------
// Dispatch

namespace {

void report_error(std::ostream& err, std::string_view what) {
  err << kProgram << ": error: " << what << std::endl;
}

extern "C" void on_interrupt(int) {
  // A Ctrl+C that reaches the command line ends it with status 1, like an
  // error escaping main. Only async-signal-safe calls here.
  static const char kMessage[] = "\nquillmere-scrivan: interrupted\n";
  // The size less one leaves out the terminating zero byte. The _exit that follows runs no
  // destructors and flushes no streams, so output still buffered is lost.
  ssize_t ignored = ::write(2, kMessage, sizeof kMessage - 1);
  (void)ignored;
  ::_exit(1);
}

extern "C" void on_broken_pipe(int) {}

// Has its own catch because the self-tests run before main's try block; an exception there would
// otherwise escape main.
int run_self_test(int (*test)(std::ostream&)) {
  try {
    return test(std::cout);
  } catch (const std::exception& e) {
    std::cout.flush();
    report_error(std::cerr, e.what());
    return 1;
  }
}

}  // namespace

// Maps the three ways a handler can end to a status. ExitStatus is caught first and prints
// nothing, since the handler chose that status itself and has written its own message where it
// wanted one. Standard output is flushed before the error line so that the two keep their order.
int run_handler(const ParsedArgs& args, std::ostream& err) {
  try {
    args.func(args);
    return 0;
  } catch (const ExitStatus& e) {
    return e.status;
  } catch (const std::exception& e) {
    std::cout.flush();
    report_error(err, e.what());
    return 1;
  }
}

// The common entry behind launcher and the product functions. Returned values are exit statuses;
// exceptions derived from std::exception are turned into status 1 here and do not reach the
// caller.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + std::max(argc, 1));
  std::signal(SIGINT, on_interrupt);
  // A reader that goes away (an editor extension that reloads, `| head`)
  // must not end the process: a write into a closed pipe or socket fails
  // with EPIPE instead, and the proxy keeps serving. A handler rather than
  // SIG_IGN, because an ignored signal would stay ignored in the tools we
  // start, while a handler falls back to the default on exec.
  struct sigaction on_pipe {};
  on_pipe.sa_handler = on_broken_pipe;
  sigemptyset(&on_pipe.sa_mask);
  ::sigaction(SIGPIPE, &on_pipe, nullptr);

  // Accepted only as the sole argument and compared before the parser exists, so this switch
  // appears in no help text. With a second argument it goes to the parser like any other word. The
  // vector self-test below works the same way.
  if (args.size() == 1 && args[0] == "--release-keyring-self-test")
    return run_self_test([](std::ostream& out) { return release_keyring_self_test(out); });
  if (args.size() == 1 && args[0] == "--release-vector-self-test")
    return run_self_test([](std::ostream& out) { return release_vector_self_test(out); });

  try {
    // Done before the launch without arguments and before any handler, so both run with the
    // environment already prepared. Being inside the try, a failure here ends with an error line
    // and status 1.
    engine::local_ai::configure_local_ai_environment();
    // A returned status means that the launch was dealt with and the program ends. Without one,
    // the run continues as if `init` had been typed.
    if (args.empty()) {
      if (auto status = launch_without_arguments()) return *status;
      args = {"init"};
    }
    ArgumentParser parser = _build_parser();
    const int width = terminal_width();
    auto outcome = parser.parse(args, std::cout, std::cerr, width);
    std::cout.flush();
    // Without parsed arguments there is no handler to run, and the parser's own status becomes the
    // exit status.
    if (!outcome.args) return outcome.status;
    // run_handler already catches what handlers throw, so the catch clauses below serve the
    // preparation, the launch without arguments and the parsing.
    int status = run_handler(*outcome.args, std::cerr);
    std::cout.flush();
    return status;
  } catch (const ExitStatus& e) {
    return e.status;
  } catch (const std::exception& e) {
    std::cout.flush();
    report_error(std::cerr, e.what());
    return 1;
  }
}

// The final 0 tells setenv to keep a value that is already set: with QUILLMERE_PRODUCT=dialex in
// the environment, main_scrivan still runs as dialex. The profile is copied into a string because
// a string_view need not end in a zero byte.
int _main_for_product(std::string_view profile, int argc, char** argv) {
  ::setenv("QUILLMERE_PRODUCT", std::string(profile).c_str(), 0);
  ::setenv("QUILLMERE_INSTALL_CHANNEL", "msix", 0);
  return main(argc, argv);
}

// The four product entry points differ only in the profile they propose.
int main_scrivan(int argc, char** argv) { return _main_for_product("scrivan", argc, argv); }
int main_dialex(int argc, char** argv) { return _main_for_product("dialex", argc, argv); }
int main_lattis(int argc, char** argv) { return _main_for_product("lattis", argc, argv); }
int main_wardel(int argc, char** argv) { return _main_for_product("wardel", argc, argv); }

// Here the 1 makes setenv replace an existing value, so the profile is scrivan whatever the
// caller's environment says. Unlike _main_for_product it leaves the install channel alone. The
// variable has to be set before main, which may start programs that inherit it.
int launcher(int argc, char** argv) {
  ::setenv("QUILLMERE_PRODUCT", "scrivan", 1);
  return main(argc, argv);
}

}  // namespace programs::cli
