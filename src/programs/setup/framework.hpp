// What the first-run journey and its steps share: the step result, the
// per-journey context, the result list that also records each result as a
// diagnostic event, the install channel, the step headers, the banner and
// the summary. Everything is printed to standard output.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/proxy_config/onboarding_record.hpp"

namespace programs::setup {

/// One line of the summary: the step id, "ok", "skipped" or "failed", and a
/// short explanation.
struct StepResult {
  std::string name;
  std::string status;
  std::string detail;
  /// Said under the step in the summary and never recorded (an address
  /// with the dashboard's key); empty for most steps.
  std::string shown = {};
  bool operator==(const StepResult&) const = default;
};

/// Scratch space shared by the local-AI steps of one journey.
struct WizardContext {
  std::optional<std::string> chosen_model;
  bool skip_local_ai = false;
  bool ollama_reachable = false;
  bool model_installed = false;
};

/// The journey's results; `append` also records "onboarding.step" (status,
/// step, detail), ignoring every failure of the recording.
class RecordedStepResults {
 public:
  void append(StepResult result);
  const std::vector<StepResult>& items() const { return items_; }
  const StepResult& back() const { return items_.back(); }

 private:
  std::vector<StepResult> items_;
};

/// Asks a question and returns the answer line. Throws at end of input.
using Prompt = std::function<std::string(const std::string&)>;
/// Hands an address to a browser; true when one was opened.
using OpenBrowser = std::function<bool(const std::string&)>;
/// Starts the local services; true when something was launched.
using RuntimeStarter = std::function<bool()>;

inline constexpr int STEP_COUNT = settings::proxy_config::JOURNEY_STEP_COUNT;
inline constexpr std::string_view DEFAULT_MODEL = "qwen2.5-coder:7b";
inline constexpr std::string_view FALLBACK_MODEL = "qwen2.5-coder:3b";

/// $TY_DASHBOARD_URL when set (even empty), else the configured core's
/// address (proxy_config::configured_core_url()) and "/dashboard".
std::string DEFAULT_DASHBOARD_URL();
/// $TY_HARNESS_HEALTH_URL when set, else "http://127.0.0.1:8080/"; read once.
const std::string& DEFAULT_HARNESS_HEALTH_URL();
/// $TY_VSIX_PATH when set, else "quillmere-scrivan-0.6.9.vsix"; read once.
const std::string& DEFAULT_VSIX_PATH();

/// $QUILLMERE_INSTALL_CHANNEL trimmed and lower-cased, "development" when
/// unset; read at every call.
std::string _install_channel();
/// The channel is "pypi", "source" or "development".
bool _setup_acquisition_allowed();
/// The channel is "msix" (the store-safe flow).
bool _store_prerequisite_only();
std::string _runtime_step_name();
std::string _model_step_name();

/// An empty line, then "[<position>/8] <title>".
void print_step_header(int position, std::string_view title);
/// `text` indented by six spaces, ended.
void say(std::string_view text);
/// `text` indented by eight spaces (an option line), ended.
void option(std::string_view text);
/// An instruction the user follows outside setup: printed as `say` lines
/// and handed to the instruction sink (the setup window shows it in its
/// link-recovery group).
void show_instruction(std::string_view text);
/// Where show_instruction also sends its text; an empty function for none
/// (the default). Not thread-safe against a concurrent show_instruction.
void set_instruction_sink(std::function<void(const std::string&)> sink);

/// How to install the local model runtime when no download page address
/// is configured (QUILLMERE_OLLAMA_SETUP_URL); the README says the same.
inline constexpr std::string_view OLLAMA_INSTALL_INSTRUCTION =
    "Install Ollama, the local model runtime, from the Ollama project's official download page (no\n"
    "address ships with this build: set QUILLMERE_OLLAMA_SETUP_URL to have setup open it). Its\n"
    "installer puts the `ollama` command on PATH; start it with `ollama serve`, then re-check here.";

/// The answer to `question`, trimmed and lower-cased.
std::string ask(const Prompt& prompt, const std::string& question);

void print_banner();
void print_summary(const std::vector<StepResult>& results);

}  // namespace programs::setup
