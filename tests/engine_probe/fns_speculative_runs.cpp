// Speculative test runs: the whole executor on a real repository.
//
// {"fn": "execute_speculative_plan", "repo_root", "base_commit",
//  "data_file" (coverage data of the repository's test run; the index is
//  built from it over "coverage_root", default repo_root), "edits":
//  [[path, text or {"hex": ...}], ...] in order, "sandbox_venv_root",
//  "enabled" (default false), "timeout" (a number, or "nan"/"inf")}
// answers the result's ten fields.
#include "engine_probe/probe.hpp"

#include "engine/memory/code/runtime_test_index/builder.hpp"
#include "engine/memory/code/runtime_test_index/coverage_data.hpp"
#include "engine/memory/code/speculative_plan/plan.hpp"

#include <limits>

namespace {

using engine_probe::BadArgument;
using engine_probe::Json;
using engine_probe::ProbeContext;
namespace rti = engine::memory::runtime_test_index;
namespace sp = engine::memory::speculative_plan;

std::string payload(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_object() && value.contains("hex") && value["hex"].is_string()) {
    const std::string hex = value["hex"];
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
  }
  throw BadArgument("an edit's payload must be a text or {\"hex\": ...}");
}

double timeout_arg(const Json& args) {
  if (!args.contains("timeout")) return sp::DEFAULT_TIMEOUT;
  const Json& v = args["timeout"];
  if (v.is_number()) return v.get<double>();
  if (v == "nan") return std::numeric_limits<double>::quiet_NaN();
  if (v == "inf") return std::numeric_limits<double>::infinity();
  throw BadArgument("timeout must be a number, \"nan\" or \"inf\"");
}

engine_probe::ProbeRegistration r_execute("execute_speculative_plan", [](const Json& a, ProbeContext&) {
  const std::string repo_root = engine_probe::arg_string(a, "repo_root");
  rti::BuildOptions options;
  options.coverage_root = engine_probe::arg_opt_string(a, "coverage_root").value_or(repo_root);
  const rti::RuntimeTestIndex index =
      rti::build_runtime_test_index(rti::CoverageDataFile(engine_probe::arg_string(a, "data_file")), options);
  sp::SpeculativePlanRequest request;
  request.repo_root = repo_root;
  request.base_commit = engine_probe::arg_string(a, "base_commit");
  request.index = &index;
  const Json& edits = engine_probe::arg_value(a, "edits");
  if (!edits.is_array()) throw BadArgument("edits must be a list of [path, payload]");
  for (const auto& edit : edits) {
    if (!edit.is_array() || edit.size() != 2 || !edit[0].is_string()) throw BadArgument("an edit is [path, payload]");
    request.edits.emplace_back(edit[0].get<std::string>(), payload(edit[1]));
  }
  request.sandbox_venv_root = engine_probe::arg_string(a, "sandbox_venv_root");
  request.enabled = engine_probe::arg_bool(a, "enabled", false);
  request.timeout = timeout_arg(a);
  return sp::execute_speculative_plan(request).to_dict();
});

}  // namespace
