/*
 * Reads, checks and rewrites one JSON record of what the user has agreed to. load_consent is the
 * single reader; has_required_consent judges its result, and both writers start from it so that
 * earlier choices survive, then finish in write_record. The start-at-login choice can be stored
 * only after a current consent has been recorded.
 */
#include "engine/consent.hpp"

#include <chrono>
#include <string>

#include "engine/errors.hpp"
#include "settings/file_io.hpp"
#include "settings/paths.hpp"
#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "common/timefmt.hpp"

namespace engine {

namespace {

constexpr std::string_view kFilename = "consent.json";

// Stricter than `truthy`: the number 1 or the text "true" does not count as agreement.
bool is_true_literal(const nlohmann::json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_boolean() && it->get<bool>();
}

bool is_exact_text(const nlohmann::json& record, const char* key, std::string_view expected) {
  auto it = record.find(key);
  return it != record.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

bool truthy(const nlohmann::json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && common::is_set(*it);
}

std::string now_text() { return common::iso_utc_offset(common::system_clock().now()); }

// Two-space indentation, sorted keys, ASCII only, one trailing line feed.
std::filesystem::path write_record(const nlohmann::json& value) {
  std::filesystem::path target = settings::config_write_path(kFilename);
  settings::write_file_atomically(target, common::dumps(value, common::json_style::indent2_sorted) + "\n");
  return target;
}

}  // namespace

std::optional<nlohmann::json> load_consent() {
  std::string text;
  try {
    // A failed read is treated like a missing record, so the user counts as not having consented.
    text = settings::read_file_bytes(settings::resolve_config(kFilename));
  } catch (const std::filesystem::filesystem_error&) {
    return std::nullopt;
  }
  // Checked before parsing, so damaged bytes raise an error, while well-encoded text that is not
  // JSON just gives no record.
  if (!common::valid_utf8(text))
    throw UnicodeDecodeError("'utf-8' codec can't decode consent.json: invalid UTF-8 bytes");
  nlohmann::json parsed;
  try {
    parsed = common::parse_json_sorted(text);
  } catch (const common::JsonDecodeError&) {
    return std::nullopt;
  }
  if (!parsed.is_object()) return std::nullopt;
  return parsed;
}

bool has_required_consent() {
  // A missing record becomes an empty object, on which the first test already fails.
  nlohmann::json record = load_consent().value_or(nlohmann::json::object());
  return is_exact_text(record, "schema", CONSENT_SCHEMA) &&
         is_exact_text(record, "terms_version", TERMS_VERSION) &&
         is_exact_text(record, "privacy_version", PRIVACY_VERSION) &&
         is_true_literal(record, "terms_accepted") && is_true_literal(record, "privacy_acknowledged") &&
         is_true_literal(record, "age_18_or_over");
}

std::filesystem::path record_required_consent(bool age_18_or_over) {
  if (!age_18_or_over) throw ValueError("Quillmere accounts require the user to be at least 18");
  // Read once, so `accepted_at` and `updated_at` are equal in a fresh record; a later opt-in
  // change moves only `updated_at`.
  std::string now = now_text();
  // Read before the write replaces the file, since the two opt-ins exist nowhere else. Without a
  // previous record both become false.
  nlohmann::json previous = load_consent().value_or(nlohmann::json::object());
  nlohmann::json record = {
      {"schema", CONSENT_SCHEMA},
      {"terms_version", TERMS_VERSION},
      {"privacy_version", PRIVACY_VERSION},
      {"terms_accepted", true},
      {"privacy_acknowledged", true},
      {"age_18_or_over", true},
      {"accepted_at", now},
      {"customer_content_model_training_opt_in", truthy(previous, "customer_content_model_training_opt_in")},
      {"start_at_login_opt_in", truthy(previous, "start_at_login_opt_in")},
      {"updated_at", now},
  };
  return write_record(record);
}

std::filesystem::path set_start_at_login_opt_in(bool enabled) {
  if (!has_required_consent()) throw RuntimeError("required legal consent has not been recorded");
  // The file is read a second time here, after the check, and the copy changed is the one from
  // this read.
  nlohmann::json record = load_consent().value_or(nlohmann::json::object());
  record["start_at_login_opt_in"] = enabled;
  record["updated_at"] = now_text();
  return write_record(record);
}

}  // namespace engine
