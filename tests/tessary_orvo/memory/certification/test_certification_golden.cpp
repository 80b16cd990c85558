// The anchor index and the witness deficit against golden values written
// by the text layer's independent standard-library script
// (golden/gen_fact_text_golden.py): index rows in canonical order with their
// hash, witness scans, and the witnesses a session's rows consume.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/json_text.hpp"
#include "support/engine_probe.hpp"
#include "support/test_env.hpp"
#include "tessary_orvo/memory/fact_ledger/ledger_fixture.hpp"

namespace {

using Json = nlohmann::ordered_json;

const Json& golden() {
  static const Json g = [] {
    std::ifstream in(testsupport::source_dir() / "tests/tessary_orvo/memory/golden/fact_text_golden.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return common::parse_json(ss.str());
  }();
  return g;
}

std::string sorted_text(const Json& v) { return common::dumps(v, common::json_style::compact_sorted); }

TEST(CertificationGolden, AnchorIndexRowsAndHash) {
  std::vector<Json> calls;
  for (const auto& c : golden()["anchor_index"]) {
    const auto& args = c[0];
    Json base = {{"turns", args[0]}, {"session_id", args[1]}, {"session_date", args[2]}};
    Json rows = base, hash = base;
    rows["fn"] = "index_to_canonical_rows";
    hash["fn"] = "index_hash";
    calls.push_back(rows);
    calls.push_back(hash);
  }
  ASSERT_EQ(calls.size(), 6u);
  const auto results = testsupport::run_engine_probe(calls);
  std::size_t i = 0;
  for (const auto& c : golden()["anchor_index"]) {
    EXPECT_EQ(sorted_text(results[i]), sorted_text(c[1])) << common::dumps(c[0]);
    EXPECT_EQ(results[i + 1], c[2]) << common::dumps(c[0]);
    i += 2;
  }
}

TEST(CertificationGolden, WitnessScans) {
  std::vector<Json> calls;
  for (const auto& c : golden()["witness_scan"]) calls.push_back(Json{{"fn", "witness_scan"}, {"text", c[0]}});
  ASSERT_FALSE(calls.empty());
  const auto results = testsupport::run_engine_probe(calls);
  for (std::size_t i = 0; i < calls.size(); ++i)
    EXPECT_EQ(sorted_text(results[i]), sorted_text(golden()["witness_scan"][i][1])) << common::dumps(calls[i]);
}

class CertificationGoldenDeficit : public fact_ledger_test::LedgerTest {};

TEST_F(CertificationGoldenDeficit, ConsumedWitnesses) {
  // Each case is its own session, with no session row: its dates never
  // resolve, as the script assumes.
  std::vector<Json> calls;
  std::size_t n = 0;
  for (const auto& c : golden()["deficit"]) {
    const std::string sid = "golden-" + std::to_string(n++);
    for (const auto& r : c[1]) {
      db().execute(
          "INSERT INTO fl_fact_events(session_id, event_type, event_status, row_state, entity, value_num, unit, "
          "t_valid, quote, t_ingested) VALUES (?, 'other', 'realized', 'active', 'x', ?, ?, ?, ?, 't')",
          {sid, r.contains("value_num") ? quillmere::Value(r["value_num"].get<double>()) : quillmere::Value(),
           r.contains("unit") ? quillmere::Value(r["unit"].get<std::string>()) : quillmere::Value(),
           r.contains("t_valid") ? quillmere::Value(r["t_valid"].get<std::string>()) : quillmere::Value(),
           r["quote"].get<std::string>()});
    }
    calls.push_back(Json{{"fn", "coverage_deficit"}, {"session_id", sid}, {"text", c[0]}});
  }
  db().commit();
  const auto results = testsupport::run_engine_probe(calls, {"--db", path()});
  ASSERT_EQ(results.size(), calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    Json consumed = Json::array();
    for (const auto& w : results[i]["witnesses"]) consumed.push_back(w["consumed"]);
    EXPECT_EQ(consumed, golden()["deficit"][i][2]) << common::dumps(calls[i]);
  }
}

}  // namespace
