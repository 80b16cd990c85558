/*
 * Appends diagnostic events as JSON lines to a size-limited log and reads the latest ones back. On
 * the way in, text values are redacted and shortened, fields outside the allow-list are dropped,
 * and the finished line is appended under a process-wide mutex that also covers rotation. Writing
 * swallows every failure, whereas reading reports a log that is not UTF-8. The reader looks at the
 * current log only, so events moved aside by a rotation are no longer returned.
 */
#include "settings/diagnostic_events.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "common/regex.hpp"
#include "common/timefmt.hpp"
#include "common/errors.hpp"
#include "settings/file_io.hpp"
#include "settings/paths.hpp"

namespace fs = std::filesystem;

namespace settings {

namespace {

constexpr std::string_view kSchema = "quillmere.diagnostics/v1";
constexpr std::size_t kMaxChars = 500;
constexpr std::string_view kRedacted = "<REDACTED>";
// None of these names equals "schema", "at", "event" or "status", so a caller's field cannot
// overwrite the record's own keys. Keep it so when adding one.
constexpr std::array<std::string_view, 7> kSafeFields{"component", "detail",      "model", "provider",
                                                      "return_code", "status_code", "step"};

// Whitespace as the scripting world's \s sees it (PCRE2's \s lacks U+001C..U+001F).
#define QS_WS "[\\s\\x{1c}-\\x{1f}]"
#define QS_NWS "[^\\s\\x{1c}-\\x{1f}]"

// The two capturing groups hold the part of a match that is to stay readable; redact_secrets
// relies on their numbers 1 and 2. Any further group has to be non-capturing or come after them.
// The pattern is compiled once, on first use.
const common::Regex& secret_pattern() {
  static const common::Regex pattern(
      "sk-[A-Za-z0-9_-]{12,}"
      "|bearer" QS_WS "+" QS_NWS "+"
      "|eyJ[A-Za-z0-9_-]+\\.[A-Za-z0-9_-]+\\.[A-Za-z0-9_-]+"
      "|AIza[0-9A-Za-z_-]{30,}"
      "|xai-[A-Za-z0-9_-]{20,}"
      "|gsk_[A-Za-z0-9_-]{20,}"
      // Header and query forms keep their name and lose only the value.
      "|(x-api-key[\"']?" QS_WS "*[:=]" QS_WS "*[\"']?)[^\\s\"',;&]+"
      "|((?:[?&][^=&\\s#]*|\\b(?:[a-z0-9]+[_-])*)key=)[^&\\s#\"']+",
      common::Regex::Options{.caseless = true});
  return pattern;
}

std::mutex& log_mutex() {
  static std::mutex m;
  return m;
}

std::string filtered_text(std::string_view raw) {
  // Redaction has to come before the cut: a secret crossing the 500th code point would otherwise
  // be shortened to a piece the pattern may no longer recognise.
  return std::string(common::cp_head(redact_secrets(raw), kMaxChars));
}

nlohmann::json filtered(const EventValue& value) {
  return std::visit(
      [](const auto& v) -> nlohmann::json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) return filtered_text(v);
        else return v;
      },
      value.storage());
}

// Continues after a short write and retries when a signal interrupts. Any other error drops the
// rest of the data without a report, in keeping with best-effort recording.
void write_all(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

fs::path rotated_path(const fs::path& log) {
  fs::path rotated = log;
  // Only the last extension is replaced: events.jsonl becomes events.previous.jsonl.
  rotated.replace_extension(".previous.jsonl");
  return rotated;
}

void append_line(const fs::path& path, const std::string& line) {
  std::lock_guard lock(log_mutex());
  create_private_directories(path.parent_path());
  struct stat st {};
  // The size is checked before the append, so the log can end up past the limit by one line: at
  // 5242879 bytes it still takes a line, and the next call rotates. One older log is kept; the
  // previous one is removed first. A failing rename throws, and emit_event then drops the event.
  if (::stat(path.c_str(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) >= EVENT_LOG_MAX_BYTES) {
    fs::path rotated = rotated_path(path);
    std::error_code ec;
    fs::remove(rotated, ec);
    fs::rename(path, rotated);
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  write_all(fd, line);  // one write per line: other processes' lines never interleave
  ::close(fd);
}

}  // namespace

// Text that is not UTF-8 is carried as U+FFFD, so that serialising can never
// fail on a caller's bytes.
std::string redact_secrets(std::string_view raw) {
  std::string text = common::valid_utf8(raw) ? std::string(raw) : common::from_u32(common::to_u32(raw));
  return secret_pattern().replace_with(text, [](const common::RegexMatch& m) {
    // For header and query forms the captured name is put back before the marker, so "api_key=abc"
    // becomes "api_key=<REDACTED>". Matches without a group are replaced whole.
    for (std::size_t group : {1, 2})
      if (m.has(group)) return std::string(m.str(group)) + std::string(kRedacted);
    return std::string(kRedacted);
  });
}

fs::path event_path() { return cache_write_path("diagnostics/events.jsonl"); }

void emit_event(const EventValue& event, const EventValue& status, const EventFields& fields) noexcept {
  // The path lookup, directory creation and rotation can all throw. Since the function is
  // noexcept, an exception that got past the catch would end the process.
  try {
    nlohmann::json record = {
        {"schema", kSchema},
        {"at", common::iso_utc_offset(common::system_clock().now())},
        {"event", filtered(event)},
        {"status", filtered(status)},
    };
    // When an allowed name occurs twice, the later value wins.
    for (const auto& [name, value] : fields) {
      if (std::find(kSafeFields.begin(), kSafeFields.end(), name) != kSafeFields.end())
        record[name] = filtered(value);
    }
    // JSON escapes line breaks inside strings, so the newline added here is the only one and each
    // record stays on one line.
    std::string line = common::dumps(record, common::json_style::compact_sorted_ascii) + "\n";
    append_line(event_path(), line);
  } catch (...) {
    // Recording a diagnostic must never become a reason for the product to fail.
  }
}

std::vector<nlohmann::json> read_recent_events(std::int64_t limit) {
  std::string text;
  try {
    // Rotated at EVENT_LOG_MAX_BYTES; a last line may go past it.
    text = read_file_bytes(event_path(), 2 * EVENT_LOG_MAX_BYTES + (1u << 20));
  } catch (const std::exception&) {
    return {};
  }
  if (!common::valid_utf8(text))
    throw common::UnicodeDecodeError("'utf-8' codec can't decode the diagnostic event log");
  std::vector<std::string_view> lines = common::universal_lines(text);
  // A limit of 0 or less still reads one line. With 10 lines and a limit of 3, reading starts at
  // index 7. Skipped lines count towards the limit, so fewer events than asked for may come back.
  // The lines are views into `text`, which must outlive the loop.
  std::size_t keep = static_cast<std::size_t>(std::max<std::int64_t>(1, limit));
  std::size_t first = lines.size() > keep ? lines.size() - keep : 0;
  std::vector<nlohmann::json> events;
  for (std::size_t i = first; i < lines.size(); ++i) {
    try {
      nlohmann::json value = common::parse_json_sorted(lines[i]);
      if (value.is_object()) events.push_back(std::move(value));
    } catch (const std::exception&) {
      // a torn or foreign line: skipped
    }
  }
  return events;
}

}  // namespace settings
