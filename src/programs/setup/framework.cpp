/*
 * Provides the console output, environment-based defaults and install-channel tests that the setup
 * steps share. The channel is read afresh at each call and decides the step ids and the banner
 * text. Instructions go to standard output and to one process-wide sink. Results are recorded one
 * by one as they are appended, then printed together by print_summary.
 */
#include "programs/setup/framework.hpp"

#include <cstdlib>
#include <exception>
#include <iostream>

#include "common/pytext.hpp"
#include "settings/diagnostic_events.hpp"
#include "settings/proxy_config/config.hpp"

namespace programs::setup {

namespace {
// Only an unset variable gives the fallback; one set to nothing gives an empty string.
std::string env_or(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string(fallback);
}
const std::string kRule(60, '=');
}  // namespace

void RecordedStepResults::append(StepResult result) {
  // The result is stored before it is recorded, so a failing recorder cannot lose it. The event is
  // built from the stored element, as `result` has been moved from, and leaves out `shown`.
  items_.push_back(std::move(result));
  const StepResult& r = items_.back();
  try {
    settings::emit_event("onboarding.step", r.status, {{"step", r.name}, {"detail", r.detail}});
  } catch (...) {
  }
}

// Worked out at each call, so it follows the configured core address; the two defaults below keep
// the value of their first call.
std::string DEFAULT_DASHBOARD_URL() {
  return env_or("TY_DASHBOARD_URL", settings::proxy_config::configured_core_url() + "/dashboard");
}
const std::string& DEFAULT_HARNESS_HEALTH_URL() {
  static const std::string value = env_or("TY_HARNESS_HEALTH_URL", "http://127.0.0.1:8080/");
  return value;
}
const std::string& DEFAULT_VSIX_PATH() {
  static const std::string value = env_or("TY_VSIX_PATH", "quillmere-scrivan-0.6.9.vsix");
  return value;
}

std::string _install_channel() {
  const char* value = std::getenv("QUILLMERE_INSTALL_CHANNEL");
  // Unset means "development", but a blank value becomes an empty channel, which matches neither
  // of the two tests below.
  if (!value) return "development";
  return common::lower(common::strip(value));
}

bool _setup_acquisition_allowed() {
  const std::string channel = _install_channel();
  return channel == "pypi" || channel == "source" || channel == "development";
}

bool _store_prerequisite_only() { return _install_channel() == "msix"; }

std::string _runtime_step_name() { return _store_prerequisite_only() ? "local-ai-runtime" : "ollama-setup"; }
std::string _model_step_name() { return _store_prerequisite_only() ? "local-ai-model" : "model-download"; }

void print_step_header(int position, std::string_view title) {
  std::cout << "\n[" << position << "/" << STEP_COUNT << "] " << title << "\n";
}

void say(std::string_view text) { std::cout << "      " << text << "\n"; }
void option(std::string_view text) { std::cout << "        " << text << "\n"; }

namespace {
// A function-local static is created at first use, so the sink can be set without depending on the
// initialisation order of other files.
std::function<void(const std::string&)>& instruction_sink() {
  static std::function<void(const std::string&)> sink;
  return sink;
}
}  // namespace

void set_instruction_sink(std::function<void(const std::string&)> sink) { instruction_sink() = std::move(sink); }

void show_instruction(std::string_view text) {
  std::string_view rest = text;
  // Each line is printed with its own indent. A trailing newline yields one more, empty line,
  // since the remainder after it is printed too.
  while (true) {
    const auto end = rest.find('\n');
    say(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  // The sink receives the whole text unsplit; an empty function tests as false and is skipped.
  if (const auto& sink = instruction_sink()) sink(std::string(text));
}

std::string ask(const Prompt& prompt, const std::string& question) {
  std::cout.flush();
  return common::lower(common::strip(prompt(question)));
}

void print_banner() {
  std::cout << "\n" << kRule << "\n Quillmere Scrivan - First-run setup\n";
  if (_store_prerequisite_only())
    std::cout << " Required: legal consent and verified local AI readiness.\n";
  else
    std::cout << " Required: legal consent. To finish, setup also needs a running Ollama and a verified local\n"
                 " model (without them it stops after the model step; the core and the proxy run all the same).\n";
  std::cout << " Cloud-provider keys, shell routing, extensions, and startup are separate choices.\n"
            << kRule << "\n";
}

void print_summary(const std::vector<StepResult>& results) {
  std::cout << "\n" << kRule << "\n Setup summary\n" << kRule << "\n";
  std::size_t width = results.empty() ? 12 : 0;
  // Widths are counted in code points, not bytes, so names with non-ASCII letters still line up.
  // With "legal-consent" (13) and "start-at-login" (14) the first gets one blank of padding.
  for (const auto& r : results) width = std::max(width, common::cp_len(r.name));
  for (const auto& r : results) {
    const char* mark = r.status == "ok" ? "[OK]" : r.status == "skipped" ? "[--]" : r.status == "failed" ? "[!!]" : "[ ?]";
    std::cout << "  " << mark << " " << r.name << std::string(width - common::cp_len(r.name), ' ') << "   "
              << r.detail << "\n";
    // Places the extra line under the detail column: 2 blanks, a 4-character mark, 1 blank, the
    // name column and 3 blanks make width + 10.
    if (!r.shown.empty()) std::cout << std::string(width + 10, ' ') << r.shown << "\n";
  }
  std::cout << "\n Re-run any step with `quillmere-scrivan init` at any time.\n";
  std::cout.flush();
}

}  // namespace programs::setup
