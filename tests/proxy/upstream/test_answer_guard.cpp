// The certified-answer guard: only a valid Zone-A reply comes out certified;
// everything else becomes the fixed abstention.
#include <gtest/gtest.h>

#include "common/json_text.hpp"
#include "proxy/upstream/answer_guard.hpp"

using namespace proxy;
using namespace proxy::upstream;
using Json = nlohmann::ordered_json;

namespace {

const char* kAbstention =
    R"({"status":"abstained","answer":"I don't know","zone":"C","reason":"daemon did not return a valid Zone-A answer envelope","certificate_reasons":[]})";

TEST(AnswerGuard, RejectedRepliesBecomeTheAbstention) {
  std::vector<const char*> rejected = {
      R"([1, 2])",
      R"("certified")",
      R"({"status":"certified","zone":"a","answer":"42"})",
      R"({"status":"certified","zone":"B","answer":"42"})",
      R"({"status":"Certified","zone":"A","answer":"42"})",
      R"({"zone":"A","answer":"42"})",
      R"({"status":"certified","zone":"A","answer":"   "})",
      R"({"status":"certified","zone":"A"})",
      R"({"status":"certified","zone":"A","answer":0})",
      R"({"status":"certified","zone":"A","answer":"I DON'T KNOW the value"})",
  };
  auto none = upstream::enforce_core_certified_payload(std::nullopt);
  EXPECT_EQ(common::dumps(none.first), kAbstention);
  EXPECT_EQ(none.second, upstream::ABSTAINED_ASSURANCE);
  for (const char* reply : rejected) {
    auto [envelope, assurance] = upstream::enforce_core_certified_payload(Json::parse(reply));
    EXPECT_EQ(common::dumps(envelope), kAbstention) << reply;
    EXPECT_EQ(assurance, "certified-abstention") << reply;
  }
}

TEST(AnswerGuard, AcceptedRepliesKeepFiveKeys) {
  struct Case {
    const char* reply;
    const char* envelope;
  };
  std::vector<Case> cases = {
      {R"({"status":"certified","zone":"A","answer":"  42  "})",
       R"({"status":"certified","answer":"42","zone":"A","support_ids":[],"certificate_reasons":[]})"},
      {R"({"status":"certified","zone":"A","answer":"0","support_ids":null,"certificate_reasons":[]})",
       R"({"status":"certified","answer":"0","zone":"A","support_ids":[],"certificate_reasons":[]})"},
      {R"({"status":"certified","zone":"A","answer":12.5,"support_ids":["f1",2],"certificate_reasons":["exact"],"reason":"r","tier":1,"plan":{}})",
       R"({"status":"certified","answer":"12.5","zone":"A","support_ids":["f1",2],"certificate_reasons":["exact"]})"},
      {R"({"status":"certified","zone":"A","answer":"42","support_ids":"abc","certificate_reasons":{"a":1}})",
       R"({"status":"certified","answer":"42","zone":"A","support_ids":["abc"],"certificate_reasons":[{"a":1}]})"},
      {"{\"status\":\"certified\",\"zone\":\"A\",\"answer\":\"I don\xE2\x80\x99t know\"}",
       "{\"status\":\"certified\",\"answer\":\"I don\xE2\x80\x99t know\",\"zone\":\"A\",\"support_ids\":[],"
       "\"certificate_reasons\":[]}"},
  };
  for (const auto& c : cases) {
    auto [envelope, assurance] = upstream::enforce_core_certified_payload(Json::parse(c.reply));
    EXPECT_EQ(common::dumps(envelope), c.envelope) << c.reply;
    EXPECT_EQ(assurance, upstream::CERTIFIED_ASSURANCE);
  }
}

TEST(AnswerGuard, EnvelopesAreFreshEachCall) {
  auto first = upstream::enforce_core_certified_payload(std::nullopt);
  first.first["reason"] = "changed";
  first.first["certificate_reasons"].push_back("x");
  EXPECT_EQ(common::dumps(upstream::enforce_core_certified_payload(std::nullopt).first), kAbstention);
  EXPECT_EQ(upstream::ASSURANCE_HEADER, "x-quillmere-answer-assurance");
  EXPECT_EQ(upstream::MEASURED_RISK_ASSURANCE, "measured-risk-unverified");
}

}  // namespace
