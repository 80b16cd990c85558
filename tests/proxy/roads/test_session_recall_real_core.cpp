// Session recall against the real core process and the fake Ollama: dated
// sessions imported through the engine probe reach /context/injection and
// the provider (through the proxy) as the warned session-recall section,
// narrowed to the dates a question names; use counts follow parallel
// requests; an absent embedding model, the switch off or a broken chunk
// embedding give the core's own block.
//
// Built into the program with the CTest label "real_core".
#include <gtest/gtest.h>

#include <future>

#include "core/storage/db.hpp"
#include "road_fixture.hpp"
#include "support/api_process.hpp"
#include "support/engine_probe.hpp"
#include "support/fake_ollama.hpp"
#include "support/user_home.hpp"
#include "engine/memory/base/store/schema.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Presence is checked with this whole heading, absence with the shorter "session recall", so a
// block whose heading is merely reworded still fails the absence checks.
constexpr const char* kHeader =
    "[WARNED \u2014 session recall (retrieved conversational history; the ledger owns current truth)]";
// The switch and the budget go together: with 128 tokens and the padded turns of five_sessions,
// the date questions below expect a single session in the block.
const std::string kOn = "[flags]\nrecall_session_mode = true\n[thresholds]\nrecall_chunk_budget_tokens = 128\n";

// The import's shape is a list of [date, [[role, text], [role, text]]]. The date string comes back
// verbatim as the section's label, "[session 2024/02/27 (Tue) 17:30]", so the expectations below
// must repeat it exactly.
nlohmann::ordered_json five_sessions() {
  // Brings a turn to 150 characters: "noted" is 5, plus a space, plus 144 tildes. The text may
  // hold at most 149 characters, since the subtraction is unsigned and would wrap.
  const auto pad = [](const std::string& s) { return s + " " + std::string(149 - s.size(), '~'); };
  const auto session = [&](const std::string& date, const std::string& user) {
    // The arrays are spelled out because nlohmann reads a braced list of pairs that start with a
    // string as an object, which would turn the turns into {"user": ...}.
    return nlohmann::ordered_json::array(
        {date, nlohmann::ordered_json::array({nlohmann::ordered_json::array({"user", pad(user)}),
                                              nlohmann::ordered_json::array({"assistant", pad("noted")})})});
  };
  // The spread over months matters: two sessions in February, one in March, two in May. A month
  // question thus has rivals, and the word "May" has sessions it could wrongly select.
  return nlohmann::ordered_json::array(
      {session("2024/02/10 (Sat) 10:00", "We picked Postgres 16 for the billing service"),
       session("2024/02/27 (Tue) 17:30", "The staging deploy broke because DATABASE_URL was missing"),
       session("2024/03/15 (Fri) 09:05", "I switched my editor font to Iosevka"),
       session("2024/05/06 (Mon) 12:40", "Lunch order: ramen near the office"),
       session("2024/05/21 (Tue) 08:15", "Retro moved to Thursdays at 16:00")});
}

// A real core with the five sessions already imported. The fake Ollama is declared before it in
// the tests, so it is up for the import and outlives the API process.
struct Core {
  explicit Core(testsupport::FakeOllama& ollama)
      : api(testsupport::ApiProcess::Options{
            .extra_env = {"OLLAMA_BASE_URL=" + ollama.base_url(), "TY_OLLAMA_URL=" + ollama.base_url(),
                          "QUILLMERE_PRODUCT=scrivan"},
            .prepare = [](const std::filesystem::path& db) {
              std::filesystem::create_directories(db.parent_path());
              auto conn = core::storage::open_core_file(db);
              core::storage::init_db(conn);
              engine::memory::store::apply_v6_schema(conn);
              conn.commit();
            }}) {
    // The process is already constructed here, since the settings file lives under its home. The
    // import follows and writes to the same database file the process serves.
    engine_config(kOn);
    const auto imported = testsupport::probe_call(
        {{"fn", "ingest_session_chunks"}, {"project_id", "demo"}, {"sessions", five_sessions()},
         {"embedder", {{"kind", "ollama"}}}},
        {"--db", api.db_path().string(), "--ollama", ollama.base_url()});
    // One chunk per session is expected. A constructor cannot use gtest's fatal assertions, so a
    // failed import is reported and the test runs on.
    EXPECT_EQ(imported["count"], 5) << imported;
  }

  // May be called while the process runs: the second test rewrites the settings between requests
  // and expects the next block to follow them without a restart.
  void engine_config(const std::string& toml) const {
    testsupport::UserHome::write(api.home() / ".quillmere-orvo" / "quillmere_v6.toml", toml);
  }
  // Percent-encodes the query by hand because the request line is written raw: "2024/03/15?"
  // becomes "2024%2F03%2F15%3F". A space or a '?' left as it is would break the line or the
  // parameter.
  std::pair<int, json> get(const std::string& query) const {
    std::string encoded;
    for (const char c : query) {
      if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.') {
        encoded += c;
      } else {
        // Room for '%', two hex digits and the terminator. The cast keeps bytes above 0x7F from
        // printing as a sign-extended, longer number.
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(c));
        encoded += buf;
      }
    }
    const auto out = testsupport::raw_exchange(
        api.port(),
        "GET /context/injection?project_id=demo&query=" + encoded +
            " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
        30s);
    const int status = testsupport::raw_status(out);
    // The body is parsed on 200 alone; any other status yields a null value, so an error page that
    // is not JSON cannot throw here.
    return {status, status == 200 ? json::parse(testsupport::raw_body(out)) : json()};
  }
  // A failed request gives an empty string, in which an absence check would succeed; the status
  // expectation is what makes such a test fail.
  std::string block(const std::string& query) const {
    const auto [status, body] = get(query);
    EXPECT_EQ(status, 200);
    return body.is_object() ? body["block_text"].get<std::string>() : std::string();
  }
  // Opens a new connection per call to read what the server process has committed. The statement
  // must yield a row, as the result is dereferenced directly.
  std::int64_t scalar(const std::string& sql) const {
    auto conn = core::storage::open_core_file(api.db_path());
    return conn.scalar(sql)->as_int();
  }

  testsupport::ApiProcess api;
};

// Gives the label of the block's one session, or the whole block in angle brackets when there is
// none or more than one, so a failed comparison prints what was served. For "[session 2024/03/15
// (Fri) 09:05]" it skips the 9 characters of the opening and returns the 22 before the bracket.
std::string only_session(const std::string& block) {
  const auto first = block.find("[session ");
  if (first == std::string::npos || block.find("[session ", first + 1) != std::string::npos) return "<" + block + ">";
  return block.substr(first + 9, block.find(']', first) - first - 9);
}

TEST(SessionRecallRealCore, ImportedSessionsAnswerByContentAndByDate) {
  testsupport::FakeOllama ollama({"--model", "nomic-embed-text"});
  Core core(ollama);

  const std::string staging = core.block("staging deploy DATABASE_URL");
  EXPECT_NE(staging.find(kHeader), std::string::npos) << staging << core.api.log();
  EXPECT_NE(staging.find("[session 2024/02/27 (Tue) 17:30]"), std::string::npos) << staging;
  EXPECT_EQ(core.scalar("SELECT count(*) FROM injection_events WHERE layer = 'session_recall'"), 1);
  // The event's candidate_id is the id of the fact served, which ties the event log to the use
  // count checked next.
  const std::int64_t served =
      core.scalar("SELECT candidate_id FROM injection_events WHERE layer = 'session_recall' ORDER BY id LIMIT 1");
  const std::string uses = "SELECT uses FROM facts WHERE id = " + std::to_string(served);
  EXPECT_EQ(core.scalar(uses), 1);

  std::vector<std::future<int>> parallel;
  for (int i = 0; i < 20; ++i) {
    parallel.push_back(std::async(std::launch::async, [&] { return core.get("staging deploy DATABASE_URL").first; }));
  }
  // Collecting all the futures first means the 20 answers are in before the counts are read; with
  // the request above that makes 21.
  for (auto& f : parallel) EXPECT_EQ(f.get(), 200);
  // Every request that took the recall road bumped the count once, none lost
  // under concurrency (21 on a quiet machine). A loaded machine may answer
  // the route's half-second residency probe late: that request serves the
  // layered block instead (the designed fail-open), whose rows of one
  // request share one verification time.
  const std::int64_t recalled = core.scalar(
      "SELECT count(*) FROM injection_events WHERE layer = 'session_recall' AND candidate_id = " +
      std::to_string(served));
  const std::int64_t layered =
      core.scalar("SELECT count(DISTINCT verifier_latency_ms) FROM injection_events WHERE layer IS NULL");
  // A lost update would leave the count below the number of events. With 19 recalled, uses must be
  // 19 and the other 2 requests must show up as layered.
  EXPECT_EQ(core.scalar(uses), recalled);
  EXPECT_EQ(recalled + layered, 21) << recalled << " recalled";

  EXPECT_EQ(only_session(core.block("What happened on 2024/03/15?")), "2024/03/15 (Fri) 09:05");
  // Both February sessions qualify, so the test accepts either one and pins just the month.
  EXPECT_TRUE(only_session(core.block("What happened in February 2024?")).starts_with("2024/02/"));
  // "May" here is a verb: taken as a month it would shut out the March session that holds the
  // answer.
  EXPECT_EQ(only_session(core.block("May I ask: Iosevka font?")), "2024/03/15 (Fri) 09:05");
}

TEST(SessionRecallRealCore, StandardBlockWithoutModelOrSwitchAndOnABrokenChunk) {
  testsupport::FakeOllama ollama({"--model", "nomic-embed-text"});
  Core core(ollama);
  // An empty list of running models makes the embedding model look absent, though the server
  // itself still answers.
  ollama.control({{"ps", json::array()}});
  EXPECT_EQ(core.block("staging deploy DATABASE_URL").find("session recall"), std::string::npos);
  ollama.control({{"ps_reset", true}});
  core.engine_config("[flags]\nrecall_session_mode = false\n");
  EXPECT_EQ(core.block("staging deploy DATABASE_URL").find("session recall"), std::string::npos);
  core.engine_config(kOn);
  // Shows that recall works again after both detours, so the missing sections above and below come
  // from the changed condition and not from a core that had stopped recalling.
  EXPECT_NE(core.block("staging deploy DATABASE_URL").find(kHeader), std::string::npos);

  {
    auto conn = core::storage::open_core_file(core.api.db_path());
    // The damaged row is the lunch session, not the one the question matches: a single unreadable
    // embedding is enough to drop the section for the request, which must still answer 200.
    conn.execute("UPDATE facts SET embedding = x'0102030405' WHERE text LIKE '[session 2024/05/06%'");
    conn.commit();
  }
  const auto [status, body] = core.get("staging deploy DATABASE_URL");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body["block_text"].get<std::string>().find("session recall"), std::string::npos) << body;
  const std::string log = core.api.log();
  const auto failed = log.find("V6 context build failed for demo: ");
  // Fatal, because the next search starts from this position. The error text between the two
  // fragments is left open.
  ASSERT_NE(failed, std::string::npos) << log;
  EXPECT_NE(log.find("— falling back", failed), std::string::npos) << log;
}

TEST(SessionRecallRealCore, TheSectionReachesTheProviderThroughTheProxy) {
  testsupport::FakeOllama ollama({"--model", "nomic-embed-text"});
  Core core(ollama);
  // The proxy asks the real core for context, while the provider behind it stays scripted.
  roadtest::Road road({"openai"}, {}, {}, core.api.url(""));
  road.fake.script_one("/v1/chat/completions",
                       {{"body", R"({"id":"c1","choices":[{"index":0,"message":{"role":"assistant","content":"ok"}}],)"
                                 R"("usage":{"prompt_tokens":10,"completion_tokens":1}})"},
                        {"headers", {{"Content-Type", "application/json"}}}});
  const auto raw = road.exchange(
      "POST", "/v1/chat/completions",
      R"({"model":"gpt-4o","messages":[{"role":"user","content":"Why did staging deploy break with DATABASE_URL?"}]})",
      {{"x-session-id", "ses-1"}, {"x-project-id", "demo"}, {"Authorization", "Bearer sk-client"}});
  ASSERT_EQ(testsupport::raw_status(raw), 200) << raw << core.api.log();
  const auto sent = road.fake.wait_requests("/v1/chat/completions", 1);
  ASSERT_FALSE(sent.empty());
  // All the text of the request is searched, so the test does not depend on where the proxy places
  // the block.
  const std::string forwarded = roadtest::all_text(roadtest::sent_body(sent.back()));
  EXPECT_NE(forwarded.find(kHeader), std::string::npos) << forwarded;
  EXPECT_NE(forwarded.find("[session 2024/02/27 (Tue) 17:30]"), std::string::npos) << forwarded;
  auto conn = core::storage::open_core_file(core.api.db_path());
  // The newest event shows that the user's message reached the core unchanged as the recall query.
  EXPECT_EQ(conn.scalar("SELECT query_text FROM injection_events ORDER BY id DESC LIMIT 1")->as_text(),
            "Why did staging deploy break with DATABASE_URL?");
}

}  // namespace
