// Rung-2 model routing on the Chat Completions road: the decision is asked
// only for requests that carry the routing option, its outcome names the
// model the provider sees, the proxy's detailed health counts it, and a
// decision that takes its time holds up no other request.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "common/json_text.hpp"
#include "programs/cli/handlers.hpp"
#include "proxy/memory_client/fail_open.hpp"
#include "proxy/server/app.hpp"
#include "support/fake_provider.hpp"
#include "support/loopback.hpp"
#include "support/proxy_process.hpp"
#include "support/scripted_decision_client.hpp"
#include "support/served_app.hpp"
#include "support/user_home.hpp"
#include "engine/memory/policy/bridges/frame.hpp"

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::FakeProvider;
using testsupport::raw_body;
using testsupport::raw_status;

namespace {

// The option object sits at the top level beside model and messages, and the adjacent raw strings
// join into one JSON text. The plain body below differs by having no such object, which is what
// keeps it away from the decision.
const std::string kRouted =
    R"({"model":"gpt-4o","messages":[{"role":"user","content":"When did I move?"}],)"
    R"("quillmere_rung2":{"category":"temporal-reasoning","enabled":true,"threshold":0.7}})";
const std::string kPlain = R"({"model":"gpt-4o","messages":[{"role":"user","content":"Hello"}]})";

// Content-Length is computed from the body, so any JSON text can be passed unchanged. The 30
// second limit leaves room for a routed request that the gate further down holds for up to five
// seconds.
std::string post(std::uint16_t port, const std::string& body) {
  return testsupport::raw_exchange(port,
                                   "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                   "Authorization: Bearer sk-client-key\r\nContent-Type: application/json\r\n"
                                   "Content-Length: " + std::to_string(body.size()) +
                                       "\r\nConnection: close\r\n\r\n" + body,
                                   30000ms);
}

// Returns null when the operation has no entry, so a caller can tell "never asked" from an entry
// whose counts are zero. The contains check must come first: operator[] on a const json with an
// absent key is undefined behaviour.
json route_counts(const json& health) {
  const json& ops = health["decisions"]["operations"];
  return ops.contains("model.route.v1") ? ops["model.route.v1"] : json(nullptr);
}

TEST(ChatRouting, RoutedRequestAsksOnceAndPlainRequestAsksNothing) {
  FakeProvider provider;
  FakeProvider core;
  provider.script_one("/v1/chat/completions", {{"body_json", testsupport::openai_completion("ok", 10, 2)}});
  testsupport::ProxyProcess proxy(
      testsupport::harness_toml(core.base_url(), {{"openai", provider.base_url()}},
                                "\n[rung2]\nmodel = \"strong-model\"\n"),
      {"QUILLMERE_PRODUCT=scrivan"});
  // Each call fetches the health afresh from the running process, so a reading covers the requests
  // finished before it.
  const auto health = [&] {
    return json::parse(raw_body(testsupport::raw_exchange(
        proxy.port(), "GET /health/detail HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")));
  };

  // The plain request goes first, while the operation has no entry yet. Whatever is counted later
  // therefore belongs to the routed request.
  ASSERT_EQ(raw_status(post(proxy.port(), kPlain)), 200);
  EXPECT_TRUE(route_counts(health()).is_null()) << health().dump();

  ASSERT_EQ(raw_status(post(proxy.port(), kRouted)), 200);
  const auto sent = provider.requests("/v1/chat/completions");
  ASSERT_EQ(sent.size(), 2U);
  // The posts run one after the other, so index 0 is the plain request and index 1 the routed one.
  // Neither the client's option nor the underscored routing key may reach the provider.
  const json forwarded = FakeProvider::body_json(sent[1]);
  EXPECT_FALSE(forwarded.contains("quillmere_rung2"));
  EXPECT_FALSE(forwarded.contains("_quillmere_rung2_route"));

  // Exactly one decision was asked for. Without a decision service (the
  // default build has none) it is a fallback and the request keeps its own
  // model; a build that can decide may route it either way.
  const json detail = health();
  const json counts = route_counts(detail);
  ASSERT_TRUE(counts.is_object()) << detail.dump();
  int fallbacks = 0;
  // Fallbacks are counted per kind, so they are summed before the check: decided 0 with a single
  // fallback of any kind gives 0 + 1 = 1.
  for (const auto& [kind, n] : counts["fallbacks"].items()) fallbacks += n.get<int>();
  EXPECT_EQ(counts["decided"].get<int>() + fallbacks, 1) << detail.dump();
  if (counts["decided"] == 0) {
    EXPECT_EQ(forwarded["model"], "gpt-4o");
  } else {
    EXPECT_TRUE(forwarded["model"] == "gpt-4o" || forwarded["model"] == "strong-model") << forwarded.dump();
  }
  if (detail["decisions"]["transport"] == "none") {
    EXPECT_EQ(counts["decided"], 0) << detail.dump();
  }
}

// Holds each decision request until released (or five seconds pass), then
// lets the signing transport answer it.
class GatedTransport final : public engine::memory::decisions::DecisionTransport {
 public:
  // Ownership of the inner transport is shared, because the test reads the recorded requests from
  // the same object afterwards.
  explicit GatedTransport(std::shared_ptr<testsupport::SigningDecisionTransport> inner) : inner_(std::move(inner)) {}
  engine::memory::decisions::DecisionReply exchange(
      const engine::memory::decisions::DecisionExchange& request) const override {
    {
      // The inner block ends the lock before the inner transport is called, so answering never
      // runs under the gate's mutex.
      std::unique_lock lock(mutex_);
      waiting_ = true;
      changed_.notify_all();
      // The result is ignored on purpose: after five seconds the request goes on even if release()
      // was never called. A test that stops early can therefore still join its request thread.
      changed_.wait_for(lock, 5s, [this] { return released_; });
    }
    return inner_->exchange(request);
  }
  // Returns false if no decision request arrives within five seconds. The flag is never lowered,
  // so an arrival before this call counts too.
  bool wait_until_waiting() const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [this] { return waiting_; });
  }
  // Opens the gate for good: later exchanges find the flag set and pass without waiting.
  void release() const {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::shared_ptr<testsupport::SigningDecisionTransport> inner_;
  // The state is mutable because exchange() is const in the interface, yet has to lock, signal and
  // set flags.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable bool waiting_ = false;
  mutable bool released_ = false;
};

TEST(ChatRouting, PendingDecisionHoldsUpNoOtherRequest) {
  testsupport::UserHome home;
  home.env.set("QUILLMERE_PRODUCT", "scrivan");
  // The counters are shared by the whole process, so they start from zero here to make the exact
  // count at the end meaningful.
  engine::memory::bridges::reset_decision_counters();
  FakeProvider provider;
  provider.script_one("/v1/chat/completions", {{"body_json", testsupport::openai_completion("ok", 10, 2)}});
  auto signing = std::make_shared<testsupport::SigningDecisionTransport>();
  signing->answer(json::parse(R"({"selected_tier":"rung2","escalated":true,"reason_code":"threshold_missed",
                                  "policy_version":"quillmere-rung2/1"})"));
  auto gated = std::make_shared<GatedTransport>(signing);
  // Declared before the server, so it is destroyed after it and the gated client stays in place
  // while requests are served.
  testsupport::ScopedDefaultClient defaults{signing->public_key_b64(), gated};

  proxy::server::AppOptions options;
  programs::cli::_wire_decision_service(options);  // as `start` serves it
  const std::string provider_url = provider.base_url();
  options.state_sources.load_config = [provider_url] {
    settings::proxy_config::Config c;
    c.tessary.core_url = "http://127.0.0.1:9";
    c.providers = settings::proxy_config::ProviderMap();
    c.providers.set("openai", settings::proxy_config::ProviderConfig{provider_url});
    c.rung2.model = "strong-model";
    return c;
  };
  testsupport::ServedApp<proxy::server::ProxyApp> server(std::move(options));

  // The async policy gives the post its own thread, as it blocks until the gate opens. The future
  // is declared after the server, so its destructor waits for that thread before the server goes
  // away.
  auto routed = std::async(std::launch::async, [&] { return post(server.port(), kRouted); });
  // Without this wait the plain request could finish before the routed one reached the gate, and
  // the check would prove nothing.
  ASSERT_TRUE(gated->wait_until_waiting());
  // The decision is pending: a plain request is served meanwhile.
  EXPECT_EQ(raw_status(post(server.port(), kPlain)), 200);
  // A zero wait only polls: timeout means the routed request was still open when the plain one had
  // been answered.
  EXPECT_EQ(routed.wait_for(0ms), std::future_status::timeout);
  gated->release();
  EXPECT_EQ(raw_status(routed.get()), 200);

  const auto sent = provider.requests("/v1/chat/completions");
  ASSERT_EQ(sent.size(), 2U);
  // The provider sees the plain request first although the routed one was posted first, since the
  // routed one is forwarded only after its decision.
  EXPECT_EQ(FakeProvider::body_json(sent[0])["model"], "gpt-4o");
  EXPECT_EQ(FakeProvider::body_json(sent[1])["model"], "strong-model");
  EXPECT_EQ(engine::memory::bridges::decisions_snapshot()["operations"]["model.route.v1"]["decided"], 1);
  ASSERT_EQ(signing->requests().size(), 1U);
  EXPECT_EQ(signing->requests()[0]["input"]["category"], "temporal-reasoning");
  // The core was down on purpose; leave the process-wide counters clean.
  proxy::memory_client::reset_fail_open();
  engine::memory::bridges::reset_decision_counters();
}

}  // namespace
