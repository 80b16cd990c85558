// POST /memory/closed-form-answer on the core with the overlay mounted: the
// reply's members and bytes, the body's bounds in characters, and a hostile
// transcript that must not hold up other requests.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "../../../core/api/core_db_server.hpp"
#include "support/cpu_time.hpp"
#include "support/user_home.hpp"
#include "engine/overlay/mount.hpp"

namespace {

using json = nlohmann::ordered_json;

// The two sessions lie eleven days apart. Three lines deploy the billing service, differing only
// in the case of the service name and of the role marker, and the count question below must still
// give 2.
const std::string T1 =
    "[session March 1, 2024]\nUSER: I kicked off the atlas rollout today.\nUSER: I deployed the billing service "
    "today.\n\n[session March 12, 2024]\nUSER: I wrapped up the atlas rollout today.\nUSER: I switched the log "
    "level to warn.\nUSER: I deployed the Billing service today.\nuser: I deployed the billing service today.\n";

class ClosedFormRoute : public ::testing::Test {
 protected:
  // The path is handed over as a lambda that reads s.db when it is called.
  void SetUp() override { engine::overlay::mount(s.app, {.db_path = [this] { return s.db; }}); }
  testsupport::CoreDbServer::Answer ask(const std::string& question, const std::string& transcript) {
    return s.post("/memory/closed-form-answer", json{{"question", question}, {"transcript", transcript}});
  }
  // Declared before the server, so it is constructed first and destroyed last.
  testsupport::UserHome home;
  testsupport::CoreDbServer s;
};

TEST_F(ClosedFormRoute, AnswersAndAbstainsWithTheirAssurance) {
  const auto diff = ask("How many days passed between kicking off the atlas rollout and wrapping it up?", T1);
  ASSERT_EQ(diff.status, 200) << diff.body;
  // The whole body is compared as text, so a change in member order or spacing fails here as well
  // as a wrong value. The answer is March 12 minus March 1, which is 11, and the witnesses come in
  // date order.
  EXPECT_EQ(diff.body,
            R"({"status":"answer","family":"DIFF_DAYS","answer":"11","witnesses":[{"header":"March 1, 2024","date":"2024-03-01","line":"USER: I kicked off the atlas rollout today."},{"header":"March 12, 2024","date":"2024-03-12","line":"USER: I wrapped up the atlas rollout today."}],"reason":"exact","assurance":"deterministic-closed-form-v1"})");
  const auto count = ask("how many times did I deploy the billing service?", T1).json();
  EXPECT_EQ(count["answer"], "2");
  EXPECT_EQ(ask("What is the current log level?", T1).json()["answer"], "warn");
  EXPECT_EQ(ask("What is my favourite colour?", T1).body,
            R"({"status":"abstain","family":null,"answer":null,"witnesses":[],"reason":"question-grammar-not-owned","assurance":"abstained-no-answer"})");
  std::string crlf;
  // Each line feed becomes a carriage return and line feed. The question that was answered with
  // warn just above must then abstain.
  for (char c : T1) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(ask("What is the current log level?", crlf).json()["reason"], "no-valid-session-user-events");
}

TEST_F(ClosedFormRoute, BodyBoundsCountCharacters) {
  std::string most;  // 2,000,000 characters of two bytes each
  // This comes to 4,000,000 bytes but exactly 2,000,000 characters, so a limit counted in bytes
  // would refuse a transcript that has to be accepted.
  for (int i = 0; i < 2'000'000; ++i) most += "\u00e9";
  const std::string q = "What is the current log level?";
  struct Case {
    std::string body;
    // Zero stands for any status from 400 to 499.
    int status;
  };
  // Both sides of each upper bound are tried: 1000 and 1001 characters for the question, 2,000,000
  // and 2,000,001 for the transcript. Empty and missing members are refused too.
  const Case cases[] = {
      {json{{"question", std::string(1001, 'q')}, {"transcript", T1}}.dump(), 422},
      {json{{"question", std::string(1000, 'q')}, {"transcript", T1}}.dump(), 200},
      {json{{"question", ""}, {"transcript", T1}}.dump(), 422},
      {json{{"question", q}, {"transcript", ""}}.dump(), 422},
      {json{{"question", q}}.dump(), 422},
      {json{{"question", q}, {"transcript", most}}.dump(), 200},
      {json{{"question", q}, {"transcript", most + "x"}}.dump(), 422},
      {R"({"question": "\ud800", "transcript": "x"})", 0},  // a lone surrogate: refused, never a 500
  };
  for (const auto& c : cases) {
    // The body goes out as a ready string, because the surrogate case has to reach the server as
    // the literal escape.
    const auto answer = s.request("POST", "/memory/closed-form-answer", c.body);
    if (c.status == 0) {
      EXPECT_GE(answer.status, 400) << answer.body;
      EXPECT_LT(answer.status, 500) << answer.body;
    } else {
      // Bodies here reach megabytes, so the failure message prints just the start of each.
      EXPECT_EQ(answer.status, c.status) << c.body.substr(0, 80) << " -> " << answer.body.substr(0, 300);
    }
  }
  const auto refused = s.request("POST", "/memory/closed-form-answer",
                                 json{{"question", std::string(1001, 'q')}, {"transcript", T1}}.dump());
  // The table checks the status alone; this pins the error entry that a client would read.
  EXPECT_EQ(refused.json()["detail"][0]["type"], "string_too_long");
  EXPECT_EQ(refused.json()["detail"][0]["msg"], "String should have at most 1000 characters");
}

TEST_F(ClosedFormRoute, HostileTranscriptsDoNotHoldUpTheCore) {
  std::string hostile;
  // Nine characters times 222,000, plus the three added below, make 1,998,003. That stays under
  // the transcript bound, so the text is really read and not turned away with a 422.
  for (int i = 0; i < 222'000; ++i) hostile += "[session ";
  hostile += "]x\n";
  // The CPU time of the whole process (the server runs in it), which a
  // loaded machine does not stretch: a reading that is not linear costs
  // seconds of it.
  auto slow = std::async(std::launch::async, [&] {
    const double started = testsupport::process_cpu_seconds();
    const auto answer = ask("How many times did I deploy the api service?", hostile);
    return std::make_pair(answer, testsupport::process_cpu_seconds() - started);
  });
  // These run while the large request may still be in progress, so a core that served it alone
  // would delay them.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(s.request("GET", "/health").status, 200);
  const auto [answer, seconds] = slow.get();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.json()["reason"], "no-valid-session-user-events");
  EXPECT_LT(seconds, 1.0);

  // The same body always gets the same bytes, also when sent at once.
  std::vector<std::future<std::string>> replies;
  // Each task sends its own request, so up to sixteen identical questions are in progress
  // together.
  for (int i = 0; i < 16; ++i)
    replies.push_back(std::async(std::launch::async, [&] { return ask("how many times did I deploy the billing service?", T1).body; }));
  const std::string first = replies.front().get();
  // Without this check, sixteen identical wrong replies would pass the comparison below.
  EXPECT_NE(first.find("\"answer\":\"2\""), std::string::npos);
  for (std::size_t i = 1; i < replies.size(); ++i) EXPECT_EQ(replies[i].get(), first);
}

}  // namespace
