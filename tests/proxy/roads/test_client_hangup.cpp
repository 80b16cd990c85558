// A client that hangs up while the proxy waits on its provider: every road,
// streamed and whole, closes its upstream connection at once, whether the
// provider hangs before or after its answer's head.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "support/fake_provider.hpp"
#include "support/loopback.hpp"
#include "support/proxy_process.hpp"

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::FakeProvider;

namespace {

// A raw client connection that hangs up when it goes out of scope.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    fd_ = testsupport::connect_loopback(port);
    if (fd_ < 0) throw std::runtime_error("connect");
  }
  ~Client() { ::close(fd_); }
  void send(const std::string& bytes) {
    if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
      throw std::runtime_error("send");
  }

 private:
  int fd_ = -1;
};

struct Case {
  const char* name;
  const char* target;
  const char* body;
};

const std::vector<Case> kCases = {
    {"chat whole", "/v1/chat/completions", R"({"model":"gpt-4o","messages":[{"role":"user","content":"hi"}]})"},
    {"chat stream", "/v1/chat/completions",
     R"({"model":"gpt-4o","stream":true,"messages":[{"role":"user","content":"hi"}]})"},
    {"responses whole", "/v1/responses", R"({"model":"gpt-4o","input":"hi"})"},
    {"responses stream", "/v1/responses", R"({"model":"gpt-4o","input":"hi","stream":true})"},
    {"messages whole", "/v1/messages",
     R"({"model":"claude-sonnet-4","max_tokens":10,"messages":[{"role":"user","content":"hi"}]})"},
    {"messages stream", "/v1/messages",
     R"({"model":"claude-sonnet-4","max_tokens":10,"stream":true,"messages":[{"role":"user","content":"hi"}]})"},
    {"ollama whole", "/api/chat", R"({"model":"llama3","stream":false,"messages":[{"role":"user","content":"hi"}]})"},
    {"ollama stream", "/api/chat", R"({"model":"llama3","messages":[{"role":"user","content":"hi"}]})"},
    {"gemini whole", "/v1beta/models/gemini-2.0-flash:generateContent",
     R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}]})"},
    {"gemini stream", "/v1beta/models/gemini-2.0-flash:streamGenerateContent?alt=sse",
     R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}]})"},
};

TEST(ClientHangup, EveryRoadClosesItsUpstreamWithinASecond) {
  FakeProvider provider;
  const std::string closed_core = "http://127.0.0.1:" + std::to_string(testsupport::free_loopback_port());
  testsupport::ProxyProcess proxy(testsupport::harness_toml(
      closed_core, {{"openai", provider.base_url()}, {"anthropic", provider.base_url()},
                    {"ollama", provider.base_url()}, {"gemini", provider.base_url()}}));
  for (const char* hang : {"before_head", "after_head"}) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(c.name) + ", provider hangs " + hang);
      provider.reset();
      // After the head, the body must still be owed: chunked framing.
      json response = {{"hang", hang}, {"framing", "chunked"}, {"headers", {{"content-type", "application/json"}}}};
      provider.script_one("*", response);
      const std::string body = c.body;
      std::string path = c.target;
      path = path.substr(0, path.find('?'));
      {
        // Sends, waits until the provider holds the request, hangs up.
        Client client(proxy.port());
        client.send(std::string("POST ") + c.target +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer sk-test\r\n"
                    "x-api-key: sk-test\r\nx-goog-api-key: g-test\r\nContent-Type: application/json\r\n"
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        ASSERT_EQ(provider.wait_requests(path, 1, false, 10000ms).size(), 1u) << proxy.log();
        if (std::string(hang) == "after_head") std::this_thread::sleep_for(50ms);  // the head reaches the proxy
      }
      auto records = provider.wait_requests(path, 1, true, 5000ms);
      ASSERT_EQ(records.size(), 1u) << proxy.log();
      const json& outcome = records[0]["outcome"];
      EXPECT_TRUE(outcome.value("peer_closed", false)) << records[0].dump();
      ASSERT_TRUE(outcome["ended_at"].is_number()) << records[0].dump();
      const double held = outcome["ended_at"].get<double>() - records[0]["received_at"].get<double>();
      EXPECT_LT(held, 1.2) << records[0].dump();
    }
  }
}

}  // namespace
