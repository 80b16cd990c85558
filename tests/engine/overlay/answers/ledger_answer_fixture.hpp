// The real core application with the answer routes mounted, over ledgers
// written by the answer program's session ingest with a scripted model that
// copies the spans a case names: what a user said, dated by its session,
// becomes the rows that POST /memory/certified-answer then answers from.
// Shared by the route tests of this folder that need more than one kind of
// statement or more than one project.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "../../../core/api/core_db_server.hpp"
#include "common/json_text.hpp"
#include "support/user_home.hpp"
#include "engine/memory/answer/certified/answer_program.hpp"
#include "engine/memory/base/decisions/install_key.hpp"
#include "engine/overlay/mount.hpp"

namespace ledger_answer_test {

using json = nlohmann::ordered_json;

/// One statement the model copies out of a session: the quote (a user turn
/// holds it), the thing, the amount and date words as written.
struct Said {
  std::string quote;
  std::string subject;
  std::string value;  // empty: no amount
  std::string date;   // empty: no date words
  std::string trigger = "paid";
  std::string event_type = "purchase";
};

class LedgerAnswerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    home.env.set("QUILLMERE_PRODUCT", "scrivan").unset("QUILLMERE_GOVERNANCE_PRODUCT");
    engine::memory::decisions::reset_process_install_key();
    engine::overlay::mount(s.app, {.db_path = [this] { return s.db; }});
  }
  void TearDown() override { engine::memory::decisions::reset_process_install_key(); }

  /// One session of `project` on `day` (its occurrence at 10:00 UTC) through
  /// the answer program's ingest: every quote of `said` becomes a user turn,
  /// and the model copies each statement.
  std::string say(const std::string& day, const std::vector<Said>& said, const std::string& project = "pe") {
    std::string transcript;
    json mentions = json::array();
    for (const auto& m : said) {
      transcript += "user: " + m.quote + "\nassistant: Noted.\n";
      json mention{{"trigger_span", m.trigger}, {"subject_span", m.subject}, {"quote", m.quote},
                   {"event_type", m.event_type}};
      mention["value_span"] = m.value.empty() ? json(nullptr) : json(m.value);
      mention["date_span"] = m.date.empty() ? json(nullptr) : json(m.date);
      mentions.push_back(mention);
    }
    std::deque<std::string> replies{common::dumps(json{{"mentions", mentions}}), R"({"mentions": []})"};
    const auto model = [&replies](const std::string&) {
      std::string r = replies.empty() ? std::string(R"({"mentions": []})") : replies.front();
      if (!replies.empty()) replies.pop_front();
      return r;
    };
    auto conn = s.conn();
    return engine::memory::certified::ingest_answer_program_session(conn, transcript, day + "T10:00:00Z",
                                                                          model, project)
        .session_id;
  }

  json certified(const json& plan, const std::string& project = "pe") {
    const auto answer = s.post("/memory/certified-answer", json{{"project_id", project}, {"plan", plan}});
    EXPECT_EQ(answer.status, 200) << plan.dump() << " -> " << answer.body;
    return answer.status == 200 ? answer.json() : json();
  }

  /// The certified answer's text, or "abstained" for any abstention; the
  /// whole reply stays in `last_reply`.
  std::string answer(const json& plan, const std::string& project = "pe") {
    const json got = certified(plan, project);
    last_reply = got;
    if (got.value("status", "") != "certified") return "abstained";
    return got.value("answer", "");
  }

  /// The project's fact rows, one line each, for failure messages.
  std::string rows(const std::string& project = "pe") {
    auto conn = s.conn();
    std::string out;
    for (const auto& r : conn.query(
             "SELECT event_id, entity, predicate, value_num, t_valid, t_valid_end, row_state, dedup_of, superseded_by, "
             "precision, quote FROM fl_fact_events WHERE project_id=? ORDER BY event_id",
             {project})) {
      std::string line;
      for (std::size_t i = 0; i < r.size(); ++i) {
        const auto& v = r[i];
        using T = core::Value::Type;
        const std::string text = v.type() == T::null      ? "-"
                                 : v.type() == T::integer ? std::to_string(v.as_int())
                                 : v.type() == T::real    ? std::to_string(v.as_double())
                                                          : v.as_text();
        line += (i ? " | " : "") + text;
      }
      out += line + "\n";
    }
    return out;
  }

  testsupport::UserHome home;
  testsupport::CoreDbServer s;
  json last_reply;
};

/// Whether one of the reasons holds `text`.
inline bool mentions(const json& reasons, const std::string& text) {
  for (const auto& r : reasons)
    if (r.is_string() && r.get<std::string>().find(text) != std::string::npos) return true;
  return false;
}

}  // namespace ledger_answer_test
