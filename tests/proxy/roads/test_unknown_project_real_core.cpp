// A tool pointed at a project id the core does not know gets only the empty
// block; the proxy counts such requests per id on /health/detail, and
// `status` and `doctor` name them beside the ids the core holds. A
// registered project, "default" and a request without an id are not counted.
//
// Built into the "real_core" program.
#include <gtest/gtest.h>

#include <filesystem>

#include "road_fixture.hpp"
#include "support/api_process.hpp"
#include "support/user_home.hpp"

using nlohmann::json;
using testsupport::raw_status;

namespace {

const char* const kChat = R"({"model":"gpt-4o","messages":[{"role":"user","content":"Entry?"}]})";

TEST(UnknownProjectIds, AreCountedAndNamedWithTheIdsThatExist) {
  testsupport::ApiProcess core;
  roadtest::Road road({"openai"}, {}, {}, core.url(""));
  testsupport::TempDir home;
  const std::filesystem::path folder = home.path() / "pytest-src";
  std::filesystem::create_directories(folder);
  testsupport::UserHome::write(home.path() / ".quillmere-orvo" / "harness.toml",
                               "[harness]\nlisten_port = " + std::to_string(road.proxy.port()) + "\n");
  const std::vector<std::string> env = {"HOME=" + home.path().string(), "QS_TEST_CORE_URL=" + core.url(""),
                                        "TY_OLLAMA_URL=http://127.0.0.1:9", "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent"};
  const auto added = testsupport::run_binary({"project", "add", folder.string()}, env);
  ASSERT_EQ(added.status, 0) << added.err;
  ASSERT_TRUE(added.out.starts_with("pytest-src: ")) << added.out;

  struct Case {
    const char* target;
    const char* project_header;  // nullptr: none
  };
  const Case cases[] = {
      {"/projects/pytest-src/v1/chat/completions", nullptr},  // registered
      {"/projects/default/v1/chat/completions", nullptr},
      {"/v1/chat/completions", nullptr},
      {"/projects/pytest/v1/chat/completions", nullptr},  // mistyped, twice
      {"/projects/pytest/v1/chat/completions", nullptr},
      {"/v1/chat/completions", "tsp:pytest-src:0000000000"},
  };
  const json answer = {{"body", R"({"id":"c","choices":[],"usage":{"prompt_tokens":5,"completion_tokens":1}})"},
                       {"headers", {{"Content-Type", "application/json"}}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    road.fake.script_one("/v1/chat/completions", answer);
    std::vector<std::pair<std::string, std::string>> headers = {{"Authorization", "Bearer sk-client"}};
    if (c.project_header) headers.emplace_back("x-project-id", c.project_header);
    ASSERT_EQ(raw_status(road.exchange("POST", c.target, kChat, headers)), 200);
  }
  const json detail = json::parse(testsupport::raw_body(road.exchange("GET", "/health/detail")));
  EXPECT_EQ(detail["unknown_project_ids"],
            json::parse(R"({"counts": {"pytest": 2, "tsp:pytest-src:0000000000": 1}, "total": 3})"))
      << detail.dump();

  const std::string named =
      "the core knows no project pytest (2 requests), tsp:pytest-src:0000000000 (1 request); its project ids: "
      "default, pytest-src";
  const auto status = testsupport::run_binary({"status"}, env);
  EXPECT_NE(status.out.find("\nprojects:  " + named + "\n           Point the tool at /projects/<id>"),
            std::string::npos)
      << status.out << status.err;
  const auto doctor = testsupport::run_binary({"doctor"}, env);
  EXPECT_NE(doctor.out.find("  [WARN] project-ids        " + named + "\n"), std::string::npos) << doctor.out;
}

}  // namespace
