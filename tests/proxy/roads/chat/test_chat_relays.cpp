// The streamed relays of the OpenAI-shaped roads (chat stream, single-chunk
// tool call, Responses stream) against the scripted fake provider, served
// in-process by a ProxyApp whose route hands each request to the relay under
// test.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "common/json_text.hpp"
#include "common/net/http.hpp"
#include "proxy/roads/chat/chat_stream.hpp"
#include "proxy/roads/responses/responses_stream.hpp"
#include "proxy/roads/relay/single_chunk_tools.hpp"
#include "proxy/server/app.hpp"
#include "support/fake_provider.hpp"
#include "support/loopback.hpp"
#include "support/served_app.hpp"
#include "support/user_home.hpp"

using namespace std::chrono_literals;
using common::net::Request;
using common::net::ResponseWriter;
using common::net::Task;
using proxy::roads::TurnFigures;
using nlohmann::json;
using testsupport::FakeProvider;

namespace {

// The turn records the relays started, collected across threads.
struct RecordSink {
  // Guards the records, which relay coroutines append on the server's side while the test thread
  // waits for them.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<proxy::roads::TurnFigures> records;

  // Returns a copy of whatever has arrived once the count is reached or the limit runs out, so
  // callers must check the size themselves. Tests that expect no record use a short limit and
  // check that the result is empty.
  std::vector<proxy::roads::TurnFigures> wait(std::size_t count, std::chrono::milliseconds limit = 5000ms) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, limit, [&] { return records.size() >= count; });
    return records;
  }
};

// Both parameters are taken by value because the coroutine may run after its caller has returned;
// the shared pointer keeps the sink alive until the record is stored.
Task<void> store_record(std::shared_ptr<RecordSink> sink, proxy::roads::TurnFigures figures) {
  {
    std::lock_guard lock(sink->mutex);
    sink->records.push_back(std::move(figures));
  }
  // Notified after the lock is released, so the woken waiter doesn't at once block on the mutex
  // again.
  sink->changed.notify_all();
  co_return;
}

// Picks the relay under test. The atomic road uses the same relay function as chat, with one flag
// set.
enum class Road { chat, atomic, responses };

// A ProxyApp on loopback whose chat route relays every request to the fake
// provider through the relay of `road`.
struct RelayProxy {
  explicit RelayProxy(Road road) : server(no_user_config()) {
    // A local copy of the pointer, so that the handler shares ownership of the sink instead of
    // capturing this object.
    auto sink_ref = sink;
    std::string upstream = fake.base_url() + (road == Road::responses ? "/v1/responses" : "/v1/chat/completions");
    // All roads are served under the chat route, even the Responses one, so one post() reaches
    // each of them; only the upstream path and the relay called differ.
    app->set_handler("chat_completions", [road, sink_ref, upstream](proxy::server::RouteCall& call) -> Task<void> {
      auto body = co_await proxy::server::_read_json_body(call.request);
      common::net::Headers headers;
      headers.set("content-type", "application/json");
      // A fixed credential, set here and not taken from the client's request, so a test can check
      // that it reaches the provider.
      headers.set("authorization", "Bearer sk-test-credential");
      proxy::roads::TurnRecorder recorder = [sink_ref](proxy::roads::TurnFigures f) { return store_record(sink_ref, std::move(f)); };
      if (road == Road::responses) {
        proxy::roads::ResponsesStreamArgs args{upstream, body, headers, recorder, "openai"};
        co_await proxy::roads::_stream_responses(call.app, call.writer, std::move(args));
      } else {
        proxy::roads::ChatStreamArgs args;
        args.upstream_url = upstream;
        args.forwarded_body = std::make_shared<const nlohmann::ordered_json>(body);
        args.forward_headers = headers;
        args.model = "gpt-4o";
        args.on_turn_complete = recorder;
        args.atomic_tool_stream = road == Road::atomic;
        co_await proxy::roads::_stream_chat_completions(call.app, call.writer, std::move(args));
      }
    });
  }

  // Gives the app an empty configuration in place of one loaded from the machine, so results don't
  // depend on who runs the tests. It is static because it is called while the members are still
  // being initialized.
  static proxy::server::AppOptions no_user_config() {
    proxy::server::AppOptions options;
    options.state_sources.load_config = [] { return settings::proxy_config::Config{}; };
    return options;
  }

  // Asks for the connection to be closed after the reply, so the end of the exchange doesn't
  // depend on keep-alive. The returned text is the raw reply, from which the helpers below take
  // head and framing.
  std::string post(const std::string& body = R"({"model":"gpt-4o","stream":true,"messages":[]})") {
    return testsupport::raw_exchange(server.port(), "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                    "Content-Length: " + std::to_string(body.size()) +
                                                        "\r\nConnection: close\r\n\r\n" + body);
  }

  // First, so that the relays' diagnostic events land in a private home.
  testsupport::UserHome home;
  // Member order matters: members are destroyed in reverse, so the server goes before the sink and
  // the fake provider that its handler uses.
  FakeProvider fake;
  std::shared_ptr<RecordSink> sink = std::make_shared<RecordSink>();
  testsupport::ServedApp<proxy::server::ProxyApp> server;
  // Declared after the server because its initializer reads from it.
  proxy::server::ProxyApp* const app = &server.app();
};

// Keeps the line end of the last header, so that has_header can match that header like the others.
std::string head_of(const std::string& raw) { return raw.substr(0, raw.find("\r\n\r\n") + 2); }

// Matches a whole line with its exact case, value included. The leading line break keeps it from
// matching the tail of a longer header.
bool has_header(const std::string& raw, const std::string& line) {
  return head_of(raw).find("\r\n" + line + "\r\n") != std::string::npos;
}

// Whether a chunked reply ended with its terminating chunk.
bool complete_chunked(const std::string& raw) {
  // A chunked body that ends with the zero-length chunk was finished on purpose; a connection that
  // merely drops lacks it.
  return raw.size() >= 5 && raw.compare(raw.size() - 5, 5, "0\r\n\r\n") == 0;
}

// The cuts fall at awkward places: the first inside the word "Hello", the second between the two
// line feeds that end an event. A reader that took each chunk for a whole event would misread
// them. The usage comes in the third chunk and the end marker in the fourth, and other tests rely
// on that when they cut the list short.
const std::vector<std::string> kChatChunks = {
    "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\",\"content\":\"Hel",
    "lo\"}}]}\n\ndata: {\"choices\":[{\"delta\":{\"content\":\" w\\u00f6rld\"}}]}\n",
    "\ndata: {\"choices\":[],\"usage\":{\"prompt_tokens\":42,\"completion_tokens\":30,"
    "\"prompt_tokens_details\":{\"cached_tokens\":12}}}\n\n",
    "data: [DONE]\n\n"};

std::string joined(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces) out += p;
  return out;
}

}  // namespace

TEST(ChatStreamRelay, RelaysTheStreamByteForByteWithReceiptsAndRecordsItsFigures) {
  RelayProxy proxy(Road::chat);
  proxy.fake.script_one("/v1/chat/completions",
                        {{"chunks", kChatChunks},
                         {"headers", {{"Content-Type", "text/event-stream"}, {"x-request-id", "req-1"},
                                      {"Set-Cookie", "s=1"}, {"x-ratelimit-remaining", "9"}}}});
  auto raw = proxy.post();
  EXPECT_EQ(testsupport::raw_status(raw), 200);
  EXPECT_EQ(testsupport::raw_body(raw), joined(kChatChunks));
  EXPECT_TRUE(complete_chunked(raw));
  for (const char* line : {"Content-Type: text/event-stream", "x-request-id: req-1",
                           "x-quillmere-answer-assurance: measured-risk-unverified", "X-Quillmere-Route: openai",
                           "X-Quillmere-Protocol: openai-chat", "x-ratelimit-remaining: 9"})
    EXPECT_TRUE(has_header(raw, line)) << line << "\n" << head_of(raw);
  // Other upstream headers are passed on, but the provider's cookie must not reach the client.
  EXPECT_EQ(head_of(raw).find("Set-Cookie"), std::string::npos);

  auto records = proxy.sink->wait(1);
  ASSERT_EQ(records.size(), 1u);
  // These figures come from the usage event in the stream: 42 prompt tokens, 30 completion tokens
  // and 12 cached ones.
  EXPECT_EQ(records[0].actual_input, 42);
  EXPECT_EQ(records[0].actual_output, 30);  // the provider's count
  EXPECT_EQ(records[0].cached_input_tokens, 12);
  EXPECT_EQ(records[0].cache_measurement_source, "openai.cached_tokens");
  EXPECT_TRUE(records[0].ttft_ms.has_value());
  EXPECT_FALSE(records[0].incomplete);

  auto sent = proxy.fake.requests("/v1/chat/completions");
  ASSERT_EQ(sent.size(), 1u);
  // The forwarded body keeps the client's member order because it is parsed into an ordered JSON
  // type.
  EXPECT_EQ(sent[0]["body"], R"({"model":"gpt-4o","stream":true,"messages":[]})");
  EXPECT_EQ(FakeProvider::header(sent[0], "authorization"), "Bearer sk-test-credential");
}

TEST(ChatStreamRelay, ErrorStatusesAreRelayedWholeWithoutRecord) {
  struct Case {
    int status;
    json headers;
    std::string body;
    std::string content_type;
  };
  // Anything but a 200 takes this path, even the 201, which is a success status. The 500 row
  // scripts no headers and still expects a JSON content type.
  for (const auto& c : std::vector<Case>{
           {429, {{"Content-Type", "application/json"}, {"x-request-id", "r9"}}, R"({"error":{"message":"slow down"}})",
            "application/json"},
           {201, {{"Content-Type", "text/plain"}}, "created?", "text/plain"},
           {500, json::array(), "upstream exploded", "application/json"},
           {401, {{"Content-Type", "application/json"}}, R"({"error":"bad key"})", "application/json"}}) {
    RelayProxy proxy(Road::chat);
    proxy.fake.script_one("/v1/chat/completions", {{"status", c.status}, {"headers", c.headers}, {"body", c.body}});
    auto raw = proxy.post();
    EXPECT_EQ(testsupport::raw_status(raw), c.status);
    EXPECT_EQ(testsupport::raw_body(raw), c.body);
    // Either spelling of the header name is accepted, as names are case-insensitive in HTTP while
    // has_header compares exactly.
    EXPECT_TRUE(has_header(raw, "Content-Type: " + c.content_type) ||
                has_header(raw, "content-type: " + c.content_type))
        << head_of(raw);
    EXPECT_TRUE(has_header(raw, "X-Quillmere-Route: openai"));
    EXPECT_EQ(head_of(raw).find("x-quillmere-answer-assurance"), std::string::npos);
    // Absence can only be shown by waiting: no record may turn up within 300 ms.
    EXPECT_TRUE(proxy.sink->wait(1, 300ms).empty());
  }
}

TEST(ChatStreamRelay, ClosedPortGives502WithoutTheAddress) {
  for (Road road : {Road::chat, Road::atomic, Road::responses}) {
    RelayProxy proxy(road);
    // A port that nothing listens on: the fake's own, once it is gone.
    std::uint16_t port = 0;
    {
      FakeProvider gone;
      port = gone.port();
    }
    // Replaces the handler set by the constructor, so that the relay is pointed at the dead port.
    // The URL carries a user, a password and a key for the checks below to look for in the reply.
    proxy.app->set_handler("chat_completions", [port, road](proxy::server::RouteCall& call) -> Task<void> {
      std::string url = "http://user:pw@127.0.0.1:" + std::to_string(port) + "/v1/chat/completions?key=secret";
      common::net::Headers headers;
      headers.set("content-type", "application/json");
      if (road == Road::responses) {
        // The empty braces hand over no recorder, since this test looks only at the reply.
        proxy::roads::ResponsesStreamArgs args{url, json::object(), headers, {}, "openai"};
        co_await proxy::roads::_stream_responses(call.app, call.writer, std::move(args));
      } else {
        proxy::roads::ChatStreamArgs args;
        args.upstream_url = url;
        args.forwarded_body = std::make_shared<const nlohmann::ordered_json>(nlohmann::ordered_json{{"stream", true}});
        args.forward_headers = headers;
        args.atomic_tool_stream = road == Road::atomic;
        co_await proxy::roads::_stream_chat_completions(call.app, call.writer, std::move(args));
      }
    });
    auto raw = proxy.post();
    EXPECT_EQ(testsupport::raw_status(raw), 502);
    // The three roads must give the same message, which names the kind of failure but neither host
    // nor port; only the protocol header tells them apart.
    EXPECT_EQ(testsupport::raw_body(raw),
              R"({"error": {"message": "Upstream request failed (ConnectError). Check the provider URL, network )"
              R"(connection, and stored credential.", "type": "connection_error"}})");
    EXPECT_TRUE(has_header(raw, "X-Quillmere-Protocol: " +
                                    std::string(road == Road::responses ? "openai-responses" : "openai-chat")));
    EXPECT_EQ(raw.find("secret"), std::string::npos);
    // The port is searched for in the whole raw reply, head included, not just in the error
    // message.
    EXPECT_EQ(raw.find(std::to_string(port)), std::string::npos);
  }
}

TEST(ChatStreamRelay, UpstreamThatDiesMidStreamEndsTheClientStreamBroken) {
  // The fake drops the connection after two of the four chunks, before the usage was sent.
  for (Road road : {Road::chat, Road::responses}) {
    RelayProxy proxy(road);
    proxy.fake.script_one(road == Road::responses ? "/v1/responses" : "/v1/chat/completions",
                          {{"chunks", kChatChunks}, {"drop_after", 2}});
    auto raw = proxy.post();
    // The status was already sent when the upstream died, so the failure can only show as a
    // missing final chunk. Ending the body normally would make a truncated answer look whole.
    EXPECT_EQ(testsupport::raw_status(raw), 200);
    EXPECT_FALSE(complete_chunked(raw)) << raw;
    EXPECT_EQ(testsupport::raw_body(raw), kChatChunks[0] + kChatChunks[1]);
    auto records = proxy.sink->wait(1);
    ASSERT_EQ(records.size(), 1u);
    // A broken turn is still recorded, marked incomplete and with its input count absent rather
    // than zero.
    EXPECT_TRUE(records[0].incomplete);
    EXPECT_FALSE(records[0].actual_input.has_value());
  }
}

TEST(ChatStreamRelay, StreamWithoutEndMarkerEndsNormallyButIsRecordedIncomplete) {
  RelayProxy proxy(Road::chat);
  // Drops only the last chunk, the [DONE] marker, so the usage event still arrives.
  std::vector<std::string> pieces(kChatChunks.begin(), kChatChunks.end() - 1);
  proxy.fake.script_one("/v1/chat/completions", {{"chunks", pieces}});
  auto raw = proxy.post();
  EXPECT_EQ(testsupport::raw_body(raw), joined(pieces));
  EXPECT_TRUE(complete_chunked(raw));
  auto records = proxy.sink->wait(1);
  ASSERT_EQ(records.size(), 1u);
  // The two signals are separate: the upstream closed cleanly, so the client's stream does too,
  // yet without the marker the turn counts as incomplete. The usage already read, 42 input tokens,
  // is kept.
  EXPECT_TRUE(records[0].incomplete);
  EXPECT_EQ(records[0].actual_input, 42);
}

TEST(ChatStreamRelay, ClientThatLeavesClosesTheUpstreamPromptly) {
  for (Road road : {Road::chat, Road::responses}) {
    RelayProxy proxy(road);
    const std::string path = road == Road::responses ? "/v1/responses" : "/v1/chat/completions";
    // 100 chunks, 100 ms apart: 10 s when nobody stops it.
    std::vector<std::string> slow(100, ": keep-alive\n\n");
    proxy.fake.script_one(path, {{"chunks", slow}, {"chunk_delay", 0.1}});

    // A plain socket is used because the test must hang up in the middle of the reply, while
    // post() exchanges a whole request and reply.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(proxy.server.port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string body = "{}";
    std::string req = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n" + body;
    // MSG_NOSIGNAL turns a write to a closed connection into an error return, where SIGPIPE would
    // end the whole test process.
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    std::string got;
    char buf[4096];
    // Reads until the first streamed chunk shows up, since head and body may come in several
    // pieces. Leaving earlier could close the connection before the relay had begun to stream.
    // Each wait is limited to 5 s, so a silent proxy fails the test instead of hanging it.
    while (got.find(": keep-alive") == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      ASSERT_GT(::poll(&p, 1, 5000), 0);
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      ASSERT_GT(n, 0);
      got.append(buf, static_cast<std::size_t>(n));
    }
    // Taken before the close, so the measured time covers the whole path from the client's leaving
    // to the upstream's end.
    const auto left = std::chrono::steady_clock::now();
    ::close(fd);

    auto seen = proxy.fake.wait_requests(path, 1, true, 5000ms);
    ASSERT_EQ(seen.size(), 1u);
    const auto& outcome = seen[0]["outcome"];
    // The fake must have seen its peer close before it had sent everything: the client's departure
    // has to travel through the proxy to the provider.
    EXPECT_TRUE(outcome["peer_closed"].get<bool>());
    EXPECT_FALSE(outcome["completed"].get<bool>());
    // Well below the 10 s that the full script takes, so passing means the stream was cut short
    // and didn't simply run out.
    EXPECT_LT(std::chrono::steady_clock::now() - left, 3s);
    auto records = proxy.sink->wait(1);
    ASSERT_EQ(records.size(), 1u);
    // A turn the client walked away from still leaves exactly one record.
    EXPECT_TRUE(records[0].incomplete);
  }
}

TEST(AtomicToolStream, SendsOneWholeChunkThenTheEndMarker) {
  RelayProxy proxy(Road::atomic);
  // Written out so that its member order is the provider's.
  const std::string answer =
      "{\"id\":\"chatcmpl-9\",\"object\":\"chat.completion\",\"created\":1700000000,\"model\":\"gpt-4o\","
      "\"choices\":[{\"index\":0,\"message\":{\"role\":\"assistant\",\"content\":null,\"tool_calls\":[{\"id\":"
      "\"call_1\",\"type\":\"function\",\"function\":{\"name\":\"edit_existing_file\",\"arguments\":"
      "\"{\\\"path\\\":\\\"caf\xc3\xa9.py\\\"}\"}}]},\"finish_reason\":\"tool_calls\"},{\"index\":1,\"message\":"
      "{\"role\":\"assistant\",\"content\":\"second\"},\"finish_reason\":\"stop\"},\"not an object\"],"
      "\"usage\":{\"prompt_tokens\":30,\"completion_tokens\":5,\"prompt_tokens_details\":{\"cached_tokens\":12}}}";
  // The answer is scripted as one plain JSON body, not as events, because the relay asks the
  // provider for a reply that isn't streamed.
  proxy.fake.script_one("/v1/chat/completions",
                        {{"body", answer}, {"headers", {{"Content-Type", "application/json"}, {"x-request-id", "a"}}}});
  auto raw = proxy.post(R"({"model":"gpt-4o","stream":true,"stream_options":{"include_usage":true},"tools":[]})");
  EXPECT_EQ(testsupport::raw_status(raw), 200);
  EXPECT_EQ(testsupport::raw_body(raw),
            "data: {\"id\":\"chatcmpl-9\",\"object\":\"chat.completion.chunk\",\"created\":1700000000,\"model\":\"gpt-4o\","
            "\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":null,\"tool_calls\":[{\"id\":"
            "\"call_1\",\"type\":\"function\",\"function\":{\"name\":\"edit_existing_file\",\"arguments\":"
            "\"{\\\"path\\\":\\\"caf\\u00e9.py\\\"}\"}}]},\"finish_reason\":\"tool_calls\"},{\"index\":1,\"delta\":"
            "{\"role\":\"assistant\",\"content\":\"second\"},\"finish_reason\":\"stop\"}],\"usage\":{\"prompt_tokens\":30,"
            "\"completion_tokens\":5,\"prompt_tokens_details\":{\"cached_tokens\":12}}}\n\ndata: [DONE]\n\n");
  EXPECT_TRUE(has_header(raw, "x-quillmere-answer-assurance: measured-risk-unverified"));
  // Unlike the chat relay, this road doesn't pass on the provider's request id: the client gets a
  // newly built stream, not the provider's own reply.
  EXPECT_EQ(head_of(raw).find("x-request-id"), std::string::npos);

  auto sent = proxy.fake.requests("/v1/chat/completions");
  ASSERT_EQ(sent.size(), 1u);
  // "stream" is turned to false in its old place and "stream_options" is removed, as it has no
  // meaning for a reply that isn't streamed.
  EXPECT_EQ(sent[0]["body"], R"({"model":"gpt-4o","stream":false,"tools":[]})");

  auto records = proxy.sink->wait(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].actual_input, 30);
  EXPECT_EQ(records[0].actual_output, 5);
  EXPECT_EQ(records[0].cached_input_tokens, 12);
  EXPECT_FALSE(records[0].incomplete);
  // A time to first token is recorded here too, although the answer arrives in one piece.
  EXPECT_TRUE(records[0].ttft_ms.has_value());
}

TEST(AtomicToolStream, EventShapesOfUnusualAnswers) {
  struct Case {
    json payload;
    std::string event;
  };
  // Missing or misshapen parts fall back to defaults instead of failing: an array payload gives an
  // empty id, null fields and no choices, and so does a string in "choices". An empty usage object
  // is left out of the event, while one with members is copied as it is, even with the string "7".
  // A message that is not an object becomes an empty delta.
  for (const auto& c : std::vector<Case>{
           {json::array(), R"({"id":"","object":"chat.completion.chunk","created":null,"model":null,"choices":[]})"},
           {{{"choices", "x"}, {"usage", json::object()}},
            R"({"id":"","object":"chat.completion.chunk","created":null,"model":null,"choices":[]})"},
           {{{"id", "i"}, {"choices", {{{"message", "text"}}}}, {"usage", {{"prompt_tokens", "7"}}}},
            R"({"id":"i","object":"chat.completion.chunk","created":null,"model":null,"choices":[{"index":0,)"
            R"("delta":{},"finish_reason":null}],"usage":{"prompt_tokens":"7"}})"}}) {
    // The round trip through text converts the table's sorted JSON type into the ordered one that
    // the function takes.
    auto event = proxy::roads::atomic_chunk_event(nlohmann::ordered_json::parse(c.payload.dump()));
    EXPECT_EQ(proxy::roads::atomic_stream_pieces(event).first, "data: " + c.event + "\n\n");
  }
}

TEST(AtomicToolStream, NonJsonAnswerGives502) {
  RelayProxy proxy(Road::atomic);
  proxy.fake.script_one("/v1/chat/completions", {{"body", "<html>oops</html>"}, {"headers", {{"Content-Type", "text/html"}}}});
  auto raw = proxy.post();
  // The upstream answered 200, but nothing has been sent to the client before the body is parsed,
  // so a real error status is still possible here.
  EXPECT_EQ(testsupport::raw_status(raw), 502);
  EXPECT_EQ(testsupport::raw_body(raw), R"({"error": {"message": "Upstream returned invalid JSON", "type": "api_error"}})");
  EXPECT_TRUE(proxy.sink->wait(1, 300ms).empty());
}

TEST(ResponsesStreamRelay, RelaysBytesAndReadsTheTerminalUsage) {
  RelayProxy proxy(Road::responses);
  // The terminal event is cut between "output_tokens": and its value 4, so its usage can be read
  // only if the text is gathered across chunks.
  std::vector<std::string> pieces = {
      "event: response.created\ndata: {\"type\":\"response.created\"}\n\n",
      "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{\"usage\":{\"input_tokens\":"
      "90,\"output_tokens\":",
      "4,\"input_tokens_details\":{\"cached_tokens\":12}}}}\n\n"};
  proxy.fake.script_one("/v1/responses", {{"chunks", pieces}, {"headers", {{"Content-Type", "text/event-stream"}}}});
  auto raw = proxy.post();
  EXPECT_EQ(testsupport::raw_body(raw), joined(pieces));
  EXPECT_TRUE(has_header(raw, "X-Quillmere-Protocol: openai-responses"));
  EXPECT_TRUE(has_header(raw, "x-quillmere-answer-assurance: measured-risk-unverified"));
  auto records = proxy.sink->wait(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].actual_input, 90);
  EXPECT_EQ(records[0].actual_output, 4);
  EXPECT_EQ(records[0].cached_input_tokens, 12);
  // The label carries the Responses prefix, which tells this source apart from the chat road's
  // openai.cached_tokens.
  EXPECT_EQ(records[0].cache_measurement_source, "responses.cached_tokens");
  EXPECT_FALSE(records[0].incomplete);
}

TEST(ResponsesTerminalReader, EventCases) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::optional<std::int64_t> input, output;
    std::int64_t cached;
    bool incomplete;
  };
  // Has no line end, so that each row can add its own and show how the event's framing decides the
  // result.
  const std::string completed =
      "data: {\"type\":\"response.completed\",\"response\":{\"usage\":{\"input_tokens\":5,\"output_tokens\":6}}}";
  // The last terminal event decides and replaces the earlier figures as a whole: "completed" with
  // 5 and 6, followed by "failed" with input 9 alone, leaves 9 and no output. Only "completed"
  // clears the incomplete flag, even when it has no usage. An event counts once two line feeds in
  // a row end it, so CR LF framing or a single line feed reads nothing. The split at 30 falls
  // inside "response.completed", and substr(6) removes "data: " to test a colon with no space
  // after it.
  for (const auto& c : std::vector<Case>{
           {"empty stream", {}, std::nullopt, std::nullopt, 0, true},
           {"completed split over chunks", {completed.substr(0, 30), completed.substr(30) + "\n\n"}, 5, 6, 0, false},
           {"failed with usage",
            {"data: {\"type\":\"response.failed\",\"response\":{\"usage\":{\"input_tokens\":1,\"output_tokens\":2}}}\n\n"},
            1, 2, 0, true},
           {"incomplete with usage",
            {"data: {\"type\":\"response.incomplete\",\"response\":{\"usage\":{\"input_tokens\":3,"
             "\"output_tokens\":4}}}\n\n"},
            3, 4, 0, true},
           {"completed then incomplete",
            {completed + "\n\n", "data: {\"type\":\"response.incomplete\",\"response\":{}}\n\n"}, std::nullopt,
            std::nullopt, 0, true},
           {"completed without usage", {"data: {\"type\":\"response.completed\"}\n\n"}, std::nullopt, std::nullopt, 0,
            false},
           {"completed then failed",
            {completed + "\n\n", "data: {\"type\":\"response.failed\",\"response\":{\"usage\":{\"input_tokens\":9}}}\n\n"},
            9, std::nullopt, 0, true},
           {"done, empty, and no space after the colon",
            {"data: [DONE]\n\ndata:\n\ndata:" + completed.substr(6) + "\n\n"}, 5, 6, 0, false},
           {"event field does not decide",
            {"event: response.completed\ndata: {\"type\":\"response.output_text.delta\"}\n\n"}, std::nullopt,
            std::nullopt, 0, true},
           {"CR LF framing reads nothing", {completed + "\r\n\r\n"}, std::nullopt, std::nullopt, 0, true},
           {"terminal event without its blank line", {completed + "\n"}, std::nullopt, std::nullopt, 0, true},
           {"cached zero has no source",
            {"data: {\"type\":\"response.completed\",\"response\":{\"usage\":{\"input_tokens_details\":"
             "{\"cached_tokens\":0}}}}\n\n"},
            std::nullopt, std::nullopt, 0, false},
           {"not JSON and not an object", {"data: {oops\n\ndata: [1]\n\n"}, std::nullopt, std::nullopt, 0, true},
       }) {
    // A new reader for each row, as it carries partial text and figures from one feed to the next.
    proxy::roads::ResponsesTerminalReader reader;
    for (const auto& chunk : c.chunks) reader.feed(chunk);
    EXPECT_EQ(reader.input(), c.input) << c.name;
    EXPECT_EQ(reader.output(), c.output) << c.name;
    EXPECT_EQ(reader.cached(), c.cached) << c.name;
    // A source is named only for a count other than zero, so a reported 0 looks the same as no
    // report.
    EXPECT_EQ(reader.cache_source().has_value(), c.cached != 0) << c.name;
    // Incomplete is the starting state, which is why an empty stream and one with only unreadable
    // events both end up so.
    EXPECT_EQ(reader.incomplete(), c.incomplete) << c.name;
  }
}
