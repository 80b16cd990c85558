// The user's legal consent: a small versioned record ("consent.json") in the
// configuration directory. Consent counts only for the current versions of
// the terms and the privacy notice; a release that changes either makes every
// earlier record stale without touching the file.
//
// Nothing is cached; every call reads the file again. No locks: each write
// goes through its own temporary sibling and one atomic rename, so readers
// never see a partly written record and the last writer wins.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace engine {

inline constexpr std::string_view CONSENT_SCHEMA = "quillmere.consent/v1";
inline constexpr std::string_view TERMS_VERSION = "2026-08-12";
inline constexpr std::string_view PRIVACY_VERSION = "2026-08-12";
/// Published texts of exactly the versions above.
inline constexpr std::string_view TERMS_URL = "https://quillmere.com/legal/terms/2026-08-12";
inline constexpr std::string_view PRIVACY_URL = "https://quillmere.com/legal/privacy/2026-08-12";
/// Where support requests (and support bundles) go.
inline constexpr std::string_view SUPPORT_EMAIL = "support@quillmere.com";

/// The stored record when "consent.json" (current directory, else legacy) holds
/// a JSON object; nullopt when it is absent, unreadable, not JSON or not an
/// object. Throws UnicodeDecodeError when its bytes are not UTF-8.
std::optional<nlohmann::json> load_consent();

/// True exactly when the stored record names the current schema and versions
/// (exact strings) and holds the JSON literal true in "terms_accepted",
/// "privacy_acknowledged" and "age_18_or_over". Throws like load_consent.
bool has_required_consent();

/// Records consent anew with the current versions and a fresh "accepted_at";
/// the two opt-ins are carried over from the previous record (truthy -> true),
/// every other previous key is dropped. Returns the written path (always in
/// the current configuration directory).
/// Throws ValueError("Quillmere accounts require the user to be at least 18")
/// when `age_18_or_over` is false (nothing read or written), and
/// std::filesystem::filesystem_error when writing fails.
std::filesystem::path record_required_consent(bool age_18_or_over);

/// Sets "start_at_login_opt_in" and "updated_at" on a copy of the stored
/// record (every other key kept) and writes it. Throws
/// RuntimeError("required legal consent has not been recorded") when consent is
/// not current (nothing written), and std::filesystem::filesystem_error.
std::filesystem::path set_start_at_login_opt_in(bool enabled);

}  // namespace engine
