// The fact ledger's text layer against golden values written by an
// independent standard-library script (golden/gen_fact_text_golden.py):
// number-word values and spans, currencies, anchors with offsets, density
// verdicts, dispositions and clauses, refusal classifications and
// coverage-map texts and hashes, read-side anchor-index rows and hashes,
// witness scans and deficits. Every input runs through the engine probe.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/json_text.hpp"
#include "support/engine_probe.hpp"
#include "support/test_env.hpp"
#include "engine/memory/facts/fact_ledger/ledger_fixture.hpp"

namespace {

using Json = nlohmann::ordered_json;

// The golden file is parsed on the first call and kept in a function-local static, so references
// to its rows stay valid through all tests. The path starts from the source directory and does not
// depend on where the test runs. The result is const, and operator[] on a const object cannot
// insert, so each key asked for below has to exist in the file.
const Json& golden() {
  static const Json g = [] {
    std::ifstream in(testsupport::source_dir() / "tests/engine/memory/golden/fact_text_golden.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return common::parse_json(ss.str());
  }();
  return g;
}

// One probe request, the reply it must give, and a label for failure messages. The refusal test
// also reads the label to decide how a reply is compared.
struct Check {
  Json call;
  Json expected;
  std::string what;
};

// Sends all requests in one batch and pairs replies with checks by position, so the size is
// asserted before any indexing. Json here is ordered_json, whose equality also compares the order
// of object members: an expected object must list its keys in the order the engine writes them.
void run(const std::vector<Check>& checks) {
  std::vector<Json> calls;
  for (const auto& c : checks) calls.push_back(c.call);
  const auto results = testsupport::run_engine_probe(calls);
  ASSERT_EQ(results.size(), checks.size());
  for (std::size_t i = 0; i < checks.size(); ++i)
    EXPECT_EQ(results[i], checks[i].expected)
        << checks[i].what << ": " << common::dumps(checks[i].call) << " gave " << common::dumps(results[i]);
}

TEST(FactTextGolden, NumberWordsAndCurrencies) {
  std::vector<Check> checks;
  for (const auto& row : golden()["parse_number_words"])
    checks.push_back({Json{{"fn", "parse_number_words"}, {"text", row[0]}}, row[1], "value"});
  // One golden list of spans serves two calls: iter_number_words must return the whole list, and
  // find_number_words its first element, or null when the list is empty.
  for (const auto& row : golden()["iter_number_words"]) {
    checks.push_back({Json{{"fn", "iter_number_words"}, {"text", row[0]}}, row[1], "spans"});
    checks.push_back({Json{{"fn", "find_number_words"}, {"text", row[0]}}, row[1].empty() ? Json(nullptr) : row[1][0],
                      "first span"});
  }
  for (const auto& row : golden()["canonical_currency"])
    checks.push_back({Json{{"fn", "canonical_currency"}, {"text", row[0]}}, row[1], "currency"});
  // Keeps the test from passing on a golden file with few or no rows.
  ASSERT_GT(checks.size(), 50u);
  run(checks);
}

// The anchor replies are trimmed before comparison, so that half does its own probe call; the
// density half goes through run().
TEST(FactTextGolden, AnchorsAndDensity) {
  std::vector<Json> calls;
  std::vector<Json> expected;
  for (const auto& row : golden()["anchors"]) {
    calls.push_back(Json{{"fn", "enumerate_anchor_mentions"}, {"user_text", row[0]}});
    expected.push_back(row[1]);
  }
  const auto results = testsupport::run_engine_probe(calls);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    Json got = results[i];
    // Stops at the first reply that is not a list, since the loop below erases keys from each
    // element and needs objects there.
    ASSERT_TRUE(got.is_array()) << got;
    for (auto& m : got) {
      // These three keys are left out of the comparison; erasing a key that is absent does
      // nothing.
      for (const char* derived : {"local_start", "local_end", "highlighted_sentence"}) m.erase(derived);
    }
    // Compare as sorted-key text: the golden file is key-sorted.
    EXPECT_EQ(common::dumps(got, common::json_style::compact_sorted), common::dumps(expected[i], common::json_style::compact_sorted))
        << common::dumps(calls[i]);
  }
  std::vector<Check> checks;
  // The expected object is rebuilt as score, band, reasons because run() compares member order,
  // and the golden file sorts its keys.
  for (const auto& row : golden()["density"])
    checks.push_back({Json{{"fn", "information_density"}, {"sentence", row[0]}},
                      Json{{"score", row[1]["score"]}, {"band", row[1]["band"]}, {"reasons", row[1]["reasons"]}},
                      "density"});
  run(checks);
}

TEST(FactTextGolden, DispositionsAndClauses) {
  std::vector<Check> checks;
  for (const auto& row : golden()["claim_disposition"])
    checks.push_back({Json{{"fn", "claim_disposition"}, {"text", row[0]}}, row[1], "disposition"});
  // A row holds sentence, anchor start and expected clause. The end is derived as start plus one,
  // so a start of 12 is sent with an end of 13.
  for (const auto& row : golden()["anchor_clause"])
    checks.push_back({Json{{"fn", "anchor_clause"}, {"sentence", row[0]}, {"anchor_start", row[1]},
                           {"anchor_end", row[1].get<int>() + 1}},
                      row[2], "clause"});
  run(checks);
}

TEST(FactTextGolden, RefusalClassificationsAndCoverageMaps) {
  std::vector<Check> checks;
  for (const auto& row : golden()["classify_refusal_reason"]) {
    Json call{{"fn", "classify_refusal_reason"}};
    // The golden row supplies the remaining arguments by name, so each case can pass a different
    // set of them.
    for (const auto& [k, v] : row[0].items()) call[k] = v;
    checks.push_back({call, row[1], "classification"});
  }
  // Abstentions are stored as pairs of record and repeat count: [[A, 2], [B, 1]] expands to A, A,
  // B, and a count of 0 adds nothing.
  for (const auto& row : golden()["coverage_map"]) {
    Json records = Json::array();
    for (const auto& spec : row[0])
      for (int i = 0; i < spec[1].get<int>(); ++i) records.push_back(spec[0]);
    checks.push_back({Json{{"fn", "build_coverage_map"}, {"abstentions", records}},
                      Json{{"text", row[1]["text"]}, {"hash", row[1]["hash"]}}, "coverage map"});
  }
  std::vector<Json> calls;
  for (const auto& c : checks) calls.push_back(c.call);
  const auto results = testsupport::run_engine_probe(calls);
  for (std::size_t i = 0; i < checks.size(); ++i) {
    Json got = results[i];
    // Coverage replies are cut down to text and hash, in the same order as the expected object;
    // classifications are compared whole.
    if (checks[i].what == "coverage map") got = Json{{"text", got["text"]}, {"hash", got["hash"]}};
    EXPECT_EQ(got, checks[i].expected) << common::dumps(checks[i].call).substr(0, 300);
  }
}

// Sorting the keys makes the comparison ignore member order, while the order of array elements
// still counts.
std::string sorted_text(const Json& v) { return common::dumps(v, common::json_style::compact_sorted); }

TEST(CertificationGolden, AnchorIndexRowsAndHash) {
  std::vector<Json> calls;
  for (const auto& c : golden()["anchor_index"]) {
    const auto& args = c[0];
    Json base = {{"turns", args[0]}, {"session_id", args[1]}, {"session_date", args[2]}};
    // Both calls get the same arguments and differ in fn alone, so rows and hash are checked for
    // the same index.
    Json rows = base, hash = base;
    rows["fn"] = "index_to_canonical_rows";
    hash["fn"] = "index_hash";
    calls.push_back(rows);
    calls.push_back(hash);
  }
  // Three golden cases with two calls each; adding a case to the golden file means raising this
  // number.
  ASSERT_EQ(calls.size(), 6u);
  const auto results = testsupport::run_engine_probe(calls);
  std::size_t i = 0;
  // Replies come in pairs, rows then hash: the second case reads results 2 and 3.
  for (const auto& c : golden()["anchor_index"]) {
    EXPECT_EQ(sorted_text(results[i]), sorted_text(c[1])) << common::dumps(c[0]);
    EXPECT_EQ(results[i + 1], c[2]) << common::dumps(c[0]);
    i += 2;
  }
}

TEST(CertificationGolden, WitnessScans) {
  std::vector<Json> calls;
  for (const auto& c : golden()["witness_scan"]) calls.push_back(Json{{"fn", "witness_scan"}, {"text", c[0]}});
  // With no cases the loop below would compare nothing and still pass.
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
      // A field missing from the golden row is stored as NULL; only the quote is required.
      db().execute(
          "INSERT INTO fl_fact_events(session_id, event_type, event_status, row_state, entity, value_num, unit, "
          "t_valid, quote, t_ingested) VALUES (?, 'other', 'realized', 'active', 'x', ?, ?, ?, ?, 't')",
          {sid, r.contains("value_num") ? core::Value(r["value_num"].get<double>()) : core::Value(),
           r.contains("unit") ? core::Value(r["unit"].get<std::string>()) : core::Value(),
           r.contains("t_valid") ? core::Value(r["t_valid"].get<std::string>()) : core::Value(),
           r["quote"].get<std::string>()});
    }
    calls.push_back(Json{{"fn", "coverage_deficit"}, {"session_id", sid}, {"text", c[0]}});
  }
  // The probe is given the database by path, so the rows have to be committed before it can read
  // them.
  db().commit();
  const auto results = testsupport::run_engine_probe(calls, {"--db", path()});
  ASSERT_EQ(results.size(), calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // Only the consumed flags are compared, in witness order, so a missing or extra witness fails
    // as well.
    Json consumed = Json::array();
    for (const auto& w : results[i]["witnesses"]) consumed.push_back(w["consumed"]);
    EXPECT_EQ(consumed, golden()["deficit"][i][2]) << common::dumps(calls[i]);
  }
}

}  // namespace
