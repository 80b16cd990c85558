// The model patch pass: no call for a certified deficit, the prompt's
// missed list and cut text, and which reply lines become rows with what.
#include <gtest/gtest.h>

#include "engine/memory/facts/certification/witness_patch.hpp"
#include "engine/memory/facts/fact_ledger/ledger_fixture.hpp"

namespace {

namespace cert = engine::memory::certification;
using fact_ledger_test::Fact;

// The first sentence holds an amount, a count and a date. The second makes the text longer than
// sixty characters, which the reply that departs late from it depends on.
const std::string kText =
    "I paid $12 for 3 jars on March 5. Then we walked along the river for quite a long while before dinner.";

class WitnessPatch : public fact_ledger_test::LedgerTest {
 protected:
  std::vector<std::string> prompts;
  // Stands in for the model: it records every prompt and gives the same reply each time, so the
  // size of prompts is the number of calls. The callable keeps a pointer to the fixture and must
  // not outlive it.
  cert::PatchLLM model(const std::string& reply) {
    return [this, reply](const std::string& prompt) {
      prompts.push_back(prompt);
      return reply;
    };
  }
  std::vector<core::Row> rows_of(const std::string& sid) {
    return db().query("SELECT * FROM fl_fact_events WHERE session_id = ? ORDER BY event_id", {sid});
  }
};

TEST_F(WitnessPatch, CertifiedDeficitCallsNoModelAndCommitsNothing) {
  session("s1");
  // Left uncommitted on purpose. If the pass committed although it had nothing to do, the
  // transaction check after the call would fail.
  db().execute("INSERT INTO fl_turns(session_id, turn_idx, role, content) VALUES ('s1', 0, 'user', 'pending')");
  ASSERT_TRUE(db().in_transaction());
  EXPECT_EQ(cert::g3_repair(db(), "s1", "Nothing to count here.", model("{}")), 0);
  EXPECT_TRUE(prompts.empty());
  EXPECT_TRUE(db().in_transaction());  // the caller's write is still pending
  db().rollback();
}

TEST_F(WitnessPatch, PromptListsTheMissedWitnessesAndTheCutText) {
  session("s1");
  std::string text = kText;
  // Adds twelve amounts to the $12 of kText, thirteen in all. The prompt lists only ten, $12 and
  // then $1 to $9, so the later amounts, the jars and the date are left out.
  for (int i = 0; i < 12; ++i) text += " Day " + std::to_string(i + 1) + ": $" + std::to_string(i + 1) + ".";
  // Pushes the text well past the 6000 characters that the prompt may carry.
  text += std::string(7000, 'z');
  cert::g3_repair(db(), "s1", text, model(""));
  ASSERT_EQ(prompts.size(), 1u);
  // Everything in the template before its {missed} placeholder must come through unchanged.
  EXPECT_TRUE(prompts[0].starts_with(cert::G3_PROMPT().substr(0, cert::G3_PROMPT().find("{missed}"))));
  EXPECT_NE(prompts[0].find("{\"quote\": \"<verbatim sentence containing the witness>\""), std::string::npos);
  EXPECT_NE(prompts[0].find("\n\nMISSED WITNESSES: money:$12, money:$1, money:$2, money:$3, money:$4, money:$5, "
                            "money:$6, money:$7, money:$8, money:$9\n\nSESSION:\n"),
            std::string::npos);
  EXPECT_TRUE(prompts[0].ends_with("\n\nSESSION:\n" + text.substr(0, 6000)));
}

// A quote has to agree with the text over its first sixty characters, ignoring case and runs of
// blanks: "long time" for "long while" comes after that point and passes, while "$13" for "$12"
// fails. The value may be a number or numeric text such as "12", but not "$12", true or null.
// Units are cut to twelve characters and dates to the day; a date that is no calendar date is
// dropped while its row stays.
TEST_F(WitnessPatch, ReplyLinesTable) {
  struct Case {
    const char* name;
    std::string reply;
    int rows;
    // The defaults describe the outcome of the plain good line, so a case spells out only what
    // differs. They are not looked at when no row is expected.
    std::optional<double> value = 12.0;
    std::optional<std::string> unit = "$";
    std::optional<std::string> date = std::nullopt;
    std::string entity = "jars";
  };
  const std::string good = R"({"quote": "I paid $12 for 3 jars", "entity": "jars", "value": 12, "unit": "$", "date": null})";
  const std::vector<Case> cases = {
      {"plain line", good, 1},
      {"fenced block", "```json\n" + good + "\n```", 1},
      {"single backticks", "`" + good + "`", 1},
      {"prose around", "Here you go:\n" + good + "\nDone.", 1},
      {"departs after sixty",
       R"({"quote": "i PAID  $12 for 3 jars on March 5. Then we walked along the river for quite a long time", "entity": "jars", "value": 12, "unit": "$"})",
       1},
      {"departs within sixty", R"({"quote": "I paid $13 for 3 jars", "entity": "jars", "value": 12})", 0},
      {"text value", R"({"quote": "I paid $12 for 3 jars", "entity": "jars", "value": "12", "unit": "$"})", 1},
      {"dollar text value", R"({"quote": "I paid $12 for 3 jars", "value": "$12"})", 0},
      {"null value", R"({"quote": "I paid $12 for 3 jars", "value": null})", 0},
      {"absent value", R"({"quote": "I paid $12 for 3 jars"})", 0},
      {"flag value", R"({"quote": "I paid $12 for 3 jars", "value": true})", 0},
      {"empty quote", R"({"quote": "", "value": 12})", 0},
      {"not json", R"({"quote": "I paid $12 for 3 jars", "value": 12)", 0},
      {"empty unit and entity", R"({"quote": "I paid $12 for 3 jars", "entity": "", "value": 12, "unit": ""})", 1,
       12.0, std::nullopt, std::nullopt, ""},
      {"long unit, dated", R"({"quote": "I paid $12 for 3 jars", "entity": "jars", "value": 12, "unit": "dollarsandcents", "date": "2024-03-05T10:00"})",
       1, 12.0, "dollarsandce", "2024-03-05"},
      {"no calendar date", R"({"quote": "I paid $12 for 3 jars", "entity": "jars", "value": 12, "unit": "$", "date": "March 5"})",
       1},
      {"two identical lines", good + "\n" + good, 2},
      {"nothing usable", "I could not find anything.", 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sid = "s" + std::to_string(++n);
    // A session and project per case keep earlier rows out of the counts, and show that the
    // project is taken from the session.
    session(sid, "proj-" + std::to_string(n));
    EXPECT_EQ(cert::g3_repair(db(), sid, kText, model(c.reply)), c.rows);
    // The pass has finished its own transaction, whether or not it wrote rows.
    EXPECT_FALSE(db().in_transaction());
    const auto rows = rows_of(sid);
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(c.rows));
    for (const auto& r : rows) {
      EXPECT_EQ(r["value_num"].opt_double(), c.value);
      EXPECT_EQ(r["unit"].opt_text(), c.unit);
      EXPECT_EQ(r["t_valid"].opt_text(), c.date);
      EXPECT_EQ(r["entity"].as_text(), c.entity);
      EXPECT_EQ(r["project_id"].as_text(), "proj-" + std::to_string(n));
      EXPECT_EQ(r["row_state"].as_text(), "active");
      EXPECT_EQ(r["event_type"].as_text(), "other");
      EXPECT_EQ(r["provenance_hash"].as_text(), "g3_patch");
      EXPECT_EQ(r["writer_kind"].as_text(), "unknown");
      // Holds for the reply with the text value "12" as well: it is stored as the number 12 and
      // not as text.
      EXPECT_TRUE(r["value_text"].is_null());
    }
  }
}

TEST_F(WitnessPatch, QuotesBeyondTheShownTextAndUnknownSessions) {
  // The quote starts after 6500 characters, outside the part the prompt shows. It is still
  // accepted, because quotes are checked against the whole text.
  const std::string text = std::string(6500, 'w') + " Later I bought 4 pies for $20.";
  const std::string reply = R"({"quote": "Later I bought 4 pies for $20.", "entity": "pies", "value": 20, "unit": "$"})";
  // No session row exists for this id, so the new row falls back to the project "default".
  EXPECT_EQ(cert::g3_repair(db(), "no-session-row", text, model(reply)), 1);
  const auto rows = rows_of("no-session-row");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["project_id"].as_text(), "default");
  EXPECT_EQ(rows[0]["quote"].as_text(), "Later I bought 4 pies for $20.");
}

}  // namespace
