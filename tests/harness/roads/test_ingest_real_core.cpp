// Write to read through the real binaries: items committed by the `ingest`
// command into the core's database reach the provider in the memory block of
// a chat request relayed by the proxy for that project.
//
// Built into the program with the CTest label "real_core".
#include <gtest/gtest.h>

#include <fstream>

#include "road_fixture.hpp"
#include "support/api_process.hpp"
#include "support/fake_ollama.hpp"
#include "support/test_env.hpp"

namespace {

TEST(IngestRealCore, IngestedCandidateAndAssertionReachTheProvider) {
  testsupport::FakeOllama ollama({"--model", "nomic-embed-text"});
  testsupport::ApiProcess api(testsupport::ApiProcess::Options{
      .extra_env = {"OLLAMA_BASE_URL=" + ollama.base_url(), "TY_OLLAMA_URL=" + ollama.base_url(),
                    "QUILLMERE_PRODUCT=scrivan"}});
  roadtest::Road road({"openai"}, {}, {}, api.url(""));

  const auto file = api.home() / "items.jsonl";
  // The stream is a temporary, destroyed at the end of the statement, so the file is flushed and
  // closed before `ingest` opens it.
  std::ofstream(file, std::ios::binary)
      << "{\"kind\":\"candidate\",\"text\":\"The API port is 8443.\"}\n"
         "{\"kind\":\"assertion\",\"subject\":\"api\",\"relation\":\"port\",\"object\":\"8443\"}\n";
  // HOME and the data directory lie under the home of the running core, which is how the command
  // writes where that core reads.
  const auto ingest = testsupport::run_binary(
      {"ingest", file.string(), "--project", "p2"},
      {"HOME=" + api.home().string(), "TY_DATA_DIR=" + (api.home() / "data").string(), "QUILLMERE_PRODUCT=scrivan",
       "QUILLMERE_GOVERNANCE_PRODUCT="});
  ASSERT_EQ(ingest.status, 0) << ingest.out << ingest.err;
  EXPECT_NE(ingest.out.find("done: 2 item(s) in 1 envelope(s) \u2014 novel=2"), std::string::npos) << ingest.out;

  // Scripted before the exchange, since the proxy calls the provider while the client is still
  // waiting.
  road.fake.script_one("/v1/chat/completions",
                       {{"body", R"({"id":"c1","choices":[{"index":0,"message":{"role":"assistant","content":"8443"}}],)"
                                 R"("usage":{"prompt_tokens":10,"completion_tokens":1}})"},
                        {"headers", {{"Content-Type", "application/json"}}}});
  // The project header has to name the project given to `ingest`. The question contains neither of
  // the texts looked for below, so a match cannot come from the client's own message.
  const auto raw = road.exchange(
      "POST", "/v1/chat/completions",
      R"({"model":"gpt-4o","messages":[{"role":"user","content":"Which port does the API use?"}]})",
      {{"x-session-id", "ses-1"}, {"x-project-id", "p2"}, {"Authorization", "Bearer sk-client"}});
  ASSERT_EQ(testsupport::raw_status(raw), 200) << raw << api.log();
  const auto sent = road.fake.wait_requests("/v1/chat/completions", 1);
  ASSERT_FALSE(sent.empty());
  const std::string forwarded = roadtest::all_text(roadtest::sent_body(sent.back()));
  EXPECT_NE(forwarded.find("The API port is 8443."), std::string::npos) << forwarded;
  // The assertion arrives as subject, relation and object joined by blanks.
  EXPECT_NE(forwarded.find("api port 8443"), std::string::npos) << forwarded;
}

}  // namespace
