// The optional steps after the local-AI gate: the provider key, and the
// steps whose subsystems this build does not have yet (shell hook,
// discovery, editor extension), which show their header and skip.
#pragma once

#include "harness/setup/framework.hpp"

namespace harness::setup {

/// "api-keys": stores an Anthropic or OpenAI key through `store_api_key`.
/// The key is asked with a prompt containing "API key" (no echo), and never
/// printed, logged or put into the result.
StepResult wizard_api_keys(WizardContext& ctx, const Prompt& prompt);

/// Header (when the step has one) and ("<id>", "skipped", "not available in
/// this build").
StepResult configure_cd_hook(const Prompt& prompt);
StepResult wizard_project_discovery(const Prompt& prompt);
StepResult install_vscode_extension(const std::string& vsix_path, const Prompt& prompt);

}  // namespace harness::setup
