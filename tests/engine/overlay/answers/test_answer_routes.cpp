// The overlay's answer and audit routes on the real core application:
// /memory/verify-answer (modes, corrections, telemetry rows and their
// failures), /memory/as-of (audit switch, both time axes, time forms),
// /memory/accuracy-metrics (counters, windows, validation, failures) and
// /system/product (profile switches read afresh).
#include <gtest/gtest.h>

#include "../../../core/api/core_db_server.hpp"
#include "support/log_capture.hpp"
#include "support/memory_seed.hpp"
#include "support/user_home.hpp"
#include "engine/memory/base/ledger/assertions.hpp"
#include "engine/memory/base/ledger/clock.hpp"
#include "engine/memory/base/store/schema.hpp"
#include "engine/overlay/dashboard/accuracy_metrics.hpp"
#include "engine/overlay/mount.hpp"

namespace {

using json = nlohmann::ordered_json;
using namespace engine::overlay;
namespace ledger = engine::memory::ledger;

// Collects the field names in the order the reply holds them. ordered_json keeps insertion order,
// so comparing the result with a list also pins the order of the fields, and an extra or absent
// field shows up too.
std::vector<std::string> keys(const json& j) {
  std::vector<std::string> out;
  for (const auto& [key, value] : j.items()) out.push_back(key);
  return out;
}

// Runs the overlay's routes on a server with its own home and database. GoogleTest builds a new
// fixture for each test, so a dropped table or an edited config file in one test does not reach
// the next.
class AnswerRoutes : public ::testing::Test {
 protected:
  // The profile is set before the routes are mounted. db_path is a lambda that reads s.db when it
  // is called, and the verify route is given the address of s.clock, so the server object has to
  // outlive the mounted app's use of both.
  void SetUp() override {
    home.env.set("QUILLMERE_PRODUCT", "scrivan");
    mount(s.app, {.db_path = [this] { return s.db; }, .verify_answer = {.clock = &s.clock}});
  }

  // Each call stands for the whole config file: flags of an earlier call do not carry over, and an
  // empty string brings back the defaults of the profile.
  void engine_config(const std::string& toml) { testsupport::UserHome::write(home.config_dir() / "quillmere_v6.toml", toml); }

  // The issue's key: "5432" valid through January 2026, then "6543".
  void seed_port() {
    auto conn = s.conn();
    // Objects and start times pair up by position. The second object retires the first, so 5432
    // ends at 2026-02-01T00:00:00Z, exactly where 6543 begins, and one active and one superseded
    // row remain.
    testsupport::seed_memory(conn, "p",
                             {.assertions = {{.subject = "database",
                                              .relation = "port",
                                              .objects = {"5432", "6543"},
                                              .valid_from = {"2026-01-01T00:00:00Z", "2026-02-01T00:00:00Z"}}}});
  }

  // For requests that must succeed. Refusals are posted directly by the tests, since this helper
  // counts every status other than 200 as a failure.
  json verify(const json& body) {
    const auto answer = s.post("/memory/verify-answer", body);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.json();
  }

  // Reads the table and not the reply, so that a test can tell a correction that was recorded from
  // one that was merely reported.
  std::vector<core::Row> grounding_rows() {
    auto conn = s.conn();
    return conn.query("SELECT ts, project_id, session_id, stale_value, current_value, checked FROM grounding_events");
  }

  // Declared before the server, so it is constructed first and destroyed last: the server lives
  // entirely inside this home and its environment.
  testsupport::UserHome home;
  testsupport::CoreDbServer s;
};

// Cites the value that seed_port retires and leaves out the current one, which is what it takes to
// be corrected.
const std::string DRAFT = "The database listens on 5432.";

}  // namespace

TEST_F(AnswerRoutes, VerifyCorrectsAStaleCitationAndRecordsIt) {
  seed_port();
  // "strict" has to be false here: left out, it defaults to true and the route abstains without
  // looking at the ledger.
  const json got = verify({{"project_id", "p"}, {"answer", DRAFT}, {"strict", false}, {"session_id", "s1"}});
  EXPECT_EQ(keys(got), (std::vector<std::string>{"status", "answer", "was_corrected", "checked", "corrections", "zone",
                                                 "certificate_reasons"}));
  // The status tells that the check ran, not that the draft was right: a corrected draft is
  // "verified" too, and was_corrected makes the difference.
  EXPECT_EQ(got["status"], "verified");
  // The draft itself is left as written; the correction follows it after a blank line.
  EXPECT_EQ(got["answer"], DRAFT + "\n\n⚠ Memory correction: '5432' is stale → the current value is 6543.");
  EXPECT_EQ(got["was_corrected"], true);
  EXPECT_EQ(got["checked"], 1);
  EXPECT_EQ(got["corrections"], json::parse(R"([{"stale":"5432","current":"6543"}])"));
  EXPECT_TRUE(got["zone"].is_null());
  EXPECT_EQ(got["certificate_reasons"], json::array());

  const auto rows = grounding_rows();
  // One correction gives one row. The assertion stops the test here if the count differs, because
  // the lines below index the first row.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["ts"].as_text(), "2026-01-01 00:00:00");  // the server's fixed clock
  EXPECT_EQ(rows[0]["project_id"].as_text(), "p");
  EXPECT_EQ(rows[0]["session_id"].as_text(), "s1");
  EXPECT_EQ(rows[0]["stale_value"].as_text(), "5432");
  EXPECT_EQ(rows[0]["current_value"].as_text(), "6543");
  EXPECT_EQ(rows[0]["checked"].as_int(), 1);

  // The current value present, or a retired empty object: nothing to correct.
  {
    auto conn = s.conn();
    // An empty string is found at position 0 of any text, so a plain search for retired values
    // would see this one cited in every draft. The drafts below must still come back unchanged.
    ledger::create_assertion(conn, "p",
                             {.subject = "database", .relation = "port", .object = "", .embedding = std::string("E"),
                              .importance = 5, .source_episode_ids = std::vector<std::int64_t>{1},
                              .status = "superseded"});
  }
  // The first draft holds both 5432 and 6543: naming the current value is enough to leave the old
  // one alone. The second cites no value of the key at all.
  for (const std::string& draft : {DRAFT + " Now it is 6543.", std::string("The database is up.")}) {
    const json clean = verify({{"project_id", "p"}, {"answer", draft}, {"strict", false}});
    EXPECT_EQ(clean["status"], "verified");
    EXPECT_EQ(clean["answer"], draft);
    EXPECT_EQ(clean["was_corrected"], false);
    EXPECT_EQ(clean["corrections"], json::array());
  }
  // Still the single row of the first request: a check that corrects nothing writes no telemetry.
  EXPECT_EQ(grounding_rows().size(), 1u);
}

TEST_F(AnswerRoutes, VerifyTwoCorrectionsShareOneStampAndNullSession) {
  seed_port();
  {
    auto conn = s.conn();
    // A second key beside the port, so that one draft can be stale in two places.
    testsupport::seed_memory(conn, "p", {.assertions = {{.subject = "cache", .relation = "ttl",
                                                          .objects = {"30s", "60s"},
                                                          .valid_from = {"2026-01-01T00:00:00Z", "2026-02-01T00:00:00Z"}}}});
  }
  // Both 5432 and 30s are retired and neither 6543 nor 60s is named, hence two corrections. No
  // session_id is sent, and the rows must hold NULL for it, not an empty string.
  const json got = verify({{"project_id", "p"}, {"answer", "database 5432, cache 30s"}, {"strict", false}});
  ASSERT_EQ(got["corrections"].size(), 2u);
  const auto rows = grounding_rows();
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) {
    EXPECT_EQ(row["ts"], rows[0]["ts"]);
    EXPECT_TRUE(row["session_id"].is_null());
    // Each row carries the total of its request, 2, and not a share of it; summing the column over
    // rows would count a request more than once.
    EXPECT_EQ(row["checked"].as_int(), 2);
  }
}

// The steps build on each other and the order matters: the telemetry table is dropped first and
// the assertions after it, so that each failure is met alone. Anything that needs a working ledger
// belongs before the drops.
TEST_F(AnswerRoutes, VerifyModesAndFailures) {
  seed_port();
  // Strict (the default): the abstention, nothing read or written.
  const json strict = verify({{"answer", "x"}});
  EXPECT_EQ(strict, json::parse(R"({"status":"abstained",
      "reason":"free-form drafts are not certifiable; use /memory/certified-answer","answer":"I don't know",
      "was_corrected":false,"corrections":[],"zone":"B","certificate_reasons":[]})"));
  EXPECT_EQ(keys(strict), (std::vector<std::string>{"status", "reason", "answer", "was_corrected", "corrections",
                                                    "zone", "certificate_reasons"}));

  // Validation happens before anything else.
  EXPECT_EQ(s.post("/memory/verify-answer", {{"strict", false}}).status, 422);
  // A text in place of the list is refused, and so is a list with one element that is not an
  // integer. The valid list further down gets a 200, as a strict abstention.
  EXPECT_EQ(s.post("/memory/verify-answer", {{"answer", "a"}, {"cited_event_ids", "x"}}).status, 422);
  EXPECT_EQ(s.post("/memory/verify-answer", {{"answer", "a"}, {"cited_event_ids", {1, "b"}}}).status, 422);
  EXPECT_EQ(s.post("/memory/verify-answer", {{"answer", "a"}, {"cited_event_ids", {1, 2}}}).status, 200);

  // The switch is read at every request.
  engine_config("[flags]\nhistorical_grounding = false\n");
  // The same project and draft as would be corrected with the switch on, so the unchanged answer
  // can come from the switch alone.
  const json off = verify({{"project_id", "p"}, {"answer", DRAFT}, {"strict", false}});
  EXPECT_EQ(off, json::parse(R"({"status":"disabled","reason":"historical_grounding off",
      "answer":"The database listens on 5432.","was_corrected":false,"corrections":[]})"));
  // A disabled check has no "checked", "zone" or "certificate_reasons", unlike the verified reply.
  EXPECT_EQ(keys(off), (std::vector<std::string>{"status", "reason", "answer", "was_corrected", "corrections"}));
  // Puts the default back; otherwise the requests below would end at "disabled" and not get as far
  // as the missing tables.
  engine_config("");

  // A telemetry table that is gone costs the caller nothing.
  s.conn().execute("DROP TABLE grounding_events");
  {
    // The inner block ends this capture before the next one starts, so each counts the messages of
    // its own request.
    testsupport::LogCapture log(OVERLAY_LOGGER);
    const json got = verify({{"project_id", "p"}, {"answer", DRAFT}, {"strict", false}});
    EXPECT_EQ(got["status"], "verified");
    // The correction still reaches the caller although its row could not be written.
    EXPECT_EQ(got["was_corrected"], true);
    EXPECT_EQ(log.count("warning grounding telemetry write failed (answer unaffected): no such table: grounding_events"), 1)
        << log.text();
  }

  // A failing check: "skipped", the draft unchanged.
  s.conn().execute("DROP TABLE assertions");
  testsupport::LogCapture log(OVERLAY_LOGGER);
  const json skipped = verify({{"project_id", "p"}, {"answer", DRAFT}, {"strict", false}});
  // The failure arrives as a 200, which verify() checks, with the draft as sent, so a caller can
  // use the answer without handling an error.
  EXPECT_EQ(skipped, json::parse(R"({"status":"skipped","reason":"error","answer":"The database listens on 5432.",
      "was_corrected":false,"corrections":[]})"));
  // Just the fixed start of the message is given, because what follows it is the text of the
  // database error.
  EXPECT_EQ(log.count("warning verify-answer failed: "), 1) << log.text();
}

TEST_F(AnswerRoutes, AsOfIsOffUnlessAuditModeThenReadsEitherAxis) {
  seed_port();
  // The missing t is refused while audit mode is still off, so the parameters are checked ahead of
  // the switch.
  EXPECT_EQ(s.request("GET", "/memory/as-of?subject=database").status, 422);
  // Ends in "t=" so that each request appends its own time.
  const std::string key = "/memory/as-of?project_id=p&subject=database&relation=port&t=";
  const json off = s.request("GET", key + "2026-01-15T00:00:00Z").json();
  // The project does hold a row valid at this time; the empty list comes from the switch, and
  // as_of repeats the time asked for.
  EXPECT_EQ(off, json::parse(R"J({"status":"disabled","reason":"audit_mode off (Dev Surface)",
      "as_of":"2026-01-15T00:00:00Z","assertions":[]})J"));

  // The server is not restarted: the next request has to pick up the changed file.
  engine_config("[flags]\naudit_mode = true\n");
  const json on = s.request("GET", key + "2026-01-15T00:00:00Z").json();
  EXPECT_EQ(keys(on), (std::vector<std::string>{"status", "as_of", "mode", "count", "assertions"}));
  EXPECT_EQ(on["status"], "ok");
  EXPECT_EQ(on["mode"], "valid");
  EXPECT_EQ(on["count"], 1);
  const json& item = on["assertions"][0];
  EXPECT_EQ(item["object"], "5432");
  // The stored row has an embedding, but the reply leaves it out.
  EXPECT_FALSE(item.contains("embedding"));
  EXPECT_EQ(keys(item), (std::vector<std::string>{
                            "id", "project_id", "subject", "relation", "object", "subject_norm", "relation_norm",
                            "text", "text_hash", "importance", "uses", "last_accessed", "created_at", "valid_from",
                            "valid_to", "recorded_at", "superseded_by", "source_episode_ids", "referenced_symbols",
                            "referenced_files", "dirty", "status"}));
  // An unset column is present as null and not dropped, so the list of fields stays the same.
  EXPECT_TRUE(item["last_accessed"].is_null());
  // The ids come back as the JSON text the column stores, not as an array.
  EXPECT_TRUE(item["source_episode_ids"].is_string());
  // The end equals the successor's start. A row is valid from its start up to but not including
  // its end, so one second never has two values.
  EXPECT_EQ(item["valid_to"], "2026-02-01T00:00:00Z");

  struct Case {
    std::string query;
    std::string status;
    std::vector<std::string> objects;
  };
  // The change falls at 2026-02-01T00:00:00Z. A fraction just before it must not round up into the
  // new value, and a date alone means its midnight, which already belongs to 6543. The plus of the
  // offset is written %2B because a bare plus in a query string stands for a space. A time before
  // the first row is an ordinary empty result, whereas an unreadable one is "skipped", not a 422.
  const std::vector<Case> cases = {
      // 01:00 at +02:00 is 23:00 UTC on the day before the change.
      {key + "2026-02-01T01:00:00%2B02:00", "ok", {"5432"}},
      {key + "2026-01-31T23:59:59.900Z", "ok", {"5432"}},
      {key + "2026-02-01", "ok", {"6543"}},  // midnight UTC: the change's own second
      {key + "2025-12-31T23:59:59Z", "ok", {}},
      {key + "not-a-time", "skipped", {}},
      {"/memory/as-of?project_id=p&subject=database&t=2026-01-15T00:00:00Z", "ok", {"5432"}},  // whole project
      {"/memory/as-of?subject=database&relation=port&t=2026-03-01T00:00:00Z", "ok", {}},        // project "default"
  };
  for (const auto& c : cases) {
    const json got = s.request("GET", c.query).json();
    EXPECT_EQ(got["status"], c.status) << c.query;
    std::vector<std::string> objects;
    for (const auto& a : got["assertions"]) objects.push_back(a["object"]);
    EXPECT_EQ(objects, c.objects) << c.query;
    // A skipped reply gives a reason and has neither "mode" nor "count".
    if (c.status == "skipped") {
      EXPECT_EQ(keys(got), (std::vector<std::string>{"status", "reason", "as_of", "assertions"}));
    }
  }
}

TEST_F(AnswerRoutes, AsOfBeliefAndValidTimeDifferOnlyBetweenChangeAndRecord) {
  engine_config("[flags]\naudit_mode = true\n");
  {
    // Learned on 2026-03-01 (T2) that the port changed on 2026-02-01 (T1).
    auto conn = s.conn();
    common::FixedClock clock(*common::parse_iso8601("2026-01-01T00:00:00Z"));
    // The ledger takes its time from this clock until the block ends. The clock is declared first,
    // so it outlives the scope that points to it.
    ledger::ScopedLedgerClock scope(clock);
    const auto old_id = ledger::create_assertion(
        conn, "p", {.subject = "database", .relation = "port", .object = "5432", .embedding = std::string("E"),
                    .importance = 5, .source_episode_ids = std::vector<std::int64_t>{1}});
    // Moved between the two writes: the new value is recorded on 2026-03-01 but is given a
    // valid_from of 2026-02-01, and that gap is what separates the two axes.
    clock.set(*common::parse_iso8601("2026-03-01T00:00:00Z"));
    ledger::supersede_assertion(conn, old_id,
                                {.subject = "database", .relation = "port", .object = "6543",
                                 .embedding = std::string("E"), .importance = 5,
                                 .source_episode_ids = std::vector<std::int64_t>{2},
                                 .valid_from = "2026-02-01T00:00:00Z"});
  }
  struct Case {
    const char* t;
    const char* valid;
    const char* belief;
  };
  // Before 2026-02-01 both axes say 5432, and from 2026-03-01 both say 6543. In between, valid
  // time already gives 6543 while belief still gives 5432, the value the ledger held then. The
  // rows test both edges of the gap.
  for (const Case& c : std::vector<Case>{{"2026-01-15T00:00:00Z", "5432", "5432"},
                                         {"2026-02-01T00:00:00Z", "6543", "5432"},
                                         {"2026-02-28T23:59:59Z", "6543", "5432"},
                                         {"2026-03-01T00:00:00Z", "6543", "6543"}}) {
    // The mode is matched by its exact spelling: "Belief" is echoed as sent but reads the valid
    // axis.
    for (const std::string mode : {"valid", "belief", "Belief"}) {
      // Without subject and relation the whole project is read. It holds this one key, so the
      // count is 1 either way.
      for (const std::string scope : {"&subject=database&relation=port", ""}) {
        const std::string q = "/memory/as-of?project_id=p&t=" + std::string(c.t) + "&mode=" + mode + scope;
        const json got = s.request("GET", q).json();
        EXPECT_EQ(got["mode"], mode) << q;
        // Asserted, since the next line takes the first element.
        ASSERT_EQ(got["count"], 1) << q << " " << got.dump();
        EXPECT_EQ(got["assertions"][0]["object"], mode == "belief" ? c.belief : c.valid) << q;
      }
    }
  }
}

TEST_F(AnswerRoutes, AccuracyCountersAfterAVerification) {
  // Taken before any seeding, so it shows the reply of a ledger with nothing to count.
  const json fresh = s.request("GET", "/memory/accuracy-metrics").json();
  EXPECT_EQ(keys(fresh), (std::vector<std::string>{
                             "status", "window", "project_id", "stale_prevented", "supersessions", "corrections",
                             "contradictions_caught", "stale_suppressed_now", "active_facts", "injections",
                             "context_deliveries", "context_user_turns", "context_model_invocations",
                             "mcp_context_tool_calls", "deterministic_share_pct", "deterministic_decisions",
                             "total_decisions", "files_watched", "file_changes", "minutes_per_event",
                             "hours_saved_est"}));
  EXPECT_EQ(fresh["status"], "ok");
  EXPECT_EQ(fresh["window"], "all");
  EXPECT_EQ(fresh["project_id"], "all");
  // With no decisions there is no ratio to form, so the share is null and not 0.
  EXPECT_TRUE(fresh["deterministic_share_pct"].is_null());
  // Checked on the raw text because a parsed 0 equals 0.0. The closing brace also pins the field
  // as the last one.
  EXPECT_EQ(s.request("GET", "/memory/accuracy-metrics").body.find("\"hours_saved_est\":0.0}") != std::string::npos,
            true);

  seed_port();
  // Sent for its telemetry row, which becomes the one correction counted below.
  verify({{"project_id", "p"}, {"answer", DRAFT}, {"strict", false}, {"session_id", "s1"}});
  const json after = s.request("GET", "/memory/accuracy-metrics?project_id=p").json();
  EXPECT_EQ(after["supersessions"], 1);
  EXPECT_EQ(after["corrections"], 1);
  // The sum of supersessions and corrections, 1 + 1.
  EXPECT_EQ(after["stale_prevented"], 2);
  EXPECT_EQ(after["active_facts"], 1);
  // 2 events x 6 minutes = 12 minutes = 0.2 hours.
  EXPECT_EQ(after["hours_saved_est"], 0.2);
  EXPECT_EQ(after["minutes_per_event"], 6.0);
  EXPECT_EQ(s.request("GET", "/memory/accuracy-metrics?project_id=q").json()["stale_prevented"], 0);

  // Accepted values run from 0 to 120, both included. The words for not-a-number and infinity
  // would parse as floating-point values, and 1e999 lies beyond the range of a double, so a check
  // for the format alone would not stop them.
  for (const char* bad : {"121", "-0.5", "six", "nan", "inf", "-inf", "1e999"}) {
    const auto refused = s.request("GET", std::string("/memory/accuracy-metrics?minutes_per_event=") + bad);
    ASSERT_EQ(refused.status, 422) << bad << " " << refused.body;
    EXPECT_EQ(refused.json()["detail"][0]["loc"], json::array({"query", "minutes_per_event"})) << bad;
  }
  // 2 events x 120 minutes = 240 minutes = 4.0 hours.
  EXPECT_EQ(s.request("GET", "/memory/accuracy-metrics?minutes_per_event=120").json()["hours_saved_est"], 4.0);
  EXPECT_EQ(s.request("GET", "/memory/accuracy-metrics?minutes_per_event=0").json()["hours_saved_est"], 0.0);
}

namespace {

// Accuracy counters straight over a connection, with rows written by hand.
class Accuracy : public ::testing::Test {
 protected:
  // Opens an empty database and creates no tables; dir is declared before conn, so the directory
  // exists before the file is opened and is removed after it is closed.
  Accuracy() : conn((dir.path() / "core.db").string()) {}
  // The defaults match those of the route: every project, no window, 6 minutes per event.
  json get(std::optional<std::string> project = std::nullopt, const std::string& window = "all",
           double minutes = 6.0) {
    return accuracy_metrics(conn, project, window, minutes);
  }
  // Kept out of the constructor so that a test can also run against a database without tables.
  // Other tests call it before their first insert.
  void schema() {
    core::storage::init_db(conn);
    engine::memory::store::apply_v6_schema(conn);
  }
  testsupport::TempDir dir;
  core::Connection conn;
};

// An SQL expression, to be joined into a statement. Bound as a parameter it would be stored as
// this very text and not as a time.
constexpr const char* NOW_ISO = "strftime('%Y-%m-%dT%H:%M:%SZ','now')";

}  // namespace

TEST_F(Accuracy, NoTablesAtAllIsAZeroedOk) {
  const json got = get();
  EXPECT_EQ(got["status"], "ok");
  // Just the integer fields are counters. The minutes per event is a floating-point 6.0 and the
  // window and project are texts, so the type test passes over them.
  for (const auto& [key, value] : got.items()) {
    if (value.is_number_integer()) {
      EXPECT_EQ(value, 0) << key;
    }
  }
  EXPECT_TRUE(got["deterministic_share_pct"].is_null());
  EXPECT_EQ(got["hours_saved_est"], 0.0);
}

TEST_F(Accuracy, CountersWindowsAndProjects) {
  schema();
  // Gate decisions: 7 in p, 3 of them without the model, one contradiction.
  for (int i = 0; i < 7; ++i) {
    // The first three rows count as decided without the model: llm_used is 0, 0 and NULL, so NULL
    // counts like 0. That gives 3 of 7, or 42.9 percent. The seventh row gets an empty time here,
    // because the present time is an expression and cannot be bound.
    conn.execute("INSERT INTO gate_events (ts, project_id, decision, llm_used) VALUES (?, 'p', ?, ?)",
                 {i < 6 ? "2020-01-01T00:00:00Z" : "", i == 0 ? "contradict" : "novel",
                  i < 3 ? core::Value(i == 2 ? core::Value() : core::Value(0)) : core::Value(1)});
  }
  // The ids of the new table start at 1, so this is the last row inserted. It used the model,
  // which makes the share within 24 hours 0 of 1: 0.0, not null.
  conn.execute(std::string("UPDATE gate_events SET ts = ") + NOW_ISO + " WHERE id = 7");
  // Supersessions: one retired long ago, one just now; one active flagged stale.
  auto add = [&](const char* project, const char* status, const std::string& valid_to, int dirty) {
    // valid_to is joined in as SQL so that it can be NULL, a quoted time or NOW_ISO; the remaining
    // arguments are bound. All other times are equal, so valid_to alone decides whether a
    // supersession falls in a window.
    conn.execute("INSERT INTO assertions (project_id, subject, relation, object, subject_norm, relation_norm, text, "
                 "embedding, importance, created_at, valid_from, valid_to, recorded_at, source_episode_ids, dirty, "
                 "status) VALUES (?, 's', 'r', 'o', 's', 'r', 't', X'00', 5, '2019-01-01T00:00:00Z', "
                 "'2019-01-01T00:00:00Z', " + valid_to + ", 'x', '[]', ?, ?)",
                 {project, dirty, status});
  };
  add("p", "superseded", "'2020-01-01T00:00:00Z'", 0);
  add("p", "superseded", NOW_ISO, 0);
  // Counts twice over: as an active fact and as one suppressed for being stale.
  add("p", "active", "NULL", 1);
  // Belongs to no named project, so it raises active_facts from 1 to 2 only when all projects are
  // counted.
  add("", "active", "NULL", 0);
  // Telemetry: turns with context; MCP deliveries in any case; an incomplete call counts nowhere.
  auto call = [&](const char* project, const char* session, const char* turn, const char* provider, int injected,
                  int incomplete, const char* when) {
    // The time is joined in as an expression, while a missing turn is bound as NULL.
    conn.execute("INSERT INTO telemetry_session_timeline (session_id, turn_id, user_turn_id, project_id, provider, "
                 "injected, incomplete, recorded_at) VALUES (?, 1, ?, ?, ?, ?, ?, " + std::string(when) + ")",
                 {session, turn ? core::Value(turn) : core::Value(), project, provider, injected,
                  incomplete});
  };
  call("p", "s1", "u1", "openai", 1, 0, "datetime('now')");
  call("p", "s1", "u1", "openai", 1, 0, "datetime('now')");   // second call of the same turn
  call("p", "s1", nullptr, "anthropic", 1, 0, "'2020-01-01 00:00:00'");  // no turn id: counts as a start
  // For p this leaves two turns, u1 of s1 and the call without a turn id, made of three model
  // calls. The two MCP deliveries are counted apart, whatever the case of the name, and
  // context_deliveries is 2 turns + 2 MCP calls = 4.
  call("p", "s2", "u1", "Mcp", 1, 0, "datetime('now')");
  call("p", "s2", "u2", "MCP", 1, 0, "'2020-01-01 00:00:00'");
  call("p", "s3", "u9", "openai", 1, 1, "datetime('now')");    // cut short
  call("p", "s3", "u8", "openai", 0, 0, "datetime('now')");    // no context
  // The same turn name as in s1, but another session and project: over all projects it is a third
  // turn.
  call("q", "s4", "u1", "openai", 1, 0, "datetime('now')");
  conn.execute("INSERT INTO grounding_events (ts, project_id) VALUES ('2020-01-01 00:00:00', 'p')");
  // The row with injected 0 is a decision against injecting, so the counter stays at 1.
  conn.execute("INSERT INTO injection_events (ts, project_id, injected) VALUES ('2020-01-01T00:00:00Z', 'p', 1), "
               "('2020-01-01T00:00:00Z', 'p', 0)");
  conn.execute("INSERT INTO file_watch_events (project_id, path, ts) VALUES ('p', 'a.py', '2020-01-01T00:00:00Z')");
  // Two chunks of one file in p, the same path in q: two distinct files in all.
  conn.execute("INSERT INTO core_code_chunks (project_id, file_path, language, line_start, line_end, stable_hash, text) "
               "VALUES ('p', 'a.py', 'python', 1, 2, 'h1', 'x'), ('p', 'a.py', 'python', 3, 4, 'h2', 'y'), "
               "('q', 'a.py', 'python', 1, 2, 'h3', 'z')");
  conn.commit();

  // A case lists just the counters it is about. The project is optional so that an absent one can
  // be told from an empty one.
  struct Case {
    std::optional<std::string> project;
    std::string window;
    std::map<std::string, json> expected;
  };
  // Within 24 hours the rows of 2020 drop out, but active_facts, stale_suppressed_now and
  // files_watched describe the present state and keep their values. The window "90d" still counts
  // the rows of 2020, so it gives the figures of "all", although the reply repeats "90d".
  // stale_prevented is 2 supersessions + 1 correction = 3; the contradiction is not part of it.
  const std::vector<Case> cases = {
      {"p", "all", {{"supersessions", 2}, {"contradictions_caught", 1}, {"corrections", 1}, {"stale_prevented", 3},
                    {"injections", 1}, {"context_user_turns", 2}, {"context_model_invocations", 3},
                    {"mcp_context_tool_calls", 2}, {"context_deliveries", 4}, {"file_changes", 1},
                    {"total_decisions", 7}, {"deterministic_decisions", 3}, {"deterministic_share_pct", 42.9},
                    {"active_facts", 1}, {"stale_suppressed_now", 1}, {"files_watched", 1},
                    {"hours_saved_est", 0.3}}},
      {"p", "24h", {{"supersessions", 1}, {"contradictions_caught", 0}, {"corrections", 0}, {"injections", 0},
                    {"context_user_turns", 1}, {"context_model_invocations", 2}, {"mcp_context_tool_calls", 1},
                    {"total_decisions", 1}, {"deterministic_decisions", 0}, {"deterministic_share_pct", 0.0},
                    {"active_facts", 1}, {"stale_suppressed_now", 1}, {"files_watched", 1}}},
      {"p", "90d", {{"supersessions", 2}, {"total_decisions", 7}}},
      {std::nullopt, "all", {{"project_id", "all"}, {"context_user_turns", 3}, {"active_facts", 2},
                             {"files_watched", 2}}},
      // Present but empty: every project, as the reply says.
      {"", "all", {{"project_id", "all"}, {"context_user_turns", 3}, {"active_facts", 2}}},
  };
  for (const auto& c : cases) {
    const json got = get(c.project, c.window);
    EXPECT_EQ(got["status"], "ok");
    EXPECT_EQ(got["window"], c.window);
    for (const auto& [key, value] : c.expected) {
      // got is const, so a lookup cannot add a field: the keys of a case have to be fields of the
      // reply.
      EXPECT_EQ(got[key], value) << key << " project " << c.project.value_or("<absent>") << " window " << c.window;
    }
  }
}

TEST_F(Accuracy, RoundingAndAMissingColumn) {
  schema();
  for (int i = 0; i < 5; ++i) conn.execute("INSERT INTO grounding_events (ts, project_id) VALUES ('x', 'p')");
  conn.commit();
  EXPECT_EQ(get("p")["hours_saved_est"], 0.5);  // 5 x 6 min
  // 5 x 3 minutes is 15 minutes, exactly a quarter of an hour.
  EXPECT_EQ(get("p", "all", 3.0)["hours_saved_est"], 0.2);  // 0.25 on the binary value rounds down
  EXPECT_EQ(get("p", "all", 5.4)["hours_saved_est"], 0.5);  // 0.45 lies above the half

  conn.execute("DROP TABLE gate_events");
  // The table exists but lacks llm_used. A missing table would not do here, since it reads as
  // zeros with status "ok"; a missing column makes the query fail.
  conn.execute("CREATE TABLE gate_events (id INTEGER PRIMARY KEY, ts TEXT, project_id TEXT, decision TEXT)");
  testsupport::LogCapture log(OVERLAY_LOGGER);
  const json got = get("p", "7d", 6.0);
  // The skipped reply has its own order, with minutes_per_event near the front and the reason
  // last.
  EXPECT_EQ(keys(got), (std::vector<std::string>{
                           "status", "window", "project_id", "minutes_per_event", "stale_prevented", "supersessions",
                           "corrections", "contradictions_caught", "stale_suppressed_now", "active_facts",
                           "injections", "context_deliveries", "context_user_turns", "context_model_invocations",
                           "mcp_context_tool_calls", "deterministic_share_pct", "deterministic_decisions",
                           "total_decisions", "files_watched", "file_changes", "hours_saved_est", "reason"}));
  EXPECT_EQ(got["status"], "skipped");
  EXPECT_EQ(got["reason"], "error");
  // The window and project of the request are echoed even though the counting failed.
  EXPECT_EQ(got["window"], "7d");
  EXPECT_EQ(got["project_id"], "p");
  EXPECT_EQ(got["corrections"], 0);
  EXPECT_EQ(log.count("warning accuracy-metrics failed: no such column: llm_used"), 1) << log.text();
}

TEST_F(AnswerRoutes, ProductReportFollowsTheProfileAndTheFile) {
  const json got = s.request("GET", "/system/product").json();
  // Compared as dumped text, so the order of the products and of their switches counts as well.
  EXPECT_EQ(got.dump(), json::parse(R"({"product":"scrivan",
      "scrivan":{"line_ids":true,"exact_test_context":true,"witness_edits":true,"speculative_tests":true},
      "dialex":{"trusted_category_rung2":false,"requires_trusted_category":true},
      "lattis":{"state_index":false,"rung3":false},"wardel":{"audit_mode":false}})").dump());

  engine_config("[flags]\npack_line_ids = false\naudit_mode = true\n");
  // The file overrides the profile for the flags it names.
  const json edited = s.request("GET", "/system/product").json();
  EXPECT_EQ(edited["scrivan"]["line_ids"], false);
  EXPECT_EQ(edited["wardel"]["audit_mode"], true);

  home.env.set("QUILLMERE_PRODUCT", "dialex");
  // Empties the file, so that what differs below comes from the profile alone.
  engine_config("");
  const json dialex = s.request("GET", "/system/product").json();
  EXPECT_EQ(dialex["product"], "dialex");
  EXPECT_EQ(dialex["dialex"]["trusted_category_rung2"], true);
  // False again, but now from the dialex profile; in the request before, it was the file that
  // turned it off.
  EXPECT_EQ(dialex["scrivan"]["line_ids"], false);
}
