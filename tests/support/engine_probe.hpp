// Drives the test-only engine probe (tests/engine_probe) from a test: one
// JSON line per call in, one result line per call out.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

/// Path of the built engine probe (beside the test programs).
std::filesystem::path engine_probe_path();

/// Runs the probe once with `options` (such as {"--db", path}) over every
/// call of `calls` ({"fn": name, ...args}) and returns one result per call,
/// in order. Throws std::runtime_error when the probe fails or answers a
/// different number of lines.
std::vector<nlohmann::ordered_json> run_engine_probe(const std::vector<nlohmann::ordered_json>& calls,
                                                     const std::vector<std::string>& options = {});

/// One call on its own.
nlohmann::ordered_json probe_call(const nlohmann::ordered_json& call,
                                  const std::vector<std::string>& options = {});

}  // namespace testsupport
