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

#include "engine/diagnostics/doctor_checks.hpp"

namespace engine::diagnostics {

inline constexpr std::string_view REDACTION_MARKER = "<REDACTED>";

/// The rules after the URL rule of `_redact`, applied in this order, each
/// over the result of the one before. First the multi-line forms: a private
/// key's body between its armour lines ("-----BEGIN ... PRIVATE KEY-----",
/// any kind; to the end of the text when the END line is missing), and a
/// TOML multi-line string (`"""` or `'''`) under a secret's name, whole.
/// Then the seven classic ones (letter case ignored): an "api key =" value,
/// an authorisation header's credential (any scheme, ":" or "=", quoted or
/// not), the payment provider's live and test secret keys and its webhook
/// signing secret, a "client secret =" value and a "jwt =" token. Then: the
/// value of any name ending in key, token, secret, password or cookie (also
/// run together, as "apikey"; the "Cookie:" and "Set-Cookie:" headers too),
/// written "name: value" or "name = value" (the name may be quoted, as in
/// JSON); a bearer token and a Basic credential outside a header; the key
/// prefixes of the model and code-hosting providers (sk-, sk-proj-, sk-ant-,
/// AIza, ghp_ and its siblings, github_pat_, glpat-, xox?-, xapp-, AKIA,
/// ASIA, SG., rk_live_, npm_, hf_, gsk_, xai-, pplx-, r8_), Google's OAuth
/// tokens (ya29., 1//0) and JSON Web Tokens. Last: the path of a chat
/// service's webhook URL, a .netrc password (one entry per line or one
/// token per line, also after whatever else starts the line, as "# " or a
/// log's prefix), sshpass's -p value and SSHPASS variable, and the
/// password of curl's -u user:password. Group 1, where a rule has it, is
/// the label that stays.
extern const std::array<std::string_view, 20> _SECRET_KEY_PATTERNS;

/// `text` with every credential replaced by "<REDACTED>": first every URL's
/// userinfo and every value of its query ("scheme://<REDACTED>@host/p?a=<REDACTED>"),
/// then every match of every rule, in rule order, by its label and the
/// marker. Bytes that are not UTF-8 become U+FFFD first. Redacting redacted
/// text changes nothing. Never throws for any text.
std::string _redact(std::string_view text);

/// Whether a JSON member or setting of this name holds a credential: a
/// name ending in key, token, secret, password or cookie, or "authorization"
/// (letter case ignored).
bool _is_secret_name(std::string_view name);

/// What every member of the support bundle passes through, whatever it
/// holds. A member named "*.json" (one document, written back two-space
/// indented with sorted keys and ASCII escapes, plus "\n") or "*.jsonl"
/// (a document per line, written back compact, sorted, ASCII) is redacted
/// value by value: every text, keys included, through `_redact`, and the
/// whole value of a member with a secret's name (`_is_secret_name`)
/// replaced by the marker; a document that does not parse, each run of
/// lines that do not parse (together, so that a private key over several
/// lines is known), and every other member, is text through `_redact`.
std::string redact_member(std::string_view name, std::string_view content);

/// The proxy configuration (harness.toml at its read path) as UTF-8 with
/// invalid bytes replaced, line ends made "\n", redacted; or
/// "(no harness.toml on disk)\n", or "(harness.toml unreadable: <error>)\n".
std::string _read_config_redacted();

/// The last `max_lines` lines of the first readable proxy log under
/// $LOCALAPPDATA (QuillmereOrvo, then the legacy TessaryOrvo), redacted
/// (with 200 lines above them, so that a private key that begins above
/// the tail is still known) and joined with "\n"; without LOCALAPPDATA (as on this platform) always
/// "(no harness log on disk in any of the standard locations)\n".
std::string _tail_log_redacted(std::size_t max_lines = 1000);

/// Six lines, each ended by "\n": platform, runtime (with the executable's
/// path), machine, hostname, cwd, local time "%Y-%m-%dT%H:%M:%S%z".
std::string _system_info();

/// "doctor report:" and one line per check ("  [ok  ] name: detail"), with
/// "         hint: ..." under a check that is not "ok" and has a hint; "\n"
/// after every line.
std::string _doctor_report(const std::vector<Check>& checks);

}  // namespace engine::diagnostics
