/*
 * Turns harness.toml into a Config and answers narrower questions about server addresses from the
 * same file. Text is parsed to a TOML table, and build then converts it section by section,
 * filling in defaults and expanding environment references. load_config passes failures on to its
 * caller, while the configured_ functions go through configured_file, which swallows standard
 * exceptions, skips the credential store and leaves them to fall back to default addresses. The
 * product profile has to be settled before the rung2 section, whose default depends on it.
 */
#include "settings/proxy_config/config.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/credentials/key_store.hpp"
#include "settings/file_io.hpp"
#include "settings/paths.hpp"
#include "settings/product.hpp"
#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "settings/toml_values.hpp"

namespace fs = std::filesystem;

namespace settings::proxy_config {

void ProviderMap::set(std::string_view name, ProviderConfig provider) {
  if (auto it = index_.find(std::string(name)); it != index_.end()) {
    entries_[it->second].second = std::move(provider);
    return;
  }
  // The position is the size before the append, so the index entry has to be made first. Entries
  // are never removed, which keeps stored positions valid.
  index_.emplace(std::string(name), entries_.size());
  entries_.emplace_back(std::string(name), std::move(provider));
}

// The pointer leads into the vector, so a later set that appends a provider may invalidate it.
const ProviderConfig* ProviderMap::find(std::string_view name) const {
  auto it = index_.find(std::string(name));
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

std::vector<std::string> ProviderMap::names() const {
  std::vector<std::string> out;
  for (const auto& entry : entries_) out.push_back(entry.first);
  return out;
}

// The order here is the order of iteration. A provider table in the file with one of these names
// changes its entry in place; a new name comes after gemini.
ProviderMap default_providers() {
  ProviderMap map;
  map.set("openai", {"https://api.openai.com"});
  map.set("anthropic", {"https://api.anthropic.com"});
  map.set("deepseek", {"https://api.deepseek.com"});
  map.set("xai", {"https://api.x.ai"});
  map.set("kimi", {"https://api.moonshot.ai"});
  map.set("kimi-code", {"https://api.kimi.com/coding"});
  map.set("tokenrouter", {"https://api.tokenrouter.com"});
  map.set("openrouter", {"https://openrouter.ai/api"});
  map.set("ollama", {"http://localhost:11434"});
  map.set("gemini", {"https://generativelanguage.googleapis.com"});
  return map;
}

// Copies the text between references and jumps past each replaced one, which is why substituted
// values are not scanned. With A set to x, "${}${A}" gives "${}x".
std::string resolve_env(std::string_view value) {
  std::string out;
  std::size_t pos = 0;
  while (pos < value.size()) {
    std::size_t start = value.find("${", pos);
    if (start == std::string_view::npos) break;
    std::size_t close = value.find('}', start + 2);
    // An unclosed "${" stays in the result: pos has not moved, so the final append copies it with
    // the rest.
    if (close == std::string_view::npos) break;
    if (close == start + 2) {  // "${}" is no reference: keep "${" and look again after it
      out.append(value.substr(pos, start + 2 - pos));
      pos = start + 2;
      continue;
    }
    out.append(value.substr(pos, start - pos));
    std::string name(value.substr(start + 2, close - start - 2));
    if (const char* v = std::getenv(name.c_str())) out += v;
    pos = close + 1;
  }
  out.append(value.substr(pos));
  return out;
}

namespace {

const toml::table& section_of(const toml::table& raw, std::string_view name) {
  // Static because a reference to it is returned. A missing section thus reads as an empty table,
  // and every lookup in it yields the fallback.
  static const toml::table kEmpty;
  const toml::node* node = raw.get(name);
  if (!node) return kEmpty;
  if (const toml::table* table = node->as_table()) return *table;
  throw ValueError("harness.toml: [" + std::string(name) + "] must be a table, not " +
                   settings::toml_text_form(*node));
}

// Converts leniently, in the manner of Python's int(): true gives 1, 5.9 gives 5, -5.9 gives -5,
// and text goes through parse_int. The fallback applies to a missing value, not to one that fails
// to convert; that throws, with `where` naming the setting.
std::int64_t to_integer(const toml::node* node, std::int64_t fallback, std::string_view where) {
  if (!node) return fallback;
  if (auto i = node->as_integer()) return i->get();
  if (auto b = node->as_boolean()) return b->get() ? 1 : 0;
  if (auto f = node->as_floating_point()) {
    double v = std::trunc(f->get());
    // The bounds lie just inside the 64-bit range of about 9.223e18, since casting a double beyond
    // that range is undefined. NaN and infinity are refused as well.
    if (std::isfinite(v) && v >= -9.2e18 && v <= 9.2e18) return static_cast<std::int64_t>(v);
    throw ValueError(std::string(where) + ": cannot convert float " + common::float_repr(f->get()) +
                     " to integer");
  }
  if (auto s = node->as_string()) {
    if (auto v = common::parse_int(s->get())) return *v;
    throw ValueError(std::string(where) + ": invalid literal for int() with base 10: " + common::py_repr(s->get()));
  }
  throw ValueError(std::string(where) + ": expected an integer, not " + settings::toml_text_form(*node));
}

// Follows the same rules as to_integer but does no range or finiteness check, so the caller
// receives whatever number the file holds.
double to_float(const toml::node* node, double fallback, std::string_view where) {
  if (!node) return fallback;
  if (auto i = node->as_integer()) return static_cast<double>(i->get());
  if (auto f = node->as_floating_point()) return f->get();
  if (auto b = node->as_boolean()) return b->get() ? 1.0 : 0.0;
  if (auto s = node->as_string()) {
    if (auto v = common::parse_float(s->get())) return *v;
    throw ValueError(std::string(where) + ": could not convert string to float: " + common::py_repr(s->get()));
  }
  throw ValueError(std::string(where) + ": expected a number, not " + settings::toml_text_form(*node));
}

// A value that is not text is taken in its text form rather than refused.
std::string to_text(const toml::node* node, std::string_view fallback) {
  return node ? settings::toml_text_form(*node) : std::string(fallback);
}

std::vector<std::string> text_items(const toml::node* node) {
  std::vector<std::string> out;
  if (const auto* list = node ? node->as_array() : nullptr)
    for (const auto& item : *list)
      if (auto text = item.value<std::string>()) out.push_back(*text);
  return out;
}

std::string tessary_api_key(const toml::node* node, bool resolve_marker) {
  if (!node || !settings::toml_truthy(*node)) return "";
  std::string value = resolve_env(settings::toml_text_form(*node));
  // The comparison comes after the expansion, so an environment variable can supply the marker
  // too. With resolve_marker false the marker is returned as it stands and the key store is not
  // touched.
  if (value != KEYCHAIN_MARKER || !resolve_marker) return value;
  try {
    return core::credentials::get_api_key(TESSARY_KEYCHAIN_PROVIDER).value_or("");
  } catch (...) {  // the key store is best-effort here: an absent key, silently
    return "";
  }
}

// Provider tables in the order they stand in the file (toml++ keeps tables
// sorted by key, but each node remembers where it was written).
std::vector<std::pair<std::string, const toml::node*>> in_file_order(const toml::table& table) {
  std::vector<std::pair<std::string, const toml::node*>> items;
  for (const auto& [key, value] : table) items.emplace_back(std::string(key.str()), &value);
  // The column decides between entries on one line, as in an inline table. The order matters
  // because ProviderMap iterates in insertion order.
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.second->source().begin;
    const auto& pb = b.second->source().begin;
    return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
  });
  return items;
}

Config build(const toml::table& raw, bool resolve_marker) {
  // All sections are fetched before a value is converted, so a section of the wrong type is
  // reported ahead of a bad value inside another.
  const toml::table& harness = section_of(raw, "harness");
  const toml::table& tessary = section_of(raw, "tessary");
  const toml::table& provider = section_of(raw, "provider");
  const toml::table& telemetry = section_of(raw, "telemetry");
  const toml::table& counterfactual = section_of(raw, "counterfactual");
  const toml::table& product = section_of(raw, "product");
  const toml::table& rung2 = section_of(raw, "rung2");

  std::optional<std::string> configured = settings::toml_configured_text(product.get("profile"));
  // The environment outranks the file's profile here, and the marker file is reached when neither
  // gives one.
  std::string profile = settings::selected_product(configured);
  // Passing the settled id keeps the record in step with it; without an argument, defaults_for
  // would make the selection again.
  settings::ProductDefaults defaults = settings::defaults_for(profile);

  Config cfg;
  cfg.harness.listen_port = to_integer(harness.get("listen_port"), 8080, "harness.listen_port");
  cfg.harness.log_level = to_text(harness.get("log_level"), "info");
  cfg.harness.allowed_origins = text_items(harness.get("allowed_origins"));
  cfg.tessary.core_url = resolve_env(to_text(tessary.get("core_url"), "http://127.0.0.1:8000"));
  cfg.tessary.api_key = tessary_api_key(tessary.get("api_key"), resolve_marker);
  for (const auto& [name, node] : in_file_order(provider)) {
    const toml::table* entry = node->as_table();
    if (!entry)
      throw ValueError("harness.toml: [provider." + name + "] must be a table, not " +
                       settings::toml_text_form(*node));
    const toml::node* url = entry->get("upstream_url");
    // The whole entry is replaced, so a table for a known provider that lacks upstream_url ends
    // with an empty address, not the built-in one.
    cfg.providers.set(name, ProviderConfig{url ? resolve_env(to_text(url, "")) : std::string()});
  }
  cfg.telemetry.write_path = to_text(telemetry.get("write_path"), "v4_core");
  cfg.telemetry.estimated_token_threshold_pct =
      to_integer(telemetry.get("estimated_token_threshold_pct"), 5, "telemetry.estimated_token_threshold_pct");
  cfg.counterfactual.sample_rate = to_float(counterfactual.get("sample_rate"), 0.01, "counterfactual.sample_rate");
  cfg.product.profile = profile;
  const toml::node* enabled = rung2.get("enabled");
  // A value in the file wins even when it is false. Without one the profile decides: dialex turns
  // this on, the other four leave it off.
  cfg.rung2.enabled = enabled ? settings::toml_truthy(*enabled) : defaults.trusted_category_rung2;
  cfg.rung2.model = resolve_env(to_text(rung2.get("model"), ""));
  cfg.rung2.threshold = to_float(rung2.get("threshold"), 0.7, "rung2.threshold");
  return cfg;
}

// A variable that is set but empty counts as not set.
bool env_is_set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

}  // namespace

fs::path default_config_path() { return settings::resolve_config(CONFIG_FILENAME); }

Config parse_config_text(std::string_view toml_text, std::string_view source, bool resolve_api_key) {
  toml::table raw = settings::parse_toml_document(toml_text, source);
  return build(raw, resolve_api_key);
}

Config load_config(const std::optional<fs::path>& path) {
  fs::path file;
  // An explicit path is read even when the isolation variables are set.
  if (path) {
    file = *path;
  } else if (env_is_set("PYTEST_CURRENT_TEST") || env_is_set("TY_HARNESS_SKIP_USER_CONFIG")) {
    // Naming a profile keeps selected_product from going on to the user's marker file;
    // QUILLMERE_PRODUCT still takes precedence.
    return parse_config_text("[product]\nprofile = \"basal\"\n", "<isolated defaults>");
  } else {
    file = default_config_path();
  }
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    // Absence leads to the defaults, but another failure, such as denied access, must not pass for
    // a missing file.
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
      throw fs::filesystem_error("cannot test", file, ec);
    return parse_config_text("", file.string());
  }
  return parse_config_text(settings::read_file_bytes(file), file.string());
}

namespace {

// harness.toml as the commands that find the servers read it: without the
// credential store; nullopt when isolated, absent, unreadable or unparsable
// (the callers then use the defaults, as documented).
std::optional<Config> configured_file() {
  if (env_is_set("PYTEST_CURRENT_TEST") || env_is_set("TY_HARNESS_SKIP_USER_CONFIG")) return std::nullopt;
  try {
    // Stands inside the try because finding the home directory or testing the entry can throw.
    const fs::path file = default_config_path();
    std::error_code ec;
    if (fs::is_regular_file(file, ec))
      return parse_config_text(settings::read_file_bytes(file), file.string(), false);
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace

std::string configured_core_url() {
  std::string url = "http://127.0.0.1:8000";
  // A non-empty test address is taken before the file is looked at, so harness.toml is not read at
  // all in that case.
  if (const char* test_url = std::getenv("QS_TEST_CORE_URL"); test_url && *test_url) {
    url = test_url;
  } else if (const auto cfg = configured_file()) {
    url = cfg->tessary.core_url;
  }
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

int configured_listen_port() {
  const auto cfg = configured_file();
  const std::int64_t port = cfg ? cfg->harness.listen_port : 8080;
  // The range is tested on the 64-bit value before narrowing, so 70000 gives 8080 and not a
  // truncated port.
  return port > 0 && port <= 65535 ? static_cast<int>(port) : 8080;
}

std::string configured_proxy_url() { return "http://localhost:" + std::to_string(configured_listen_port()); }

// Cuts out the text between "://" and the first "/", "?" or "#", then splits it into host and
// port. The host has to match exactly: other capitals or a user name before the host give nullopt.
std::optional<int> loopback_url_port(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  std::string_view authority = url.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // The last colon is the one before the port even for IPv6: "[::1]:8000" splits into "[::1]" and
  // "8000". Without a port, "[::1]" splits inside the brackets and fails the host test.
  auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = authority.substr(0, colon);
  if (host != "127.0.0.1" && host != "localhost" && host != "[::1]") return std::nullopt;
  auto port = common::parse_int(authority.substr(colon + 1));
  if (!port || *port <= 0 || *port > 65535) return std::nullopt;
  return static_cast<int>(*port);
}

// An address elsewhere, or one without an explicit port, also ends at 8000.
int configured_core_port() { return loopback_url_port(configured_core_url()).value_or(8000); }

std::optional<std::string> readable_config_value(const Config& config, std::string_view key) {
  // The key splits at its first dot, so a further dot becomes part of the field name and matches
  // nothing.
  std::size_t dot = key.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view section = key.substr(0, dot);
  std::string_view field = key.substr(dot + 1);
  if (section == "harness") {
    if (field == "listen_port") return std::to_string(config.harness.listen_port);
    if (field == "log_level") return config.harness.log_level;
  } else if (section == "tessary") {
    if (field == "core_url") return config.tessary.core_url;
    if (field == "api_key") return config.tessary.api_key;
  } else if (section == "telemetry") {
    if (field == "write_path") return config.telemetry.write_path;
    if (field == "estimated_token_threshold_pct")
      return std::to_string(config.telemetry.estimated_token_threshold_pct);
  }
  return std::nullopt;
}

}  // namespace settings::proxy_config
