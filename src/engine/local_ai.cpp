/*
 * Decides which local model name is in force and keeps that choice in a small JSON record. Names
 * from the environment, the record and the callers of the record functions all pass through
 * _valid_model, so they obey the same limits. Reading is tolerant and treats a bad record as
 * absent, while writing rejects a bad name before the file is touched.
 * configure_local_ai_environment ties the two sources together by publishing the selected name in
 * the process environment.
 */
#include "engine/local_ai.hpp"

#include <cstdlib>
#include <exception>

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "common/timefmt.hpp"
#include "engine/errors.hpp"
#include "settings/file_io.hpp"
#include "settings/paths.hpp"
#include "settings/product.hpp"

namespace engine::local_ai {

namespace {
constexpr const char* kModelEnv = "TY_LOCAL_LLM_MODEL";
constexpr std::string_view kFileName = "local-ai.json";
constexpr std::size_t kMaxModelLength = 200;
}  // namespace

std::optional<std::string> _valid_model(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  // Trimming comes first, so surrounding whitespace does not count towards the length and a
  // trailing newline is dropped, while a newline inside the name makes it invalid.
  std::string_view trimmed = common::strip(*value);
  if (trimmed.empty() || common::cp_len(trimmed) > kMaxModelLength) return std::nullopt;
  // The cast matters where char is signed: bytes of a multi-byte UTF-8 character are 0x80 or above
  // and would compare as negative, hence below 0x20.
  for (char c : trimmed)
    if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
  return std::string(trimmed);
}

std::optional<nlohmann::json> load_local_ai() {
  nlohmann::json record;
  try {
    record = common::parse_json_sorted(settings::read_file_bytes(settings::resolve_config(kFileName)));
  } catch (const std::exception&) {
    // Missing, unreadable, not UTF-8 or not JSON: no record.
    return std::nullopt;
  }
  if (!record.is_object()) return std::nullopt;
  auto text_member = [&](const char* key) -> std::optional<std::string> {
    auto it = record.find(key);
    if (it == record.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  // A missing or non-string member comes back as nullopt, which is unequal to any string, so it is
  // rejected just like a wrong value.
  if (text_member("schema") != std::string(LOCAL_AI_SCHEMA) || text_member("product") != "scrivan")
    return std::nullopt;
  auto model = text_member("model");
  auto valid = _valid_model(model ? std::optional<std::string_view>(*model) : std::nullopt);
  if (!valid) return std::nullopt;
  // Storing the trimmed name lets selected_local_model read "model" without checking it again.
  record["model"] = *valid;
  return record;
}

std::string selected_local_model(std::string_view fallback) {
  const char* env = std::getenv(kModelEnv);
  // An invalid override is skipped silently, and the choice moves on to the record.
  if (auto override_model = _valid_model(env ? std::optional<std::string_view>(env) : std::nullopt))
    return *override_model;
  if (auto record = load_local_ai()) return (*record)["model"].get<std::string>();
  return std::string(fallback);
}

void record_verified_local_model(std::string_view model) {
  auto valid = _valid_model(model);
  if (!valid) throw engine::ValueError("invalid local model name");
  const std::string now = common::iso_utc_offset(common::system_clock().now());
  const nlohmann::json record = {{"schema", LOCAL_AI_SCHEMA}, {"product", "scrivan"}, {"model", *valid},
                                 {"inference_verified_at", now}, {"updated_at", now}};
  settings::write_file_atomically(settings::config_write_path(kFileName),
                                      common::dumps(record, common::json_style::indent2_sorted) + "\n");
}

bool record_chosen_local_model(std::string_view model) {
  auto valid = _valid_model(model);
  if (!valid) throw engine::ValueError("invalid local model name");
  // Only the presence of the key counts, not its value. A damaged or foreign record loads as
  // absent and is therefore overwritten.
  if (auto record = load_local_ai(); record && record->contains("inference_verified_at")) return false;
  const nlohmann::json record = {{"schema", LOCAL_AI_SCHEMA}, {"product", "scrivan"}, {"model", *valid},
                                 {"updated_at", common::iso_utc_offset(common::system_clock().now())}};
  settings::write_file_atomically(settings::config_write_path(kFileName),
                                      common::dumps(record, common::json_style::indent2_sorted) + "\n");
  return true;
}

std::optional<std::string> configure_local_ai_environment() {
  if (settings::selected_product() != "scrivan") return std::nullopt;
  // Presence is what is tested, so an empty variable is kept and returned as an empty string.
  if (std::getenv(kModelEnv) == nullptr) {
    std::string model = selected_local_model();
    ::setenv(kModelEnv, model.c_str(), 0);
  }
  return std::string(std::getenv(kModelEnv));
}

}  // namespace engine::local_ai
