// The certified-answer relay against a scripted core: the envelope and its
// assurance header for every outcome, what is sent to the core, and the
// route's body cap.
#include <gtest/gtest.h>

#include "common/json_text.hpp"
#include "proxy/upstream/answer_guard.hpp"
#include "proxy/roads/certified_answer.hpp"
#include "proxy/server/app.hpp"
#include "support/async_run.hpp"
#include "support/fake_core.hpp"
#include "support/log_capture.hpp"
#include "support/served_app.hpp"

using namespace proxy;
using namespace proxy::memory_client;
using namespace proxy::server;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

const ordered_json kAbstained = ordered_json::parse(
    R"({"status":"abstained","answer":"I don't know","zone":"C","reason":"daemon did not return a valid Zone-A answer envelope","certificate_reasons":[]})");

ordered_json typed_plan_abstention() {
  ordered_json out = kAbstained;
  out["reason"] = "a typed plan object is required";
  return out;
}

settings::proxy_config::Config config_for(const std::string& core_url, const std::string& api_key = "") {
  settings::proxy_config::Config c;
  c.tessary.core_url = core_url;
  c.tessary.api_key = api_key;
  return c;
}

std::pair<ordered_json, std::string> relay(const settings::proxy_config::Config& config, const std::string& body,
                                           common::net::Headers headers = {},
                                           common::net::Timeouts timeouts = upstream::CERTIFIED_ANSWER_TIMEOUTS) {
  auto out = testsupport::run_with_client<std::pair<ordered_json, std::string_view>>(
      [&](common::net::HttpClient& client) { return roads::relay_certified_answer(client, config, body, headers, timeouts); });
  return {out.first, std::string(out.second)};
}

}  // namespace

TEST(CertifiedAnswer, BodiesWithoutATypedPlanNeverReachTheCore) {
  testsupport::FakeCore core;
  const settings::proxy_config::Config config = config_for(core.base_url());
  for (const std::string body : {"", "not json", "{}", R"({"plan": null})", R"({"plan": [1, 2]})",
                                 R"({"plan": "count things"})", R"({"plan": 3})", "[1, 2]", R"("text")",
                                 "\xff\xfe{"}) {
    auto [envelope, assurance] = relay(config, body);
    EXPECT_EQ(envelope, typed_plan_abstention()) << body;
    EXPECT_EQ(assurance, "certified-abstention") << body;
  }
  EXPECT_TRUE(core.requests().empty());
}

TEST(CertifiedAnswer, WhatTheCoreReceives) {
  testsupport::FakeCore core;
  struct Case {
    std::string body;
    common::net::Headers headers;
    std::string api_key;
    json expected_body;
    std::optional<std::string> authorization;
  };
  common::net::Headers with_project;
  with_project.add("x-project-id", "hdr-project");
  with_project.add("cookie", "session=1");
  with_project.add("authorization", "Bearer client-secret");
  const std::vector<Case> cases = {
      {R"({"plan": {"op": "COUNT"}})", {}, "", {{"project_id", "default"}, {"plan", {{"op", "COUNT"}}}}, std::nullopt},
      {R"({"plan": {}})", with_project, "core-key", {{"project_id", "hdr-project"}, {"plan", json::object()}},
       "Bearer core-key"},
      {R"({"project_id": "", "plan": {}})", with_project, "", {{"project_id", "hdr-project"}, {"plan", json::object()}},
       std::nullopt},
      {R"({"project_id": 7, "plan": {"op": "SUM"}, "extra": 1})", with_project, "",
       {{"project_id", "7"}, {"plan", {{"op", "SUM"}}}}, std::nullopt},
  };
  // A trailing "/" on the core address gives exactly one "/".
  for (const auto& c : cases) {
    core.reset();
    relay(config_for(core.base_url() + "/", c.api_key), c.body, c.headers);
    auto calls = core.requests();
    ASSERT_EQ(calls.size(), 1u) << c.body;
    EXPECT_EQ(calls[0]["method"], "POST");
    EXPECT_EQ(calls[0]["path"], "/memory/certified-answer");
    auto sent = ordered_json::parse(calls[0]["body"].get<std::string>());
    EXPECT_EQ(sent.begin().key(), "project_id") << c.body;  // then "plan"
    EXPECT_EQ(json::parse(calls[0]["body"].get<std::string>()), c.expected_body) << c.body;
    const auto& headers = calls[0]["headers"];
    EXPECT_EQ(headers["content-type"], "application/json");
    EXPECT_FALSE(headers.contains("cookie"));
    EXPECT_FALSE(headers.contains("x-project-id"));
    if (c.authorization) {
      EXPECT_EQ(headers["authorization"], *c.authorization) << c.body;
    } else {
      EXPECT_FALSE(headers.contains("authorization")) << c.body;
    }
  }
}

TEST(CertifiedAnswer, EnvelopesFromTheCoresAnswers) {
  testsupport::FakeCore core;
  const settings::proxy_config::Config config = config_for(core.base_url());
  const ordered_json certified = ordered_json::parse(
      R"({"status":"certified","answer":"42","zone":"A","support_ids":["f1","f2"],"certificate_reasons":["r"]})");
  struct Case {
    std::string name;
    json script;
    ordered_json expected;
    std::string assurance;
    bool warned;
  };
  const std::vector<Case> cases = {
      {"certified, trimmed, extra members dropped",
       {{"json", {{"status", "certified"}, {"answer", "  42 \n"}, {"zone", "A"}, {"support_ids", json::array({"f1", "f2"})},
                  {"certificate_reasons", json::array({"r"})}, {"tier", 1}, {"reason", "x"}}}},
       certified, "zone-a-certified", false},
      {"certified without lists", {{"json", {{"status", "certified"}, {"answer", "0"}, {"zone", "A"}}}},
       ordered_json::parse(R"({"status":"certified","answer":"0","zone":"A","support_ids":[],"certificate_reasons":[]})"),
       "zone-a-certified", false},
      {"zone B", {{"json", {{"status", "certified"}, {"answer", "42"}, {"zone", "B"}}}}, kAbstained,
       "certified-abstention", false},
      {"zone a", {{"json", {{"status", "certified"}, {"answer", "42"}, {"zone", "a"}}}}, kAbstained,
       "certified-abstention", false},
      {"status Certified", {{"json", {{"status", "Certified"}, {"answer", "42"}, {"zone", "A"}}}}, kAbstained,
       "certified-abstention", false},
      {"don't know in capitals", {{"json", {{"status", "certified"}, {"answer", "I DON'T KNOW yet"}, {"zone", "A"}}}},
       kAbstained, "certified-abstention", false},
      {"answer 0 as a number", {{"json", {{"status", "certified"}, {"answer", 0}, {"zone", "A"}}}}, kAbstained,
       "certified-abstention", false},
      {"blank answer", {{"json", {{"status", "certified"}, {"answer", "  "}, {"zone", "A"}}}}, kAbstained,
       "certified-abstention", false},
      {"core abstains with its own reason", {{"json", {{"status", "abstained"}, {"reason", "core's own"}}}},
       kAbstained, "certified-abstention", false},
      {"core answers a list", {{"json", {1, 2}}}, kAbstained, "certified-abstention", false},
      {"core answers 401", {{"status", 401}, {"json", {{"detail", "bad key"}}}}, kAbstained, "certified-abstention",
       false},
      {"core answers 200 with text", {{"body", "<html>oops</html>"}}, kAbstained, "certified-abstention", true},
      {"core drops the connection", {{"drop", true}}, kAbstained, "certified-abstention", true},
  };
  for (const auto& c : cases) {
    core.reset();
    core.route("POST /memory/certified-answer", c.script);
    testsupport::LogCapture log("harness.server");
    auto [envelope, assurance] = relay(config, R"({"plan": {"op": "COUNT"}})");
    EXPECT_EQ(envelope.dump(), c.expected.dump()) << c.name;
    EXPECT_EQ(assurance, c.assurance) << c.name;
    const bool warned = log.text().find("certified-answer daemon call failed: ") != std::string::npos;
    EXPECT_EQ(warned, c.warned) << c.name << "\n" << log.text();
  }
}

TEST(CertifiedAnswer, CoreDownOrSlowAbstainsWithOneWarning) {
  std::uint16_t port;
  {
    testsupport::FakeCore gone;
    port = gone.port();
  }
  {
    testsupport::LogCapture log("harness.server");
    auto [envelope, assurance] = relay(config_for("http://127.0.0.1:" + std::to_string(port)), R"({"plan": {}})");
    EXPECT_EQ(envelope, kAbstained);
    EXPECT_EQ(assurance, "certified-abstention");
    EXPECT_NE(log.text().find("certified-answer daemon call failed: ConnectError"), std::string::npos) << log.text();
  }
  testsupport::FakeCore slow;
  slow.route("POST /memory/certified-answer",
             {{"delay", 2}, {"json", {{"status", "certified"}, {"answer", "late"}, {"zone", "A"}}}});
  testsupport::LogCapture log("harness.server");
  auto [envelope, assurance] =
      relay(config_for(slow.base_url()), R"({"plan": {}})", {}, upstream::uniform_timeouts(std::chrono::milliseconds(300)));
  EXPECT_EQ(envelope, kAbstained);
  EXPECT_NE(log.text().find("certified-answer daemon call failed: ReadTimeout"), std::string::npos) << log.text();
}

TEST(CertifiedAnswer, RouteRepliesWithTheAssuranceHeaderAndCapsItsBody) {
  testsupport::FakeCore core;
  core.route("POST /memory/certified-answer",
             {{"json", {{"status", "certified"}, {"answer", "7"}, {"zone", "A"}, {"support_ids", json::array({"a"})}}}});
  server::AppOptions options;
  const std::string core_url = core.base_url();
  options.state_sources.load_config = [core_url] {
    settings::proxy_config::Config c;
    c.tessary.core_url = core_url;
    return c;
  };
  testsupport::ServedApp<server::ProxyApp> proxy(options);
  auto post = [&](const std::string& body, const std::string& extra = "") {
    return testsupport::raw_exchange(proxy.port(), "POST /quillmere/v1/certified-answer HTTP/1.1\r\nHost: localhost\r\n" +
                                                       extra + "Content-Length: " + std::to_string(body.size()) +
                                                       "\r\nConnection: close\r\n\r\n" + body);
  };
  auto assurance_of = [](const std::string& raw) {
    auto pos = raw.find("x-quillmere-answer-assurance: ");
    if (pos == std::string::npos) return std::string("<absent>");
    pos += 30;
    return raw.substr(pos, raw.find("\r\n", pos) - pos);
  };

  auto ok = post(R"({"plan": {"op": "COUNT"}})");
  EXPECT_EQ(testsupport::raw_status(ok), 200) << ok;
  EXPECT_EQ(assurance_of(ok), "zone-a-certified");
  EXPECT_EQ(common::parse_json(testsupport::raw_body(ok))["answer"], "7");

  auto no_plan = post("{}");
  EXPECT_EQ(testsupport::raw_status(no_plan), 200);
  EXPECT_EQ(assurance_of(no_plan), "certified-abstention");
  EXPECT_EQ(common::parse_json(testsupport::raw_body(no_plan)), typed_plan_abstention());

  // Exactly 1 MiB passes; one byte more is refused without asking the core.
  std::string padded = R"({"plan": {"op": "COUNT"}, "pad": ")";
  const std::string tail = "\"}";
  std::string at_cap = padded + std::string(roads::CERTIFIED_ANSWER_MAX_BODY_BYTES - padded.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(at_cap.size(), roads::CERTIFIED_ANSWER_MAX_BODY_BYTES);
  core.reset();
  core.route("POST /memory/certified-answer", {{"json", {{"status", "certified"}, {"answer", "7"}, {"zone", "A"}}}});
  EXPECT_EQ(testsupport::raw_status(post(at_cap)), 200);
  EXPECT_EQ(core.requests().size(), 1u);

  auto over = post(at_cap + " ");
  EXPECT_EQ(testsupport::raw_status(over), 413) << over.substr(0, 300);
  EXPECT_EQ(assurance_of(over), "certified-abstention");
  EXPECT_EQ(common::parse_json(testsupport::raw_body(over))["detail"]["error"]["message"],
            "Request body exceeds 1048576 bytes");
  // A chunked body without a length is cut while it arrives.
  std::string chunked = "POST /quillmere/v1/certified-answer HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n"
                        "Connection: close\r\n\r\n";
  for (int i = 0; i < 17; ++i) chunked += "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
  chunked += "0\r\n\r\n";
  auto streamed = testsupport::raw_exchange(proxy.port(), chunked);
  EXPECT_EQ(testsupport::raw_status(streamed), 413);
  EXPECT_EQ(core.requests().size(), 1u);
}
