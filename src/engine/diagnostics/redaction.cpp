#include "engine/diagnostics/redaction.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <filesystem>
#include <optional>

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "common/regex.hpp"
#include "common/product_version.hpp"
#include "settings/file_io.hpp"
#include "settings/paths.hpp"

namespace engine::diagnostics {

namespace {

namespace fs = std::filesystem;

/// Largest file read whole for the bundle.
constexpr std::size_t kReadLimit = 256u << 20;

/// Lines above the log's tail read with it: more than the longest private
/// key in armour (about 100 lines for an 8192-bit RSA key).
constexpr std::size_t kTailContextLines = 200;

const std::vector<common::Regex>& compiled_patterns() {
  static const std::vector<common::Regex> patterns = [] {
    std::vector<common::Regex> out;
    for (std::string_view pattern : _SECRET_KEY_PATTERNS) out.emplace_back(pattern);
    return out;
  }();
  return patterns;
}


/// The operating system's own wording of a failed read, as "[Errno N] text: 'path'".
std::string os_error_text(const fs::filesystem_error& e) {
  return "[Errno " + std::to_string(e.code().value()) + "] " + std::strerror(e.code().value()) + ": " +
         common::py_repr(e.path1().string());
}

std::string padded_label(std::string label) {
  if (label.size() < 10) label.append(10 - label.size(), ' ');
  return label;
}

}  // namespace

const std::array<std::string_view, 20> _SECRET_KEY_PATTERNS = {
    // A private key's body between its armour lines, whatever the key's kind
    // (RSA, EC, OPENSSH, ENCRYPTED, PGP ... BLOCK); a key cut before its
    // END line loses the rest of the text.
    R"((-----BEGIN (?:[A-Z0-9]+ )*PRIVATE KEY(?: BLOCK)?-----(?:\r?\n)?))"
    R"((?:[\s\S]*?(?=(?:\r?\n)?-----END (?:[A-Z0-9]+ )*PRIVATE KEY(?: BLOCK)?-----)|[\s\S]*))",
    // A TOML multi-line string under a secret's name, basic then literal:
    // every line up to the closing delimiter (or the end of the text). The
    // delimiters stay, so the rules below see no value to take.
    R"((?i)([A-Za-z0-9_.-]{0,64}(?:key|token|secret|password|passwd|cookie)["']?[ \t]*=[ \t]*""")(?:[^"\\]|\\[\s\S]|"(?!""))*+)",
    R"((?i)([A-Za-z0-9_.-]{0,64}(?:key|token|secret|password|passwd|cookie)["']?[ \t]*=[ \t]*''')(?:[^']|'(?!''))*+)",
    // The spaces after "=" are taken whole: a value that starts with a
    // quote and has nothing before the next one (`""`, `"""`) is no value.
    R"((?i)(api[-_]?key\s*=\s*+)["']?[^"'\r\n]+)",
    // The header's name (quoted in JSON), then whichever scheme and
    // credential follow: Bearer, Basic or a bare token.
    R"((?i)(authorization["']?\s*[:=]\s*["']?)(?:(?:bearer|basic|digest|token)\s+)?[^\s"']+)",
    R"((?i)sk[-_]?live[-_]?\w+)",
    R"((?i)sk[-_]?test[-_]?\w+)",
    R"((?i)whsec[-_]?\w+)",
    R"((?i)(client[-_]?secret\s*=\s*+)["']?[^"'\r\n]+)",
    R"((?i)(jwt\s*=\s*)["']?[A-Za-z0-9._-]+)",
    // A name ending in key, token, secret, password or cookie
    // ("OPENAI_API_KEY", "x-api-key", "apiKey", "access_token",
    // "db_password", "Set-Cookie"), its closing quote if quoted, ":" or "=",
    // then the value up to a quote or the end of the line. The name's
    // length is bounded, so that a long run of letters costs linear time.
    R"((?i)([A-Za-z0-9_.-]{0,64}(?:key|token|secret|password|passwd|cookie)["']?\s*[:=]\s*+)["']?[^"'\r\n]+)",
    // A bearer token on its own, as in a command line.
    R"((?i)\b(bearer\s+)[A-Za-z0-9._~+/=-]{8,})",
    // A Basic credential on its own: base64 of mixed letter case, so that
    // "Basic setup" stays.
    R"(\b([Bb]asic\s+)(?=[A-Za-z0-9+/]*[A-Z])(?=[A-Za-z0-9+/]*[a-z0-9])[A-Za-z0-9+/]{8,}={0,2})",
    // The providers' key prefixes (letter case as they publish them), and
    // Google's OAuth access ("ya29.") and refresh ("1//0") tokens.
    // The cloud's long-term (AKIA) and temporary (ASIA) access key ids, the
    // chat service's app-level (xapp-) and refresh (xoxe-) tokens, the mail
    // service's keys (SG.<id>.<secret>), the payment provider's restricted
    // keys and the package registry's tokens (npm_).
    R"((?<![A-Za-z0-9_-])(?:sk-(?:ant-|proj-|or-|svcacct-|admin-)?[A-Za-z0-9_-]{8,}|AIza[0-9A-Za-z_-]{16,})"
    R"(|gh[pousr]_[A-Za-z0-9]{16,}|github_pat_[A-Za-z0-9_]{16,}|glpat-[A-Za-z0-9_-]{16,}|xox[abposre]-[A-Za-z0-9-]{10,})"
    R"(|xapp-[A-Za-z0-9-]{10,}|A(?:KI|SI)A[0-9A-Z]{16}|SG\.[A-Za-z0-9_-]{16,}\.[A-Za-z0-9_-]{16,})"
    R"(|rk_(?:live|test)_[A-Za-z0-9]{10,}|npm_[A-Za-z0-9]{36})"
    R"(|hf_[A-Za-z0-9]{16,}|gsk_[A-Za-z0-9]{16,}|xai-[A-Za-z0-9]{16,}|pplx-[A-Za-z0-9]{16,})"
    R"(|r8_[A-Za-z0-9]{16,}|ya29\.[0-9A-Za-z_-][0-9A-Za-z._-]{15,}|1//0[0-9A-Za-z_-]{16,}))",
    // A JSON Web Token: three base64url parts, the first a JSON header.
    R"(\beyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]*)",
    // A webhook URL is its own credential: whoever has the path may post.
    // The host stays; everything after the route's name goes.
    R"((?i)(\bhttps?://(?:hooks\.slack\.com/(?:services|workflows|triggers))"
    R"(|(?:ptb\.|canary\.)?discord(?:app)?\.com/api/webhooks)/)[A-Za-z0-9_/-]+)",
    // A .netrc password, the entry on one line ("machine h login u password
    // p") or a token per line ("  password p"). The file's words are lower
    // case; "password = x" and "password: x" are the rule above's.
    R"((?m)((?:^[ \t]*|\b(?:machine|login)[ \t]+\S+[ \t]+)password[ \t]+)(?![:=])(?:"[^"\r\n]*"|\S+))",
    // The same field a line of its own, whatever stands before it on that
    // line ("# password p" in a configuration, "relay: password p" in a
    // log): the value is the last word of the line, or the one before the
    // next .netrc word.
    R"((?m)(\bpassword[ \t]+)(?![:=])(?:"[^"\r\n]*"|'[^'\r\n]*'|[^\s"']+))"
    R"((?=[ \t]*(?:\r?$|(?:machine|login|account|macdef|default)[ \t])))",
    // The password given to sshpass on its command line (after any of its
    // other options), or in its SSHPASS variable.
    R"(((?:\bsshpass(?:[ \t]+-[fdP][ \t]*\S+|[ \t]+-e\S*|[ \t]+-[vhV])*[ \t]+-p[ \t]*|\bSSHPASS=)))"
    R"((?:'[^'\r\n]*'|"[^"\r\n]*"|\S+))",
    // The password half of curl's "-u user:password" (or --user); the
    // user name stays.
    R"((\bcurl\b[^\r\n]*?[ \t](?:-u|--user)(?:[ \t]+|=)?['"]?[^\s:'"]*:)[^\s'"]+)",
};

namespace {

const common::Regex& url_pattern() {
  static const common::Regex pattern(R"((?i)\b[a-z][a-z0-9+.-]*://[^\s"'<>\\]+)");
  return pattern;
}

const common::Regex& secret_name_pattern() {
  static const common::Regex pattern(R"((?i)^(?:[A-Za-z0-9_.-]*(?:key|token|secret|password|passwd|cookie)|authorization)\z)");
  return pattern;
}

// One URL without its userinfo and with every query value replaced.
std::string redact_url_text(std::string_view url) {
  const std::size_t scheme_end = url.find("://") + 3;
  std::string out(url.substr(0, scheme_end));
  std::string_view rest = url.substr(scheme_end);
  const std::size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  const std::size_t at = rest.substr(0, authority_end).rfind('@');
  if (at != std::string_view::npos) {
    out += REDACTION_MARKER;
    rest = rest.substr(at);
  }
  const std::size_t query = rest.find('?');
  out += rest.substr(0, query);
  if (query == std::string_view::npos) return out;
  std::string_view tail = rest.substr(query);
  const std::size_t fragment = std::min(tail.find('#'), tail.size());
  std::string_view params = tail.substr(0, fragment);
  // "?a=1&b=2": each name is kept, each value replaced.
  for (std::size_t i = 0; i < params.size();) {
    const std::size_t next = std::min(params.find('&', i + 1), params.size());
    std::string_view part = params.substr(i, next - i);  // starts with '?' or '&'
    const std::size_t eq = part.find('=');
    if (eq == std::string_view::npos || eq + 1 == part.size() || part.substr(eq + 1) == REDACTION_MARKER) {
      out += part;
    } else {
      out += part.substr(0, eq + 1);
      out += REDACTION_MARKER;
    }
    i = next;
  }
  out += tail.substr(fragment);
  return out;
}

using ojson = nlohmann::ordered_json;

ojson redact_value(const ojson& value, bool secret) {
  if (value.is_object()) {
    ojson out = ojson::object();
    for (const auto& [key, member] : value.items())
      out[_redact(key)] = redact_value(member, secret || _is_secret_name(key));
    return out;
  }
  if (value.is_array()) {
    ojson out = ojson::array();
    for (const auto& item : value) out.push_back(redact_value(item, secret));
    return out;
  }
  if (secret && (value.is_string() || value.is_number())) return std::string(REDACTION_MARKER);
  if (value.is_string()) return _redact(value.get<std::string>());
  return value;
}

// The document redacted and written back, or nullopt when it does not parse.
std::optional<std::string> redact_json_text(std::string_view text, const common::JsonStyle& style) {
  ojson document = ojson::parse(text, nullptr, false);
  if (document.is_discarded()) return std::nullopt;
  try {
    return common::dumps(redact_value(document, false), style);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::string _redact(std::string_view text) {
  std::string out = common::decode_utf8_replace(text);
  out = url_pattern().replace_with(out, [](const common::RegexMatch& m) { return redact_url_text(m.str()); });
  for (const common::Regex& pattern : compiled_patterns())
    out = pattern.replace_with(out, [](const common::RegexMatch& m) {
      return std::string(m.groups() > 1 && m.has(1) ? m.str(1) : std::string_view()) + std::string(REDACTION_MARKER);
    });
  return out;
}

bool _is_secret_name(std::string_view name) {
  return secret_name_pattern().search(common::decode_utf8_replace(name)).has_value();
}

std::string redact_member(std::string_view name, std::string_view content) {
  if (name.ends_with(".json")) {
    if (auto redacted = redact_json_text(content, common::json_style::indent2_sorted)) return *redacted + "\n";
    return _redact(content);
  }
  if (name.ends_with(".jsonl")) {
    // Lines that are not JSON are redacted together, run by run, so that a
    // credential of several lines (a private key) is known across them.
    std::string out, text;
    std::size_t from = 0;
    while (from < content.size()) {
      const std::size_t end = std::min(content.find('\n', from), content.size());
      const std::string_view line = content.substr(from, end - from);
      const bool last = end == content.size();
      auto redacted =
          line.empty() ? std::nullopt : redact_json_text(line, common::json_style::compact_sorted_ascii);
      if (redacted) {
        out += _redact(text);
        text.clear();
        out += *redacted;
        if (!last) out.push_back('\n');
      } else {
        text += line;
        if (!last) text.push_back('\n');
      }
      from = end + 1;
    }
    return out + _redact(text);
  }
  return _redact(content);
}

std::string _read_config_redacted() {
  const fs::path path = settings::resolve_config("harness.toml");
  std::error_code ec;
  if (!fs::exists(path, ec)) return "(no harness.toml on disk)\n";
  try {
    return _redact(common::universal_newlines(common::decode_utf8_replace(settings::read_file_bytes(path, kReadLimit))));
  } catch (const fs::filesystem_error& e) {
    return "(harness.toml unreadable: " + os_error_text(e) + ")\n";
  }
}

std::string _tail_log_redacted(std::size_t max_lines) {
  std::vector<fs::path> candidates;
  if (const char* base = std::getenv("LOCALAPPDATA"); base && *base) {
    candidates.push_back(fs::path(base) / "QuillmereOrvo" / "logs" / "harness.log");
    candidates.push_back(fs::path(base) / "TessaryOrvo" / "logs" / "harness.log");
  }
  for (const fs::path& candidate : candidates) {
    std::error_code ec;
    if (!fs::exists(candidate, ec)) continue;
    std::string text;
    try {
      text = common::decode_utf8_replace(settings::read_file_bytes(candidate, kReadLimit));
    } catch (const fs::filesystem_error&) {
      continue;
    }
    // Redacted with the lines before the tail, so that a credential of
    // several lines that begins above it (a private key) is still known.
    std::vector<std::string> lines = common::splitlines(text);
    std::size_t first = lines.size() > max_lines + kTailContextLines ? lines.size() - max_lines - kTailContextLines : 0;
    std::string redacted;
    for (std::size_t i = first; i < lines.size(); ++i) {
      if (i > first) redacted.push_back('\n');
      redacted += lines[i];
    }
    lines = common::splitlines(_redact(redacted));
    first = lines.size() > max_lines ? lines.size() - max_lines : 0;
    std::string tail;
    for (std::size_t i = first; i < lines.size(); ++i) {
      if (i > first) tail.push_back('\n');
      tail += lines[i];
    }
    return tail;
  }
  return "(no harness log on disk in any of the standard locations)\n";
}

std::string _system_info() {
  struct utsname names{};
  ::uname(&names);
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  std::error_code ec;
  const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
  const fs::path cwd = fs::current_path(ec);
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S%z", &local);
  std::string out;
  out += "platform: " + std::string(names.sysname) + " " + names.release + " " + names.version + "\n";
  out += padded_label("c++:") + "quillmere-scrivan " + std::string(common::PRODUCT_VERSION) + " (g++ " + __VERSION__ +
         ") (" + executable.string() + ")\n";
  out += "machine:  " + std::string(names.machine) + "\n";
  out += "hostname: " + std::string(host) + "\n";
  out += "cwd:      " + cwd.string() + "\n";
  out += "time:     " + std::string(stamp) + "\n";
  return out;
}

std::string _doctor_report(const std::vector<Check>& checks) {
  std::string out = "doctor report:\n";
  for (const Check& c : checks) {
    std::string status = c.status;
    if (common::cp_len(status) < 4) status.append(4 - common::cp_len(status), ' ');
    out += "  [" + status + "] " + c.name + ": " + c.detail + "\n";
    if (!c.hint.empty() && c.status != "ok") out += "         hint: " + c.hint + "\n";
  }
  return out;
}

}  // namespace engine::diagnostics
