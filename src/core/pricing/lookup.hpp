// Per-model token prices: the one entry (`get_rates`) through which the core
// asks what a provider charges for a model. Rows of `provider_pricing` (kept
// up to date by openrouter_sync) answer first; the static price file that
// ships with the program answers where no row exists.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace core {
class Connection;
}

namespace core::pricing {

/// One prompt-length price step: from `min_prompt_tokens` (inclusive, > 0)
/// on, prompts cost `input_per_m`; a present `cache_read_per_m` replaces the
/// cache-read price for such prompts. USD per million tokens.
struct InputPriceTier {
  long long min_prompt_tokens = 0;
  double input_per_m = 0.0;
  std::optional<double> cache_read_per_m;
  bool operator==(const InputPriceTier&) const = default;
};

/// The prices of one model in USD per million tokens, exactly as stored
/// (never scaled or rounded). `input_tiers` is ascending by minimum.
struct Rates {
  double input_per_m = 0.0;
  double output_per_m = 0.0;
  std::optional<double> cache_write_per_m;
  std::optional<double> cache_read_per_m;
  std::vector<InputPriceTier> input_tiers;
  bool operator==(const Rates&) const = default;
};

/// Removes one trailing date suffix ("-20251201" or "-2024-08-06"); nothing
/// else changes. "gpt-4o-2024-08-06" -> "gpt-4o".
std::string normalize_model(std::string_view model);

/// False for an absent or empty id and for the local, unpriced providers
/// ("local", "mcp", "ollama", "qwen", "llamacpp", "llama-cpp", "lmstudio",
/// "lm-studio"), compared after trimming and Unicode case folding; true for
/// every other id (an id of blanks only included).
bool is_billable_provider(std::optional<std::string_view> provider);

/// Reads the stored tier text (`pricing_overrides_json`): a JSON array of
/// {"min_prompt_tokens", "input_per_m", "cache_read_per_m"} steps. Anything
/// unreadable is dropped silently; steps come back sorted ascending (stable).
/// Never throws.
std::vector<InputPriceTier> decode_input_tiers(const std::optional<std::string>& text);

/// The static price file (`pricing_matrix.json`): {"providers": {provider:
/// {model: {"input_per_m", "output_per_m", ["cache_write_per_m"],
/// ["cache_read_per_m"]}}}}. Parsed on first use and kept for the life of the
/// object; a load that fails keeps nothing, so the next lookup reads the file
/// again. A missing or malformed file, or a malformed entry, gives no rates
/// and a warning (once per file problem and once per entry), never an error:
/// a price lookup must not fail a telemetry write. Thread-safe.
class StaticPriceMatrix {
 public:
  explicit StaticPriceMatrix(std::filesystem::path path);
  ~StaticPriceMatrix();

  /// Looks the provider up exactly, then the model as passed, then its
  /// normalised name. Never throws.
  std::optional<Rates> lookup(std::string_view provider, std::string_view model);

  /// Number of times the file has been read (a successful load ends reads).
  int load_attempts() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::shared_ptr<const nlohmann::json> load();
  void warn_once(const std::string& what, const std::string& message);

  std::filesystem::path path_;
  mutable std::mutex mutex_;
  std::shared_ptr<const nlohmann::json> loaded_;
  int load_attempts_ = 0;
  bool file_warned_ = false;
  std::vector<std::string> warned_entries_;
};

/// The process-wide static matrix: resource "pricing/pricing_matrix.json"
/// found with common::find_resource when first needed.
StaticPriceMatrix& static_price_matrix();

/// Prices from `provider_pricing`: the model as passed, then its normalised
/// name (both queried, in that order), then the winner's tier text. An
/// OperationalError (no table, no column) gives no rates / no tiers; other
/// database errors propagate.
std::optional<Rates> get_rates_from_db(std::string_view provider, std::string_view model,
                                       Connection& conn);

/// The one lookup: absent for a provider that is not billable; otherwise the
/// database road when `conn` is given and it has a row, else the static
/// matrix (`matrix`, default the process-wide one). Throws only for database
/// errors other than OperationalError.
std::optional<Rates> get_rates(std::string_view provider, std::string_view model,
                               Connection* conn = nullptr, StaticPriceMatrix* matrix = nullptr);

}  // namespace core::pricing
