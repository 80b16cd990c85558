#include "programs/core_cli/main.hpp"

#include <csignal>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include "programs/cli/entry.hpp"
#include "common/heap_release.hpp"
#include "core/api_server/core_server.hpp"
#include "programs/core_cli/cd_hook.hpp"
#include "programs/core_cli/ingest.hpp"
#include "programs/core_cli/key_wizard.hpp"
#include "core/credentials/key_store.hpp"
#include "programs/cli/prompt.hpp"
#include "common/errors.hpp"
#include "common/pytext.hpp"
#include "core/storage/db.hpp"
#include "core/ingestion/opt_in.hpp"
#include "core/version.hpp"
#include "engine/overlay/system/decision_routes.hpp"

namespace programs::core_cli {

namespace fs = std::filesystem;
using programs::cli::ArgAction;
using programs::cli::ArgType;
using programs::cli::ArgumentParser;
using programs::cli::ArgumentSpec;
using programs::cli::ParsedArgs;

namespace {

constexpr const char* kProgram = "quillmere";
constexpr const char* kDescription = "Quillmere \u2014 open-source context server for LLM-assisted coding.";
constexpr const char* kEpilog =
    "Quick start:\n"
    "  quillmere init          # interactive setup\n"
    "  quillmere api           # start the API server\n"
    "\n"
    "Project discovery:\n"
    "  quillmere register .    # register current directory manually\n";

ArgumentSpec flag(std::vector<std::string> flags, std::string dest, std::string help) {
  ArgumentSpec a;
  a.option_strings = std::move(flags);
  a.dest = std::move(dest);
  a.action = ArgAction::store_true;
  a.default_value = false;
  a.help = std::move(help);
  return a;
}

ArgumentSpec option(std::string name, std::string dest, ArgType type, programs::cli::ArgValue fallback,
                    std::string help, std::vector<std::string> choices = {}) {
  ArgumentSpec a;
  a.option_strings = {std::move(name)};
  a.dest = std::move(dest);
  a.type = type;
  a.default_value = std::move(fallback);
  a.help = std::move(help);
  a.choices = std::move(choices);
  return a;
}

ArgumentSpec positional(std::string dest, std::string help) {
  ArgumentSpec a;
  a.dest = std::move(dest);
  a.help = std::move(help);
  return a;
}

// Python's Path.resolve(): absolute, links and dot components resolved as
// far as the path exists, the rest kept as written.
fs::path resolve(const fs::path& p) {
  std::error_code ec;
  fs::path absolute = fs::absolute(p, ec);
  if (ec) absolute = p;
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  if (ec) return absolute.lexically_normal();
  std::string text = resolved.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

struct BaseModel {
  const char* answer;
  const char* option_line;
  const char* provider;  // nullptr: no key asked for
  const char* label;
};

constexpr BaseModel kBaseModels[] = {
    {"1", "      [1] Local (Ollama) \u2014 recommended; zero cost", nullptr, "Local (Ollama)"},
    {"2", "      [2] Anthropic API (Claude)", "anthropic", "Anthropic (Claude)"},
    {"3", "      [3] OpenAI API (GPT-4/o-series)", "openai", "OpenAI"},
};

struct ShellOption {
  const char* key;  // nullptr: skip the hook
  const char* label;
};

constexpr ShellOption kShellOptions[] = {
    {"zsh", "zsh"},
    {"bash", "bash"},
    {"fish", "fish"},
    {"powershell", "PowerShell"},
    {nullptr, "Skip \u2014 I'll register projects manually"},
};

std::string ask(const std::string& prompt) {
  std::cout << prompt << std::flush;
  return std::string(common::strip(programs::cli::read_line_from_stdin()));
}

fs::path home_dir() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) throw std::runtime_error("the home directory is unknown (HOME is not set)");
  return home;
}

fs::path expand_user(const std::string& text) {
  if (!text.empty() && text[0] == '~' && (text.size() == 1 || text[1] == '/')) return home_dir().string() + text.substr(1);
  return text;
}

// Python's int() of an answer: optional sign and decimal digits, blanks
// around allowed (already stripped); nullopt otherwise.
std::optional<long long> parse_int(const std::string& text) {
  std::size_t i = (text.size() > 1 && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
  if (i == text.size() || text.size() - i > 18) return std::nullopt;
  for (std::size_t k = i; k < text.size(); ++k)
    if (text[k] < '0' || text[k] > '9') return std::nullopt;
  return std::stoll(text);
}

}  // namespace

ArgumentParser _build_parser() {
  ArgumentParser parser(kProgram, kDescription, kEpilog);
  parser.add_version_option(std::string(kProgram) + " " + std::string(core::version));
  parser.add_subcommands("command", "<command>");

  ArgumentParser& init = parser.add_subcommand("init", "Interactive onboarding wizard");
  init.set_handler(&_cmd_init);
  init.add_argument(
      flag({"--enable-cd-hook"}, "enable_cd_hook", "Skip the cd-hook prompt and enable it directly"));

  ArgumentParser& uninit = parser.add_subcommand("uninit-cd-hook", "Remove the shell cd-hook");
  uninit.set_handler(&_cmd_uninit_cd_hook);
  uninit.add_argument(option("--shell", "shell", ArgType::text, std::monostate{},
                             "Shell to remove hook from (default: auto-detected)",
                             {"bash", "zsh", "fish", "powershell"}));

  ArgumentParser& reg =
      parser.add_subcommand("register", "Register a project directory (idempotent; called by shell cd-hook)");
  reg.set_handler(&_cmd_register);
  reg.add_argument(positional("path", "Path to the project directory"));
  reg.add_argument(flag({"--quiet", "-q"}, "quiet", "Suppress output unless an error occurs"));

  ArgumentParser& api = parser.add_subcommand("api", "Start the Quillmere API server (binds 127.0.0.1 only)");
  api.set_handler(&_cmd_api);
  api.add_argument(option("--port", "port", ArgType::integer, std::int64_t{8000}, "Bind port (default: 8000)"));

  ArgumentParser& ingest =
      parser.add_subcommand("ingest", "Walk a project directory and embed source files for /context/injection");
  ingest.set_handler(&_cmd_ingest_wrapper);
  ingest.add_argument(positional("path", "Project root to ingest (e.g. '.' for the cwd)"));
  ingest.add_argument(option("--project-id", "project_id", ArgType::text, std::monostate{},
                             "Override project_id (defaults to the directory basename)"));
  ingest.add_argument(flag({"--no-embed"}, "no_embed",
                           "Skip Ollama embedding; store text chunks only. Useful when Ollama is offline - "
                           "re-run without this flag later to backfill."));
  return parser;
}

void _cmd_register(const ParsedArgs& args) {
  const bool quiet = args.flag("quiet");
  const fs::path path = resolve(args.text("path").value_or(""));
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    if (!quiet) std::cerr << "register: path does not exist: " << path.string() << std::endl;
    programs::cli::exit_with(1);
  }
  // A `.git` file (a worktree or submodule) counts like the folder.
  if (!fs::exists(path / ".git", ec)) {
    // The hooks only call from a folder holding `.git`; a quiet call
    // elsewhere is skipped without a word, like the loud one.
    if (!quiet) std::cout << "register: " << path.string() << " is not a git repository (no .git/); skipping" << std::endl;
    return;
  }
  core::Connection conn = core::storage::open_core_file(core::storage::get_db_path());
  core::storage::init_db(conn);
  core::ingestion::record_opt_in(conn, path);
  conn.close();
  if (!quiet) std::cout << "Registered: " << path.string() << std::endl;
}

void _cmd_api(const ParsedArgs& args) {
  const std::int64_t port = args.integer("port").value_or(8000);
  if (port < 0 || port > 65535)
    throw std::invalid_argument("port must be between 0 and 65535, not " + std::to_string(port));
  // As the core of `quillmere-scrivan api`.
  common::tune_heap_for_server();
  core::api_server::CoreServerOptions options;
  options.port = static_cast<std::uint16_t>(port);
  options.heap_release = common::release_free_heap;
  core::api_server::CoreServer server(std::move(options));
  engine::overlay::register_decision_routes(server.app());
  const std::uint16_t bound = server.start();
  std::cout << "Starting Quillmere API server on http://127.0.0.1:" << bound << std::endl;
  server.serve_until_signal();
}

void _cmd_ingest_wrapper(const ParsedArgs& args) { cmd_ingest(args); }

void _cmd_init(const ParsedArgs& args) {
  std::cout << "\nQuillmere \u2014 Setup\n\n";
  const fs::path default_dir = home_dir() / ".quillmere";
  std::cout << "[1/4] Where should Quillmere store its data?\n";
  const std::string dir_answer = ask("      [default: " + default_dir.string() + "] ");
  const fs::path data_dir = dir_answer.empty() ? default_dir : expand_user(dir_answer);

  std::cout << "\n[2/4] Pick your base model:\n";
  for (const auto& m : kBaseModels) std::cout << m.option_line << "\n";
  const std::string model_answer = ask("      Choice: ");
  const BaseModel* model = &kBaseModels[0];
  for (const auto& m : kBaseModels)
    if (model_answer == m.answer) model = &m;

  std::optional<std::string> key;
  if (model->provider) key = _api_key_wizard(model->provider);

  bool hook = true;
  if (!args.flag("enable_cd_hook")) {
    std::cout << "\n[3/4] Enable shell cd-hook for automatic project discovery?\n"
              << "      (Adds a hook to your shell config; remove with `quillmere uninit-cd-hook`)\n";
    const std::string answer = common::lower(ask("      [Y/n] "));
    hook = !(answer == "n" || answer == "no");
  }

  std::optional<std::string> shell;
  if (hook) {
    const auto detected = detect_shell();
    std::cout << "\n[4/4] What's your shell?\n";
    int number = 1;
    for (const auto& option : kShellOptions) {
      const bool mark = option.key ? detected == option.key : !detected;
      std::cout << "      [" << number++ << "] " << option.label << (mark ? " (detected)" : "") << "\n";
    }
    const auto choice = parse_int(ask("      Choice: "));
    if (choice && *choice >= 1 && *choice <= 5) {
      const char* key_of = kShellOptions[*choice - 1].key;
      if (key_of) shell = key_of;
    } else {
      shell = detected;
    }
  }

  std::cout << "\nConfiguring...\n";
  fs::create_directories(data_dir);
  std::cout << "  \u2713 Created " << data_dir.string() << "/\n" << std::flush;

  if (model->provider && key) {
    try {
      core::credentials::store_api_key(model->provider, *key);
      std::cout << "  \u2713 API key stored in OS keychain (provider: " << model->provider << ")\n";
    } catch (const core::credentials::KeyStoreError&) {
      throw;  // the store itself failed: not a missing facility
    } catch (const common::RuntimeError& e) {
      // No credential store: the key is not kept anywhere else.
      std::cout.flush();
      std::cerr << "  ! Warning: " << e.what() << std::endl;
    }
  }

  if (hook && shell) {
    try {
      const fs::path profile = config_path_for_shell(*shell);
      write_hook(*shell, profile);
      std::cout << "  \u2713 Wrote " << profile.string() << " cd-hook\n";
      fs::path backup = profile;
      backup += ".ty-backup";
      std::error_code ec;
      if (fs::exists(backup, ec)) std::cout << "  \u2713 Created backup at " << backup.string() << "\n";
    } catch (const std::exception& e) {
      std::cout.flush();
      std::cerr << "  ! cd-hook write failed: " << e.what() << std::endl;
    }
  } else if (hook) {
    std::cout << "  - Skipping cd-hook (no shell selected)\n";
  }
  std::cout << "  \u2713 Base model: " << model->label << "\n"
            << "\nQuillmere is ready. Run `quillmere api` to start.\n\n"
            << std::flush;
}

void _cmd_uninit_cd_hook(const ParsedArgs& args) {
  auto shell = args.text("shell");
  if (!shell) shell = detect_shell();
  if (!shell) {
    std::cerr << "Could not detect shell. Specify with --shell bash|zsh|fish|powershell" << std::endl;
    programs::cli::exit_with(1);
  }
  const fs::path profile = config_path_for_shell(*shell);
  remove_hook(profile);
  std::cout << "Removed quillmere cd-hook from " << profile.string() << std::endl;
}

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + std::max(argc, 1));
  auto report = [](std::string_view what) {
    std::cout.flush();
    std::cerr << kProgram << ": error: " << what << std::endl;
  };
  try {
    ArgumentParser parser = _build_parser();
    auto outcome = parser.parse(args, std::cout, std::cerr, programs::cli::terminal_width());
    std::cout.flush();
    if (!outcome.args) return outcome.status;
    outcome.args->func(*outcome.args);
    std::cout.flush();
    return 0;
  } catch (const programs::cli::ExitStatus& e) {
    std::cout.flush();
    return e.status;
  } catch (const std::exception& e) {
    report(e.what());
    return 1;
  }
}

}  // namespace programs::core_cli
