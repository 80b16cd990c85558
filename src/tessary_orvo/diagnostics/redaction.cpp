/*
 * Builds the text sections of a diagnostics bundle: the configuration, the end of the harness log,
 * facts about the system, and the doctor's results. The configuration and log readers pass their
 * text through _redact as the last step, which applies one shared list of compiled patterns in
 * turn. A file that is missing or cannot be read does not stop the bundle; a short note in
 * parentheses takes its place.
 */
#include "tessary_orvo/diagnostics/redaction.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "common/pytext.hpp"
#include "common/regex.hpp"
#include "harness/cli/entry.hpp"
#include "tessary_orvo/file_io.hpp"
#include "tessary_orvo/paths.hpp"

namespace tessary_orvo::diagnostics {

namespace {

namespace fs = std::filesystem;

/// Largest file read whole for the bundle.
constexpr std::size_t kReadLimit = 256u << 20;

const std::vector<common::Regex>& compiled_patterns() {
  // Compiled on the first call and reused after that; C++ guarantees that this initialisation
  // happens once even with several threads.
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

// Where a pattern has a group 1, it holds the label that _redact may keep, and the rest of the
// match is the value to hide. In `api_key = "abc"` group 1 is `api_key = `; the opening quote lies
// outside it and the match ends before the closing quote. Patterns without a group match the whole
// token.
const std::array<std::string_view, 7> _SECRET_KEY_PATTERNS = {
    R"((?i)(api[-_]?key\s*=\s*)["']?[^"'\r\n]+)",
    R"((?i)(authorization\s*:\s*)Bearer\s+\S+)",
    R"((?i)sk[-_]?live[-_]?\w+)",
    R"((?i)sk[-_]?test[-_]?\w+)",
    R"((?i)whsec[-_]?\w+)",
    R"((?i)(client[-_]?secret\s*=\s*)["']?[^"'\r\n]+)",
    R"((?i)(jwt\s*=\s*)["']?[A-Za-z0-9._-]+)",
};

std::string _redact(std::string_view text) {
  std::string out = common::decode_utf8_replace(text);
  // Each pattern runs over the output of the one before, so the order of the list matters when two
  // could match the same text.
  for (const common::Regex& pattern : compiled_patterns())
    out = pattern.replace_with(out, [](const common::RegexMatch& m) {
      return std::string(m.groups() > 1 && m.has(1) ? m.str(1) : std::string_view()) + std::string(REDACTION_MARKER);
    });
  return out;
}

std::string _read_config_redacted() {
  const fs::path path = resolve_config("harness.toml");
  std::error_code ec;
  // An error while testing for the file also counts as absent, because the overload with an error
  // code does not throw.
  if (!fs::exists(path, ec)) return "(no harness.toml on disk)\n";
  try {
    return _redact(common::universal_newlines(common::decode_utf8_replace(read_file_bytes(path, kReadLimit))));
  } catch (const fs::filesystem_error& e) {
    return "(harness.toml unreadable: " + os_error_text(e) + ")\n";
  }
}

// Returns the tail of the first candidate that can be read and does not merge logs. Without
// LOCALAPPDATA there are no candidates, and the closing note is returned.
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
      text = common::decode_utf8_replace(read_file_bytes(candidate, kReadLimit));
    } catch (const fs::filesystem_error&) {
      continue;
    }
    const std::vector<std::string> lines = common::splitlines(text);
    const std::size_t first = lines.size() > max_lines ? lines.size() - max_lines : 0;
    std::string tail;
    for (std::size_t i = first; i < lines.size(); ++i) {
      if (i > first) tail.push_back('\n');
      tail += lines[i];
    }
    return _redact(tail);
  }
  return "(no harness log on disk in any of the standard locations)\n";
}

std::string _system_info() {
  // Zeroed first, so a failed uname call prints empty fields rather than stray memory.
  struct utsname names{};
  ::uname(&names);
  // One byte is held back from the call below, so the name stays terminated even if it is cut
  // short.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  std::error_code ec;
  // The error-code overloads leave an empty path on failure, so an unreadable link or working
  // directory gives a blank entry instead of an exception.
  const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
  const fs::path cwd = fs::current_path(ec);
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S%z", &local);
  std::string out;
  out += "platform: " + std::string(names.sysname) + " " + names.release + " " + names.version + "\n";
  out += padded_label("c++:") + "quillmere-scrivan " + std::string(harness::cli::version) + " (g++ " + __VERSION__ +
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
    // Pads by code points, not bytes, so that non-ASCII statuses line up too: `ok` becomes `[ok
    // ]`, and a status of four or more is left as it is.
    if (common::cp_len(status) < 4) status.append(4 - common::cp_len(status), ' ');
    out += "  [" + status + "] " + c.name + ": " + c.detail + "\n";
    // A hint is shown only for a check that did not end in "ok".
    if (!c.hint.empty() && c.status != "ok") out += "         hint: " + c.hint + "\n";
  }
  return out;
}

}  // namespace tessary_orvo::diagnostics
