// Source evidence ingest: where a source is cut (the edge list as a table),
// quotes that cover a long text exactly, and the ingest through engine-probe:
// replays that write nothing, the monotonic transaction time of a stream
// (also between two writers at once), the record cap and the refusals.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "core/sqlite_compat.hpp"
#include "support/engine_probe.hpp"
#include "support/engine_probe_table.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"
#include "engine/memory/recall/card_loci/hashing.hpp"
#include "engine/memory/recall/card_loci/source_ingest.hpp"

namespace {

using Json = nlohmann::ordered_json;
using testsupport::probe_error;
namespace cl = engine::memory::card_loci;
namespace fs = std::filesystem;

// One byte per letter and no boundary character, so a run of these can be cut just where the
// window ends or where a test inserts something.
std::string letters(std::size_t n) { return std::string(n, 'a'); }

// Expected spans as half-open [start, end) pairs: a gap between one end and the next start is
// whitespace that belongs to no quote.
Json spans(std::initializer_list<std::pair<int, int>> list) {
  Json out = Json::array();
  for (const auto& [a, b] : list) out.push_back(Json::array({a, b}));
  return out;
}

// The rows pin two limits. A quote holds at most 1200 characters, and a boundary counts once the
// quote would reach about 600: a full stop ending at 501 is passed over and the text is cut hard
// at 1200, while one ending at 600 is taken. A hard cut drops nothing, so the next span starts at
// 1200 itself; a cut at whitespace resumes after the whole run, as in 1000 to 1300.
TEST(SourceSegmentation, CutsAtSentenceLineOrSpaceBoundariesWithinTheWindow) {
  // Spaces fall at 4, 9, ..., 1199, so the last one inside the window gives the cut at 1199 and
  // the next span starts at 1200. Trimming to 1499 drops the space at the very end, which
  // stripping would otherwise remove.
  std::string words;
  while (words.size() < 1499) words += "abcd ";
  words.resize(1499);
  // Wraps a text as a probe call, so each row below reads as text and expected spans. Blank text
  // yields an empty list at this level; building evidence records from it is an error instead.
  auto cut = [](const std::string& text) { return Json{{"fn", "_source_spans"}, {"source_text", text}}; };
  testsupport::expect_probe_table({
      {cut(letters(1200)), spans({{0, 1200}})},
      {cut(letters(1201)), spans({{0, 1200}, {1200, 1201}})},
      {cut(letters(700) + ". " + letters(700)), spans({{0, 701}, {702, 1402}})},
      {cut(letters(700) + ".\" " + letters(700)), spans({{0, 702}, {703, 1403}})},
      {cut(letters(700) + ".) " + letters(700)), spans({{0, 702}, {703, 1403}})},
      {cut(letters(500) + ". " + letters(1000)), spans({{0, 1200}, {1200, 1502}})},
      {cut(letters(599) + ". " + letters(1000)), spans({{0, 600}, {601, 1601}})},
      {cut(letters(1000) + std::string(300, ' ') + letters(100)), spans({{0, 1000}, {1300, 1400}})},
      {cut(words), spans({{0, 1199}, {1200, 1499}})},
      // A line feed is a boundary; a run of them is one.
      {cut(letters(650) + "\n" + letters(655)), spans({{0, 650}, {651, 1306}})},
      {cut(letters(650) + "\n\n\n" + letters(655)), spans({{0, 650}, {653, 1308}})},
      // After a comma only the plain-space rule applies; a tab is never a cut.
      {cut(letters(700) + ", " + letters(700)), spans({{0, 701}, {702, 1402}})},
      {cut(letters(700) + "\t" + letters(700)), spans({{0, 1200}, {1200, 1401}})},
      // Offsets count code points of the trimmed text.
      {cut("  \n" + letters(1300)), spans({{0, 1200}, {1200, 1300}})},
      {cut(std::string(700, 'x') + "\xc3\xa9. " + letters(700)), spans({{0, 702}, {703, 1403}})},
      {cut(" \t\n "), Json::array()},
  });
}

// Fixed identity fields for direct library calls, so that a test varies just what it names.
// source_json carries the same values for calls through the probe.
cl::SourceMemory source(std::string text, std::optional<std::string> observed_at = std::nullopt) {
  cl::SourceMemory m;
  m.tenant_id = "t";
  m.project_id = "p";
  m.subject_principal_id = "u";
  m.namespace_ = "chat";
  m.source_text = std::move(text);
  m.source_ref = "conv-1";
  m.valid_from = "2024-01-01";
  m.extractor_version = "x/1";
  m.observed_at = std::move(observed_at);
  return m;
}

// Every non-blank character of a varied 3,000-character source lies in
// exactly one quote, each quote is its slice of the trimmed text, and the
// source hash binds that trimmed text.
TEST(SourceSegmentation, QuotesCoverALongSourceExactly) {
  // The pieces mix sentence ends behind quotes and brackets, commas, tabs, blank lines and
  // multi-byte letters, so byte offsets would not match the code point offsets checked below.
  const std::vector<std::string> pieces = {"Wir zogen nach Köln. ", "Then?\" ", "done.) ", "a, b, c ", "\n\n",
                                           "tab\there ", "naïve café ", "x", "¿Qué? ", "end!\n"};
  std::string text = "  \n";
  // Stepping by 7 through ten pieces visits all of them before repeating (0, 7, 4, 1, 8, ...),
  // because 7 and 10 share no factor. The length is counted in code points, including the three
  // leading whitespace characters that are stripped later.
  for (std::size_t i = 0; common::cp_len(text) < 3003; ++i) text += pieces[(i * 7) % pieces.size()];
  text += " \n";
  const auto records = cl::source_memory_evidence_segments(source(text));
  const std::u32string trimmed = common::to_u32(common::strip(text));
  std::vector<int> covered(trimmed.size(), 0);
  std::int64_t previous_end = 0;
  for (const auto& r : records) {
    EXPECT_EQ(r.source_hash, cl::_sha(common::strip(text)));
    EXPECT_EQ(r.producer_contract_hash, cl::SOURCE_ADAPTER_CONTRACT_HASH);
    EXPECT_EQ(r.surface_value, r.source_quote);
    // Offsets index the UTF-32 form of the stripped text, hence the conversion on both sides
    // before slicing.
    EXPECT_EQ(common::to_u32(r.source_quote), trimmed.substr(r.source_start, r.source_end - r.source_start));
    EXPECT_LE(r.source_end - r.source_start, 1200);
    // Quotes must come in text order without overlap; a gap is allowed here, and the coverage
    // count below decides whether it swallowed anything but whitespace.
    EXPECT_GE(r.source_start, previous_end);
    previous_end = r.source_end;
    for (auto i = r.source_start; i < r.source_end; ++i) ++covered[static_cast<std::size_t>(i)];
  }
  // About 3000 characters at no more than 1200 per quote need at least three, so the loop above
  // cannot have passed on an empty or single-record list.
  ASSERT_GE(records.size(), 3u);
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    if (!common::is_space_cp(trimmed[i])) {
      EXPECT_EQ(covered[i], 1) << "character " << i;
    }
  }
}

// The evidence id must stay equal when times, reference and turn change, and must differ when the
// namespace does. Replay detection on ingest rests on this: the same text in the same scope maps
// to the same record.
TEST(SourceSegmentation, RecordsAreAddressedByContentNotByTime) {
  auto a = source("We moved to Lisbon.", "2024-05-01T10:00:00Z");
  auto b = a;
  b.valid_from = "2023-01-01";
  b.observed_at = "2024-06-01T00:00:00Z";
  b.source_ref = "elsewhere";
  b.turn_id = "turn-9";
  EXPECT_EQ(cl::source_memory_evidence_segments(a)[0].evidence_id, cl::source_memory_evidence_segments(b)[0].evidence_id);
  b.namespace_ = "other";
  EXPECT_NE(cl::source_memory_evidence_segments(a)[0].evidence_id, cl::source_memory_evidence_segments(b)[0].evidence_id);
  // The single-record form does not segment: 1500 characters stay one span beyond the 1200 limit,
  // and the two leading spaces are not counted in the offsets.
  const auto whole = cl::source_memory_evidence(source("  " + letters(1500) + " "));
  EXPECT_EQ(whole.source_start, 0);
  EXPECT_EQ(whole.source_end, 1500);
  EXPECT_THROW(cl::source_memory_evidence_segments(source(" \n ")), cl::CardLociError);
}

// The database lives in memory-backed storage where there is some: what is
// tested is ordering and replays, not the disk's flush time.
std::unique_ptr<testsupport::TempDir> fast_dir() {
  // TMPDIR has to be set before the TempDir is constructed. The directory is returned through a
  // pointer so that it outlives this function, while the environment change is held by a local.
  testsupport::ScopedEnv env;
  if (fs::is_directory("/dev/shm")) env.set("TMPDIR", "/dev/shm");
  return std::make_unique<testsupport::TempDir>();
}

Json source_json(const std::string& text, const std::optional<std::string>& observed_at = std::nullopt,
                 const std::string& channel = "") {
  Json s{{"tenant_id", "t"},        {"project_id", "p"},      {"subject_principal_id", "u"},
         {"namespace", "chat"},     {"source_text", text},    {"source_ref", "conv-1"},
         {"valid_from", "2024-01-01"}, {"extractor_version", "x/1"}, {"channel_id", channel}};
  // Without a time the key is left out altogether instead of being sent as null.
  if (observed_at) s["observed_at"] = *observed_at;
  return s;
}

// The clock is pinned through "now", which makes the time stored for a source without observed_at
// predictable.
Json ingest(Json memories, bool enforce = true) {
  return Json{{"fn", "ingest_source_memories"},
              {"memories", std::move(memories)},
              {"enforce_membership", enforce},
              {"now", "2024-01-01T00:00:00Z"}};
}

// GoogleTest builds a new fixture for each test, so each starts with its own directory and
// database. tmp must stay declared before db, because members initialise in declaration order and
// db reads the path from tmp.
class SourceIngest : public ::testing::Test {
 protected:
  std::unique_ptr<testsupport::TempDir> tmp = fast_dir();
  std::string db = (tmp->path() / "core.db").string();

  std::vector<Json> run(const std::vector<Json>& calls) { return testsupport::run_engine_probe(calls, {"--db", db}); }
  // Opens its own connection, so it counts what the probe run has committed to the file.
  std::int64_t stored() {
    core::Connection conn(db);
    return conn.scalar("SELECT count(*) FROM memory_state_surface_evidence")->as_int();
  }
};

TEST_F(SourceIngest, ASecondIngestIsAReplayThatWritesNothing) {
  // The first source has 1402 characters and is cut at 701 into two quotes; the second fits in
  // one, which gives the three records expected below.
  const Json batch = Json::array({source_json(letters(700) + ". " + letters(700), "2024-05-01T10:00:00Z"),
                                  source_json("We moved to Lisbon.", "2024-05-01T10:05:00Z")});
  // Same texts, so the same evidence ids, but with an earlier observed_at. A replay is answered as
  // such and is not refused for going back in time.
  Json older = batch;
  for (auto& s : older) {
    s["observed_at"] = "2020-01-01T00:00:00Z";
    s["valid_from"] = "1999-01-01";
    s["source_ref"] = "moved";
    s["turn_id"] = "t-7";
  }
  const auto answers = run({ingest(batch), ingest(older)});
  // ASSERT rather than EXPECT, since the loops below index three entries and reading past the end
  // of a const JSON array is undefined.
  ASSERT_EQ(answers[0]["surface_evidence"].size(), 3u) << answers[0].dump();
  for (const auto& e : answers[0]["surface_evidence"]) EXPECT_EQ(e["replayed"], false);
  ASSERT_EQ(answers[1]["surface_evidence"].size(), 3u) << answers[1].dump();
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(answers[1]["surface_evidence"][i]["replayed"], true);
    EXPECT_EQ(answers[1]["surface_evidence"][i]["evidence_id"], answers[0]["surface_evidence"][i]["evidence_id"]);
  }
  EXPECT_EQ(answers[1]["promoted"], Json::array());
  EXPECT_EQ(stored(), 3);
  // The stored rows must still hold the values of the first ingest: the 2020 time and the "moved"
  // reference leave no trace. Times are stored in one fixed-width form with six fractional digits,
  // so MAX over text gives the latest.
  core::Connection conn(db);
  EXPECT_EQ(conn.scalar("SELECT MAX(observed_at) FROM memory_state_surface_evidence")->as_text(),
            "2024-05-01T10:05:00.000000Z");
  EXPECT_EQ(conn.scalar("SELECT count(*) FROM memory_state_surface_evidence WHERE source_ref='conv-1' AND "
                        "authority='non_authoritative' AND producer_contract_hash=?",
                        {cl::SOURCE_ADAPTER_CONTRACT_HASH})
                ->as_int(),
            3);
}

TEST_F(SourceIngest, RefusalsStoreNothing) {
  const std::string monotonic =
      "observed_at must be monotonic transaction time; put historical/world time in valid_from";
  // Each short note makes one record, so 257 notes exceed the cap of 256 by one. The cap counts
  // records, not sources.
  Json many = Json::array();
  for (int i = 0; i < 257; ++i) many.push_back(source_json("note " + std::to_string(i)));
  Json missing_tenant = source_json("x");
  missing_tenant["tenant_id"] = " ";
  const std::vector<testsupport::ProbeCase> refusals = {
      {ingest(Json::array({source_json("at ten", "2024-05-01T10:00:00Z"), source_json("at nine", "2024-05-01T09:00:00Z")})),
       probe_error("CardLociError", monotonic)},
      {ingest(Json::array({source_json("month only", "2024-05")})),
       probe_error("CardLociError", "observed_at must be an ISO-8601 timestamp")},
      {ingest(Json::array({source_json("fine"), source_json(" \n\t")})),
       probe_error("CardLociError", "source_text is required")},
      {ingest(many), probe_error("CardLociError", "source segmentation produced more than 256 evidence records; "
                                                  "submit a smaller input batch")},
      {ingest(Json::array({missing_tenant})), probe_error("StateIndexError", "tenant_id is required")},
  };
  std::vector<Json> calls;
  for (const auto& c : refusals) calls.push_back(c.call);
  const auto answers = run(calls);
  for (std::size_t i = 0; i < refusals.size(); ++i) EXPECT_EQ(answers[i], refusals[i].expected) << i;
  // Two of the batches begin with a source that is acceptable by itself ("at ten", "fine"). A
  // count of zero shows that a refusal drops the whole batch, not just the offending source.
  EXPECT_EQ(stored(), 0);
}

TEST_F(SourceIngest, TheTransactionTimeOfAStreamNeverMovesBackwards) {
  const std::string monotonic =
      "observed_at must be monotonic transaction time; put historical/world time in valid_from";
  // Exactly at the cap, the counterpart of the 257 notes refused above.
  Json full = Json::array();
  for (int i = 0; i < 256; ++i) full.push_back(source_json("note " + std::to_string(i)));
  const auto answers = run({
      // Two channels are two streams.
      ingest(Json::array({source_json("at ten", "2024-05-01T10:00:00Z", "c1"),
                          source_json("at nine", "2024-05-01T09:00:00Z", "c2")}),
             false),
      ingest(Json::array({source_json("nine again", "2024-05-01T09:00:00Z", "c1")}), false),
      // Equal times pass; a source without a time is never held to the order.
      ingest(Json::array({source_json("ten again", "2024-05-01T10:00:00Z", "c1"), source_json("no time", std::nullopt, "c1")}),
             false),
      ingest(full),
      ingest(Json::array()),
  });
  EXPECT_EQ(answers[0]["surface_evidence"].size(), 2u) << answers[0].dump();
  EXPECT_EQ(answers[1], probe_error("CardLociError", monotonic));
  EXPECT_EQ(answers[2]["surface_evidence"].size(), 2u) << answers[2].dump();
  EXPECT_EQ(answers[3]["surface_evidence"].size(), 256u);
  EXPECT_EQ(answers[4], (Json{{"surface_evidence", Json::array()}, {"promoted", Json::array()}, {"promoted_events", Json::array()}}));
  // Two rows from the first call, none from the refused one, two from the third, then the full
  // batch.
  EXPECT_EQ(stored(), 4 + 256);
  core::Connection conn(db);
  // The untimed source got the pinned clock, months before the 10:00 row already in channel c1,
  // and was still accepted.
  EXPECT_EQ(conn.scalar("SELECT observed_at FROM memory_state_surface_evidence WHERE source_quote='no time'")->as_text(),
            "2024-01-01T00:00:00.000000Z");
}

// Two writers of one stream, each with rising times interleaved with the
// other's: whatever each is refused, the times stored in commit order never
// go down.
TEST_F(SourceIngest, TwoWritersOfOneStreamNeverStoreATimeBelowAStoredOne) {
  // The schema is applied before the threads start, so neither writer has to race the other to
  // create it.
  run({Json{{"fn", "card_loci.apply_schema"}}, Json{{"fn", "apply_state_index_schema"}}});
  auto calls_of = [](int writer) {
    std::vector<Json> calls;
    for (int i = 0; i < 60; ++i) {
      // Writer 0 takes the even seconds 0 to 118 and writer 1 the odd ones 1 to 119, so the last
      // time is 10:01:59. No two calls share a time or a text, which rules out replays and makes
      // each accepted call one new row.
      const int second = 2 * i + writer;
      char at[32];
      std::snprintf(at, sizeof at, "2024-05-01T10:%02d:%02dZ", second / 60, second % 60);
      calls.push_back(ingest(Json::array({source_json("writer " + std::to_string(writer) + " note " + std::to_string(i), at)})));
    }
    return calls;
  };
  std::vector<Json> answers[2];
  // Each thread fills just its own slot of answers, and nothing reads them before both joins.
  std::thread first([&] { answers[0] = run(calls_of(0)); });
  std::thread second([&] { answers[1] = run(calls_of(1)); });
  first.join();
  second.join();
  std::int64_t accepted = 0;
  for (const auto& list : answers) {
    for (const auto& a : list) {
      // A refusal is expected whenever the other writer has already committed a later time. Any
      // other error, such as a lock failure surfacing under another name, fails the test.
      if (a.contains("error")) {
        EXPECT_EQ(a["error"], "CardLociError") << a.dump();
      } else {
        ++accepted;
      }
    }
  }
  core::Connection conn(db);
  std::string previous;
  std::int64_t rows = 0;
  // With nothing deleted, rowid follows insertion order. The fixed-width UTC text compares like
  // the times themselves, and the empty starting value sorts below any of them.
  for (const auto& row : conn.query("SELECT observed_at FROM memory_state_surface_evidence ORDER BY rowid")) {
    EXPECT_GE(row[0].as_text(), previous);
    previous = row[0].as_text();
    ++rows;
  }
  EXPECT_EQ(rows, accepted);
  // Guards against a run in which everything was refused and the ordering loop had nothing to
  // check.
  EXPECT_GT(accepted, 0);
}

}  // namespace
