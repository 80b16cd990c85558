// The support bundle: one ZIP that a user attaches to a support ticket,
// holding the machine summary, the doctor's report, the full diagnostics
// report (or the redacted error that stopped it), the redacted diagnostic
// event log, the redacted proxy configuration and log tail, and a README.
//
// The archive is built in memory and written whole, 0600, through a
// temporary sibling; it runs on the caller's thread.
#pragma once

#include <filesystem>
#include <string>

#include "engine/diagnostics/doctor.hpp"
#include "engine/diagnostics/sweep.hpp"

namespace engine::diagnostics {

/// The README member: sixteen lines, the same in every bundle.
std::string bundle_readme();

/// Where the reports of `diagnose` and the support bundles go by default:
/// "reports" in the configuration folder, beside the logs and the event log
/// they describe, never the folder the command runs in (often the user's
/// repository). Creates nothing. Throws like settings::resolve_config.
std::filesystem::path reports_folder();

/// reports_folder() joined with
/// "quillmere-scrivan-support-bundle-<local %Y%m%d-%H%M%S>.zip".
std::filesystem::path default_bundle_path();

/// What the bundle's doctor run and sweep probe (the defaults: the proxy on
/// 8080, the core on 8000).
struct BundleOptions {
  DoctorOptions doctor;
  SweepOptions sweep;
};

/// Writes the bundle at `output_path` ("~" expanded, made absolute, links
/// resolved; a missing folder created 0700; an existing file replaced) and
/// returns that path. Members, each deflated: "system.txt", "doctor.txt",
/// "scrivan-diagnostics.json" (or "scrivan-diagnostics.error.txt"),
/// "diagnostic-events.jsonl" (only when the log can be read),
/// "harness.toml.redacted", "harness.log.tail.redacted", "README.txt".
/// Throws std::filesystem::filesystem_error or std::runtime_error when the
/// archive cannot be made or written.
std::filesystem::path write_support_bundle(const std::string& output_path, const BundleOptions& options = {});

}  // namespace engine::diagnostics
