#include "programs/core_cli/key_wizard.hpp"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>

#include "common/net/http.hpp"
#include "common/pytext.hpp"
#include "programs/cli/prompt.hpp"

namespace programs::core_cli {

namespace {

struct Provider {
  std::string_view id;
  std::string_view key_page;
  std::string_view api_base;
};

constexpr Provider kProviders[] = {
    {"anthropic", "https://console.anthropic.com/settings/keys", "https://api.anthropic.com"},
    {"openai", "https://platform.openai.com/api-keys", "https://api.openai.com"},
};

const Provider* find_provider(std::string_view id) {
  for (const auto& p : kProviders)
    if (p.id == id) return &p;
  return nullptr;
}

struct Target {
  std::string base_url;
  std::string ca_pem;
};

Target& override_target() {
  static Target target;
  return target;
}

Target check_target(const Provider& provider) {
  if (!override_target().base_url.empty()) return override_target();
  const char* url = std::getenv("QUILLMERE_TEST_KEY_CHECK_URL");
  if (url && std::string_view(url).rfind("https://", 0) == 0) {
    Target t{url, {}};
    if (const char* ca = std::getenv("QUILLMERE_TEST_KEY_CHECK_CA"); ca && *ca) {
      std::ifstream in(ca, std::ios::binary);
      t.ca_pem.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return t;
  }
  return Target{std::string(provider.api_base), {}};
}

// "Openai", not "OpenAI": the id with its first letter upper-cased.
std::string shown_name(std::string_view id) {
  std::string name = common::lower(id);
  if (!name.empty() && name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 'a' + 'A');
  return name;
}

}  // namespace

void set_key_check_target(std::string base_url, std::string extra_ca_pem) {
  override_target() = Target{std::move(base_url), std::move(extra_ca_pem)};
}

KeyCheck _validate_api_key(std::string_view provider_id, const std::string& key, std::chrono::milliseconds timeout) {
  const Provider* provider = find_provider(provider_id);
  if (!provider) return KeyCheck::undetermined;
  try {
    const Target target = check_target(*provider);
    common::net::ClientRequest request;
    request.url = target.base_url + "/v1/models";
    if (provider->id == "anthropic") {
      request.headers.set("x-api-key", key);
      request.headers.set("anthropic-version", "2023-06-01");
    } else {
      request.headers.set("Authorization", "Bearer " + key);
    }
    request.timeouts.connect = timeout;
    request.timeouts.read = timeout;
    request.timeouts.write = timeout;
    common::net::BlockingFetchOptions options;
    options.body_limit = 1u << 20;
    options.cut_at_limit = true;
    options.extra_ca_pem = target.ca_pem;
    const auto response = common::net::fetch_blocking(std::move(request), options);
    return response.status == 200 ? KeyCheck::valid : KeyCheck::refused;
  } catch (...) {
    return KeyCheck::undetermined;
  }
}

std::optional<std::string> _api_key_wizard(std::string_view provider_id) {
  const Provider* provider = find_provider(provider_id);
  const std::string name = shown_name(provider_id);
  std::cout << "\n  To get a " << name << " API key, visit:\n"
            << "  " << (provider ? provider->key_page : std::string_view()) << "\n"
            << "  Create a new key, then paste it below.\n";
  std::string key(common::strip(programs::cli::hidden_prompt("  " + name + " API key: ", std::cout)));
  if (key.empty()) {
    std::cout << "  (No key provided; skipping)" << std::endl;
    return std::nullopt;
  }
  switch (_validate_api_key(provider_id, key)) {
    case KeyCheck::valid:
      std::cout << "  \u2713 Key validated successfully." << std::endl;
      return key;
    case KeyCheck::refused: {
      std::cout << "  ! Key validation failed. The key may be invalid or the service is unreachable.\n"
                << "  Store it anyway? [y/N] " << std::flush;
      const std::string answer = common::lower(common::strip(programs::cli::read_line_from_stdin()));
      if (answer == "y" || answer == "yes") return key;
      return std::nullopt;
    }
    case KeyCheck::undetermined:
      break;
  }
  return key;
}

}  // namespace programs::core_cli
