// GET /system/decisions: the bridges' counters as the core serves them, in
// process with counts in them, and on the real `api` command.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/net/http.hpp"
#include "core/api/app.hpp"
#include "core/api_server/route_table.hpp"
#include "support/api_process.hpp"
#include "support/loopback.hpp"
#include "support/scripted_decision_client.hpp"
#include "support/user_home.hpp"
#include "engine/overlay/system/decision_routes.hpp"
#include "engine/memory/base/decisions/install_key.hpp"
#include "engine/memory/policy/bridges/decision_counters.hpp"
#include "engine/memory/policy/bridges/private_context_policy.hpp"
#include "engine/memory/policy/bridges/private_gate_policy.hpp"

namespace {

namespace api = core::api;
namespace bridges = engine::memory::bridges;
namespace net = common::net;
using json = nlohmann::ordered_json;

// Drives the bridges with scripted outcomes first and then reads the route over a real socket, so
// the counts it expects follow from the three calls below.
TEST(DecisionRoute, ServesCountsWithoutContent) {
  testsupport::UserHome home;
  engine::memory::decisions::reset_process_install_key();
  // The counters belong to the process, not to the app made below, so they are cleared here and
  // again at the end to keep this test and others apart.
  bridges::reset_decision_counters();
  testsupport::ScriptedDecisionClient client;
  // The outcomes are used up in order: the first gate call is decided, the second finds the engine
  // unavailable, and the context plan meets a contract breach.
  client.answer(json::parse(R"({"action":"novel","reason_code":"sketch_novel","max_similarity":0.2,
                                "policy_version":"quillmere-gate/1"})"))
      .fail(testsupport::DecisionFailure::unavailable)
      .fail(testsupport::DecisionFailure::contract);
  bridges::route_gate("preflight", json::object(), {std::nullopt, &client});
  bridges::route_gate("preflight", json::object(), {std::nullopt, &client});
  // The id and the text are chosen to be recognisable, because the served body is searched for
  // them below.
  const std::vector<engine::memory::store::Proposed> candidates{
      {engine::memory::store::Routable{.id = 4242, .kind = "fact", .text = "private words"}, 0.5}};
  bridges::plan_context_candidates(candidates, 0, {.decision = {std::nullopt, &client}});

  api::CoreApp app;
  core::api_server::register_core_routes(app);
  engine::overlay::register_decision_routes(app);
  testsupport::ServerThread server([&](net::Request& r, net::ResponseWriter& w) { return app.handle(r, w); });
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\nConnection: close\r\n";
  const std::string reply = testsupport::raw_exchange(server.port(), "GET /system/decisions HTTP/1.1\r\n" + host + "\r\n");
  ASSERT_EQ(testsupport::raw_status(reply), 200) << reply;
  const std::string body = testsupport::raw_body(reply);
  // The two gate calls give decided 1 and one fallback, the plan decided 0 and one fallback.
  // ordered_json also compares the order of keys, so context.plan.v2 must come first although the
  // gate ran before it.
  EXPECT_EQ(json::parse(body),
            json::parse(R"({"transport":"local","operations":{
              "context.plan.v2":{"decided":0,"fallbacks":{"PrivateEngineContractError":1},
                                 "last_fallback":"PrivateEngineContractError: scripted contract breach"},
              "gate.route.v1":{"decided":1,"fallbacks":{"PrivateEngineUnavailable":1},
                               "last_fallback":"PrivateEngineUnavailable: private engine is unavailable"}}})"));
  // The inputs of the calls must not show up in the reply: the candidate's id and words, and the
  // name passed to the gate.
  for (const char* leak : {"4242", "private words", "context_", "preflight"})
    EXPECT_EQ(body.find(leak), std::string::npos) << leak;

  // The core's origin policy stands in front of it like every route.
  const std::string evil = testsupport::raw_exchange(
      server.port(), "GET /system/decisions HTTP/1.1\r\n" + host + "Origin: https://evil.example\r\n\r\n");
  // The request differs from the one answered with 200 only in its Origin header, so the refusal
  // is due to that.
  EXPECT_EQ(testsupport::raw_status(evil), 403);
  bridges::reset_decision_counters();
}

TEST(DecisionRoute, AnswersOnTheApiCommand) {
  // The command is a process of its own with its own counters, so nothing counted in this test
  // program can appear in its answer.
  testsupport::ApiProcess process;
  net::ClientRequest request;
  request.method = "GET";
  request.url = process.url("/system/decisions");
  const auto response = net::fetch_blocking(std::move(request));
  EXPECT_EQ(response.status, 200);
  // Without a decision taken, operations is an empty object: an operation is not listed with
  // zeros.
  EXPECT_EQ(json::parse(response.body), json::parse(R"({"transport":"local","operations":{}})"));
}

}  // namespace
