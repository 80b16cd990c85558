// What the support bundle takes off the machine passes through here first:
// the credential redaction (`_redact`), the redacted proxy configuration,
// the redacted tail of the proxy log, the machine summary, and the doctor's
// report as plain text. Each returns text and writes nothing; none keeps
// state between calls.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "tessary_orvo/diagnostics/doctor_checks.hpp"

namespace tessary_orvo::diagnostics {

inline constexpr std::string_view REDACTION_MARKER = "<REDACTED>";

/// The seven rules, applied in this order (letter case ignored): an
/// "api key =" value, an "Authorization: Bearer" token, the payment
/// provider's live and test secret keys and its webhook signing secret, a
/// "client secret =" value and a "jwt =" token. Group 1, where a rule has
/// it, is the label that stays.
extern const std::array<std::string_view, 7> _SECRET_KEY_PATTERNS;

/// `text` with every match of every rule, in rule order, replaced by its
/// label and "<REDACTED>". Bytes that are not UTF-8 become U+FFFD first.
/// Never throws for any text.
std::string _redact(std::string_view text);

/// The proxy configuration (harness.toml at its read path) as UTF-8 with
/// invalid bytes replaced, line ends made "\n", redacted; or
/// "(no harness.toml on disk)\n", or "(harness.toml unreadable: <error>)\n".
std::string _read_config_redacted();

/// The last `max_lines` lines of the first readable proxy log under
/// $LOCALAPPDATA (QuillmereOrvo, then the legacy TessaryOrvo), joined with
/// "\n" and redacted; without LOCALAPPDATA (as on this platform) always
/// "(no harness log on disk in any of the standard locations)\n".
std::string _tail_log_redacted(std::size_t max_lines = 1000);

/// Six lines, each ended by "\n": platform, runtime (with the executable's
/// path), machine, hostname, cwd, local time "%Y-%m-%dT%H:%M:%S%z".
std::string _system_info();

/// "doctor report:" and one line per check ("  [ok  ] name: detail"), with
/// "         hint: ..." under a check that is not "ok" and has a hint; "\n"
/// after every line.
std::string _doctor_report(const std::vector<Check>& checks);

}  // namespace tessary_orvo::diagnostics
