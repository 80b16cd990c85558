// A value written through the embedded memory kernel (engine-probe) into the
// real core's database reaches the provider in the next proxied request's
// memory block.
//
// Built into the program with the CTest label "real_core".
#include <gtest/gtest.h>

#include "road_fixture.hpp"
#include "support/api_process.hpp"
#include "support/engine_probe.hpp"
#include "support/fake_ollama.hpp"
#include "support/user_home.hpp"

namespace {

using nlohmann::json;

// The write goes straight to the database file, past the core's HTTP routes, so the value can
// reach the block only if the core reads what another process stored there.
TEST(KernelRoadRealCore, AnAssertedValueReachesTheNextRequestsBlock) {
  testsupport::UserHome home;
  home.env.set("QUILLMERE_PRODUCT", "scrivan");
  testsupport::FakeOllama ollama({"--model", "nomic-embed-text"});
  // The core starts before the probe runs, because the probe is given the path of this core's
  // database.
  testsupport::ApiProcess api(testsupport::ApiProcess::Options{
      .extra_env = {"OLLAMA_BASE_URL=" + ollama.base_url(), "TY_OLLAMA_URL=" + ollama.base_url(),
                    "QUILLMERE_PRODUCT=scrivan"}});
  // The calls run in order: open the kernel, assert the value, close it. Results are indexed the
  // same way, so written[1] belongs to the assertion.
  const auto written = testsupport::run_engine_probe(
      {{{"fn", "MemoryKernel"}},
       {{"fn", "kernel.assert_value"}, {"project_id", "p3"}, {"subject", "api"}, {"relation", "port"},
        {"object", "8443"}},
       {{"fn", "kernel.close"}}},
      {"--db", api.db_path().string()});
  ASSERT_EQ(written[1]["decision"], "novel") << written[1];

  roadtest::Road road({"openai"}, {}, {}, api.url(""));
  road.fake.script_one("/v1/chat/completions",
                       {{"body", R"({"id":"c1","choices":[{"index":0,"message":{"role":"assistant","content":"8443"}}],)"
                                 R"("usage":{"prompt_tokens":10,"completion_tokens":1}})"},
                        {"headers", {{"Content-Type", "application/json"}}}});
  // x-project-id must name the project written above, p3.
  const auto raw = road.exchange(
      "POST", "/v1/chat/completions",
      R"({"model":"gpt-4o","messages":[{"role":"user","content":"Which port does the API use?"}]})",
      {{"x-session-id", "ses-1"}, {"x-project-id", "p3"}, {"Authorization", "Bearer sk-client"}});
  ASSERT_EQ(testsupport::raw_status(raw), 200) << raw << api.log();
  const auto sent = road.fake.wait_requests("/v1/chat/completions", 1);
  ASSERT_FALSE(sent.empty());
  const std::string forwarded = roadtest::all_text(roadtest::sent_body(sent.back()));
  // Subject, relation and object appear joined by spaces: "api", "port" and "8443" become "api
  // port 8443". The question has no such text, so a match comes from the block.
  EXPECT_NE(forwarded.find("api port 8443"), std::string::npos) << forwarded;
}

}  // namespace
