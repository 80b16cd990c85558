// The shadow evaluation through the real executable: the proxy started with
// `start` in a private home, a scripted provider and a scripted core on
// loopback, and the Chat Completions road in front of the shadow step.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/sqlite_compat.hpp"
#include "support/fake_provider.hpp"
#include "support/loopback.hpp"
#include "support/proxy_process.hpp"

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::FakeProvider;

namespace {

const char* kBlockHash = "c0ffee00c0ffee00";
// The last words serve as the marker the shadow is searched for. The user's question says "the
// entry point" without "real", so the question alone cannot match it.
const char* kBlockText = "PROJECT STATE\nsrc/app.py: the real entry point";

const std::string kChatBody =
    R"({"model":"gpt-4o","temperature":0.1,"messages":[{"role":"system","content":"You are terse."},)"
    R"({"role":"user","content":"Where is the entry point?"}]})";

// The provider's own bytes, spacing and all.
const std::string kRealAnswer =
    "{\"id\": \"chatcmpl-1\",  \"choices\": [{\"index\": 0, \"message\": {\"role\": \"assistant\", \"content\": "
    "\"In src/app.py.\"}, \"finish_reason\": \"stop\"}], \"usage\": {\"prompt_tokens\": 120, "
    "\"completion_tokens\": 5}}";
// Differs from the real answer in text and in token count (3 against 5), so a row with the two
// sides swapped fails the checks.
const std::string kShadowAnswer =
    R"({"choices":[{"message":{"role":"assistant","content":"No idea."}}],"usage":{"completion_tokens":3}})";

// One proxy between two scripted servers. The scripts are laid down before the proxy is built,
// because its configuration needs both base URLs. The toggle comes last, because the home
// directory is reached through the proxy.
struct Road {
  // `shadow_delay_s`: how long the provider takes over the second request.
  Road(double sample_rate, bool enabled, double shadow_delay_s = 0, int real_status = 200) {
    core.script_one("/context/injection",
                    {{"body_json",
                      {{"block_text", kBlockText}, {"block_hash", kBlockHash}, {"block_built_at", "2026-12-17T10:00:00Z"},
                       {"token_count", 300}, {"expiry_hint_s", 3600}, {"raw_codebase_tokens", 5000}}}});
    core.script_one("/sessions", {{"body_json", {{"watcher_session_id", "w-1"}}}});
    core.script_one("/telemetry/session", {{"body_json", {{"ok", true}}}});
    core.script_one("/api/projects/active", {{"body_json", {{"active", true}, {"project_id", "proj-a"}}}});
    // Answers go by order of arrival: the first request gets the real status and bytes once, and
    // what follows gets the shadow answer after the delay. This works because a shadow starts
    // after the real answer has come back.
    provider.script("/v1/chat/completions",
                    json::array({{{"status", real_status}, {"body", kRealAnswer}, {"times", 1}},
                                 {{"body", kShadowAnswer}, {"delay", shadow_delay_s}}}));
    proxy = std::make_unique<testsupport::ProxyProcess>(testsupport::harness_toml(
        core.base_url(), {{"openai", provider.base_url()}},
        "\n[counterfactual]\nsample_rate = " + std::to_string(sample_rate) + "\n"));
    // The proxy tests the toggle per request, so it may appear after start.
    if (enabled) std::ofstream(config_dir() / ".counterfactual_enabled");
  }

  std::filesystem::path config_dir() const { return proxy->home() / ".quillmere-orvo"; }
  std::filesystem::path store() const { return config_dir() / "shadow_outputs.db"; }

  // Sends one raw request and returns the whole reply, headers included, so the tests can compare
  // the body byte for byte. The session id and bearer key sent here are looked for later in the
  // stored row and in the shadow's headers.
  std::string chat() {
    return testsupport::raw_exchange(
        proxy->port(),
        "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer sk-client-key\r\n"
        "x-session-id: s-cf-1\r\nContent-Length: " +
            std::to_string(kChatBody.size()) + "\r\nConnection: close\r\n\r\n" + kChatBody,
        30000ms);
  }

  // Waits until the proxy has no background task left (its health detail
  // counts them); false when that does not happen within `limit`.
  bool wait_until_idle(std::chrono::milliseconds limit = 5000ms) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const std::string raw = testsupport::raw_exchange(
          proxy->port(), "GET /health/detail HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 2000ms);
      // A reply that is not JSON becomes a discarded value instead of throwing, so it counts as
      // not idle yet and the loop polls again. The default of -1 does the same for a detail
      // without the counter.
      const json detail = json::parse(testsupport::raw_body(raw), nullptr, /*allow_exceptions=*/false);
      if (detail.is_object() && detail.value("pending_tasks", -1) == 0) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
  }

  // Polls until the store holds a row or `wait` has passed. A timeout gives an empty vector, so
  // callers must check the size before they index.
  std::vector<core::Row> stored_rows(std::chrono::milliseconds wait) const {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (std::filesystem::exists(store())) {
        core::Connection conn(store().string());
        // The file can exist before its table does, and selecting from a missing table is an SQL
        // error. Asking sqlite_master first turns that moment into "no rows yet".
        auto rows = conn.query("SELECT name FROM sqlite_master WHERE name = 'shadow_outputs'").empty()
                        ? std::vector<core::Row>{}
                        : conn.query("SELECT * FROM shadow_outputs ORDER BY id");
        if (!rows.empty() || std::chrono::steady_clock::now() > until) return rows;
      } else if (std::chrono::steady_clock::now() > until) {
        return {};
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  FakeProvider provider;
  FakeProvider core;
  // Declared last and so destroyed first, while both servers it talks to still exist. It is a
  // pointer because it can be built only after the scripts are in place.
  std::unique_ptr<testsupport::ProxyProcess> proxy;
};

// Sampling at 1.0 with the toggle on makes the shadow certain. The 2 s delay then separates the
// two timings: the client must be done in under 1.5 s, while the stored latency must reach 2000
// ms.
TEST(CounterfactualRoad, SampledAnswerGetsAShadowWithoutTheBlockAndTheClientIsNotHeldUp) {
  Road road(1.0, true, 2.0);
  const auto started = std::chrono::steady_clock::now();
  const std::string raw = road.chat();
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(testsupport::raw_status(raw), 200) << raw << road.proxy->log();
  // Compares raw bytes, not parsed JSON: the answer has two blanks after the id, which parsing and
  // writing it anew would lose.
  EXPECT_EQ(testsupport::raw_body(raw), kRealAnswer);
  EXPECT_LT(elapsed, 1500ms);  // the shadow's 2 s stay off the client's path

  auto sent = road.provider.wait_requests("/v1/chat/completions", 2);
  ASSERT_EQ(sent.size(), 2u) << road.proxy->log();
  // Shows that the real request did carry the block. Without this, the block's absence from the
  // shadow below would prove nothing.
  const std::string real_body = FakeProvider::body_json(sent[0]).dump();
  EXPECT_NE(real_body.find(kBlockHash), std::string::npos);

  json shadow = FakeProvider::body_json(sent[1]);
  const std::string shadow_text = shadow.dump();
  EXPECT_EQ(shadow_text.find(kBlockHash), std::string::npos) << shadow_text;
  EXPECT_EQ(shadow_text.find("the real entry point"), std::string::npos) << shadow_text;
  EXPECT_EQ(shadow["model"], "gpt-4o");
  EXPECT_EQ(shadow["stream"], false);
  EXPECT_FALSE(shadow.contains("temperature"));
  ASSERT_EQ(shadow["messages"].size(), 2u);
  const std::string system = shadow["messages"][0]["content"];
  // Searching backwards from position 0 can match at the very start and nowhere else, so this is a
  // prefix test.
  EXPECT_EQ(system.rfind("<!-- ty:hash=", 0), 0u) << system;
  EXPECT_NE(system.find("PROJECT STATE [shadow: counterfactual]\n\n["), std::string::npos) << system;
  EXPECT_TRUE(system.ends_with("<!-- /ty -->\n\nYou are terse.")) << system;  // the client's prompt stays
  EXPECT_EQ(shadow["messages"][1], json({{"role", "user"}, {"content", "Where is the entry point?"}}));
  EXPECT_EQ(FakeProvider::header(sent[1], "authorization"), "Bearer sk-client-key");

  auto rows = road.stored_rows(10s);
  ASSERT_EQ(rows.size(), 1u) << road.proxy->log();
  const auto& row = rows[0];
  EXPECT_EQ(row["session_id"].as_text(), "s-cf-1");
  EXPECT_EQ(row["project_id"].as_text(), "proj-a");
  EXPECT_EQ(row["real_context_hash"].as_text(), kBlockHash);
  EXPECT_EQ(row["real_output"].as_text(), "In src/app.py.");
  EXPECT_EQ(row["real_tokens"].as_int(), 5);
  EXPECT_EQ(row["shadow_output"].as_text(), "No idea.");
  EXPECT_EQ(row["shadow_tokens"].as_int(), 3);
  EXPECT_GE(row["shadow_latency_ms"].as_int(), 2000);
  // The shadow's block has a hash of its own, 12 characters against the 16 of the real one. The
  // next check ties the stored value to the system message that was sent.
  EXPECT_EQ(row["shadow_context_hash"].as_text().size(), 12u);
  EXPECT_NE(system.find(row["shadow_context_hash"].as_text()), std::string::npos);
}

// Each case takes away one condition and leaves the other two met, so a failure names the check
// that did not hold. A 429 must also reach the client with its status and body unchanged.
TEST(CounterfactualRoad, NothingIsSentWhenOffUnsampledOrRefused) {
  struct Case {
    std::string name;
    double rate;
    bool enabled;
    int real_status;
  };
  for (const Case& c : std::vector<Case>{{"disabled", 1.0, false, 200},
                                         {"rate zero", 0.0, true, 200},
                                         {"real request refused", 1.0, true, 429}}) {
    Road road(c.rate, c.enabled, 0, c.real_status);
    const std::string raw = road.chat();
    EXPECT_EQ(testsupport::raw_status(raw), c.real_status) << c.name;
    EXPECT_EQ(testsupport::raw_body(raw), kRealAnswer) << c.name;
    // The sampling decision is made before the connection closes, and a
    // shadow would keep a background task open until its answer came back.
    ASSERT_TRUE(road.wait_until_idle()) << c.name;
    // Counted after the proxy is idle, so no late request can slip past. For the 429 case a count
    // of one also shows that the refused request was not sent again.
    EXPECT_EQ(road.provider.requests("/v1/chat/completions").size(), 1u) << c.name;
    EXPECT_FALSE(std::filesystem::exists(road.store())) << c.name;
  }
}

}  // namespace
