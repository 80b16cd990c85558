// `init`: the first-run journey in the terminal (`--window`, hidden: in the
// setup window when there is a graphical session). Answers are lines on
// standard input; a question about an API key is read without echo. The
// runtime starter brings up the core API and the proxy once the local model
// is ready; the journey's code becomes the exit status.
#include <iostream>

#include "programs/cli/entry.hpp"
#include "programs/cli/first_run.hpp"
#include "programs/cli/handlers.hpp"
#include "programs/cli/prompt.hpp"
#include "programs/setup/browser.hpp"
#include "programs/setup/journey.hpp"

namespace programs::cli {

void _cmd_init(const ParsedArgs& args) {
  // The tray's "Set up local AI..." opens the setup window; without a
  // graphical session the journey runs in the terminal as usual.
  if (args.flag("window")) {
    try {
      const int code = run_wizard_window([] { return _launch_onboarding_runtime(); });
      if (code != 0) exit_with(code);
      return;
    } catch (const SetupWindowUnavailable&) {
    }
  }
  setup::WizardOptions options;
  options.prompt = [](const std::string& question) { return console_prompt(question); };
  options.open_browser = [](const std::string& url) { return setup::open_system_browser(url); };
  options.runtime_starter = [] { return _launch_onboarding_runtime(); };
  int code = 0;
  try {
    code = setup::run_wizard(options);
  } catch (const EOFError&) {
    std::cout << std::endl;
    std::cerr << "quillmere-scrivan init: the setup needs an answer to the question above on standard input, and "
                 "the input ended. Run `quillmere-scrivan init` in a terminal, or give one answer per line."
              << std::endl;
    exit_with(1);
  }
  std::cout.flush();
  if (code != 0) exit_with(code);
}

}  // namespace programs::cli
