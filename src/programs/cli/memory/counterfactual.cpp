// `counterfactual status|enable|disable`: reports and switches the proxy's
// opt-in shadow evaluation. The status also says what sampling costs, since
// every sampled request is sent to the provider a second time.
#include <fmt/format.h>

#include <cmath>
#include <iostream>
#include <string>

#include "programs/cli/entry.hpp"
#include "programs/cli/handlers.hpp"
#include "settings/proxy_config/config.hpp"
#include "proxy/roads/chat/counterfactual.hpp"

namespace programs::cli {

namespace {

// "1%", "0.5%", "100%": the share of requests a rate samples.
std::string percent_of(double rate) {
  // NaN compares false with everything, so without its own test it would pass both range checks
  // and be formatted as a number. Zero and negative rates read as "0%".
  if (std::isnan(rate) || rate <= 0.0) return "0%";
  if (rate >= 1.0) return "100%";
  // The "g" format drops trailing zeros, so 0.005 becomes 0.5 and prints "0.5%", while 0.01 prints
  // "1%".
  return fmt::format("{:g}%", rate * 100.0);
}

// Reads the rate from the configuration at call time. A configuration that fails to load costs
// just these lines: the error goes to `err` and the function returns normally, so the status
// printed before it stands.
void print_cost(std::ostream& out, std::ostream& err, bool enabled) {
  double rate = 0.0;
  try {
    rate = settings::proxy_config::load_config().counterfactual.sample_rate;
  } catch (const std::exception& e) {
    err << "config error: " << e.what() << '\n';
    return;
  }
  const std::string share = percent_of(rate);
  out << "sample rate:  " << share << " of non-streaming requests that carry project context\n";
  const std::string per_call =
      "each sampled request is sent to its provider once more (same model, about the same tokens)";
  // Both branches quote the same share; a disabled evaluation still shows what switching it on
  // would cost.
  if (enabled)
    out << "cost:         " << per_call << ", billed like any call: about " << share
        << " more provider spend on those requests\n";
  else
    out << "cost:         none while disabled; when enabled, " << per_call << ", about " << share
        << " more provider spend\n";
}

void print_status() {
  const proxy::memory_client::counterfactual::Status status = proxy::memory_client::counterfactual::get_status();
  std::cout << "Counterfactual evaluation status\n"
            << _separator() << '\n'
            << "enabled:      " << (status.enabled ? "yes" : "no (opt-in, off by default)") << '\n'
            << "total pairs:  " << status.total_pairs << '\n'
            << "judged pairs: " << status.judged_pairs << '\n'
            << "db path:      " << status.db_path << '\n';
  // The cost lines must be written before the flush below, so that standard output is complete
  // when a database error follows on standard error.
  print_cost(std::cout, std::cerr, status.enabled);
  std::cout.flush();
  if (status.db_error) std::cerr << "db error:     " << *status.db_error << std::endl;
}

}  // namespace

void _cmd_counterfactual(const ParsedArgs& args) {
  // Without an action the command reports the status, and so does a word other than "enable" or
  // "disable", through the last branch.
  const std::string action = args.text("cf_action").value_or("status");
  if (action == "enable") {
    proxy::memory_client::counterfactual::enable();
    std::cout << "Counterfactual sampling enabled.\n"
              << "1% of non-streaming requests will generate a shadow request.\n"
              << "Override sample rate via [counterfactual] sample_rate in harness.toml.\n"
              << "Run `quillmere-scrivan counterfactual status` to confirm." << std::endl;
  } else if (action == "disable") {
    proxy::memory_client::counterfactual::disable();
    std::cout << "Counterfactual sampling disabled." << std::endl;
  } else {
    print_status();
  }
}

}  // namespace programs::cli
