#include "harness/setup/optional_steps.hpp"

#include <exception>
#include <iostream>

#include "common/pytext.hpp"
#include "quillmere/config/key_store.hpp"

namespace harness::setup {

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
  if (choice.empty() || choice == "s" || choice == "skip") return {"api-keys", "skipped", "no cloud API keys configured"};
  if (choice != "1" && choice != "2") return {"api-keys", "skipped", "unrecognized choice"};
  const std::string provider = choice == "1" ? "anthropic" : "openai";
  std::cout.flush();
  const std::string key(common::strip(prompt("      Paste your " + provider + " API key: ")));
  if (key.empty()) return {"api-keys", "skipped", "no API key entered"};
  try {
    quillmere::config::store_api_key(provider, key);
  } catch (const std::exception& e) {
    return {"api-keys", "failed", std::string("keychain store failed: ") + e.what()};
  }
  return {"api-keys", "ok", provider + " API key stored in OS keychain"};
}

StepResult configure_cd_hook(const Prompt&) {
  print_step_header(5, "Auto-register projects on cd?");
  return {"cd-hook", "skipped", kNotBuilt};
}

StepResult wizard_project_discovery(const Prompt&) { return {"repo-discovery", "skipped", kNotBuilt}; }

StepResult wizard_env_routing(const std::string&, const std::string&, const Prompt&) {
  print_step_header(6, "Route AI CLIs through Quillmere");
  return {"env-routing", "skipped", kNotBuilt};
}

StepResult install_vscode_extension(const std::string&, const Prompt&) {
  print_step_header(7, "Install the Scrivan extension in detected editors?");
  return {"vscode-extension", "skipped", kNotBuilt};
}

}  // namespace harness::setup
