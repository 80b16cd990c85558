/*
 * Runs the setup steps in a fixed order, collects one result for each, and maps the outcome to an
 * exit code. A WizardContext passed by reference carries what the local AI steps learn, and two of
 * its flags decide whether the run goes on past the model step. Most steps run through a wrapper
 * that turns an exception into a failed result, so one broken step does not end the run by itself.
 * The exit code depends on consent, on those two flags and on the last step; the other optional
 * steps only show in the summary.
 */
#include "programs/setup/journey.hpp"

#include <cstdlib>
#include <exception>
#include <iostream>

#include "settings/proxy_config/config.hpp"
#include "settings/proxy_config/onboarding_record.hpp"
#include "programs/setup/consent_steps.hpp"
#include "programs/setup/optional_steps.hpp"
#include "programs/setup/routing_step.hpp"
#include "settings/diagnostic_events.hpp"
#include "engine/local_ai.hpp"

namespace programs::setup {

namespace {

// A launcher (tools/run.sh) starts or keeps the servers after the journey.
bool launcher_starts_servers() {
  // Only the exact text "1" counts; an unset variable, "0" or "true" all mean that no launcher
  // takes over.
  const char* launcher = std::getenv(START_AFTER_SETUP_ENV);
  return launcher && std::string_view(launcher) == "1";
}

// Passes the code through unchanged after reporting it. A failing event is swallowed so that it
// cannot replace the exit code the caller is waiting for.
int finish(int code) {
  try {
    settings::emit_event("onboarding.finish", code == 0 ? "ok" : "failed", {{"return_code", code}});
  } catch (...) {
  }
  return code;
}

// Appends the step's own result, or a failed one under `name` when it throws, so `name` matters
// only on failure. The fixed detail replaces the exception text only in store mode and only for
// callers that supply it.
template <class Step>
void guarded(RecordedStepResults& results, const std::string& name, Step step,
             const char* store_safe_detail = nullptr) {
  try {
    results.append(step());
  } catch (const std::exception& e) {
    results.append({name, "failed", store_safe_detail && _store_prerequisite_only() ? store_safe_detail : e.what()});
  }
}

}  // namespace

int run_wizard(const WizardOptions& o) {
  print_banner();
  RecordedStepResults results;
  WizardContext ctx;
  try {
    settings::emit_event("onboarding.start", "started", {{"component", "scrivan"}});
  } catch (...) {
  }

  // Consent comes before anything that probes, downloads or changes the machine, and a refusal
  // returns here.
  results.append(wizard_legal_consent(o.prompt));
  if (results.back().status == "failed") {
    std::cout << "\n  Setup stopped: consent is required. No download, routing or startup change was attempted.\n";
    print_summary(results.items());
    return finish(2);
  }
  results.append(wizard_windows_startup_opt_in(o.prompt));

  // Must precede the model choice below and the local AI steps, which read skip_local_ai and
  // chosen_model from the same context.
  guarded(results, "system-check", [&] { return wizard_system_check(ctx, o.prompt, o.timing.detect); });
  // The choice is recorded at once: the doctor, the diagnostics and the
  // core's model status name this model also when setup stops before it
  // is installed and verified.
  if (!ctx.skip_local_ai && ctx.chosen_model && !ctx.chosen_model->empty()) {
    try {
      engine::local_ai::record_chosen_local_model(*ctx.chosen_model);
    } catch (const std::exception&) {
      // The model step records the verified model; it reports its own failure.
    }
  }
  guarded(results, _runtime_step_name(),
          [&] { return wizard_ollama_setup(ctx, o.prompt, o.open_browser, o.timing.runtime_poll); },
          "local AI availability check failed");
  guarded(results, _model_step_name(), [&] { return wizard_model_download(ctx, o.prompt); },
          "local model availability check failed");

  // The gate tests the context and not the step statuses, so a skipped step and a failed one stop
  // the run alike.
  if (!(ctx.ollama_reachable && ctx.model_installed)) {
    // tools/run.sh starts the core and the proxy after this stop and says
    // so itself; telling its user that nothing was launched would be false.
    if (_store_prerequisite_only())
      std::cout << "\n  Setup is incomplete: local AI readiness could not be verified.\n"
                << (launcher_starts_servers() ? "" : "  Re-check from Scrivan setup; runtime and dashboard were not launched.\n");
    else
      std::cout << "\n  Setup is incomplete: it goes on only with a reachable Ollama and a verified local model,\n"
                   "  so the steps after the model (API keys, cd hook, repository scan, routing, dashboard) were\n"
                << (launcher_starts_servers() ? "  not done. tools/run.sh starts the core and the proxy now.\n"
                                              : "  not done. The core and the proxy run without them: `quillmere-scrivan api` and\n"
                                                "  `quillmere-scrivan start` start them.\n")
                << "  Without the local model the relay, the context block with the files of indexed projects,\n"
                   "  token counts and costs, the dashboard and the MCP tools work; the model adds code recall\n"
                   "  by meaning (embeddings) and the facts it draws from your conversations. Run\n"
                   "  `quillmere-scrivan init` again once `ollama serve` runs.\n";
    print_summary(results.items());
    return finish(4);
  }
  // Without it the block has no code recall; the rest of setup still holds.
  guarded(results, "embedding-model", [&] { return wizard_embedding_model(ctx); });

  guarded(results, "api-keys", [&] { return wizard_api_keys(ctx, o.prompt); });
  guarded(results, "cd-hook", [&] { return configure_cd_hook(o.prompt); });
  guarded(results, "repo-discovery", [&] { return wizard_project_discovery(o.prompt); });
  std::int64_t port = 8080;
  guarded(results, "env-routing", [&] {
    try {
      port = settings::proxy_config::load_config().harness.listen_port;
    } catch (...) {
      port = 8080;
    }
    const std::string model = ctx.chosen_model && !ctx.chosen_model->empty() ? *ctx.chosen_model : std::string(DEFAULT_MODEL);
    return wizard_env_routing("http://localhost:" + std::to_string(port), model, o.prompt);
  });
  guarded(results, "vscode-extension", [&] { return install_vscode_extension(o.vsix_path, o.prompt); });
  guarded(results, "dashboard-tour", [&] {
    return show_dashboard_tour(o.dashboard_url, "http://127.0.0.1:" + std::to_string(port) + "/", o.open_browser,
                               o.runtime_starter, o.timing.readiness);
  });
  // Relies on the dashboard step being the last one appended. A step added after it would take
  // over this decision. Any status but "ok", "skipped" included, ends with code 5.
  const bool ready = results.back().status == "ok";
  print_summary(results.items());
  if (!ready) {
    std::cout << "\n  Setup is incomplete: the core API and the proxy must both be running. Re-run setup "
                 "after correcting the reported runtime error.\n";
    std::cout.flush();
    return finish(5);
  }
  // Reached only after readiness, so every earlier return leaves onboarding unmarked.
  settings::proxy_config::mark_onboarding_complete();
  // tools/run.sh keeps the servers in its foreground and says so itself.
  if (!launcher_starts_servers())
    std::cout << "\n  The core API and the proxy are running: `quillmere-scrivan stop` stops both, and\n"
                 "  `quillmere-scrivan logs` shows what a server started in the background writes.\n";
  std::cout.flush();
  return finish(0);
}

}  // namespace programs::setup
