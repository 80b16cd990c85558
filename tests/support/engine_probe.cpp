/*
 * Turns a batch of calls into one run of the probe program: the calls go to its standard input as
 * lines of JSON, and its output lines are parsed back in the same order. A result belongs to a
 * call only by position, so a failed run or a wrong line count throws instead of returning a
 * partial list.
 */
#include "support/engine_probe.hpp"

#include "common/json_text.hpp"
#include "support/test_env.hpp"

#include <sstream>
#include <stdexcept>

namespace testsupport {

std::filesystem::path engine_probe_path() { return binary_path().parent_path() / "tests" / "engine-probe"; }

std::vector<nlohmann::ordered_json> run_engine_probe(const std::vector<nlohmann::ordered_json>& calls,
                                                     const std::vector<std::string>& options) {
  std::string input;
  for (const auto& call : calls) input += common::dumps(call) + "\n";
  RunResult run = run_program(engine_probe_path(), options, {}, input);
  if (run.status != 0)
    throw std::runtime_error("engine-probe exited with " + std::to_string(run.status) + ": " + run.err);
  std::vector<nlohmann::ordered_json> results;
  std::istringstream lines(run.out);
  std::string line;
  while (std::getline(lines, line)) results.push_back(common::parse_json(line));
  // Without this check a caller indexing results by call number could read past the end or compare
  // the wrong pair.
  if (results.size() != calls.size())
    throw std::runtime_error("engine-probe answered " + std::to_string(results.size()) + " lines for " +
                             std::to_string(calls.size()) + " calls: " + run.err);
  return results;
}

nlohmann::ordered_json probe_call(const nlohmann::ordered_json& call, const std::vector<std::string>& options) {
  return run_engine_probe({call}, options).front();
}

}  // namespace testsupport
