// Runs a table of engine-probe calls in one probe process and compares each
// answer with its expected JSON (numbers compare by value, so 25 == 25.0).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json_text.hpp"
#include "support/engine_probe.hpp"

namespace testsupport {

struct ProbeCase {
  nlohmann::ordered_json call;
  nlohmann::ordered_json expected;
};

inline void expect_probe_table(const std::vector<ProbeCase>& cases) {
  std::vector<nlohmann::ordered_json> calls;
  for (const auto& c : cases) calls.push_back(c.call);
  const auto results = run_engine_probe(calls);
  ASSERT_EQ(results.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(results[i], cases[i].expected) << common::dumps(cases[i].call) << " gave " << common::dumps(results[i]);
}

/// {"error": kind, "message": message}
inline nlohmann::ordered_json probe_error(const std::string& kind, const std::string& message) {
  return nlohmann::ordered_json{{"error", kind}, {"message", message}};
}

}  // namespace testsupport
