#include "programs/setup/optional_steps.hpp"

#include <algorithm>
#include <exception>
#include <iostream>
#include <optional>
#include <regex>
#include <set>

#include "common/exec_path.hpp"
#include "common/pytext.hpp"
#include "common/net/http_exception.hpp"
#include "core/api/project_routes.hpp"
#include "core/credentials/key_store.hpp"
#include "core/storage/db.hpp"
#include "engine/projects/discovery.hpp"
#include "engine/projects/registration.hpp"
#include "engine/projects/schema.hpp"
#include "engine/projects/shell_hook.hpp"
#include "engine/hardware/tool_run.hpp"

namespace programs::setup {
namespace projects = engine::projects;
namespace fs = std::filesystem;


StepResult wizard_api_keys(WizardContext&, const Prompt& prompt) {
  print_step_header(4, "Cloud API keys (optional)");
  say("Advanced provider routing only. This is NOT required for Quillmere");
  say("and does not replace the local Qwen model. Choose this only if");
  say("you already own an Anthropic or OpenAI API key and want proxy routing.");
  const std::string choice = ask(prompt,
                                 "      [1] Store an Anthropic API key\n"
                                 "      [2] Store an OpenAI API key\n"
                                 "      [s] Skip (default)\n"
                                 "      Choice: ");
  if (choice.empty() || choice == "s" || choice == "skip") return {"api-keys", "skipped", "no cloud API keys configured"};
  if (choice != "1" && choice != "2") return {"api-keys", "skipped", "unrecognized choice"};
  const std::string provider = choice == "1" ? "anthropic" : "openai";
  say(std::string("Storing ") + (choice == "1" ? "an Anthropic" : "an OpenAI") +
      " API key (read without echo; kept only in the Secret Service).");
  std::cout.flush();
  const std::string key(common::strip(prompt("      Paste your " + provider + " API key: ")));
  if (key.empty()) {
    say("No key entered: nothing stored.");
    return {"api-keys", "skipped", "no API key entered"};
  }
  try {
    core::credentials::store_api_key(provider, key);
  } catch (const std::exception& e) {
    // The store's message may end its own sentence.
    std::string why = e.what();
    while (!why.empty() && (why.back() == '.' || why.back() == ' ')) why.pop_back();
    say("Not stored: " + why + ". The key was not kept anywhere; run `quillmere-scrivan init` again once the Secret "
        "Service runs.");
    return {"api-keys", "failed", std::string("keychain store failed: ") + e.what()};
  }
  say("Stored the " + provider + " API key in the Secret Service.");
  return {"api-keys", "ok", provider + " API key stored in OS keychain"};
}

StepResult configure_cd_hook(const Prompt& prompt) {
  print_step_header(5, "Auto-register projects on cd?");
  say("The cd-hook fires when you cd into a git repo and silently");
  say("registers its Git root, watches edits from any tool, and scopes");
  say("supported AI CLI traffic to that project's current code map.");
  const std::string answer = ask(prompt, "Install cd-hook? [Y/n/s] ");
  if (answer == "n" || answer == "s" || answer == "skip" || answer == "no") return {"cd-hook", "skipped", ""};
  const auto shell = projects::detect_shell();
  if (!shell) say("No shell to hook was found ($SHELL names none that the hook supports).");
  if (!shell) return {"cd-hook", "skipped", "couldn't detect shell"};
  try {
    const auto config_path = projects::config_path_for_shell(*shell);
    projects::write_hook(*shell, config_path);
    say("Installed the cd hook in " + config_path.string() + "; new " + *shell + " terminals run it.");
    return {"cd-hook", "ok", *shell + " -> " + config_path.string()};
  } catch (const std::exception& e) {
    say(std::string("The cd hook was not installed: ") + e.what());
    return {"cd-hook", "failed", e.what()};
  }
}

StepResult wizard_project_discovery(const Prompt& prompt) {
  say("Existing coding projects can also be added now.");
  say("[Y] Scan fixed local drives  [h] Home folder only  [s] Skip");
  say("System/cache folders, links, network and removable drives are skipped.");
  const std::string answer = ask(prompt, "Discover existing Git repositories? [Y/h/s] ");
  if (answer == "s" || answer == "skip" || answer == "n" || answer == "no") return {"repo-discovery", "skipped", ""};
  if (answer != "" && answer != "y" && answer != "yes" && answer != "h" && answer != "home")
    return {"repo-discovery", "skipped", "unrecognized choice"};
  nlohmann::ordered_json result;
  long registered = 0;
  try {
    const std::vector<std::string> roots = answer == "h" || answer == "home"
                                               ? std::vector<std::string>{core::api::expand_user("~").string()}
                                               : projects::fixed_local_drives();
    say("Scanning for Git repositories...");
    std::cout.flush();
    result = projects::discover_git_repositories(roots);
    const std::size_t found = result["repositories"].size();
    say("Found " + std::to_string(found) + (found == 1 ? " repository in " : " repositories in ") +
        std::to_string(result["directories_scanned"].get<long>()) + " folders.");
    auto conn = core::storage::open_core_file(core::storage::get_db_path());
    core::storage::init_db(conn);
    projects::apply_orvo_schema(conn);
    for (const auto& path : result["repositories"]) {
      try {
        // The id a tool names under /projects/<id>: said as it is given.
        const auto registration = projects::persist_managed_project(conn, path.get<std::string>(), std::nullopt, "discovery");
        std::cout << "      registered " << registration.project_id << "  " << registration.path << "\n";
        ++registered;
      } catch (const common::net::HTTPException& refused) {
        // A folder the registry never takes (a credential store, VCS
        // internals) is left out; the others are still registered.
        if (!refused.detail().is_string() ||
            refused.detail().get<std::string>().rfind("project path is excluded by the indexing policy: ", 0) != 0)
          throw;
      }
    }
  } catch (const std::exception& e) {
    return {"repo-discovery", "failed", e.what()};
  }
  // The count of repositories registered: those the registry refused are not.
  std::string detail = "registered " + std::to_string(registered) + (registered == 1 ? " repository from " : " repositories from ") +
                       std::to_string(result["directories_scanned"].get<long>()) + " folders";
  if (result["truncated"].get<bool>()) detail += "; scan limit reached (use Projects to scan another path)";
  return {"repo-discovery", "ok", detail};
}

std::vector<DetectedEditor> _detected_vscode_family_clis() {
  std::vector<DetectedEditor> found;
  std::set<std::string> seen;
  for (const auto& [label, command] : _VSCODE_FAMILY_CLIS) {
    const auto resolved = common::find_on_path(command);
    if (!resolved) continue;
    std::error_code ec;
    fs::path key = fs::canonical(*resolved, ec);
    if (ec) key = fs::absolute(*resolved, ec);
    if (!seen.insert(key.string()).second) continue;
    found.push_back({std::string(label), *resolved});
  }
  return found;
}

fs::path _loaded_executable_dir() {
  std::error_code ec;
  fs::path exe = fs::canonical("/proc/self/exe", ec);
  if (ec) exe = fs::current_path(ec) / "quillmere-scrivan";
  return exe.parent_path();
}

std::array<long long, 3> _vsix_version(const fs::path& path) {
  static const std::regex pattern(R"(quillmere-scrivan-(\d+)\.(\d+)\.(\d+)\.vsix)");
  const std::string name = path.filename().string();
  std::smatch m;
  if (!std::regex_match(name, m, pattern)) return {-1, -1, -1};
  try {
    return {std::stoll(m[1]), std::stoll(m[2]), std::stoll(m[3])};
  } catch (const std::out_of_range&) {
    return {-1, -1, -1};  // a part past any real version number
  }
}

fs::path _bundled_vsix(const fs::path& requested, const fs::path& executable_dir) {
  std::error_code ec;
  const fs::path same = executable_dir / requested.filename();
  if (!requested.filename().empty() && fs::is_regular_file(same, ec)) return same;
  std::optional<fs::path> best;
  std::array<long long, 3> best_version{-1, -1, -1};
  for (fs::directory_iterator it(executable_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("quillmere-scrivan-", 0) != 0 || name.size() < 23 || !name.ends_with(".vsix")) continue;
    const auto version = _vsix_version(it->path());
    if (version[0] < 0) continue;
    if (!best || version > best_version) {
      best = it->path();
      best_version = version;
    }
  }
  return best ? *best : requested;
}

namespace {

void print_marketplace_line() { std::cout << "      " << EXTENSION_MARKETPLACE_URL << "\n"; }

/// Error output (else standard output) on one line, at most 160 characters.
std::string failure_excerpt(const engine::hardware::ToolRun& run) {
  const std::string& source = run.error_output.empty() ? run.output : run.error_output;
  std::string joined;
  const auto lines = common::splitlines(common::strip(source));
  for (std::size_t i = 0; i < lines.size(); ++i) joined += (i ? " " : "") + lines[i];
  return std::string(common::cp_head(joined, 160));
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? std::string(separator) : "") + items[i];
  return out;
}

}  // namespace

StepResult install_vscode_extension(const std::string& vsix_path, const Prompt& prompt,
                                    std::chrono::milliseconds timeout) {
  print_step_header(7, "Install the Scrivan extension in detected editors?");
  const auto editors = _detected_vscode_family_clis();
  if (editors.empty()) {
    say("No compatible VS Code-family editor CLI was found; skipping.");
    say("Install Quillmere Scrivan from the Marketplace in your editor:");
    print_marketplace_line();
    return {"vscode-extension", "skipped", "no compatible editor CLI on PATH"};
  }
  fs::path package(vsix_path);
  std::error_code ec;
  if (package.is_relative() && !fs::exists(package, ec)) package = _bundled_vsix(package);
  if (!fs::exists(package, ec)) {
    std::cout << "      VSIX bundle missing at " << package.string() << "; install Quillmere Scrivan from:\n";
    print_marketplace_line();
    return {"vscode-extension", "skipped", "vsix missing at " + package.string()};
  }
  std::vector<std::string> labels;
  for (const auto& e : editors) labels.push_back(e.label);
  say("Detected: " + join(labels, ", "));
  say("Each editor keeps a separate extension store. Installing in all");
  say("detected hosts lets an opened workspace register and index immediately.");
  const std::string answer =
      ask(prompt, "      Install " + package.filename().string() + " in all detected editors? [Y/n] ");
  if (answer == "n" || answer == "no") return {"vscode-extension", "skipped", ""};
  fs::path absolute = fs::canonical(package, ec);
  if (ec) absolute = fs::absolute(package);
  std::vector<std::string> installed, failures;
  for (const auto& editor : editors) {
    const auto outcome = engine::hardware::run_tool_checked(
        {editor.command.string(), "--install-extension", absolute.string(), "--force"}, timeout);
    if (!outcome.run) {
      failures.push_back(editor.label + ": " + outcome.failure);
      continue;
    }
    const auto& run = *outcome.run;
    if (!common::valid_utf8(run.output) || !common::valid_utf8(run.error_output)) {
      failures.push_back(editor.label + ": its output cannot be read as text (not UTF-8)");
      continue;
    }
    if (run.exit_status == 0) {
      installed.push_back(editor.label);
      continue;
    }
    failures.push_back(std::string(
        common::rstrip(editor.label + ": exit " + std::to_string(run.exit_status) + " " + failure_excerpt(run))));
  }
  const std::string installed_list = installed.empty() ? "none" : join(installed, ", ");
  if (!failures.empty())
    return {"vscode-extension", "failed", "installed in " + installed_list + "; failed: " + join(failures, "; ")};
  return {"vscode-extension", "ok", "installed in " + installed_list};
}

}  // namespace programs::setup
