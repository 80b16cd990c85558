// The row of the full diagnostics sweep (`Diagnostic`), its one factory, the
// normaliser of a start time typed by the user into the core database's
// stored time form, and the providers whose model calls carry no price.
// Rows are values: immutable once made, safe to hand between threads.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace engine::diagnostics {

/// One finding of the sweep. `status` is "pass", "fail" or "warn";
/// `required` rows that do not pass fail the whole sweep.
struct Diagnostic {
  std::string id;
  std::string area;
  std::string status;
  bool required = false;
  std::string detail;
  std::string remediation;
  /// Machine-readable facts, in the order they were given.
  nlohmann::ordered_json evidence = nlohmann::ordered_json::object();
  bool operator==(const Diagnostic&) const = default;
};

/// Makes a row; `evidence` must be an object (a null becomes {}).
Diagnostic _diag(std::string check_id, std::string area, std::string status, bool required, std::string detail,
                 std::string remediation = "", nlohmann::ordered_json evidence = nlohmann::ordered_json::object());

/// The row as the report writes it: the seven keys in field order.
nlohmann::ordered_json to_json(const Diagnostic& row);

/// The start time in the core database's UTC text form
/// ("YYYY-MM-DD HH:MM:SS.ffffff"), or absent for no bound. Absent or empty
/// input gives absent; white space around it is stripped; a "Z" stands for
/// "+00:00"; a time without an offset is UTC and a date alone is midnight.
/// Text that does not read as a date comes back stripped, with every "T"
/// turned into a space and one trailing "Z" removed.
std::optional<std::string> _sqlite_since(const std::optional<std::string>& value);

/// Providers whose model calls carry no token price.
inline const std::set<std::string, std::less<>> _LOCAL_UNPRICED_PROVIDERS = {"local", "mcp", "ollama"};

/// "True" / "False", as detail texts write truth values.
inline std::string_view flag_text(bool value) { return value ? "True" : "False"; }

}  // namespace engine::diagnostics
