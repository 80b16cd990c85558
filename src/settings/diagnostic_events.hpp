// A small, secret-safe flight recorder for setup and runtime failures: one
// JSON object per line in ~/.cache/quillmere-orvo/diagnostics/events.jsonl,
// rotated at 5 MiB to events.previous.jsonl. It records state transitions
// (which step, which component, which status code), never prompts, model
// responses, keys or file contents: only the allow-listed fields are kept,
// every text value has secrets redacted and is cut to 500 code points.
//
// Recording is best-effort: emit_event never reports a failure. Within one
// process a mutex serialises rotation and append; between processes each
// line is appended with one write of the whole line, so lines never tear.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace settings {

/// A value passed to the recorder: null, a boolean, an integer, a float or
/// text (written after redaction and the 500-code-point cut).
class EventValue {
 public:
  using Storage = std::variant<std::nullptr_t, bool, std::int64_t, double, std::string>;

  EventValue(std::nullptr_t = nullptr) : value_(nullptr) {}
  EventValue(bool b) : value_(b) {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  EventValue(T i) : value_(static_cast<std::int64_t>(i)) {}
  EventValue(double d) : value_(d) {}
  EventValue(const char* s) : value_(std::string(s ? s : "")) {}
  EventValue(std::string_view s) : value_(std::string(s)) {}
  EventValue(std::string s) : value_(std::move(s)) {}

  const Storage& storage() const { return value_; }

 private:
  Storage value_;
};

/// Named fields in the caller's order; only "component", "detail", "model",
/// "provider", "return_code", "status_code" and "step" are kept.
using EventFields = std::vector<std::pair<std::string, EventValue>>;

/// Size at which the log is rotated before the next append (5 MiB).
inline constexpr std::uintmax_t EVENT_LOG_MAX_BYTES = 5 * 1024 * 1024;

/// ~/.cache/quillmere-orvo/diagnostics/events.jsonl; creates the cache
/// directory (not "diagnostics"). Throws std::filesystem::filesystem_error
/// or std::runtime_error (no home directory).
std::filesystem::path event_path();

/// Appends one record {"at", "event", "schema", "status", allowed fields}
/// as a pure-ASCII line with sorted keys. Synchronous: when it returns the
/// line is written and the file closed, or the event was dropped. Never
/// throws; safe from any thread.
void emit_event(const EventValue& event, const EventValue& status, const EventFields& fields = {}) noexcept;

/// The JSON objects among the last max(1, limit) lines of the current log,
/// oldest first; lines that are not JSON objects are skipped. A missing or
/// unreadable log gives an empty list. Throws UnicodeDecodeError when the
/// file holds bytes that are not UTF-8.
std::vector<nlohmann::json> read_recent_events(std::int64_t limit = 500);

/// Replaces secrets in `text` with "<REDACTED>": OpenAI-style secret keys
/// ("sk-" and 12 or more key characters), "Bearer <credential>", compact
/// JSON Web Tokens, Google/xAI/Groq key shapes, and the values of
/// "x-api-key" headers and "key=" query parameters. Thread-safe.
std::string redact_secrets(std::string_view text);

}  // namespace settings
