/*
 * Runs the optional steps of the setup wizard, each of which prints its explanation, may ask a
 * question and returns a StepResult with a step name, a status and a detail. A declined step is
 * "skipped", and a standard exception from the guarded work becomes "failed" with its text, so the
 * wizard can carry on. The steps share no state here and reach the user through the given prompt.
 */
#include "harness/setup/optional_steps.hpp"

#include <exception>
#include <iostream>

#include "common/pytext.hpp"
#include "common/net/http_exception.hpp"
#include "quillmere/api/project_routes.hpp"
#include "quillmere/config/key_store.hpp"
#include "quillmere/layer3/db.hpp"
#include "tessary_orvo/projects/discovery.hpp"
#include "tessary_orvo/projects/registration.hpp"
#include "tessary_orvo/projects/schema.hpp"
#include "tessary_orvo/projects/shell_hook.hpp"

namespace harness::setup {
namespace projects = tessary_orvo::projects;

namespace {
constexpr const char* kNotBuilt = "not available in this build";
}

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
  // Pressing Enter gives an empty choice, which takes the default shown in the menu. Unknown input
  // is also skipped, but with a different detail.
  if (choice.empty() || choice == "s" || choice == "skip") return {"api-keys", "skipped", "no cloud API keys configured"};
  if (choice != "1" && choice != "2") return {"api-keys", "skipped", "unrecognized choice"};
  // Only "1" and "2" get this far, so everything that is not "1" means OpenAI. A new menu entry
  // needs a change here as well as in the check above.
  const std::string provider = choice == "1" ? "anthropic" : "openai";
  // The prompt is called directly here and need not write through std::cout, so the buffered text
  // is pushed out first to keep the order on screen.
  std::cout.flush();
  // Whitespace picked up while pasting is stripped before the key is stored, and an entry of
  // nothing but whitespace counts as no key.
  const std::string key(common::strip(prompt("      Paste your " + provider + " API key: ")));
  if (key.empty()) return {"api-keys", "skipped", "no API key entered"};
  try {
    quillmere::config::store_api_key(provider, key);
  } catch (const std::exception& e) {
    return {"api-keys", "failed", std::string("keychain store failed: ") + e.what()};
  }
  return {"api-keys", "ok", provider + " API key stored in OS keychain"};
}

StepResult configure_cd_hook(const Prompt& prompt) {
  print_step_header(5, "Auto-register projects on cd?");
  say("The cd-hook fires when you cd into a git repo and silently");
  say("registers its Git root, watches edits from any tool, and scopes");
  say("supported AI CLI traffic to that project's current code map.");
  const std::string answer = ask(prompt, "Install cd-hook? [Y/n/s] ");
  // Only these answers decline. Enter, the default yes, goes on to install the hook, and so does
  // any answer not listed here.
  if (answer == "n" || answer == "s" || answer == "skip" || answer == "no") return {"cd-hook", "skipped", ""};
  const auto shell = projects::detect_shell();
  // An undetected shell is reported as skipped, not failed, since there is no configuration file
  // to choose and nothing has been written yet.
  if (!shell) return {"cd-hook", "skipped", "couldn't detect shell"};
  try {
    const auto config_path = projects::config_path_for_shell(*shell);
    projects::write_hook(*shell, config_path);
    return {"cd-hook", "ok", *shell + " -> " + config_path.string()};
  } catch (const std::exception& e) {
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
  // Both variables are declared outside the try block because the summary after it reads them. The
  // summary is reached only when the scan and the registrations got through, so the keys it reads
  // come from a finished scan.
  nlohmann::ordered_json result;
  long registered = 0;
  try {
    // "h" or "home" limits the scan to the expanded home folder; Enter, "y" and "yes" take the
    // fixed drives.
    const std::vector<std::string> roots = answer == "h" || answer == "home"
                                               ? std::vector<std::string>{quillmere::api::expand_user("~").string()}
                                               : projects::fixed_local_drives();
    // The scan comes before the database is opened, so a scan that throws leaves the database
    // untouched by this step.
    result = projects::discover_git_repositories(roots);
    auto conn = quillmere::layer3::open_core_file(quillmere::layer3::get_db_path());
    // The base tables and then the project schema are set up before the loop, because the
    // registrations below write through this same connection.
    quillmere::layer3::init_db(conn);
    projects::apply_orvo_schema(conn);
    for (const auto& path : result["repositories"]) {
      // The inner try covers a single repository, so an excluded path costs only itself. A refusal
      // is recognised by the start of its message text, so rewording that message where it is
      // raised would make exclusions end the whole loop. Any other refusal is rethrown.
      try {
        projects::persist_managed_project(conn, path.get<std::string>(), std::nullopt, "discovery");
        // Counted only after the registration has returned: with 5 repositories found and 1
        // excluded by the policy, the summary says 4.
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
  std::string detail = "registered " + std::to_string(registered) + " repositories from " +
                       std::to_string(result["directories_scanned"].get<long>()) + " folders";
  // A truncated scan is still "ok", since what was found has been registered; the added text tells
  // the user that some folders may not have been visited.
  if (result["truncated"].get<bool>()) detail += "; scan limit reached (use Projects to scan another path)";
  return {"repo-discovery", "ok", detail};
}

// Asks nothing and changes nothing: both parameters are unused, and the result is the same skipped
// step on every call.
StepResult install_vscode_extension(const std::string&, const Prompt&) {
  print_step_header(7, "Install the Scrivan extension in detected editors?");
  return {"vscode-extension", "skipped", kNotBuilt};
}

}  // namespace harness::setup
