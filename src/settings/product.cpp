/*
 * Chooses the product profile and supplies its capability record. Text from the environment, the
 * configuration or the marker passes through normalize_product, so the spellings it accepts are
 * the same everywhere. The chosen id then selects a record from a fixed table, and persist_product
 * writes the marker that selected_product later reads.
 */
#include "settings/product.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "common/errors.hpp"
#include "settings/file_io.hpp"
#include "settings/paths.hpp"
#include "common/pytext.hpp"

namespace settings {

namespace {

const ProductDefaults& profile_record(std::string_view id) {
  // The flags are positional and follow the field order of ProductDefaults, so moving a field
  // there changes what these rows mean. The first row keeps the all-false member defaults and
  // doubles as the fallback for an unknown id.
  static const std::array<ProductDefaults, 5> kProfiles{{
      {std::string(BASAL)},
      {std::string(SCRIVAN), true, true, true, true, false, false, false},
      {std::string(DIALEX), false, false, false, false, true, false, false},
      {std::string(LATTIS), false, false, false, false, false, true, false},
      {std::string(WARDEL), false, false, false, false, false, true, true},
  }};
  for (const auto& p : kProfiles)
    if (p.name == id) return p;
  return kProfiles[0];
}

// Python's str.lower() differs from ASCII lowering only outside ASCII, where
// no profile id or alias lives, so an ASCII fold cannot change the outcome.
std::string fold_for_lookup(std::string_view value) {
  std::string s = common::ascii_lower(common::strip(value));
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

}  // namespace

bool is_valid_product(std::string_view id) {
  return std::find(VALID_PRODUCTS.begin(), VALID_PRODUCTS.end(), id) != VALID_PRODUCTS.end();
}

std::string normalize_product(std::optional<std::string_view> value, std::string_view default_value) {
  std::string_view raw = (value && !value->empty()) ? *value : default_value;
  // " RUNG_3 " folds to "rung-3" and then becomes lattis.
  std::string s = fold_for_lookup(raw);
  if (s == "rung3" || s == "rung-3") s = LATTIS;
  else if (s == "dialexa") s = DIALEX;
  if (is_valid_product(s)) return s;
  return std::string(default_value);
}

std::string selected_product(std::optional<std::string_view> configured) {
  const char* env = std::getenv(std::string(PRODUCT_ENV).c_str());
  std::optional<std::string_view> explicit_value = configured;
  if (env && *env) explicit_value = std::string_view(env);
  // An explicit value ends the search even when it is invalid; the marker is not consulted then.
  if (explicit_value && !explicit_value->empty()) return normalize_product(explicit_value);
  std::string text;
  try {
    text = read_file_bytes(resolve_config(PRODUCT_MARKER));
  } catch (const std::filesystem::filesystem_error&) {
    return std::string(BASAL);
  } catch (const std::runtime_error&) {  // no home directory: nothing to read
    return std::string(BASAL);
  }
  // This check stands after the try block, so a decoding error reaches the caller instead of
  // becoming basal.
  if (!common::valid_utf8(text))
    throw common::UnicodeDecodeError("'utf-8' codec can't decode the product-profile marker");
  return normalize_product(common::strip(text));
}

ProductDefaults defaults_for(std::optional<std::string_view> product) {
  std::string id = product ? normalize_product(product) : selected_product();
  return profile_record(id);
}

std::string persist_product(std::string_view product) {
  // The default passed here is no valid id, so an unknown product is refused below rather than
  // stored as basal.
  std::string id = normalize_product(product, "");
  if (!is_valid_product(id))
    throw common::ValueError("unknown product profile: " + common::py_repr(product));
  std::filesystem::path target = config_write_path(PRODUCT_MARKER);
  write_file_atomically(target, id + "\n");
  return id;
}

}  // namespace settings
