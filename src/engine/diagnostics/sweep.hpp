// The full diagnostics sweep: seven check groups run at once on a pool of
// seven threads, their rows collected in the fixed group order, the verdict
// (any required row that did not pass fails the sweep), the report document,
// its JSON evidence file and its printed table.
//
// A group that throws is reduced to one failure row with its id and area;
// the other groups are unaffected. The sweep keeps no state between calls;
// only write_report writes, and only the one file it is given.
#pragma once

#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/diagnostics/rows.hpp"

namespace engine::diagnostics {

inline constexpr std::string_view REPORT_SCHEMA = "quillmere.scrivan-diagnostics/v1";
/// The report's "platform" on this build.
inline constexpr std::string_view REPORT_PLATFORM = "posix";

struct SweepOptions {
  int core_port = 8000;
  int harness_port = 8080;
  std::vector<std::string> required_providers;
  std::optional<std::string> since;
  std::optional<std::string> required_project;
};

/// One entry of the group table.
struct SweepGroup {
  std::string id;
  std::string area;
  bool required = true;
  std::function<std::vector<Diagnostic>()> run;
};

/// The seven groups in table order: "dependencies.all", "state.local",
/// "runtime.ollama-model", "runtime.endpoints", "integrations.all",
/// "database.all", "legal.links", bound to `options`.
std::vector<SweepGroup> sweep_groups(const SweepOptions& options);

/// The group's rows; when it throws, one row: the group's id and area,
/// "fail" ("warn" for an advisory group), detail "diagnostic group raised
/// <error type>: <message>", the support-ticket remediation, no evidence.
std::vector<Diagnostic> _run_group(const SweepGroup& group);

/// Runs `groups` at once, one thread each, and returns the report: schema,
/// generated_at (UTC, "+00:00"), platform, overall, required_failures,
/// checks (groups in the order given) and recent_events.
nlohmann::ordered_json run_groups(const std::vector<SweepGroup>& groups);

/// run_groups(sweep_groups(options)).
nlohmann::ordered_json run_full_diagnostics(const SweepOptions& options = {});

/// The report as the evidence file and `--json` write it: indent 2, keys
/// sorted, ASCII escapes (no final newline).
std::string report_json(const nlohmann::ordered_json& report);

/// Writes report_json(report) and a newline to `output` ("~" expanded, made
/// absolute, links resolved; missing folders created 0700; the file 0600,
/// replaced whole). Returns the absolute path. Throws
/// std::filesystem::filesystem_error.
std::filesystem::path write_report(const nlohmann::ordered_json& report, const std::string& output);

/// The table: title, rule, one line per row with a fix line under a row
/// that did not pass, rule, "OVERALL <PASS|FAIL> — <n> required failure(s)".
void print_report(const nlohmann::ordered_json& report, std::ostream& out = std::cout);

}  // namespace engine::diagnostics
