/*
 * Finds the token prices of a model, from a database row or else from a JSON file held in memory.
 * Both roads try the model name as given and then without its date suffix, so a dated entry wins
 * over the general one. The file is parsed lazily and shared through a const pointer, while one
 * mutex guards that pointer, the attempt counter and the record of warnings already given. Bad
 * data ends in an absent result or a dropped tier; in the static road it is also logged once.
 */
#include "core/pricing/lookup.hpp"

#include "common/logging.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "common/pytext.hpp"
#include "common/resources.hpp"
#include "core/storage/db.hpp"
#include "core/pricing/numbers.hpp"
#include "core/sqlite_compat.hpp"

namespace core::pricing {
namespace {

// Entries must be in case-folded form, because the id is folded before it is compared with them.
constexpr std::array<std::string_view, 8> kLocalUnpricedProviders = {
    "local", "mcp", "ollama", "qwen", "llamacpp", "llama-cpp", "lmstudio", "lm-studio"};

std::shared_ptr<spdlog::logger> logger() {
  static const auto log = common::named_logger("quillmere.layer3.pricing.lookup");
  return log;
}

// Model names are ASCII by construction of the providers' APIs; the suffix
// digits are plain decimal digits.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }

// Keeps a null column apart from a stored 0: absent means no price is known, 0 means free.
std::optional<double> optional_column(const Value& v) {
  if (v.is_null()) return std::nullopt;
  return v.as_double();
}

}  // namespace

std::string normalize_model(std::string_view model) {
  // Each length test comes before the indexing it protects, since n - 9 or n - 11 would wrap on a
  // shorter name. For "gpt-4o-2024-08-06" n is 17, the dash is at index 6 and the first 6
  // characters stay. Only digits are checked, not the calendar, so "-99999999" is removed too.
  const auto n = model.size();
  // "-YYYYMMDD" at the very end.
  if (n >= 9 && model[n - 9] == '-' && all_digits(model.substr(n - 8)))
    return std::string(model.substr(0, n - 9));
  // "-YYYY-MM-DD" at the very end.
  if (n >= 11 && model[n - 11] == '-' && all_digits(model.substr(n - 10, 4)) && model[n - 6] == '-' &&
      all_digits(model.substr(n - 5, 2)) && model[n - 3] == '-' && all_digits(model.substr(n - 2)))
    return std::string(model.substr(0, n - 11));
  return std::string(model);
}

bool is_billable_provider(std::optional<std::string_view> provider) {
  if (!provider || provider->empty()) return false;
  const std::string folded = common::casefold(common::strip(*provider));
  return std::find(kLocalUnpricedProviders.begin(), kLocalUnpricedProviders.end(), folded) ==
         kLocalUnpricedProviders.end();
}

std::vector<InputPriceTier> decode_input_tiers(const std::optional<std::string>& text) {
  std::vector<InputPriceTier> tiers;
  if (!text || text->empty()) return tiers;
  // With exceptions off, broken text yields a discarded value, which fails the array test below.
  nlohmann::json parsed = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_array()) return tiers;
  for (const auto& element : parsed) {
    if (!element.is_object()) continue;
    auto min_it = element.find("min_prompt_tokens");
    auto price_it = element.find("input_per_m");
    if (min_it == element.end() || price_it == element.end()) continue;
    // A real minimum is cut toward zero here, so 0.9 becomes 0 and the step is dropped by the
    // range check further down.
    auto minimum = integer_from_json(*min_it);
    auto price = number_from_json(*price_it);
    if (!minimum || !price) continue;
    std::optional<double> cache_read;
    if (auto cr = element.find("cache_read_per_m"); cr != element.end() && !cr->is_null()) {
      cache_read = number_from_json(*cr);
      // A cache price that is present but unreadable drops the whole step; a null one counts as
      // absent and keeps it.
      if (!cache_read) continue;
    }
    // `>= 0.0` is false for NaN, which is dropped with the negative prices.
    if (*minimum <= 0 || !(*price >= 0.0)) continue;
    tiers.push_back({*minimum, *price, cache_read});
  }
  // Steps with the same minimum keep the order they had in the text.
  std::stable_sort(tiers.begin(), tiers.end(), [](const InputPriceTier& a, const InputPriceTier& b) {
    return a.min_prompt_tokens < b.min_prompt_tokens;
  });
  return tiers;
}

// ---------------------------------------------------------------------------
// Static matrix

StaticPriceMatrix::StaticPriceMatrix(std::filesystem::path path) : path_(std::move(path)) {}
StaticPriceMatrix::~StaticPriceMatrix() = default;

int StaticPriceMatrix::load_attempts() const {
  std::lock_guard lock(mutex_);
  return load_attempts_;
}

// Gives the parsed file, or null when it can't be used. The shared pointer lets callers read the
// data after the lock is released, even if a racing load replaces loaded_ meanwhile.
std::shared_ptr<const nlohmann::json> StaticPriceMatrix::load() {
  {
    std::lock_guard lock(mutex_);
    if (loaded_) return loaded_;
    // Counted before the read, so failed and racing loads are included.
    ++load_attempts_;
  }
  // Read and parse outside the lock; if two threads race, either result is
  // equally valid.
  std::string problem;
  std::shared_ptr<const nlohmann::json> parsed;
  std::ifstream in(path_, std::ios::binary);
  if (path_.empty() || !in) {
    problem = "cannot read " + (path_.empty() ? std::string("pricing_matrix.json (not installed)")
                                              : path_.string());
  } else {
    std::ostringstream text;
    text << in.rdbuf();
    try {
      auto value = nlohmann::json::parse(text.str());
      // Thrown into the handler below, so a wrong top level is reported the same way as a syntax
      // error.
      if (!value.is_object()) throw std::invalid_argument("top level is not an object");
      parsed = std::make_shared<const nlohmann::json>(std::move(value));
    } catch (const std::exception& e) {
      problem = path_.string() + " is not a valid price file: " + e.what();
    }
  }
  std::lock_guard lock(mutex_);
  if (parsed) {
    loaded_ = parsed;
    return loaded_;
  }
  // Every lookup retries a file that failed, so without this flag each priced call would log the
  // same warning.
  if (!file_warned_) {
    file_warned_ = true;
    logger()->warn("Static price file unusable, calls are priced at zero until it loads: {}", problem);
  }
  return nullptr;
}

void StaticPriceMatrix::warn_once(const std::string& what, const std::string& message) {
  // The mutex is not recursive: call this only while not holding it. lookup() meets that, because
  // load() has released it on return.
  std::lock_guard lock(mutex_);
  if (std::find(warned_entries_.begin(), warned_entries_.end(), what) != warned_entries_.end()) return;
  warned_entries_.push_back(what);
  logger()->warn("{}", message);
}

std::optional<Rates> StaticPriceMatrix::lookup(std::string_view provider, std::string_view model) {
  auto data = load();
  if (!data) return std::nullopt;
  auto providers_it = data->find("providers");
  if (providers_it == data->end()) return std::nullopt;
  if (!providers_it->is_object()) {
    warn_once("providers", path_.string() + ": \"providers\" is not an object; calls are priced at zero");
    return std::nullopt;
  }
  auto provider_it = providers_it->find(std::string(provider));
  // A provider that is missing or that is_set rejects is an ordinary miss and gives no warning,
  // unlike one of the wrong type.
  if (provider_it == providers_it->end() || !common::is_set(*provider_it)) return std::nullopt;
  if (!provider_it->is_object()) {
    const std::string id(provider);
    warn_once(id, "Static price entry " + id + " is malformed; its calls are priced at zero");
    return std::nullopt;
  }

  std::string key(model);
  auto entry_it = provider_it->find(key);
  if (entry_it == provider_it->end() || !common::is_set(*entry_it)) {
    // key is replaced along with the iterator, so a later warning names the entry that was really
    // found.
    key = normalize_model(model);
    entry_it = provider_it->find(key);
    if (entry_it == provider_it->end() || !common::is_set(*entry_it)) return std::nullopt;
  }

  const nlohmann::json& entry = *entry_it;
  if (entry.is_object()) {
    // Outer nullopt: present but not a number (malformed); inner: absent.
    auto price = [&](const char* name) -> std::optional<std::optional<double>> {
      auto it = entry.find(name);
      // The inner type is spelled out because a plain nullopt here would become the outer one and
      // mark an absent price as malformed.
      if (it == entry.end()) return std::optional<double>{};
      auto v = number_from_json(*it);
      if (!v) return std::nullopt;
      return v;
    };
    auto in = price("input_per_m"), out = price("output_per_m");
    auto cw = price("cache_write_per_m"), cr = price("cache_read_per_m");
    // Input and output prices must be present and numeric. The cache prices are tested on the
    // outer level alone: a missing "cache_write_per_m" passes and stays absent, while one holding
    // "abc" rejects the entry. The file road has no tiers, hence the empty list.
    if (in && *in && out && *out && cw && cr) return Rates{**in, **out, *cw, *cr, {}};
  }
  const std::string id = std::string(provider) + "/" + key;
  warn_once(id, "Static price entry " + id + " is malformed; its calls are priced at zero");
  return std::nullopt;
}

StaticPriceMatrix& static_price_matrix() {
  // Built once, even with several threads arriving together. A resource that isn't found becomes
  // an empty path, which load() treats as unreadable.
  static StaticPriceMatrix matrix(
      common::find_resource("pricing/pricing_matrix.json").value_or(std::filesystem::path{}));
  return matrix;
}

// ---------------------------------------------------------------------------
// Database road

std::optional<Rates> get_rates_from_db(std::string_view provider, std::string_view model,
                                       Connection& conn) {
  const std::string normalized = normalize_model(model);
  std::optional<Row> row;
  std::string winner;
  try {
    // A name without a date suffix appears twice in this list, so a miss costs two identical
    // queries.
    for (const std::string& key : {std::string(model), normalized}) {
      row = conn.execute(
                    "SELECT input_per_m, output_per_m, cache_write_per_m, cache_read_per_m "
                    "FROM provider_pricing WHERE provider = ? AND model = ?",
                    {std::string(provider), key})
                .fetchone();
      if (row) {
        // The tier query must use the key that matched, or it could read the tiers of another row.
        winner = key;
        break;
      }
    }
  } catch (const OperationalError&) {
    return std::nullopt;
  }
  if (!row) return std::nullopt;

  std::optional<std::string> tier_text;
  // Tiers are read by a separate query so that a missing column costs the tiers alone and the
  // prices already in row survive.
  try {
    auto tier_row = conn.execute(
                            "SELECT pricing_overrides_json FROM provider_pricing "
                            "WHERE provider = ? AND model = ?",
                            {std::string(provider), winner})
                        .fetchone();
    if (tier_row && (*tier_row)[0].type() == Value::Type::text) tier_text = (*tier_row)[0].as_text();
  } catch (const OperationalError&) {
    // A database from before the tier column existed: no tiers.
  }
  return Rates{(*row)[0].as_double(), (*row)[1].as_double(), optional_column((*row)[2]),
               optional_column((*row)[3]), decode_input_tiers(tier_text)};
}

std::optional<Rates> get_rates(std::string_view provider, std::string_view model, Connection* conn,
                               StaticPriceMatrix* matrix) {
  if (!is_billable_provider(provider)) return std::nullopt;
  if (conn) {
    // What counts is that a row exists, not its amounts: a row priced at 0 is returned and the
    // file is not asked.
    if (auto rates = get_rates_from_db(provider, model, *conn)) return rates;
  }
  return (matrix ? *matrix : static_price_matrix()).lookup(provider, model);
}

}  // namespace core::pricing
