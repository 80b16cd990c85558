// A client that goes away before the answer (a cancelled request in an
// editor) is no error of the proxy: it is logged at info level as a client
// disconnect, never as "[error] handler sent no response".
#include <gtest/gtest.h>

#include <thread>

#include "support/fake_provider.hpp"
#include "support/loopback.hpp"
#include "support/proxy_process.hpp"

namespace {

using namespace std::chrono_literals;

TEST(ClientDisconnect, ALeavingClientIsNoErrorAndNothingGoesUpstream) {
  testsupport::FakeProvider provider;
  provider.script_one("/v1/chat/completions", {{"body_json", testsupport::openai_completion("ok", 3, 1)}});
  // A slow core: the client leaves while the proxy waits for the context.
  testsupport::FakeProvider core;
  core.script_one("/context/injection", {{"delay", 2.0}, {"body_json", nlohmann::json::object()}});
  testsupport::ProxyProcess proxy(testsupport::harness_toml(core.base_url(), {{"openai", provider.base_url()}}));
  const std::string body = R"({"model":"gpt-4o","messages":[{"role":"user","content":"hi"}]})";
  const std::string request = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer sk-c\r\n"
                              "Content-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  // Sent whole, then the connection is closed after 300 ms without an answer.
  const std::string answer = testsupport::raw_exchange(proxy.port(), request, 300ms);
  EXPECT_EQ(testsupport::raw_status(answer), 0) << answer;
  core.wait_requests("/context/injection", 1, /*ended=*/true);
  EXPECT_TRUE(provider.requests().empty()) << "nothing is sent upstream for a client that left";
  // The proxy (detached: warnings and errors only) logs no error for it.
  std::string printed;
  for (int i = 0; i < 10; ++i) printed += proxy.output(50ms);
  const std::string log = proxy.log() + printed;
  EXPECT_EQ(log.find("handler sent no response"), std::string::npos) << log;
  EXPECT_EQ(log.find("POST /v1/chat/completions"), std::string::npos) << log;
}

}  // namespace
