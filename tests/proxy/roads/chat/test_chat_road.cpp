// The Chat Completions and Responses roads through the real executable:
// the proxy started with `start` in a private home, a scripted provider and a
// scripted core on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "common/json_text.hpp"
#include "support/fake_provider.hpp"
#include "support/loopback.hpp"
#include "support/proxy_process.hpp"

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::FakeProvider;
using testsupport::raw_body;
using testsupport::raw_status;

namespace {

// The default hash and text of context_payload. Tests compare the forwarded markers and the
// recorded block_hash with these constants, so both sides of each check come from the same place.
const char* kBlockHash = "abc123def456";
const char* kBlockText = "PROJECT STATE\nsrc/app.py: main entry";

// The two token figures feed arithmetic checked later: with 120 input tokens reported by the
// provider, the record's counterfactual is 120 - 1200 + 50000 = 48920. A test that needs another
// block passes its own hash and text, or edits the returned object before scripting it.
json context_payload(const std::string& hash = kBlockHash, const std::string& text = kBlockText) {
  return {{"block_text", text},      {"block_hash", hash},         {"block_built_at", "2026-12-17T10:00:00Z"},
          {"token_count", 1200},     {"expiry_hint_s", 3600},      {"raw_codebase_tokens", 50000}};
}

// A scripted provider, a scripted core and the proxy between them.
struct Road {
  // The core's answers are scripted before the proxy is started, so even its earliest call finds
  // them. The active project is proj-a, which is what requests without a project in their path are
  // expected to be filed under.
  explicit Road(bool core_up = true) {
    core.script_one("/context/injection", {{"body_json", context_payload()}});
    core.script_one("/sessions", {{"body_json", {{"watcher_session_id", "w-1"}}}});
    core.script_one("/telemetry/session", {{"body_json", {{"ok", true}}}});
    core.script_one("/api/projects/active", {{"body_json", {{"active", true}, {"project_id", "proj-a"}}}});
    std::string core_url = core.base_url();
    // The scripted core still runs in this case, but the proxy is pointed at a port without a
    // listener, so its calls to the core fail to connect.
    if (!core_up) core_url = "http://127.0.0.1:" + std::to_string(closed_port());
    // Started last because the configuration needs the real addresses of both scripted servers,
    // which exist only once those members are constructed.
    proxy = std::make_unique<testsupport::ProxyProcess>(
        testsupport::harness_toml(core_url, {{"openai", provider.base_url()}}));
  }

  // The port is read before the local server is destroyed on return, so the caller gets a number
  // whose listener has just gone away.
  static std::uint16_t closed_port() {
    FakeProvider gone;
    return gone.port();
  }

  // Text in headers is spliced in just before Content-Length, so each line in it must end with its
  // own CRLF. The length is counted in bytes from the body, which goes out exactly as given,
  // malformed JSON included. Connection: close marks the end of the exchange.
  std::string post(const std::string& path, const std::string& body, const std::string& headers = "") {
    return testsupport::raw_exchange(
        proxy->port(), "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer sk-client-key\r\n" +
                           headers + "Content-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\n\r\n" + body,
        30000ms);
  }

  // Waits for index + 1 rows, because a record can reach the core after the client has its answer.
  // If too few arrive it returns a JSON null, so callers assert is_object() before they read
  // fields. The index counts arrivals, not requests.
  json telemetry_row(std::size_t index = 0) {
    auto rows = core.wait_requests("/telemetry/session", index + 1);
    if (rows.size() <= index) return nullptr;
    return FakeProvider::body_json(rows[index]);
  }

  /// Row `index` of the first `count` in the order of their session's
  /// requests (user turn, then invocation): rows of requests on different
  /// connections may reach the core in any order.
  json telemetry_row_in_turn_order(std::size_t index, std::size_t count) {
    // All count rows must be in before sorting: with one missing, a later request could take the
    // place of an earlier one. Callers pass an index below count, as the lookup at the end is not
    // checked.
    auto raw = core.wait_requests("/telemetry/session", count);
    if (raw.size() < count) return nullptr;
    std::vector<json> rows;
    for (const auto& r : raw) rows.push_back(FakeProvider::body_json(r));
    // Pairs compare by user turn first and by invocation only within the same turn, so (1, 2)
    // sorts before (2, 1).
    std::stable_sort(rows.begin(), rows.end(), [](const json& a, const json& b) {
      return std::make_pair(a["user_turn_number"].get<int>(), a["model_invocation_index"].get<int>()) <
             std::make_pair(b["user_turn_number"].get<int>(), b["model_invocation_index"].get<int>());
    });
    return rows[index];
  }

  // The order of these members matters: both servers are constructed before the constructor body
  // asks for their addresses, and the proxy, declared last, is destroyed first, while the servers
  // still exist.
  FakeProvider provider;
  FakeProvider core;
  std::unique_ptr<testsupport::ProxyProcess> proxy;
};

// The + 2 keeps the CRLF that ends the last header line, so has_header can match that line like
// the others. The body is cut off, so text in an answer cannot pass for a header.
std::string head_of(const std::string& raw) { return raw.substr(0, raw.find("\r\n\r\n") + 2); }
// Matches a complete line, with a CRLF on both sides, and is case-sensitive. A name or value that
// is only part of a longer line does not count, nor does the status line, which has no CRLF before
// it.
bool has_header(const std::string& raw, const std::string& line) {
  return head_of(raw).find("\r\n" + line + "\r\n") != std::string::npos;
}

// Holds one system and one user message, so a request with the block placed in front reaches the
// provider with three. Tests that need streaming or tools parse this text and add members to it.
const std::string kChatBody =
    R"({"model":"gpt-4o","messages":[{"role":"system","content":"You are terse."},)"
    R"({"role":"user","content":"Where is the entry point?"}]})";

// The provider's own bytes: spacing and member order a re-serialisation
// would change.
const std::string kCompletion =
    "{\"id\": \"chatcmpl-1\", \"object\": \"chat.completion\", \"model\": \"gpt-4o\",  \"choices\": [{\"index\": 0, "
    "\"message\": {\"role\": \"assistant\", \"content\": \"In src/app.py \\u2014 main.\"}, \"finish_reason\": "
    "\"stop\"}], \"usage\": {\"prompt_tokens\": 120, \"completion_tokens\": 30, \"prompt_tokens_details\": "
    "{\"cached_tokens\": 64}}, \"zeta\": 1.50}";

}  // namespace

// Follows one request through all its outlets in turn: the answer to the client, the request at
// the provider, the context fetch and registration at the core, and finally the usage record.
TEST(ChatRoad, NonStreamedAnswerIsRelayedWithContextPlacedAndOneRecord) {
  Road road;
  // Set-Cookie and x-request-id are scripted together to show that the relay is selective: the
  // request id must reach the client and the cookie must not.
  road.provider.script_one("/v1/chat/completions",
                           {{"body", kCompletion},
                            {"headers", json::array({json::array({"Content-Type", "application/json"}),
                                                     json::array({"x-request-id", "req-7"}),
                                                     json::array({"Set-Cookie", "track=1"})})}});
  auto raw = road.post("/v1/chat/completions", kChatBody, "x-session-id: s-road-1\r\n");
  ASSERT_EQ(raw_status(raw), 200) << raw;
  EXPECT_EQ(raw_body(raw), kCompletion);
  for (const char* line : {"X-Quillmere-Route: openai", "X-Quillmere-Protocol: openai-chat",
                           "x-quillmere-answer-assurance: measured-risk-unverified", "x-request-id: req-7"})
    EXPECT_TRUE(has_header(raw, line)) << line << "\n" << head_of(raw);
  EXPECT_EQ(head_of(raw).find("Set-Cookie"), std::string::npos);

  // The provider got the client's request with the block first, in a
  // system message of its own before the client's, and the client's own
  // credential.
  auto sent = road.provider.requests("/v1/chat/completions");
  // A hard assertion, because the element is read on the next line and an empty list would make
  // that access invalid.
  ASSERT_EQ(sent.size(), 1u);
  json forwarded = FakeProvider::body_json(sent[0]);
  ASSERT_EQ(forwarded["messages"].size(), 3u);
  EXPECT_EQ(forwarded["messages"][0]["role"], "system");
  const std::string system = forwarded["messages"][0]["content"];
  // Searching backwards from position 0 can match only at the very start, so this is a starts-with
  // test. The timestamp after ts= varies and is left out of the comparison.
  EXPECT_EQ(system.rfind(std::string("<!-- ty:hash=") + kBlockHash + " ts=", 0), 0u) << system;
  // The block (padded by the shim up to the provider's prompt-cache size)
  // and its closing marker.
  EXPECT_NE(system.find(std::string(" -->\n") + kBlockText + "\n"), std::string::npos) << system;
  const std::string tail = "\n<!-- /ty -->";
  EXPECT_EQ(system.compare(system.size() - tail.size(), tail.size(), tail), 0) << system;
  // The opening marker has its own ty:hash= at offset 5, so a search from offset 10 skips it and
  // finds only a second block.
  EXPECT_EQ(system.find("ty:hash=", 10), std::string::npos);  // placed once
  EXPECT_EQ(forwarded["messages"][1], json({{"role", "system"}, {"content", "You are terse."}}));
  EXPECT_EQ(forwarded["messages"][2], json({{"role", "user"}, {"content", "Where is the entry point?"}}));
  EXPECT_EQ(FakeProvider::header(sent[0], "authorization"), "Bearer sk-client-key");

  // The core: one context fetch for the default project, one registration.
  auto fetches = road.core.requests("/context/injection");
  ASSERT_EQ(fetches.size(), 1u);
  // The request path names no project, so proj-a can only have come from the core's answer about
  // the active project.
  EXPECT_NE(fetches[0]["query"].get<std::string>().find("project_id=proj-a"), std::string::npos);
  road.core.wait_requests("/sessions", 1);  // announced beside the request
  auto registrations = road.core.requests("/sessions");
  ASSERT_EQ(registrations.size(), 1u);
  json registration = FakeProvider::body_json(registrations[0]);
  EXPECT_EQ(registration["project_id"], "proj-a");
  EXPECT_EQ(registration["context_hash"], kBlockHash);
  EXPECT_EQ(registration["client_id"], "tessary-orvo-harness");

  json row = road.telemetry_row();
  ASSERT_TRUE(row.is_object());
  // Ties the usage record to the registration: both must carry the same session id, whatever value
  // the proxy chose for it.
  EXPECT_EQ(row["session_id"], registration["session_id"]);
  EXPECT_EQ(row["project_id"], "proj-a");
  EXPECT_EQ(row["provider"], "openai");
  EXPECT_EQ(row["model"], "gpt-4o");
  EXPECT_EQ(row["actual_input_tokens"], 120);
  EXPECT_EQ(row["actual_output_tokens"], 30);
  EXPECT_EQ(row["cached_input_tokens"], 64);
  EXPECT_EQ(row["cache_measurement_source"], "openai.cached_tokens");
  EXPECT_EQ(row["block_hash"], kBlockHash);
  EXPECT_EQ(row["injected"], true);
  EXPECT_EQ(row["injected_context_tokens"], 1200);
  // The provider's 120 input tokens, less the 1200 of the block, plus the 50000 of the whole
  // codebase, which gives 48920.
  EXPECT_EQ(row["counterfactual_input_tokens"], 120 - 1200 + 50000);
  EXPECT_EQ(row["baseline_full_repo"], 50000);
  EXPECT_EQ(row["cache_eligible"], true);
  EXPECT_EQ(row["cache_hit_estimated"], false);
  // A non-streamed answer arrives as a whole, so the time to the first token and the total time
  // are the same figure.
  EXPECT_EQ(row["latency_ms_ttft"], row["latency_ms_total"]);
  EXPECT_EQ(row["primary_output_eligible"], true);
  EXPECT_EQ(row["incomplete"], false);
  EXPECT_EQ(row["user_turn_number"], 1);
}

TEST(ChatRoad, StreamedAnswerIsByteIdenticalAndRecordedWhenItEnds) {
  Road road;
  // The second chunk ends in the middle of an event and the third completes it. The usage sits in
  // that split event, so the proxy can record 300 and 40 only if it joins the pieces before
  // reading them.
  const std::vector<std::string> chunks = {
      "data: {\"id\":\"c\",\"choices\":[{\"delta\":{\"role\":\"assistant\",\"content\":\"In src/\"}}]}\n\n",
      "data: {\"id\":\"c\",\"choices\":[{\"delta\":{\"content\":\"app.py\"}}]}\n\ndata: {\"id\":\"c\",\"choices\":[],",
      "\"usage\":{\"prompt_tokens\":300,\"completion_tokens\":40}}\n\n",
      "data: [DONE]\n\n"};
  road.provider.script_one("/v1/chat/completions",
                           {{"chunks", chunks}, {"headers", {{"Content-Type", "text/event-stream"}}}});
  json body = json::parse(kChatBody);
  body["stream"] = true;
  auto raw = road.post("/v1/chat/completions", body.dump());
  ASSERT_EQ(raw_status(raw), 200) << raw;
  std::string expected;
  for (const auto& c : chunks) expected += c;
  // The joined body is compared, so the relay may cut its writes anywhere as long as no byte is
  // added, lost or reordered.
  EXPECT_EQ(raw_body(raw), expected);
  EXPECT_TRUE(has_header(raw, "Content-Type: text/event-stream"));
  EXPECT_TRUE(has_header(raw, "x-quillmere-answer-assurance: measured-risk-unverified"));

  json row = road.telemetry_row();
  ASSERT_TRUE(row.is_object());
  EXPECT_EQ(row["actual_input_tokens"], 300);
  EXPECT_EQ(row["actual_output_tokens"], 40);
  EXPECT_EQ(row["incomplete"], false);
  EXPECT_EQ(row["injected"], true);
  EXPECT_EQ(row["tokens_estimated"], false);  // the provider reported the usage
  EXPECT_TRUE(row["latency_ms_ttft"].is_number_integer());
  // Equality is allowed, since on loopback the first and the last bytes can fall within the same
  // millisecond.
  EXPECT_GE(row["latency_ms_total"].get<long>(), row["latency_ms_ttft"].get<long>());
}

// The proxy recognises this kind of request by its prompt text. It is forwarded without a block
// and without registering a session, yet it still leaves a record, marked as not eligible for
// primary output.
TEST(ChatRoad, EditorTitleRequestPassesWithoutCoreCall) {
  Road road;
  road.provider.script_one("/v1/chat/completions", {{"body", kCompletion}});
  const std::string title_body =
      R"({"model":"gpt-4o","messages":[{"role":"user","content":"Given the following... please reply with a title )"
      R"(for the chat that is 3-4 words in length, all words used should be directly related to the content of )"
      R"(the chat, avoid using verbs unless they are directly related to the content of the chat, no additional )"
      R"(text or explanation, you don't need ending punctuation.\n\nHow do I parse TOML?"}]})";
  auto raw = road.post("/v1/chat/completions", title_body);
  ASSERT_EQ(raw_status(raw), 200) << raw;
  auto sent = road.provider.requests("/v1/chat/completions");
  ASSERT_EQ(sent.size(), 1u);
  // Searches the raw body, so a marker in any message or member would be found.
  EXPECT_EQ(sent[0]["body"].get<std::string>().find("ty:hash="), std::string::npos);
  json row = road.telemetry_row();
  ASSERT_TRUE(row.is_object());
  EXPECT_EQ(row["primary_output_eligible"], false);
  EXPECT_EQ(row["injected"], false);
  EXPECT_TRUE(row["block_hash"].is_null());
  // These zero counts are read after the record has arrived, so the request has gone through the
  // proxy by then and the absence of calls means something.
  EXPECT_EQ(road.core.requests("/context/injection").size(), 0u);
  EXPECT_EQ(road.core.requests("/sessions").size(), 0u);
}

// With the core unreachable the client must still get the provider's answer. Each route counts its
// own forwarding without context, which is why one request is sent to each before the counters are
// read.
TEST(ChatRoad, CoreDownForwardsWithoutContextAndCountsTheFailOpen) {
  Road road(false);
  road.provider.script_one("/v1/chat/completions", {{"body", kCompletion}});
  auto raw = road.post("/projects/proj-x/v1/chat/completions", kChatBody);
  ASSERT_EQ(raw_status(raw), 200) << raw;
  EXPECT_EQ(raw_body(raw), kCompletion);
  auto sent = road.provider.requests("/v1/chat/completions");
  ASSERT_EQ(sent.size(), 1u);
  // Compares the message lists as JSON values: two messages in, the same two out, with nothing
  // placed in front.
  EXPECT_EQ(FakeProvider::body_json(sent[0])["messages"], json::parse(kChatBody)["messages"]);

  // The Responses road counts under its own route and forwards the body as
  // the client sent it.
  road.provider.script_one("/v1/responses", {{"body", "{}"}});
  const std::string responses_body = R"({"model":"gpt-4o","instructions":"Be brief.","input":"hi"})";
  ASSERT_EQ(raw_status(road.post("/v1/responses", responses_body)), 200);
  // Here the raw text is compared, which is stricter than the parsed comparison for chat above.
  // at(0) throws if nothing was forwarded, and the test then fails instead of reading past the
  // end.
  EXPECT_EQ(road.provider.requests("/v1/responses").at(0)["body"], responses_body);

  auto detail = testsupport::raw_exchange(road.proxy->port(),
                                          "GET /health/detail HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  json health = json::parse(raw_body(detail));
  // The keys join the reason and the route. One chat and one Responses request were sent, so each
  // counter must stand at exactly 1; a shared counter would show 2.
  EXPECT_EQ(health["fail_open"]["counts"]["core_offline:inject"], 1) << health.dump();
  EXPECT_EQ(health["fail_open"]["counts"]["core_offline:responses"], 1) << health.dump();
  EXPECT_NE(road.proxy->log().find("Forwarding request to upstream without context injection."), std::string::npos);
}

// Run once plain and once streamed, since a streaming client must also get a proper 502 status and
// not a 200 that breaks off.
TEST(ChatRoad, ProviderOnClosedPortGives502WithoutItsAddress) {
  for (bool stream : {false, true}) {
    FakeProvider core;
    std::uint16_t closed = Road::closed_port();
    // The provider address carries a recognisable path, so the checks below can tell whether any
    // part of that address shows up in the error sent to the client.
    testsupport::ProxyProcess proxy(testsupport::harness_toml(
        core.base_url(), {{"openai", "http://127.0.0.1:" + std::to_string(closed) + "/secret-path"}}));
    json body = json::parse(kChatBody);
    body["stream"] = stream;
    std::string text = body.dump();
    auto raw = testsupport::raw_exchange(proxy.port(), "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                       "Content-Length: " + std::to_string(text.size()) +
                                                           "\r\nConnection: close\r\n\r\n" + text);
    EXPECT_EQ(raw_status(raw), 502) << raw;
    EXPECT_EQ(raw_body(raw),
              R"({"error": {"message": "Upstream request failed (ConnectError). Check the provider URL, network )"
              R"(connection, and stored credential.", "type": "connection_error"}})");
    // Both searches cover the whole response, headers included, not just the message.
    EXPECT_EQ(raw.find("secret-path"), std::string::npos);
    EXPECT_EQ(raw.find(std::to_string(closed)), std::string::npos);
    EXPECT_TRUE(core.requests("/telemetry/session").empty());
  }
}

// The client asks for a stream, but with the edit_existing_file tool declared the proxy asks the
// provider for a whole answer and turns it into one event itself, so the tool call's arguments
// arrive in one piece.
TEST(ChatRoad, ContinueToolRequestGetsOneWholeChunk) {
  Road road;
  const std::string answer =
      R"({"id":"x","created":1,"model":"gpt-4o","choices":[{"index":0,"message":{"role":"assistant","tool_calls":)"
      R"([{"id":"t1","type":"function","function":{"name":"edit_existing_file","arguments":"{\"filepath\":\"a.py\"}"}}]},)"
      R"("finish_reason":"tool_calls"}],"usage":{"prompt_tokens":10,"completion_tokens":2}})";
  road.provider.script_one("/v1/chat/completions", {{"body", answer}});
  json body = json::parse(kChatBody);
  body["stream"] = true;
  // Set so that its removal can be checked: the forwarded request has stream false, and
  // stream_options must go along with it.
  body["stream_options"] = {{"include_usage", true}};
  body["tools"] = json::array({{{"type", "function"}, {"function", {{"name", "edit_existing_file"}}}}});
  auto raw = road.post("/v1/chat/completions", body.dump());
  ASSERT_EQ(raw_status(raw), 200) << raw;
  // The conversion renames message to delta and sets object to chat.completion.chunk, while id,
  // created, finish_reason and usage carry over. The exact text also fixes the member order and
  // the closing [DONE] event.
  EXPECT_EQ(raw_body(raw),
            R"(data: {"id":"x","object":"chat.completion.chunk","created":1,"model":"gpt-4o","choices":[{"index":0,)"
            R"("delta":{"role":"assistant","tool_calls":[{"id":"t1","type":"function","function":{"name":)"
            R"("edit_existing_file","arguments":"{\"filepath\":\"a.py\"}"}}]},"finish_reason":"tool_calls"}],)"
            R"("usage":{"prompt_tokens":10,"completion_tokens":2}})"
            "\n\ndata: [DONE]\n\n");
  auto sent = road.provider.requests("/v1/chat/completions");
  ASSERT_EQ(sent.size(), 1u);
  json forwarded = FakeProvider::body_json(sent[0]);
  EXPECT_EQ(forwarded["stream"], false);
  EXPECT_FALSE(forwarded.contains("stream_options"));
  json row = road.telemetry_row();
  ASSERT_TRUE(row.is_object());
  EXPECT_EQ(row["actual_input_tokens"], 10);
  EXPECT_EQ(row["incomplete"], false);
}

// Sends two requests in one session. The first has the block placed in front of its instructions;
// the second already carries it, and must be neither given another nor altered.
TEST(ResponsesRoad, BlockGoesIntoInstructionsAndAResendIsLeftAsItIs) {
  Road road;
  const std::string answer = R"({"id":"resp_1","output":[],"usage":{"input_tokens":70,"output_tokens":9,)"
                             R"("input_tokens_details":{"cached_tokens":12}}})";
  road.provider.script_one("/v1/responses", {{"body", answer}, {"headers", {{"Content-Type", "application/json"}}}});
  const std::string body = R"({"model":"gpt-4o","instructions":"Be brief.","input":"What does main do?"})";
  auto raw = road.post("/v1/responses", body, "x-session-id: s-resp\r\n");
  ASSERT_EQ(raw_status(raw), 200) << raw;
  EXPECT_EQ(raw_body(raw), answer);
  EXPECT_TRUE(has_header(raw, "X-Quillmere-Protocol: openai-responses"));
  EXPECT_TRUE(has_header(raw, "x-quillmere-answer-assurance: measured-risk-unverified"));

  auto sent = road.provider.requests("/v1/responses");
  ASSERT_EQ(sent.size(), 1u);
  json first = FakeProvider::body_json(sent[0]);
  const std::string instructions = first["instructions"];
  EXPECT_EQ(instructions.rfind(std::string("<!-- ty:hash=") + kBlockHash, 0), 0u) << instructions;
  // The closing marker is followed by a blank line and then the client's own text, so the two stay
  // apart within the single instructions string.
  EXPECT_NE(instructions.find(std::string(kBlockText) + "\n<!-- /ty -->\n\nBe brief."), std::string::npos);
  EXPECT_EQ(first["input"], "What does main do?");

  // Rows reach the core in the order of their requests only when one is in
  // before the next request (each request's record leaves from its own loop).
  ASSERT_TRUE(road.telemetry_row(0).is_object());

  // A client that sends the placed instructions again (continuing with
  // previous_response_id) gets them forwarded byte for byte.
  json again = json::parse(body);
  // Uses the string the provider received, not the client's original, so the second request
  // arrives with the markers already in it.
  again["instructions"] = instructions;
  again["previous_response_id"] = "resp_1";
  auto raw2 = road.post("/v1/responses", again.dump(), "x-session-id: s-resp\r\n");
  ASSERT_EQ(raw_status(raw2), 200);
  sent = road.provider.requests("/v1/responses");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(FakeProvider::body_json(sent[1])["instructions"], instructions);

  json row1 = road.telemetry_row_in_turn_order(0, 2);
  json row2 = road.telemetry_row_in_turn_order(1, 2);
  ASSERT_TRUE(row1.is_object() && row2.is_object());
  EXPECT_EQ(row1["injected"], true);
  EXPECT_EQ(row1["actual_input_tokens"], 70);
  EXPECT_EQ(row1["cached_input_tokens"], 12);
  EXPECT_EQ(row1["cache_measurement_source"], "responses.cached_tokens");
  // Nothing was placed this time, so injected is false, but the record still names the block that
  // the instructions contain.
  EXPECT_EQ(row2["injected"], false);
  EXPECT_EQ(row2["block_hash"], kBlockHash);
  // The session is announced beside its first request, so under load its
  // announcement may reach the core after both records.
  road.core.wait_requests("/sessions", 1);
  EXPECT_EQ(road.core.requests("/sessions").size(), 1u);
}

// A continuation that sends only the outputs of the tool calls asks the core
// about the question of its session; an agent's reminder in the question is
// not part of the query.
TEST(ResponsesRoad, AContinuationWithOnlyToolOutputsAsksAboutTheSessionsQuestion) {
  Road road;
  json never_kept = context_payload();
  // With an expiry hint of 0 both requests ask the core for context, and the test needs both
  // queries to compare them.
  never_kept["expiry_hint_s"] = 0;
  road.core.script_one("/context/injection", {{"body_json", never_kept}});
  road.provider.script_one("/v1/responses", {{"body", R"({"id":"resp_1","output":[]})"},
                                             {"headers", {{"Content-Type", "application/json"}}}});
  // The reminder and the question share one text part, so the proxy has to cut the reminder out of
  // the text; dropping a whole part would lose the question too.
  const json question = {
      {"model", "gpt-4o"},
      {"input", json::array({{{"role", "user"},
                              {"content", json::array({{{"type", "input_text"},
                                                        {"text", "<system-reminder>Use the todo tool.</system-reminder>"
                                                                 "Which port does the API use?"}}})}}})}};
  const json outputs = {{"model", "gpt-4o"},
                        {"previous_response_id", "resp_1"},
                        {"input", json::array({{{"type", "function_call_output"}, {"call_id", "call_1"},
                                                {"output", "API_PORT=8000"}}})}};
  ASSERT_EQ(raw_status(road.post("/v1/responses", question.dump(), "x-session-id: s-cont\r\n")), 200);
  ASSERT_EQ(raw_status(road.post("/v1/responses", outputs.dump(), "x-session-id: s-cont\r\n")), 200);
  const auto fetches = road.core.wait_requests("/context/injection", 2);
  ASSERT_EQ(fetches.size(), 2u);
  // The query string is compared in its encoded form: spaces become + and the question mark
  // becomes %3F. Both fetches must match, so the tool output API_PORT=8000 must not appear in the
  // second.
  for (const auto& fetch : fetches)
    EXPECT_EQ(fetch["query"], "project_id=proj-a&query=Which+port+does+the+API+use%3F") << fetch["query"];
}

TEST(ResponsesRoad, StreamIsRelayedAndUnknownProviderIsRefused) {
  Road road;
  const std::vector<std::string> chunks = {
      "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\",\"delta\":\"hi\"}\n\n",
      "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{\"usage\":"
      "{\"input_tokens\":5,\"output_tokens\":1}}}\n\n"};
  road.provider.script_one("/v1/responses", {{"chunks", chunks}, {"headers", {{"Content-Type", "text/event-stream"}}}});
  auto raw = road.post("/v1/responses", R"({"model":"gpt-4o","input":"hi","stream":true})");
  ASSERT_EQ(raw_status(raw), 200);
  EXPECT_EQ(raw_body(raw), chunks[0] + chunks[1]);
  // In this protocol the usage is nested under response in the response.completed event, not at
  // the top level as in chat chunks, so the 5 checks that the proxy looks there.
  json row = road.telemetry_row();
  ASSERT_TRUE(row.is_object());
  EXPECT_EQ(row["actual_input_tokens"], 5);
  EXPECT_EQ(row["incomplete"], false);

  // The path spells the name NoSuch while the error says nosuch: the proxy lowercases provider
  // names before looking them up.
  auto refused = road.post("/providers/NoSuch/v1/responses", R"({"model":"gpt-4o","input":"hi"})");
  EXPECT_EQ(raw_status(refused), 400);
  EXPECT_EQ(json::parse(raw_body(refused)),
            json({{"detail",
                   {{"error",
                     {{"message", "Unknown Quillmere provider 'nosuch'; configure it in harness.toml first"},
                      {"type", "invalid_request_error"}}}}}}));
  // Still 1, from the streamed request above, so the refused one was not passed on to the default
  // provider.
  EXPECT_EQ(road.provider.requests("/v1/responses").size(), 1u);
}

TEST(ChatRoad, ChangedBlockGoesAsADeltaMessageAfterTheConversation) {
  Road road;
  road.provider.script_one("/v1/chat/completions", {{"body", kCompletion}});
  auto first = road.post("/v1/chat/completions", kChatBody, "x-session-id: s-delta\r\n");
  ASSERT_EQ(raw_status(first), 200);
  // Takes the messages as the provider saw them, block included, to play a client whose history
  // still holds the earlier block.
  json carried = FakeProvider::body_json(road.provider.requests("/v1/chat/completions")[0])["messages"];
  // The first row is in before the second request (rows of two requests may
  // otherwise arrive in either order).
  ASSERT_TRUE(road.telemetry_row(0).is_object());

  // The core's block has changed since; the client sends its history, which
  // still holds the earlier block, and a new prompt.
  json changed = context_payload("fedcba987654", "PROJECT STATE\nsrc/app.py: renamed main");
  // The delta_text differs on purpose from the changed line of the block. The check on the message
  // below expects the line, src/app.py: renamed main, directly between the markers, so this text
  // is not what gets sent there.
  changed["delta_text"] = "DELTA: main was renamed";
  road.core.script_one("/context/injection", {{"body_json", changed}});
  json messages = carried;
  messages.push_back({{"role", "assistant"}, {"content", "In src/app.py."}});
  messages.push_back({{"role", "user"}, {"content", "And what calls it?"}});
  json body = {{"model", "gpt-4o"}, {"messages", messages}};
  auto second = road.post("/v1/chat/completions", body.dump(), "x-session-id: s-delta\r\n");
  ASSERT_EQ(raw_status(second), 200);

  // The history goes as the client sent it (the block it carries, the
  // conversation's head, included); what changed comes last, as a user
  // message of its own.
  json forwarded = FakeProvider::body_json(road.provider.requests("/v1/chat/completions")[1])["messages"];
  // Three carried messages and two new ones make five, and the delta is the sixth.
  ASSERT_EQ(forwarded.size(), messages.size() + 1);
  for (std::size_t i = 0; i < messages.size(); ++i) EXPECT_EQ(forwarded[i], messages[i]) << i;  // bytes kept
  EXPECT_EQ(forwarded.back()["role"], "user");
  const std::string delta = forwarded.back()["content"];
  // The marker names both ends of the change: the hash already in the history and the hash the
  // core now serves. The record below carries the second one.
  EXPECT_EQ(delta.rfind("<!-- ty:delta from_hash=abc123def456 to_hash=fedcba987654 ts=", 0), 0u) << delta;
  EXPECT_NE(delta.find("-->\nsrc/app.py: renamed main\n<!-- /ty -->"), std::string::npos) << delta;

  json row = road.telemetry_row_in_turn_order(1, 2);
  ASSERT_TRUE(row.is_object());
  EXPECT_EQ(row["block_hash"], "fedcba987654");
  EXPECT_EQ(row["injected"], true);
  road.core.wait_requests("/sessions", 1);
  EXPECT_EQ(road.core.requests("/sessions").size(), 1u);
}

// Four requests open the same session at once. They must share one registration, while each is
// answered and leaves its own record.
TEST(ChatRoad, ConcurrentFirstRequestsOfASessionRegisterItOnce) {
  Road road;
  // The half-second delay holds the first registration open while the other requests come in, so a
  // proxy that noted the session only after the core's answer would register it again.
  road.core.script_one("/sessions", {{"body_json", {{"watcher_session_id", "w-1"}}}, {"delay", 0.5}});
  road.provider.script_one("/v1/chat/completions", {{"body", kCompletion}});
  std::vector<std::thread> clients;
  // Sized before the threads start, so each writes its own element, with no resizing and no lock.
  // The statuses are read only after every thread has been joined.
  std::vector<int> statuses(4);
  for (int i = 0; i < 4; ++i)
    clients.emplace_back([&, i] {
      statuses[i] = raw_status(road.post("/v1/chat/completions", kChatBody, "x-session-id: s-parallel\r\n"));
    });
  for (auto& t : clients) t.join();
  for (int s : statuses) EXPECT_EQ(s, 200);
  road.core.wait_requests("/sessions", 1);
  EXPECT_EQ(road.core.requests("/sessions").size(), 1u);
  EXPECT_EQ(road.core.wait_requests("/telemetry/session", 4).size(), 4u);
}

TEST(ChatRoad, RequestsRefusedBeforeAnythingIsForwarded) {
  Road road;
  // message_start is compared as a prefix, because the text after "Invalid JSON body: " comes from
  // the parser and is not fixed here.
  struct Case {
    std::string path, body;
    int status;
    std::string message_start;
  };
  for (const auto& c : std::vector<Case>{
           {"/v1/chat/completions", "{not json", 400, "Invalid JSON body: "},
           {"/v1/chat/completions", "[1, 2]", 400, "JSON body must be an object"},
           {"/providers/NoSuch/v1/chat/completions", kChatBody, 400,
            "Unknown Quillmere provider 'nosuch'; configure it in harness.toml first"},
           {"/v1/responses", "{not json", 400, "Invalid JSON body: "}}) {
    auto raw = road.post(c.path, c.body);
    EXPECT_EQ(raw_status(raw), c.status) << c.path << " " << c.body << "\n" << raw;
    // Parsing with exceptions off yields a discarded value for bad input, so the assertion below
    // fails with the raw response printed instead of the test ending in an exception.
    json detail = json::parse(raw_body(raw), nullptr, false);
    ASSERT_TRUE(detail.is_object()) << raw;
    EXPECT_EQ(detail["detail"]["error"]["type"], "invalid_request_error") << c.body;
    EXPECT_EQ(detail["detail"]["error"]["message"].get<std::string>().rfind(c.message_start, 0), 0u) << c.body;
  }
  // Called without a path, so a request to any route of the provider would show. Refused requests
  // leave no usage record either.
  EXPECT_TRUE(road.provider.requests().empty());
  EXPECT_TRUE(road.core.requests("/telemetry/session").empty());
}
