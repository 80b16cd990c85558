/*
 * Runs a table of check groups in parallel, gathers their rows into one JSON report, and saves or
 * prints that report. sweep_groups binds the options into one callable per group, run_groups
 * starts a thread for each and waits for them, and _run_group turns an exception into an ordinary
 * row so that the verdict still counts it. write_report and print_report work from the finished
 * JSON alone, so they need no access to the groups or their rows.
 */
#include "engine/diagnostics/sweep.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <thread>
#include <typeinfo>

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "common/timefmt.hpp"
#include "settings/diagnostic_events.hpp"
#include "engine/diagnostics/database_checks.hpp"
#include "engine/diagnostics/dependency_checks.hpp"
#include "engine/diagnostics/endpoint_checks.hpp"
#include "settings/file_io.hpp"
#include "settings/paths.hpp"

namespace engine::diagnostics {

namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

constexpr std::string_view kRule = "----------------------------------------------------------------------------";

/// The error's class name without its namespaces ("OperationalError").
std::string error_type_name(const std::exception& e) {
  int status = 0;
  // __cxa_demangle returns a buffer from malloc, so it has to be released with free and not
  // delete. When demangling fails, the raw typeid name is used instead.
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status), &std::free);
  std::string name = status == 0 && demangled ? demangled.get() : typeid(e).name();
  // Cuts after the last "::", so "common::ValueError" becomes "ValueError"; a name without a
  // namespace stays whole.
  if (const auto colon = name.rfind("::"); colon != std::string::npos) name = name.substr(colon + 2);
  return name;
}

std::string padded(std::string_view text, std::size_t width) {
  std::string out(text);
  // Width is counted in code points, not bytes, so non-ASCII text still lines up. Text longer than
  // the width is kept whole and pushes the later columns to the right.
  const std::size_t length = common::cp_len(text);
  if (length < width) out.append(width - length, ' ');
  return out;
}

// A missing key and a null both give an empty string, which lets the printer accept incomplete
// rows. Values other than strings, such as the failure count, are written in their repr form.
std::string text_of(const ojson& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : common::py_repr(*it);
}

std::string_view marker(const std::string& status) {
  if (status == "pass") return "OK";
  if (status == "fail") return "FAIL";
  if (status == "warn") return "WARN";
  if (status == "skip") return "SKIP";
  return "?";
}

}  // namespace

// The lambdas that need options capture them by value, so the returned table stays usable after
// the caller's `options` is gone.
std::vector<SweepGroup> sweep_groups(const SweepOptions& options) {
  return {
      {"dependencies.all", "supply-chain", true, [] { return _dependency_checks(); }},
      {"state.local", "onboarding", true, [] { return _local_state_checks(); }},
      {"runtime.ollama-model", "runtime", true, [] { return std::vector<Diagnostic>{_ollama_check()}; }},
      {"runtime.endpoints", "runtime", true,
       [options] { return _endpoint_checks(options.core_port, options.harness_port, options.required_project); }},
      {"integrations.all", "integrations", true, [] { return _integration_checks(); }},
      {"database.all", "telemetry", true,
       [options] {
         DatabaseCheckOptions db;
         db.required_providers = options.required_providers;
         db.since = options.since;
         db.required_project = options.required_project;
         return _database_checks(db);
       }},
      {"legal.links", "onboarding", true, [] { return _legal_link_checks(); }},
  };
}

// Runs as the body of a pool thread, where an escaping exception would call std::terminate and end
// the process; hence the second catch for types not derived from std::exception.
std::vector<Diagnostic> _run_group(const SweepGroup& group) {
  try {
    return group.run();
  } catch (const std::exception& e) {
    return {_diag(group.id, group.area, group.required ? "fail" : "warn", group.required,
                  "diagnostic group raised " + error_type_name(e) + ": " + e.what(),
                  "Attach the diagnostic bundle to a support ticket.")};
  } catch (...) {
    return {_diag(group.id, group.area, group.required ? "fail" : "warn", group.required,
                  "diagnostic group raised unknown error", "Attach the diagnostic bundle to a support ticket.")};
  }
}

ojson run_groups(const std::vector<SweepGroup>& groups) {
  // One slot per group, sized before any thread starts. Each thread assigns only its own slot, so
  // no lock is needed and the rows keep table order whichever group finishes first.
  std::vector<std::vector<Diagnostic>> results(groups.size());
  {
    // The inner scope matters: the jthread destructors join at its closing brace, so `results` is
    // read only after the last write to it.
    std::vector<std::jthread> pool;
    pool.reserve(groups.size());
    for (std::size_t i = 0; i < groups.size(); ++i)
      pool.emplace_back([&groups, &results, i] { results[i] = _run_group(groups[i]); });
  }  // every group has finished here
  std::int64_t failures = 0;
  ojson checks = ojson::array();
  for (const auto& rows : results)
    for (const Diagnostic& row : rows) {
      // A required row counts unless its status is exactly "pass", so a required "warn" counts as
      // well, while an advisory "fail" leaves the verdict alone.
      if (row.required && row.status != "pass") ++failures;
      checks.push_back(to_json(row));
    }
  ojson report = ojson::object();
  report["schema"] = REPORT_SCHEMA;
  report["generated_at"] = common::iso_utc_offset(common::system_clock().now());
  report["platform"] = REPORT_PLATFORM;
  report["overall"] = failures > 0 ? "fail" : "pass";
  report["required_failures"] = failures;
  report["checks"] = std::move(checks);
  ojson events = ojson::array();
  try {
    // Goes through text because the events are plain json and the report is ordered_json, which
    // are different types.
    for (const nlohmann::json& event : settings::read_recent_events()) events.push_back(ojson::parse(event.dump()));
  } catch (const std::exception&) {
    // An unreadable log reads as no events.
  }
  report["recent_events"] = std::move(events);
  return report;
}

ojson run_full_diagnostics(const SweepOptions& options) { return run_groups(sweep_groups(options)); }

std::string report_json(const ojson& report) { return common::dumps(report, common::json_style::indent2_sorted); }

fs::path write_report(const ojson& report, const std::string& output) {
  std::string text = output;
  // Only "~" alone or a leading "~/" is expanded; "~name/x" is taken as a literal relative path.
  if (text.starts_with("~") && (text.size() == 1 || text[1] == '/'))
    text = settings::paths_detail::home_dir().string() + text.substr(1);
  // weakly_canonical accepts a path whose last parts do not exist yet, which is the usual case for
  // a new report.
  const fs::path target = fs::weakly_canonical(fs::absolute(text));
  settings::create_private_directories(target.parent_path());
  settings::write_file_atomically(target, report_json(report) + "\n");
  return target;
}

// Looks each key up defensively, so a report without "checks" still prints the rules and the
// closing line.
void print_report(const ojson& report, std::ostream& out) {
  out << "\nQuillmere Scrivan - full diagnostic\n" << kRule << "\n";
  if (auto checks = report.find("checks"); checks != report.end() && checks->is_array()) {
    for (const ojson& row : *checks) {
      const std::string status = text_of(row, "status");
      const bool required = row.contains("required") && common::is_set(row.at("required"));
      out << "[" << padded(marker(status), 4) << "] " << padded(text_of(row, "id"), 34) << " "
          << padded(required ? "required" : "advisory", 8) << " " << text_of(row, "detail") << "\n";
      const std::string remediation = text_of(row, "remediation");
      if (status != "pass" && !remediation.empty()) out << "       fix: " << remediation << "\n";
    }
  }
  out << kRule << "\n";
  out << "OVERALL " << common::upper(text_of(report, "overall")) << " \u2014 " << text_of(report, "required_failures")
      << " required failure(s)\n";
  out.flush();
}

}  // namespace engine::diagnostics
