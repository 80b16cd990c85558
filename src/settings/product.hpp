// Product profiles: which packaged product the process runs and the bounded
// capability defaults that product receives. Invalid input from outside
// (environment, configuration, marker file) never raises here: it falls back
// to `basal`, whose capabilities are all off.
//
// Nothing is cached: every call reads the environment and, when needed, the
// marker file again. Safe from any thread (reads only, plus one atomic rename
// in persist_product).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace settings {

inline constexpr std::string_view BASAL = "basal";
inline constexpr std::string_view SCRIVAN = "scrivan";
inline constexpr std::string_view DIALEX = "dialex";
inline constexpr std::string_view LATTIS = "lattis";
inline constexpr std::string_view WARDEL = "wardel";
inline constexpr std::array<std::string_view, 5> VALID_PRODUCTS{BASAL, SCRIVAN, DIALEX, LATTIS, WARDEL};
/// Environment variable that selects the profile (the launcher sets it).
inline constexpr std::string_view PRODUCT_ENV = "QUILLMERE_PRODUCT";
/// Marker file in the configuration directory: one id and a line feed.
inline constexpr std::string_view PRODUCT_MARKER = "product-profile";

/// Capability defaults of one profile.
struct ProductDefaults {
  std::string name;
  bool pack_line_ids = false;
  bool scrivan_exact_test_context = false;
  bool scrivan_witness_edits = false;
  bool scrivan_speculative_tests = false;
  bool trusted_category_rung2 = false;
  bool structured_state = false;
  bool audit_mode = false;

  bool operator==(const ProductDefaults&) const = default;
};

/// True when `id` is exactly one of VALID_PRODUCTS.
bool is_valid_product(std::string_view id);

/// A valid id for `value` (trimmed, lower-cased, "_" -> "-", aliases "rung3",
/// "rung-3" -> lattis and "dialexa" -> dialex), or `default_value` unchanged
/// when the value is not valid. A missing or empty value is replaced by
/// `default_value` before normalising. Never throws.
std::string normalize_product(std::optional<std::string_view> value,
                              std::string_view default_value = BASAL);

/// The profile of the process: $QUILLMERE_PRODUCT when set and not empty (an
/// invalid value gives basal without consulting anything else), else
/// `configured` when given and not empty, else the marker file (current
/// configuration directory, then legacy), else basal. Always one of the five.
/// Throws UnicodeDecodeError for a marker whose bytes are not UTF-8; other
/// marker read failures give basal.
std::string selected_product(std::optional<std::string_view> configured = std::nullopt);

/// Record of the selected profile (no configured value) when `product` is
/// nullopt, else of normalize_product(product). An empty text is not nullopt:
/// it gives basal without consulting the environment or the marker.
ProductDefaults defaults_for(std::optional<std::string_view> product = std::nullopt);

/// Validates `product`, writes "<id>\n" to the marker in the current
/// configuration directory through an atomic rename and returns the id.
/// Throws ValueError("unknown product profile: 'x'") for an invalid id (nothing
/// written) and std::filesystem::filesystem_error when writing fails (the
/// previous marker is unchanged).
std::string persist_product(std::string_view product);

}  // namespace settings
