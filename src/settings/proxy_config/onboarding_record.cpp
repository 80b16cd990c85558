/*
 * Keeps the first-run marker as a small JSON object that one function writes and another judges.
 * Both derive the product name through expected_product, so the text written for a profile equals
 * the text later looked for. Reading treats every defect of the file as an absent record, while
 * writing lets its errors through.
 */
#include "settings/proxy_config/onboarding_record.hpp"

#include <exception>
#include <string>

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "common/timefmt.hpp"
#include "settings/file_io.hpp"
#include "settings/paths.hpp"
#include "settings/product.hpp"

namespace settings::proxy_config {

std::optional<nlohmann::json> load_onboarding() {
  try {
    auto value = common::parse_json_sorted(
        settings::read_file_bytes(settings::resolve_config("onboarding.json")));
    // JSON of another type, such as an array, falls through to the same nullopt as a failed read.
    if (value.is_object()) return value;
  } catch (const std::exception&) {
    // Missing, unreadable or not JSON: no record.
  }
  return std::nullopt;
}

namespace {
std::string expected_product(std::optional<std::string_view> product) {
  // An empty argument counts as not given. An argument of ` Foo ` becomes `foo`.
  const std::string chosen =
      product && !product->empty() ? std::string(*product) : settings::selected_product();
  return common::lower(common::strip(chosen));
}
}  // namespace

bool is_onboarding_complete(std::optional<std::string_view> product) {
  const std::string expected = expected_product(product);
  // With no record an empty object stands in, so each lookup below simply yields null and the
  // answer is false.
  const nlohmann::json record = load_onboarding().value_or(nlohmann::json::object());
  // Gives null for a missing key and for a value that is not a string. The pointer refers into
  // `record`, which must outlive it.
  auto text = [&](const char* key) -> const nlohmann::json* {
    auto it = record.find(key);
    return it != record.end() && it->is_string() ? &*it : nullptr;
  };
  const auto* schema = text("schema");
  if (!schema || schema->get<std::string>() != ONBOARDING_SCHEMA) return false;
  const auto* stored_product = text("product");
  if (!stored_product || stored_product->get<std::string>() != expected) return false;
  const auto* completed_at = text("completed_at");
  return completed_at && !completed_at->get<std::string>().empty();
}

void mark_onboarding_complete(std::optional<std::string_view> product) {
  // The clock is read once, so both timestamps are identical.
  const std::string now = common::iso_utc_offset(common::system_clock().now());
  const nlohmann::json record = {
      {"schema", ONBOARDING_SCHEMA}, {"product", expected_product(product)}, {"completed_at", now}, {"updated_at", now}};
  settings::write_file_atomically(settings::config_write_path("onboarding.json"),
                                      common::dumps(record, common::json_style::indent2_sorted) + "\n");
}

}  // namespace settings::proxy_config
