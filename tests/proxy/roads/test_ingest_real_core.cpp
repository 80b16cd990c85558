// Write to read through the real binaries: items committed by the `ingest`
// command, or posted to the core's POST /ingest/v0, reach the provider in the
// memory block of a chat request relayed by the proxy for that project; the
// route's model probe against a fake model server.
//
// Built into the program with the CTest label "real_core".
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "road_fixture.hpp"
#include "support/api_process.hpp"
#include "support/fake_ollama.hpp"
#include "support/test_env.hpp"

namespace {

using json = nlohmann::ordered_json;

// The ingest tests list both models, or leave one out, to steer the route's probe: with both
// listed the ack reports embed_mode "producer", with only the judge listed it reports "hash_v1".
const std::string kJudge = "qwen2.5-coder:7b";
const std::string kEmbed = "nomic-embed-text";

// Sends one raw request to the core and parses the reply. A status other than 200 is recorded
// without stopping the test, and parsing still goes on, so a reply that is not JSON throws and
// ends the test there.
json api_call(const testsupport::ApiProcess& api, const std::string& method, const std::string& target,
              const std::string& body = {}) {
  std::string bytes = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  // The length is counted in bytes from the body itself; a call without a body, such as the GET of
  // /system/decisions, sends neither header.
  if (!body.empty())
    bytes += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  const auto out = testsupport::raw_exchange(api.port(), bytes + "\r\n" + body, std::chrono::seconds(30));
  EXPECT_EQ(testsupport::raw_status(out), 200) << out;
  return json::parse(testsupport::raw_body(out));
}

// The two items show up in a memory block as different strings, "The API port is 8443." and "api
// port 8443". Neither contains the other, so finding one says nothing about the other item.
const std::string kP2 =
    R"({"project_id":"p2","items":[{"kind":"candidate","text":"The API port is 8443."},)"
    R"({"kind":"assertion","subject":"api","relation":"port","object":"8443"}]})";

std::vector<std::string> core_env(const testsupport::FakeOllama& ollama, std::vector<std::string> more = {}) {
  std::vector<std::string> env = {"OLLAMA_BASE_URL=" + ollama.base_url(), "TY_OLLAMA_URL=" + ollama.base_url(),
                                  "QUILLMERE_PRODUCT=scrivan", "QUILLMERE_GOVERNANCE_PRODUCT="};
  env.insert(env.end(), more.begin(), more.end());
  return env;
}

// The figure is a running total for the life of the fake server, so tests compare it with an
// earlier reading instead of expecting a fixed number.
int tags_requests(const testsupport::FakeOllama& ollama) { return ollama.stats()["tags_requests"].get<int>(); }

/// The core's own health poller asks for the model list once at start (and
/// not again for 30 s); the probe's requests are counted after it.
int after_start_poll(const testsupport::FakeOllama& ollama) {
  // Waits up to 100 times 50 ms, about 5 s. If no poll has come by then, the count is returned as
  // it stands, 0 included, and no failure is raised here.
  for (int i = 0; i < 100 && tags_requests(ollama) < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return tags_requests(ollama);
}

/// The text the provider got for one chat request through the proxy for p2.
std::string asked_through_proxy(roadtest::Road& road) {
  // The provider's answer is scripted before the request goes out, since the proxy relays the
  // question while the exchange below is still waiting.
  road.fake.script_one("/v1/chat/completions",
                       {{"body", R"({"id":"c1","choices":[{"index":0,"message":{"role":"assistant","content":"8443"}}],)"
                                 R"("usage":{"prompt_tokens":10,"completion_tokens":1}})"},
                        {"headers", {{"Content-Type", "application/json"}}}});
  // The project is chosen by the path prefix /projects/p2 here; the command's test below names it
  // with the x-project-id header instead.
  const auto raw = road.exchange(
      "POST", "/projects/p2/v1/chat/completions",
      R"({"model":"gpt-4o","messages":[{"role":"user","content":"Which port does the API use?"}]})",
      {{"x-session-id", "ses-1"}, {"Authorization", "Bearer sk-client"}});
  EXPECT_EQ(testsupport::raw_status(raw), 200) << raw;
  const auto sent = road.fake.wait_requests("/v1/chat/completions", 1);
  // back() on an empty vector is undefined, so a request that did not arrive yields an empty text.
  if (sent.empty()) return {};
  return roadtest::all_text(roadtest::sent_body(sent.back()));
}

TEST(IngestRealCore, PostedItemsReachTheProviderAndFivePostsMakeOneProbe) {
  testsupport::FakeOllama ollama({"--model", kJudge, "--model", kEmbed});
  testsupport::ApiProcess api(testsupport::ApiProcess::Options{.extra_env = core_env(ollama)});
  roadtest::Road road({"openai"}, {}, {}, api.url(""));
  // The reading must come before the first post. Taken later, it would already include the probe
  // and the comparison at the end would be off by one.
  const int polled = after_start_poll(ollama);

  const json got = api_call(api, "POST", "/ingest/v0", kP2);
  // This stops the test on failure because got is const: the JSON library's const operator[]
  // requires the key to exist, and the lines below read the ack.
  ASSERT_EQ(got["status"], "committed") << got << api.log();
  EXPECT_EQ(got["ack"]["embed_mode"], "producer");
  for (const auto& item : got["ack"]["items"]) {
    EXPECT_EQ(item["status"], "committed") << got;
    EXPECT_TRUE(item["decision"].is_string()) << got;
  }
  // Together with the post above this makes five. They go to another project, p9, so a probe
  // result kept per project would show up as a second request. The texts run from "note 0" to
  // "note 3", so no two items are equal.
  for (int i = 0; i < 4; ++i) {
    const json more = api_call(api, "POST", "/ingest/v0",
                               R"({"project_id":"p9","items":[{"kind":"episode","text":"note )" + std::to_string(i) +
                                   R"("}]})");
    EXPECT_EQ(more["ack"]["embed_mode"], "producer") << more;
  }
  // If the start poll left the count at 1, it must be 2 after the five posts: the first post asks
  // for the model list and the other four reuse the answer.
  EXPECT_EQ(tags_requests(ollama), polled + 1);

  const std::string forwarded = asked_through_proxy(road);
  EXPECT_NE(forwarded.find("The API port is 8443."), std::string::npos) << forwarded;
  EXPECT_NE(forwarded.find("api port 8443"), std::string::npos) << forwarded;
}

TEST(IngestRealCore, WithoutTheDecisionEngineBothAreQuarantinedAndNotInjected) {
  testsupport::FakeOllama ollama({"--model", kJudge, "--model", kEmbed});
  testsupport::ApiProcess api(testsupport::ApiProcess::Options{
      .extra_env = core_env(ollama), .prepare = [](const std::filesystem::path& db) {
        // A directory stands where the install key belongs: no key can be made.
        std::filesystem::create_directories(db.parent_path().parent_path() / ".quillmere-orvo" /
                                            "decision-engine.key" / "x");
      }});
  roadtest::Road road({"openai"}, {}, {}, api.url(""));
  const json got = api_call(api, "POST", "/ingest/v0", kP2);
  // The envelope commits even though its items are held back: quarantine appears in each item's
  // decision, not in the status of the post.
  ASSERT_EQ(got["status"], "committed") << got << api.log();
  // The key is looked for by the first decision, so the report follows it.
  EXPECT_EQ(api_call(api, "GET", "/system/decisions")["transport"], "none");
  for (const auto& item : got["ack"]["items"]) EXPECT_EQ(item["decision"], "quarantined") << got;

  const std::string forwarded = asked_through_proxy(road);
  // The fake provider's reply also contains 8443, but forwarded holds only what was sent to the
  // provider, so these searches cannot match the answer.
  EXPECT_EQ(forwarded.find("The API port is 8443."), std::string::npos) << forwarded;
  EXPECT_EQ(forwarded.find("api port 8443"), std::string::npos) << forwarded;
}

// Runs two cores one after the other, each with its own fake server, so the request counts of the
// two cases do not mix.
TEST(IngestRealCore, WithoutBothModelsOrWithTheSwitchTheHashEmbedderCommits) {
  // The judge listed, the embedding model missing: not ready.
  testsupport::FakeOllama judge_only({"--model", kJudge});
  testsupport::ApiProcess api(testsupport::ApiProcess::Options{.extra_env = core_env(judge_only)});
  const int polled = after_start_poll(judge_only);
  const json got = api_call(api, "POST", "/ingest/v0", kP2);
  ASSERT_EQ(got["status"], "committed") << got << api.log();
  EXPECT_EQ(got["ack"]["embed_mode"], "hash_v1");
  for (const auto& item : got["ack"]["items"]) EXPECT_EQ(item["status"], "committed") << got;
  // The probe did run and found a model missing, hence one request more than the start poll. The
  // check below shows that hashing asked the server for no embeddings.
  EXPECT_EQ(tags_requests(judge_only), polled + 1);
  EXPECT_EQ(judge_only.stats()["embed_requests"], 0);

  testsupport::FakeOllama both({"--model", kJudge, "--model", kEmbed});
  // The variable is set to 0, and the hash embedder is still expected although both models are
  // listed. Do not read the 0 as leaving the models in use.
  testsupport::ApiProcess off(testsupport::ApiProcess::Options{
      .extra_env = core_env(both, {"QUILLMERE_INGEST_NO_LLM=0"})});
  const int before = after_start_poll(both);
  const json hashed = api_call(off, "POST", "/ingest/v0", kP2);
  ASSERT_EQ(hashed["status"], "committed") << hashed;
  EXPECT_EQ(hashed["ack"]["embed_mode"], "hash_v1");
  // Unlike the first case there is no extra request: with the switch set, the model list is not
  // even asked for.
  EXPECT_EQ(tags_requests(both), before);
}

// Covers the command's way in: a separate process writes the items while the core is running, and
// the core then has to serve them.
TEST(IngestRealCore, IngestedCandidateAndAssertionReachTheProvider) {
  testsupport::FakeOllama ollama({"--model", "nomic-embed-text"});
  testsupport::ApiProcess api(testsupport::ApiProcess::Options{
      .extra_env = {"OLLAMA_BASE_URL=" + ollama.base_url(), "TY_OLLAMA_URL=" + ollama.base_url(),
                    "QUILLMERE_PRODUCT=scrivan"}});
  roadtest::Road road({"openai"}, {}, {}, api.url(""));

  const auto file = api.home() / "items.jsonl";
  // The stream is a temporary, destroyed at the end of this statement, which flushes and closes
  // the file before the command opens it. Each line is one JSON object.
  std::ofstream(file, std::ios::binary)
      << "{\"kind\":\"candidate\",\"text\":\"The API port is 8443.\"}\n"
         "{\"kind\":\"assertion\",\"subject\":\"api\",\"relation\":\"port\",\"object\":\"8443\"}\n";
  // HOME and TY_DATA_DIR point into the running core's home, so the command works on that core's
  // data and not on the user's.
  const auto ingest = testsupport::run_binary(
      {"ingest", file.string(), "--project", "p2"},
      {"HOME=" + api.home().string(), "TY_DATA_DIR=" + (api.home() / "data").string(), "QUILLMERE_PRODUCT=scrivan",
       "QUILLMERE_GOVERNANCE_PRODUCT="});
  ASSERT_EQ(ingest.status, 0) << ingest.out << ingest.err;
  // Both lines travel in one envelope and both count as novel, which needs a project that holds
  // neither value yet. The escape is the dash the command prints.
  EXPECT_NE(ingest.out.find("done: 2 item(s) in 1 envelope(s) \u2014 novel=2"), std::string::npos) << ingest.out;

  road.fake.script_one("/v1/chat/completions",
                       {{"body", R"({"id":"c1","choices":[{"index":0,"message":{"role":"assistant","content":"8443"}}],)"
                                 R"("usage":{"prompt_tokens":10,"completion_tokens":1}})"},
                        {"headers", {{"Content-Type", "application/json"}}}});
  const auto raw = road.exchange(
      "POST", "/v1/chat/completions",
      R"({"model":"gpt-4o","messages":[{"role":"user","content":"Which port does the API use?"}]})",
      {{"x-session-id", "ses-1"}, {"x-project-id", "p2"}, {"Authorization", "Bearer sk-client"}});
  ASSERT_EQ(testsupport::raw_status(raw), 200) << raw << api.log();
  const auto sent = road.fake.wait_requests("/v1/chat/completions", 1);
  ASSERT_FALSE(sent.empty());
  const std::string forwarded = roadtest::all_text(roadtest::sent_body(sent.back()));
  EXPECT_NE(forwarded.find("The API port is 8443."), std::string::npos) << forwarded;
  EXPECT_NE(forwarded.find("api port 8443"), std::string::npos) << forwarded;
}

}  // namespace
