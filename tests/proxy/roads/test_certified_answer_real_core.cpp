// A typed plan posted to the proxy's certified-answer route is answered from
// the project's fact ledger by the real core: sessions written by the
// span-copy writer (the model scripted to copy each amount's span) before
// the core starts, the core answering with this machine's decision engine.
//
// Built into the program with the CTest label "real_core".
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include <nlohmann/json.hpp>

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "core/storage/db.hpp"
#include "road_fixture.hpp"
#include "support/api_process.hpp"
#include "support/user_home.hpp"
#include "engine/memory/facts/fact_ingest/fact_span_extract.hpp"
#include "engine/memory/facts/fact_ledger/schema.hpp"
#include "engine/memory/facts/entities/event_graph.hpp"

namespace {

using json = nlohmann::ordered_json;
namespace ex = engine::memory::fact_ingest;

void write_session(const std::filesystem::path& db, const std::string& transcript, const std::string& day,
                   const std::vector<std::pair<std::string, std::string>>& spans) {
  json mentions = json::array();
  for (const auto& [quote, value] : spans)
    mentions.push_back(json{{"trigger_span", "spent"}, {"subject_span", "concert tickets"}, {"value_span", value},
                            {"quote", quote}, {"event_type", "purchase"}});
  std::deque<std::string> replies{common::dumps(json{{"mentions", mentions}}), R"({"mentions": []})"};
  const auto model = [&replies](const std::string&) {
    std::string r = replies.empty() ? std::string(R"({"mentions": []})") : replies.front();
    if (!replies.empty()) replies.pop_front();
    return r;
  };
  auto conn = core::storage::open_core_file(db);
  core::storage::init_db(conn);
  engine::memory::entities::apply_ledger_schema(conn);
  ex::ingest_session_span_copy(conn, transcript, day + "T10:00:00Z", model, std::nullopt, 0.5, nullptr, true, true,
                               "pe");
}

std::string header(const std::string& raw, const std::string& name) {
  const std::string lower = common::lower(raw.substr(0, raw.find("\r\n\r\n")));
  const auto at = lower.find("\r\n" + name + ":");
  if (at == std::string::npos) return {};
  const auto start = at + 2 + name.size() + 1;
  return std::string(common::strip(raw.substr(start, raw.find("\r\n", start) - start)));
}

TEST(CertifiedAnswerRealCore, APlanIsAnsweredFromTheLedgerOnlyWhileItsScopeIsComplete) {
  testsupport::UserHome home;  // the writer's own decisions stay in a private home
  home.env.set("QUILLMERE_PRODUCT", "scrivan");
  testsupport::ApiProcess api(testsupport::ApiProcess::Options{
      .extra_env = {"QUILLMERE_PRODUCT=scrivan", "QUILLMERE_GOVERNANCE_PRODUCT="},
      .prepare = [](const std::filesystem::path& db) {
        write_session(db, "user: I spent $40 on concert tickets.", "2024-03-05",
                      {{"I spent $40 on concert tickets", "$40"}});
        write_session(db, "user: I spent $25 on concert tickets for my sister.", "2024-03-12",
                      {{"I spent $25 on concert tickets for my sister", "$25"}});
      }});
  roadtest::Road road({"openai"}, {}, {}, api.url(""));
  const std::string body = R"({"project_id":"pe","plan":{"op":"SUM","entity":"concert tickets"}})";

  const std::string raw = road.exchange("POST", "/quillmere/v1/certified-answer", body,
                                        {{"Content-Type", "application/json"}});
  ASSERT_EQ(testsupport::raw_status(raw), 200) << raw;
  EXPECT_EQ(header(raw, "x-quillmere-answer-assurance"), "zone-a-certified") << raw << api.log();
  const json got = json::parse(testsupport::raw_body(raw));
  EXPECT_EQ(got["status"], "certified");
  EXPECT_EQ(got["answer"], "$65");
  EXPECT_EQ(got["zone"], "A");
  // The answer cites exactly the two rows the writer stored.
  std::vector<std::int64_t> stored;
  {
    auto conn = core::storage::open_core_file(api.db_path());
    for (const auto& row : conn.execute("SELECT event_id FROM fl_active_facts ORDER BY event_id").fetchall())
      stored.push_back(row[0].as_int());
  }
  ASSERT_EQ(stored.size(), 2U);
  std::vector<std::int64_t> cited = got["support_ids"].get<std::vector<std::int64_t>>();
  std::sort(cited.begin(), cited.end());
  EXPECT_EQ(cited, stored);

  // A session whose amount no fact row holds: the scope is incomplete.
  write_session(api.db_path(), "user: I also paid $30 for concert tickets at the door.", "2024-03-20", {});
  const std::string open = road.exchange("POST", "/quillmere/v1/certified-answer", body,
                                         {{"Content-Type", "application/json"}});
  ASSERT_EQ(testsupport::raw_status(open), 200) << open;
  EXPECT_EQ(header(open, "x-quillmere-answer-assurance"), "certified-abstention");
  EXPECT_EQ(json::parse(testsupport::raw_body(open))["answer"], "I don't know");
}

}  // namespace
