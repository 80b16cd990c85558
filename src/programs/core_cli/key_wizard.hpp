// The provider API-key step of `quillmere init`: where to create a key, the
// key read without echo, and a check against the provider's model list. The
// key goes back to the caller only (which keeps it in the credential store);
// it never reaches output, a log or a file here.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace programs::core_cli {

enum class KeyCheck { valid, refused, undetermined };

/// One HTTPS GET of "<base>/v1/models" with the provider's credential
/// headers (Anthropic: "x-api-key" and "anthropic-version: 2023-06-01";
/// OpenAI: "Authorization: Bearer <key>"), peer and host name verified, no
/// redirect followed, `timeout` for connecting and for each read and write.
/// valid for status 200 only, refused for any other status, undetermined
/// when no status arrives or the provider is not one of the two. Never
/// throws.
KeyCheck _validate_api_key(std::string_view provider, const std::string& key,
                           std::chrono::milliseconds timeout = std::chrono::seconds(5));

/// The wizard: prints where to create a key, reads it without echo (echo
/// restored on every exit), trims it, checks it; returns the key to store,
/// or nullopt (empty key; refused and not confirmed). Throws
/// programs::cli::EOFError when input ends.
std::optional<std::string> _api_key_wizard(std::string_view provider);

/// Test seam: the providers' public API hosts replaced by one HTTPS base
/// address, trusting `extra_ca_pem` besides the system store. Empty
/// `base_url` restores the real hosts. Read from the environment as
/// QUILLMERE_TEST_KEY_CHECK_URL (https only) and QUILLMERE_TEST_KEY_CHECK_CA
/// (a PEM file) when not set here.
void set_key_check_target(std::string base_url, std::string extra_ca_pem);

}  // namespace programs::core_cli
