// The Messages road with a core: the block at the head of the top-level
// system field, what changed since in the newest user turn, the one registration of a session, the turn
// records and their figures, and the request that goes on when the core is
// down.
#include <gtest/gtest.h>

#include "common/net/http.hpp"
#include "road_fixture.hpp"

using nlohmann::json;
using nlohmann::ordered_json;
using roadtest::Road;
using testsupport::raw_status;

namespace {

const std::string kAnswer =
    R"({"id":"msg_1","content":[{"type":"text","text":"ok"}],"usage":{"input_tokens":1200,"output_tokens":80,"cache_read_input_tokens":1000}})";

const std::string kNotes = "Project notes:\n- indent: tabs\n- tests: pytest, in tests/\n- money: integer cents";
const std::string kChangedNotes = "Project notes:\n- indent: spaces\n- tests: pytest, in tests/\n- money: integer cents";

std::string request(const ordered_json& system, const std::string& question) {
  ordered_json body;
  body["model"] = "claude-sonnet-4";
  body["max_tokens"] = 32;
  if (!system.is_null()) body["system"] = system;
  body["messages"] = ordered_json::array({{{"role", "user"}, {"content", question}}});
  return body.dump();
}

TEST(MessagesContext, BlockDeltaAndSkipInTheSystemField) {
  Road road({"anthropic"});
  roadtest::script_core(road.fake, "aa11", kNotes);
  road.fake.script_one("/v1/messages", {{"body", kAnswer}, {"headers", {{"Content-Type", "application/json"}}}});
  const std::vector<std::pair<std::string, std::string>> session = {{"x-session-id", "ses-msg"}};

  // First request: the block first, with its cache breakpoint; the client's string second.
  ASSERT_EQ(raw_status(road.exchange("POST", "/v1/messages", request("Be brief.", "q1"), session)), 200);
  auto sent = road.fake.wait_requests("/v1/messages", 1);
  ASSERT_EQ(sent.size(), 1u);
  auto first = roadtest::sent_body(sent[0]);
  ASSERT_TRUE(first["system"].is_array());
  ASSERT_EQ(first["system"].size(), 2u);
  EXPECT_TRUE(roadtest::holds_block(first["system"][0]["text"], "aa11", kNotes));
  EXPECT_EQ(first["system"][0]["cache_control"].dump(), R"({"type":"ephemeral"})");
  EXPECT_EQ(first["system"][1].dump(), R"({"type":"text","text":"Be brief."})");
  EXPECT_EQ(roadtest::occurrences(sent[0]["body"], "cache_control"), 1u);

  // The client sends the block back, hash unchanged: the system goes out as sent.
  ASSERT_EQ(raw_status(road.exchange("POST", "/v1/messages", request(first["system"], "q2"), session)), 200);
  auto second = roadtest::sent_body(road.fake.wait_requests("/v1/messages", 2).at(1));
  EXPECT_EQ(second["system"], first["system"]);

  // The core's block changed: the system still opens with the block the
  // conversation began with, byte for byte (the provider's cached prefix
  // holds), and what changed goes last, into the newest user turn, with no
  // breakpoint of its own.
  roadtest::script_core(road.fake, "bb22", kChangedNotes, {{"delta_text", "tabs became spaces"}});
  ASSERT_EQ(raw_status(road.exchange("POST", "/v1/messages", request(first["system"], "q3"), session)), 200);
  auto third = roadtest::sent_body(road.fake.wait_requests("/v1/messages", 3).at(2));
  EXPECT_EQ(third["system"], first["system"]);
  ASSERT_EQ(third["messages"].size(), 1u);
  const auto& turn = third["messages"][0]["content"];
  ASSERT_EQ(turn.size(), 2u) << third.dump();
  EXPECT_EQ(turn[0].dump(), R"({"type":"text","text":"q3"})");
  EXPECT_EQ(turn[1].size(), 2u);  // "type" and "text" only, no breakpoint
  const std::string delta = turn[1]["text"];
  EXPECT_EQ(delta.rfind("<!-- ty:delta from_hash=aa11 to_hash=bb22 ts=", 0), 0u) << delta;
  EXPECT_NE(delta.find(" -->\n- indent: spaces\n<!-- /ty -->"), std::string::npos) << delta;

  // A client that does not send the block back gets the same head placed
  // again, and the change after its question.
  ASSERT_EQ(raw_status(road.exchange("POST", "/v1/messages", request(nullptr, "q4"), session)), 200);
  auto fourth = roadtest::sent_body(road.fake.wait_requests("/v1/messages", 4).at(3));
  ASSERT_EQ(fourth["system"].size(), 1u);
  EXPECT_EQ(fourth["system"][0], first["system"][0]);
  EXPECT_EQ(fourth["messages"][0]["content"][1]["text"], delta);

  road.fake.wait_requests("/sessions", 1);
  EXPECT_EQ(road.fake.requests("/sessions").size(), 1u);
  auto rows = roadtest::telemetry_rows_in_turn_order(road.fake, 4);
  std::vector<bool> injected;
  for (const auto& r : rows) injected.push_back(r["injected"]);
  EXPECT_EQ(injected, (std::vector<bool>{true, false, true, true}));
  const auto& row = rows[0];
  EXPECT_EQ(row["session_id"], "ses-msg");
  EXPECT_EQ(row["provider"], "anthropic");
  EXPECT_EQ(row["model"], "claude-sonnet-4");
  EXPECT_EQ(row["block_hash"], "aa11");
  EXPECT_EQ(row["actual_input_tokens"], 1200 + 1000);  // Anthropic's input leaves out the cache read
  EXPECT_EQ(row["actual_output_tokens"], 80);
  EXPECT_EQ(row["cached_input_tokens"], 1000);
  EXPECT_EQ(row["cache_measurement_source"], "anthropic.cache_read_input_tokens");
  EXPECT_EQ(row["injected_context_tokens"], 40);
  EXPECT_EQ(row["counterfactual_input_tokens"], 2200 - 40 + 5000);  // the session's one claim
  EXPECT_EQ(row["latency_ms_ttft"], row["latency_ms_total"]);
  EXPECT_EQ(row["incomplete"], false);
  EXPECT_EQ(row["tokens_estimated"], false);  // the provider's usage
  for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_TRUE(rows[i]["counterfactual_input_tokens"].is_null()) << i;
}

TEST(MessagesContext, StreamedAndErrorTurnRecords) {
  Road road({"anthropic"});
  roadtest::script_core(road.fake, "aa11", "Notes.");
  const std::vector<std::string> pieces = {
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"m\"}}\n\n",
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"Hello, world\"}}\n\n",
      "event: message_delta\ndata: {\"type\":\"message_delta\",\"usage\":{\"input_tokens\":25,\"output_tokens\":2,\"cache_read_input_tokens\":10}}\n\n",
      "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"};
  road.fake.script("/v1/messages", json::array({{{"chunks", pieces}, {"headers", {{"Content-Type", "text/event-stream"}}}},
                                                {{"status", 429}, {"body", R"({"type":"error"})"}}}));
  std::string streamed = request("S", "q1");
  streamed.insert(1, "\"stream\":true,");
  ASSERT_EQ(raw_status(road.exchange("POST", "/v1/messages", streamed, {{"x-session-id", "ses-s"}})), 200);
  ASSERT_EQ(raw_status(road.exchange("POST", "/v1/messages", request("S", "q2"), {{"x-session-id", "ses-s"}})), 429);
  auto rows = roadtest::telemetry_rows(road.fake, 2);
  const auto& stream_row = rows[0]["incomplete"] == false ? rows[0] : rows[1];
  const auto& error_row = rows[0]["incomplete"] == false ? rows[1] : rows[0];
  EXPECT_EQ(stream_row["actual_input_tokens"], 25 + 10);  // reported by the stream, cache reads included
  EXPECT_EQ(stream_row["actual_output_tokens"], 2);  // the provider's count, not the relay's 3
  EXPECT_EQ(stream_row["cached_input_tokens"], 10);
  EXPECT_EQ(stream_row["cache_measurement_source"], "anthropic.cache_read_input_tokens");
  EXPECT_EQ(stream_row["tokens_estimated"], false);
  EXPECT_FALSE(stream_row["latency_ms_ttft"].is_null());
  EXPECT_EQ(error_row["incomplete"], true);
  EXPECT_TRUE(error_row["actual_input_tokens"].is_null());
  EXPECT_TRUE(error_row["counterfactual_input_tokens"].is_null());
}

TEST(MessagesContext, CoreDownForwardsWithoutContextAndCounts) {
  testsupport::FakeProvider provider;
  provider.script_one("/v1/messages", {{"body", kAnswer}});
  const auto closed = testsupport::free_loopback_port();
  testsupport::ProxyProcess proxy(testsupport::harness_toml("http://127.0.0.1:" + std::to_string(closed),
                                                            {{"anthropic", provider.base_url()}}));
  common::net::ClientRequest req;
  req.method = "POST";
  req.url = proxy.url("/v1/messages");
  req.headers.add("Content-Type", "application/json");
  req.body = request("Be brief.", "q1");
  EXPECT_EQ(common::net::fetch_blocking(req).status, 200);
  auto forwarded = roadtest::sent_body(provider.wait_requests("/v1/messages", 1).at(0));
  EXPECT_EQ(forwarded["system"], "Be brief.");
  common::net::ClientRequest health;
  health.url = proxy.url("/health/detail");
  auto detail = json::parse(common::net::fetch_blocking(health).body);
  EXPECT_EQ(detail["fail_open"]["counts"]["core_offline:inject"], 1) << detail.dump();
}

}  // namespace
