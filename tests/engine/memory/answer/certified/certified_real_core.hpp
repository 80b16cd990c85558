// What the real-core tests of certified answers share: a user statement with
// the mention a span-copying model returns for it, sessions of them, one core
// per suite whose database is written from those sessions before it starts,
// and the check of a certified answer or a typed abstention.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/json_text.hpp"
#include "common/net/http.hpp"
#include "support/api_process.hpp"
#include "support/span_sessions.hpp"
#include "support/user_home.hpp"

namespace certified_real_core {

using json = nlohmann::ordered_json;

/// One user statement and the mention the model copies for it; an empty
/// span or status is left out of the mention.
struct Said {
  std::string text;  // the sentence, with its final punctuation
  std::string trigger, subject, value, date, type = "purchase", status = "realized";
};

inline json mention(const Said& s) {
  const std::string quote = s.text.back() == '.' ? s.text.substr(0, s.text.size() - 1) : s.text;
  json m{{"quote", quote}, {"trigger_span", s.trigger}, {"subject_span", s.subject}, {"event_type", s.type}};
  if (!s.status.empty()) m["status"] = s.status;
  if (!s.value.empty()) m["value_span"] = s.value;
  if (!s.date.empty()) m["date_span"] = s.date;
  if (s.type == "possession") m["disposition"] = "static";
  return m;
}

/// A session of `project` at `when` (a bare day is ten in the morning).
/// Consecutive statements with the same text are one sentence of the
/// transcript with a mention each; `unquoted` lines come first and have none,
/// as has a statement with neither verb nor thing (a line the model copied
/// nothing from).
inline testsupport::SpanSession session(const std::string& project, const std::string& when,
                                        const std::vector<Said>& said, const std::vector<std::string>& unquoted = {}) {
  const std::string t = when.size() == 10 ? when + "T10:00:00Z" : when;
  testsupport::SpanSession s{project, t, "", json::array()};
  for (const auto& line : unquoted) s.transcript += (s.transcript.empty() ? "" : "\n") + std::string("user: ") + line;
  std::string last;
  for (const auto& line : said) {
    if (line.text != last) s.transcript += (s.transcript.empty() ? "" : "\n") + std::string("user: ") + line.text;
    last = line.text;
    if (!line.trigger.empty() || !line.subject.empty()) s.mentions.push_back(mention(line));
  }
  return s;
}

/// One real core for a test suite: `start` from SetUpTestSuite with the
/// suite's sessions, `stop` from TearDownTestSuite.
class CoreSuite : public ::testing::Test {
 protected:
  static void start(std::vector<testsupport::SpanSession> (*sessions)()) {
    home_ = std::make_unique<testsupport::UserHome>();
    home_->env.set("QUILLMERE_PRODUCT", "scrivan");
    api_ = std::make_unique<testsupport::ApiProcess>(testsupport::ApiProcess::Options{
        .extra_env = {"QUILLMERE_PRODUCT=scrivan", "QUILLMERE_GOVERNANCE_PRODUCT="},
        .prepare = [sessions](const std::filesystem::path& db) { testsupport::write_span_sessions(db, sessions()); }});
  }
  static void stop() {
    api_.reset();
    home_.reset();
  }

  static json ask(const std::string& project, const json& plan) {
    common::net::ClientRequest req;
    req.method = "POST";
    req.url = api_->url("/memory/certified-answer");
    req.headers.set("Content-Type", "application/json");
    req.body = common::dumps(json{{"project_id", project}, {"plan", plan}});
    const auto reply = common::net::fetch_blocking(std::move(req));
    EXPECT_EQ(reply.status, 200) << reply.body;
    return json::parse(reply.body);
  }

  static inline std::unique_ptr<testsupport::UserHome> home_;
  static inline std::unique_ptr<testsupport::ApiProcess> api_;
};

/// What a case may answer: exactly this certified text, or no certified
/// answer at all (a typed abstention, never an error).
struct Ask {
  std::string project;
  std::string plan;
  std::string certified;    // empty: must abstain
  bool or_abstain = false;  // this text when certified, or an abstention
};

inline void check(const Ask& a, const json& got) {
  const bool error = got["reason"].is_string() && got["reason"].get<std::string>().find("error (") != std::string::npos;
  const bool abstained = got["status"] == "abstained" && got["answer"] == "I don't know" && !error;
  const bool ok = a.certified.empty()
                      ? abstained
                      : (got["status"] == "certified" && got["answer"] == a.certified && got["zone"] == "A") ||
                            (a.or_abstain && abstained);
  EXPECT_TRUE(ok) << a.project << " " << a.plan << " wants " << (a.certified.empty() ? "an abstention" : a.certified)
                  << ", got " << got.dump();
}

inline void run(const std::vector<Ask>& asks, const std::function<json(const std::string&, const json&)>& ask) {
  for (const auto& a : asks) check(a, ask(a.project, json::parse(a.plan)));
}

}  // namespace certified_real_core
