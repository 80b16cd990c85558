// Duration phrases and numeric answers on random texts against an
// independent standard-library transcription (golden/ledger_readers_oracle.py,
// which also writes the texts: digits of four scripts, digit grouping, number
// and unit words, currency symbols, Unicode blanks).
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "common/json_text.hpp"
#include "support/engine_probe.hpp"
#include "support/test_env.hpp"

namespace {

using Json = nlohmann::ordered_json;

std::vector<Json> oracle_rows(int count, int seed) {
  const auto script = testsupport::source_dir() / "tests/engine/memory/golden/ledger_readers_oracle.py";
  const std::string cmd = "python3 '" + script.string() + "' " + std::to_string(count) + " " + std::to_string(seed);
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  if (!p) throw std::runtime_error("cannot run the oracle");
  std::string out;
  char buf[65536];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p.get())) > 0;) out.append(buf, n);
  std::vector<Json> rows;
  for (std::size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
    rows.push_back(common::parse_json(out.substr(start, end - start)));
  return rows;
}

TEST(LedgerReadersOracle, TwoThousandRandomTextsAgree) {
  const auto rows = oracle_rows(2000, 72);
  ASSERT_EQ(rows.size(), 2000u);
  std::vector<Json> calls;
  for (const auto& r : rows) {
    calls.push_back(Json{{"fn", "parse_duration_phrase"}, {"text", r["text"]}});
    calls.push_back(Json{{"fn", "parse_numeric_answer"}, {"answer", r["text"]}});
  }
  const auto results = testsupport::run_engine_probe(calls);
  int numbers = 0, durations = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& text = rows[i]["text"];
    EXPECT_EQ(results[2 * i], rows[i]["duration"]) << common::dumps(text);
    EXPECT_EQ(results[2 * i + 1], rows[i]["answer"]) << common::dumps(text);
    durations += !rows[i]["duration"][0].is_null();
    numbers += !rows[i]["answer"]["value"].is_null();
  }
  // The texts reach every branch often enough to mean something.
  EXPECT_GT(durations, 100);
  EXPECT_GT(numbers, 800);
}

}  // namespace
