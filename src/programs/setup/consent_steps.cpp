/*
 * Asks the user two questions, about the legal terms and about starting at login, and turns each
 * answer into a StepResult. Anything but "y" or "yes" counts as no. The legal step writes its
 * record only after a yes; the login step clears its opt-in first and sets it again once the
 * service manager's install has returned.
 */
#include "programs/setup/consent_steps.hpp"

#include <iostream>

#include "common/pytext.hpp"
#include "engine/consent.hpp"
#include "programs/service/manager.hpp"
#include "settings/product.hpp"
#include "settings/proxy_config/config.hpp"

namespace programs::setup {

namespace {
// Compares exactly, so callers strip and lower-case the answer first: " YES " arrives here as
// "yes", and an empty line is a no.
bool accepted(std::string_view answer) { return answer == "y" || answer == "yes"; }
}  // namespace

StepResult wizard_legal_consent(const Prompt& prompt) {
  if (engine::has_required_consent())
    return {"legal-consent", "skipped", "current versions already accepted"};
  std::cout << "\n[Required] Terms, privacy and age confirmation\n"
            << "  Terms:   " << engine::TERMS_URL << "\n"
            << "  Privacy: " << engine::PRIVACY_URL << "\n"
            << "  Quillmere processes prompts, responses and selected local context on this device\n"
            << "  to provide memory features; online services use only account metadata such as sign-in and licence state.\n"
            << "  Customer content is NOT used for model training unless you later make a separate opt-in.\n"
            << "  You must be at least 18 years old.\n";
  // The prompt is a function supplied by the caller, so the notice is flushed before it is called.
  std::cout.flush();
  const std::string answer =
      common::casefold(common::strip(prompt("  Accept the Terms and Privacy Policy, and confirm age 18+? [y/N]: ")));
  // A refusal is reported as "failed", not "skipped", and leaves the consent record untouched.
  if (!accepted(answer)) return {"legal-consent", "failed", "declined or not accepted"};
  engine::record_required_consent(true);
  return {"legal-consent", "ok", "terms/privacy accepted; training remains off"};
}

StepResult wizard_windows_startup_opt_in(const Prompt& prompt) {
  std::cout << "\n[Optional] Start Quillmere automatically when you sign in\n"
            << "  Recommended: this avoids manually restarting the local service after each sign-in.\n"
            << "  It is optional and can be changed later with `quillmere-scrivan install --yes-start-at-login` and `uninstall`.\n";
  const bool enabled = accepted(ask(prompt, "  Start automatically when you sign in? [y/N]: "));
  // Cleared before the answer is acted on, so a no and a failed registration both leave the opt-in
  // off.
  engine::set_start_at_login_opt_in(false);
  if (!enabled) {
    std::cout << "      Not registered: the servers start only when you start them.\n";
    return {"start-at-login", "skipped", "disabled by default"};
  }
  // What `install --yes-start-at-login` does; the opt-in is recorded only
  // for a registration that is in place.
  try {
    // The product lookup, manager choice, executable search and port lookup are all inside the
    // try, so a standard exception from any of them becomes a failed step instead of ending setup.
    const std::string product = settings::selected_product();
    const auto manager = service::get_service_manager(product);
    manager->install(service::find_executable(product), settings::proxy_config::configured_listen_port(), product);
  } catch (const std::exception& e) {
    std::cout << "      Not registered: " << e.what()
              << ".\n      Run `quillmere-scrivan install --yes-start-at-login` once that is mended.\n";
    return {"start-at-login", "failed", std::string("not registered: ") + e.what()};
  }
  // This stands outside the try: an error in writing the record reaches the caller and is not
  // reported as a failed registration.
  engine::set_start_at_login_opt_in(true);
  std::cout << "      Registered: the proxy starts at every sign-in (`quillmere-scrivan uninstall` takes it back).\n";
  return {"start-at-login", "ok", "registered as a user service"};
}

}  // namespace programs::setup
