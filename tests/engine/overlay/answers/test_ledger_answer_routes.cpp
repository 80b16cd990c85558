// POST /memory/certified-answer and /memory/measured-risk-answer on the
// real core application over a ledger written by the span-copy session
// writer (the model scripted to copy each amount's span), answered by this
// machine's decision engine: certified sums, abstentions with their reasons,
// the scope refusals, body validation, evidence capture switched per route,
// parallel and hostile requests, and the missing install key.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <future>
#include <tuple>

#include "../../../core/api/core_db_server.hpp"
#include "common/json_text.hpp"
#include "ledger_answer_fixture.hpp"
#include "support/scripted_decision_client.hpp"
#include "support/user_home.hpp"
#include "engine/memory/base/decisions/install_key.hpp"
#include "engine/memory/facts/fact_ingest/fact_span_extract.hpp"
#include "engine/overlay/mount.hpp"

namespace {

using json = nlohmann::ordered_json;
namespace ex = engine::memory::fact_ingest;

const json kSum = json::parse(R"({"project_id":"pe","plan":{"op":"SUM","entity":"concert tickets"}})");

// The core application and its environment are the shared fixture's; these
// tests write their sessions straight through the span-copy writer.
class LedgerAnswerRoutes : public ledger_answer_test::LedgerAnswerFixture {
 protected:
  // One session through the span-copy writer: the model copies each
  // (quote, amount) span as a purchase of concert tickets.
  std::vector<std::int64_t> write_session(const std::string& transcript, const std::string& day,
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
    auto conn = s.conn();
    const auto report = ex::ingest_session_span_copy(conn, transcript, day + "T10:00:00Z", model, std::nullopt, 0.5,
                                                     nullptr, true, true, "pe");
    std::vector<std::int64_t> ids;
    for (const auto& row : conn.query("SELECT event_id FROM fl_active_facts WHERE session_id=? ORDER BY event_id",
                                      {report.session_id}))
      ids.push_back(row[0].as_int());
    return ids;
  }

  std::vector<std::int64_t> seed_concerts() {
    auto ids = write_session("user: I spent $40 on concert tickets.", "2024-03-05",
                             {{"I spent $40 on concert tickets", "$40"}});
    const auto more = write_session("user: I spent $25 on concert tickets for my sister.", "2024-03-12",
                                    {{"I spent $25 on concert tickets for my sister", "$25"}});
    ids.insert(ids.end(), more.begin(), more.end());
    return ids;
  }

  json post(const std::string& path, const json& body, int status = 200) {
    const auto answer = s.post(path, body);
    EXPECT_EQ(answer.status, status) << path << " " << body.dump().substr(0, 200) << " -> " << answer.body;
    return answer.status == 200 ? answer.json() : json();
  }
  json certified(const json& body) { return post("/memory/certified-answer", body); }
  json measured(const json& body) { return post("/memory/measured-risk-answer", body); }

  std::int64_t outbox_rows() {
    auto conn = s.conn();
    if (!conn.scalar("SELECT 1 FROM sqlite_master WHERE name='governance_outbox'")) return 0;
    return conn.scalar("SELECT COUNT(*) FROM governance_outbox")->as_int();
  }

};

using ledger_answer_test::mentions;

TEST_F(LedgerAnswerRoutes, ASumIsCertifiedUntilASessionTellsAnAmountNoRowHolds) {
  const auto ids = seed_concerts();
  ASSERT_EQ(ids.size(), 2U);
  const json got = certified(kSum);
  EXPECT_EQ(got["status"], "certified") << got;
  EXPECT_EQ(got["answer"], "$65");
  EXPECT_EQ(got["zone"], "A");
  EXPECT_EQ(got["support_ids"], json(ids));
  EXPECT_FALSE(got.contains("confidence_score"));
  // The measured-risk route may hand over to the certified reply.
  const json loose = measured(kSum);
  EXPECT_EQ(loose["answer"], "$65") << loose;
  EXPECT_FALSE(loose.contains("confidence_score") && !(loose.contains("confidence_formula_id") &&
                                                       loose.contains("confidence_meta")));

  write_session("user: I also paid $30 for concert tickets at the door.", "2024-03-20", {});
  const json open = certified(kSum);
  EXPECT_EQ(open["status"], "abstained") << open;
  EXPECT_EQ(open["answer"], "I don't know");
  // The later sentence names the thing unread: the rows it follows are in
  // doubt, or the session's amount is one no row holds.
  EXPECT_TRUE(mentions(open["certificate_reasons"], "scope_incomplete") ||
              mentions(open["certificate_reasons"], "precision-gate"))
      << open;
  EXPECT_FALSE(open.contains("confidence_score"));
}

TEST_F(LedgerAnswerRoutes, ScopeRefusalsReasonsAndValidation) {
  seed_concerts();
  EXPECT_EQ(s.post("/memory/certified-answer", json{{"project_id", "*"}, {"plan", json::object()}}).body,
            R"({"status":"abstained","answer":"I don't know","zone":"C","reason":"cross-project scan is disabled"})");
  EXPECT_EQ(measured({{"project_id", "*"}, {"plan", json::object()}}),
            json::parse(R"({"status":"abstained","answer":"I don't know","zone":"C",)"
                        R"("reason":"cross-project scan is disabled","certified":false})"));
  for (const char* blank : {"", "   "})
    EXPECT_EQ(certified({{"project_id", blank}, {"plan", {{"op", "SUM"}}}})["reason"],
              "project_id is required for ledger access (fail-closed tenant scope)");
  // The plan's own project is overwritten by the body's.
  const json other = certified(
      json::parse(R"({"project_id":"pe","plan":{"op":"SUM","entity":"concert tickets","project_id":"elsewhere"}})"));
  EXPECT_EQ(other["answer"], "$65") << other;

  const json recall = certified(json::parse(R"({"project_id":"pe","plan":{"op":"recall","entity":"x"}})"));
  EXPECT_EQ(recall["status"], "abstained");
  EXPECT_TRUE(mentions(recall["certificate_reasons"], "op 'RECALL' is not a ledger op")) << recall;
  const json doctor =
      certified(json::parse(R"({"project_id":"pe","plan":{"op":"EXISTS","entity":"doctor's visit"}})"));
  EXPECT_EQ(doctor["answer"], "I don't know");
  EXPECT_TRUE(mentions(doctor["certificate_reasons"],
                       "coverage: uncovered_entity: no session ever mentions \"doctor's visit\""))
      << doctor;

  // A covered entity without facts: a typed refusal, no anchors.
  {
    auto conn = s.conn();
    const std::string session = conn.scalar("SELECT session_id FROM fl_sessions WHERE project_id='pe'")->as_text();
    conn.execute("INSERT INTO fl_topic_coverage(session_id, entity, topic) VALUES (?, 'tea', 'tea')", {session});
    conn.commit();
  }
  const json tea = certified(json::parse(R"({"project_id":"pe","plan":{"op":"EXISTS","entity":"tea"}})"));
  EXPECT_EQ(tea["status"], "abstained") << tea;
  EXPECT_EQ(tea["answer"], "I don't know");
  EXPECT_EQ(tea["zone"], "C");
  EXPECT_EQ(tea["reason"], "explicit_abstention");
  EXPECT_EQ(measured(json::parse(R"({"project_id":"pe","plan":{"op":"EXISTS","entity":"tea"}})"))["status"],
            "abstained");
  EXPECT_EQ(measured(json::parse(R"({"project_id":"pe","plan":{"op":5,"entity":"tea"}})")),
            json::parse(R"({"status":"abstained","answer":"I don't know","zone":"B",)"
                        R"j("reason":"route error (TypeError)","certified":false})j"));

  for (const char* path : {"/memory/certified-answer", "/memory/measured-risk-answer"}) {
    post(path, json{{"project_id", "pe"}, {"plan", "x"}}, 422);
    post(path, json{{"project_id", "pe"}}, 422);
    post(path, json{{"project_id", "pe"}, {"plan", json::object()}, {"request_id", std::string(257, 'r')}}, 422);
    post(path, json{{"project_id", "pe"}, {"plan", json::object()}, {"request_id", std::string(256, 'r')}}, 200);
  }
}

TEST_F(LedgerAnswerRoutes, EvidenceCaptureFollowsTheRouteProduct) {
  seed_concerts();
  certified(kSum);
  measured(kSum);
  EXPECT_EQ(outbox_rows(), 0);  // capture off: nothing queued

  home.env.set("QUILLMERE_GOVERNANCE_PRODUCT", " Coding ");
  json body = kSum;
  body["request_id"] = "req-1";
  const std::string first = s.post("/memory/certified-answer", body).body;
  EXPECT_EQ(outbox_rows(), 1);
  {
    auto conn = s.conn();
    const std::string payload = conn.scalar("SELECT payload_json FROM governance_outbox")->as_text();
    EXPECT_EQ(conn.scalar("SELECT state FROM governance_outbox")->as_text(), "pending");
    EXPECT_EQ(payload.find("concert"), std::string::npos);
    EXPECT_EQ(payload.find("$65"), std::string::npos);
  }
  // The same request and reply again: nothing more, the same bytes.
  EXPECT_EQ(s.post("/memory/certified-answer", body).body, first);
  EXPECT_EQ(outbox_rows(), 1);
  // Capture on for the other product leaves the measured route alone.
  measured(kSum);
  EXPECT_EQ(outbox_rows(), 1);

  home.env.set("QUILLMERE_GOVERNANCE_PRODUCT", "conversational");
  certified(kSum);
  EXPECT_EQ(outbox_rows(), 1);
  measured(kSum);
  EXPECT_EQ(outbox_rows(), 2);

  home.env.set("QUILLMERE_GOVERNANCE_PRODUCT", "bogus");
  for (const char* path : {"/memory/certified-answer", "/memory/measured-risk-answer"}) {
    post(path, kSum, 500);
    post(path, json{{"project_id", "*"}, {"plan", json::object()}}, 500);
  }
}

TEST_F(LedgerAnswerRoutes, ParallelAndHostileRequests) {
  seed_concerts();
  std::vector<std::future<testsupport::CoreDbServer::Answer>> parallel;
  for (int i = 0; i < 32; ++i)
    parallel.push_back(std::async(std::launch::async, [this] { return s.post("/memory/certified-answer", kSum); }));
  std::set<std::string> bodies;
  for (auto& f : parallel) {
    const auto answer = f.get();
    EXPECT_EQ(answer.status, 200) << answer.body;
    bodies.insert(answer.body);
  }
  EXPECT_EQ(bodies.size(), 1U);

  json deep = json::object();
  for (int i = 0; i < 1000; ++i) deep = json{{"op", "SUM"}, {"entity", "x"}, {"nested", deep}};
  const std::vector<json> hostile = {
      {{"project_id", "pe"}, {"plan", {{"op", "SUM"}, {"entity", std::string(200 * 1024, 'e')}}}},
      {{"project_id", "pe"}, {"plan", {{"op", std::string(10 * 1024, 'o')}, {"entity", "x"}}}},
      {{"project_id", "pe"}, {"plan", deep}},
  };
  for (const auto& body : hostile)
    for (const char* path : {"/memory/certified-answer", "/memory/measured-risk-answer"}) {
      const auto start = std::chrono::steady_clock::now();
      const auto answer = s.post(path, body);
      const auto took = std::chrono::steady_clock::now() - start;
      EXPECT_TRUE(answer.status == 200 || answer.status == 422) << answer.status;
      // The bound is 2 s on a quiet machine; a loaded test run gets room.
      EXPECT_LT(took, std::chrono::seconds(8));
      if (answer.status == 200) {
        EXPECT_NE(answer.json()["status"], "certified");
        EXPECT_FALSE(answer.json().contains("confidence_score") && !answer.json().contains("confidence_meta"));
      }
    }
}

TEST_F(LedgerAnswerRoutes, WithoutAnInstallKeyNothingIsAnswered) {
  seed_concerts();
  // A configuration directory that cannot hold the key (a file in its place).
  std::filesystem::remove_all(home.config_dir());
  testsupport::UserHome::write(home.config_dir(), "not a directory");
  engine::memory::decisions::reset_process_install_key();
  for (const char* path : {"/memory/certified-answer", "/memory/measured-risk-answer"}) {
    const json got = post(path, kSum);
    EXPECT_EQ(got["status"], "abstained") << got;
    EXPECT_EQ(got["answer"], "I don't know");
    EXPECT_EQ(got["reason"], "private answer policy unavailable");
  }
}

// Two projects with dated rows: what one project's plan may count is bound
// by its window and by its project, in every step of the read (the rows,
// the event graph's distinct count, the coverage map, the typed refinement
// of the entity set).
class WindowedAnswers : public ledger_answer_test::LedgerAnswerFixture {
 protected:
  void seed() {
    using ledger_answer_test::Said;
    say("2024-02-20", {{"I paid $10 for concert tickets.", "concert tickets", "$10"}});
    say("2024-03-05", {{"I paid $40 for concert tickets.", "concert tickets", "$40"}});
    say("2024-03-12", {{"I paid $25 for concert tickets for my sister.", "concert tickets", "$25"}});
    // (Every word of a statement is read: «in Vienna» would leave it in doubt.)
    say("2024-03-15", {{"I paid $100 for concert tickets.", "concert tickets", "$100"}}, "other");
    say("2024-03-16", {{"I paid $3 for tea.", "tea", "$3"}}, "other");
    say("2024-03-17", {{"I paid $12 for a kettle.", "kettle", "$12"}}, "other");
  }
  static json windowed(const std::string& op, const std::string& t0, const std::string& t1) {
    json p{{"op", op}, {"entity", "concert tickets"}};
    if (!t0.empty()) p["t0"] = t0;
    if (!t1.empty()) p["t1"] = t1;
    return p;
  }
};

TEST_F(WindowedAnswers, AWindowExcludesTheRowsOutsideIt) {
  seed();
  const struct {
    const char* op;
    const char* t0;
    const char* t1;
    const char* want;
  } cases[] = {
      {"SUM", "", "", "$75"},
      {"SUM", "2024-03-01", "2024-03-31", "$65"},
      {"SUM", "2024-03-10", "", "$25"},
      {"SUM", "", "2024-03-10", "$50"},
      {"COUNT", "2024-03-01", "2024-03-31", "2"},
      {"COUNT", "2024-03-10", "", "1"},
      {"COUNT", "2024-03-01", "2024-03-10", "1"},
      {"AVG", "2024-03-01", "2024-03-31", "$32.5"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(answer(windowed(c.op, c.t0, c.t1)), c.want)
        << c.op << " " << c.t0 << ".." << c.t1 << "\n" << last_reply.dump() << "\n" << rows();
  // Distinct events, counted through the event graph, within the window too.
  for (const auto& [t0, t1, want] : {std::tuple{"2024-03-10", "", "1"}, std::tuple{"2024-03-01", "2024-03-31", "2"},
                                     std::tuple{"", "2024-03-10", "2"}}) {
    json plan = windowed("COUNT", t0, t1);
    plan["distinct"] = true;
    EXPECT_EQ(answer(plan), want) << plan.dump() << "\n" << last_reply.dump() << "\n" << rows();
  }
  // The other project's own answer, over its own row only.
  EXPECT_EQ(answer(windowed("SUM", "2024-03-01", "2024-03-31"), "other"), "$100");
}

TEST_F(WindowedAnswers, CoverageAndTypedRefinementSeeOnlyTheAskingProject) {
  seed();
  // Tea and the kettle were only ever told in the other project.
  for (const json& plan : {json{{"op", "EXISTS"}, {"entity", "tea"}}, json{{"op", "SUM"}, {"entity", "tea"}},
                           json{{"op", "SUM"}, {"entity", "kettle"}, {"event_type", "purchase"}},
                           json{{"op", "COUNT"}, {"entity", "kettle"}, {"event_type", "purchase"}}}) {
    const json got = certified(plan);
    EXPECT_EQ(got["status"], "abstained") << plan.dump() << got;
    EXPECT_TRUE(ledger_answer_test::mentions(got["certificate_reasons"], "uncovered_entity: no session ever mentions"))
        << plan.dump() << got;
  }
  EXPECT_EQ(answer(json{{"op", "SUM"}, {"entity", "kettle"}, {"event_type", "purchase"}}, "other"), "$12");
}

// Two equal purchases told in one session are two facts: said as two
// («another»), both count; said so that one purchase told twice cannot be
// told from two (or with words no reading knows, «near the station»),
// nothing is certified, and never the one purchase alone.
TEST_F(WindowedAnswers, EqualPurchasesOfOneSessionAreNeverFoldedIntoOne) {
  say("2024-03-05", {{"This morning I bought a coffee for $4.", "coffee", "$4", "This morning", "bought"},
                     {"Tonight I bought another coffee for $4.", "coffee", "$4", "Tonight", "bought"}});
  EXPECT_EQ(answer(json{{"op", "SUM"}, {"entity", "coffee"}}), "$8") << last_reply.dump() << "\n" << rows();
  EXPECT_EQ(answer(json{{"op", "COUNT"}, {"entity", "coffee"}}), "2") << last_reply.dump() << "\n" << rows();
  say("2024-03-06", {{"Today I paid $5 for a sandwich near the station.", "sandwich", "$5", "Today"},
                     {"Today I paid $5 for a sandwich at the office.", "sandwich", "$5", "Today"}});
  for (const char* op : {"SUM", "COUNT"})
    EXPECT_EQ(answer(json{{"op", op}, {"entity", "sandwich"}}), "abstained") << last_reply.dump() << "\n" << rows();
}

// A decision reporting that several witnessed events match the question's
// description: the answer abstains, whatever the entity set it selected.
TEST_F(WindowedAnswers, AnAmbiguousDescriptionAbstains) {
  seed();
  const auto transport = std::make_shared<testsupport::RecordingLocalTransport>();
  testsupport::ScopedDefaultClient pinned(transport->public_key_b64(), transport);
  const json plan{{"op", "SUM"}, {"entity", "the concert tickets I bought"}, {"attribute_anchor", true}};
  const json unique = certified(plan);
  transport->override_next("entity.resolve.v1", "entity_set",
                           json{{"selected_candidate_ids", json::array({"entity_000001"})},
                                {"fuzzy", false},
                                {"reason_code", "attribute_ambiguous"},
                                {"policy_version", "quillmere-entity-resolution/test"}});
  const json got = certified(plan);
  EXPECT_EQ(got["status"], "abstained") << got;
  EXPECT_EQ(got["answer"], "I don't know");
  EXPECT_TRUE(ledger_answer_test::mentions(got["certificate_reasons"], "multiple witnessed events match")) << got;
  // The engine's own decision for the same plan is what the script replaced.
  EXPECT_NE(got, unique);
}

}  // namespace
