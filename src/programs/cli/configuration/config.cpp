// `config get|set` reads one proxy setting or changes one in harness.toml;
// `product status|set` shows or persists the product profile.
//
// The core API key is never printed: `get` shows whether one is configured,
// `set` stores it in the credential store and reads it preferably from a
// prompt that does not echo, since a key on the command line is visible to
// other processes (and kept in shell history).
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <variant>

#include "common/errors.hpp"
#include "common/pytext.hpp"
#include "programs/cli/entry.hpp"
#include "programs/cli/handlers.hpp"
#include "programs/cli/servers/ports.hpp"
#include "programs/cli/prompt.hpp"
#include "settings/proxy_config/config.hpp"
#include "settings/proxy_config/edit.hpp"
#include "settings/paths.hpp"
#include "settings/product.hpp"

namespace programs::cli {

namespace {

constexpr std::string_view kApiKey = "tessary.api_key";
constexpr const char* kKnownKeys =
    "harness.listen_port, harness.log_level, tessary.core_url, tessary.api_key, telemetry.write_path, "
    "telemetry.estimated_token_threshold_pct";

void config_get(const std::optional<std::string>& key) {
  if (!key || key->empty()) {
    std::cerr << "Usage: quillmere-scrivan config get <key>" << std::endl;
    exit_with(1);
  }
  const settings::proxy_config::Config config = settings::proxy_config::load_config();
  const auto value = readable_config_value(config, *key);
  if (!value) {
    std::cerr << "Unknown config key: " << common::py_repr(*key) << ". Known keys: " << kKnownKeys << std::endl;
    exit_with(1);
  }
  if (*key == kApiKey) std::cout << (value->empty() ? "<not configured>" : "<configured>") << "\n";
  else std::cout << *value << "\n";
}

// The value to show in the success line; nullopt for the API key.
std::optional<settings::proxy_config::ConfigValue> apply_setting(const std::string& key, const std::optional<std::string>& value) {
  if (key == kApiKey) {
    std::string secret;
    if (value && !value->empty()) {
      std::cerr << "Warning: a key given on the command line is visible to other processes and may be kept "
                   "in your shell history. Run `quillmere-scrivan config set tessary.api_key` without a "
                   "value to type it at a hidden prompt."
                << std::endl;
      secret = *value;
    } else {
      secret = hidden_prompt("Tessary API key: ", std::cerr);
    }
    settings::proxy_config::set_tessary_api_key(secret);
    return std::nullopt;
  }
  if (!value || value->empty()) throw common::ValueError(key + " requires a value");
  return settings::proxy_config::set_config_value(key, *value);
}

void config_set(const std::optional<std::string>& key, const std::optional<std::string>& value) {
  if (!key || key->empty()) {
    std::cerr << "Usage: quillmere-scrivan config set <key> [<value>]" << std::endl;
    exit_with(1);
  }
  const bool known = *key == kApiKey || std::any_of(settings::proxy_config::WRITABLE_CONFIG_KEYS.begin(),
                                                      settings::proxy_config::WRITABLE_CONFIG_KEYS.end(),
                                                      [&](const auto& entry) { return entry.key == *key; });
  if (!known) {
    std::cerr << "quillmere-scrivan config: unknown or read-only configuration key: " << *key
              << ". Keys you can set: " << kKnownKeys << std::endl;
    exit_with(1);
  }
  // A proxy or core that runs now read the file at its start: only they
  // need a restart to see the change.
  const bool running = _port_open(settings::proxy_config::configured_listen_port()) ||
                       _port_open(settings::proxy_config::configured_core_port());
  std::optional<settings::proxy_config::ConfigValue> shown;
  try {
    shown = apply_setting(*key, value);
  } catch (const common::ValueError& e) {
    std::cerr << "quillmere-scrivan config: " << e.what() << std::endl;
    exit_with(1);
  } catch (const common::RuntimeError& e) {
    std::cerr << "quillmere-scrivan config: " << e.what() << std::endl;
    exit_with(1);
  }
  std::string shown_text = "<stored in OS keychain>";
  if (shown) {
    if (const auto* number = std::get_if<std::int64_t>(&*shown)) shown_text = std::to_string(*number);
    else shown_text = std::get<std::string>(*shown);
  }
  std::cout << "Updated " << *key << "=" << shown_text << "."
            << (running ? " Restart Quillmere Scrivan to apply it." : "") << std::endl;
}

}  // namespace

void _cmd_config(const ParsedArgs& args) {
  const std::string action = args.text("config_action").value_or("");
  if (action == "get") config_get(args.text("key"));
  else config_set(args.text("key"), args.text("value"));
}

void _cmd_product(const ParsedArgs& args) {
  if (args.text("product_action").value_or("") == "status") {
    std::cout << settings::selected_product() << std::endl;
    return;
  }
  // The launcher pins this executable to scrivan (it outranks the marker),
  // so the marker only reaches programs started without a pinned profile.
  const std::string id = settings::persist_product(args.text("profile").value_or(""));
  std::cout << "Recorded the product profile " << id << " in "
            << settings::config_write_path(settings::PRODUCT_MARKER).string() << ".\n"
            << "The commands, servers and tray of this program always run as scrivan, so nothing of theirs "
               "changes; only a program started without a pinned profile reads the recorded one."
            << std::endl;
}

}  // namespace programs::cli
