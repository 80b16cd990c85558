// The agent's own edit reaches its next request: Claude Code, behind the
// proxy, in a tool loop over a repository that the real core watches. The
// loop reads a file, then writes a new module; once the core has indexed it,
// the step that reports the write carries a block that shows the module,
// though it asks the core what the step before it asked (and so finds that
// step's block in the proxy's cache).
//
// Built into the "real_core" program.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "common/net/http.hpp"
#include "core/storage/db.hpp"
#include "core/storage/schema.hpp"
#include "road_fixture.hpp"
#include "support/api_process.hpp"

using nlohmann::json;
using nlohmann::ordered_json;
using testsupport::raw_status;

namespace {

using namespace std::chrono_literals;

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// The context the proxy placed into a forwarded request: every marked block
// and delta, in order (the rest of the request is the client's own and holds
// the module's text in the Write call).
std::string placed_context(const std::string& text) {
  std::string out;
  for (std::size_t at = text.find("<!-- ty:"); at != std::string::npos; at = text.find("<!-- ty:", at)) {
    const std::size_t end = text.find("<!-- /ty -->", at);
    if (end == std::string::npos) break;
    out += text.substr(at, end - at) + "\n";
    at = end;
  }
  return out;
}

ordered_json fixture(const std::string& name) {
  std::ifstream in(testsupport::source_dir() / "tests" / "fixtures" / "claude_code" / name);
  std::stringstream text;
  text << in.rdbuf();
  return ordered_json::parse(text.str());
}

TEST(BlockFreshnessAgainstTheRealCore, TheModuleAToolStepWroteIsInTheNextStepsBlock) {
  testsupport::ApiProcess core;
  const auto repo = core.home() / "shop";
  std::filesystem::create_directories(repo / "pricing");
  std::filesystem::create_directories(repo / "checkout");
  std::ofstream(repo / "pricing" / "discount.py") << "def apply_discount(total_cents, percent):\n"
                                                     "    return total_cents * (100 - percent) // 100\n";
  std::ofstream(repo / "checkout" / "summary.py") << "def summary_line(label, amount_cents, currency):\n"
                                                     "    return f\"{label}: {amount_cents / 100:.2f} {currency}\"\n";

  common::net::ClientRequest reg;
  reg.method = "POST";
  reg.url = core.url("/projects/register");
  reg.headers.add("Content-Type", "application/json");
  reg.body = R"({"path":"~/shop"})";
  auto registered = common::net::fetch_blocking(std::move(reg));
  ASSERT_EQ(registered.status, 200) << registered.body;
  const std::string project_id = json::parse(registered.body)["project_id"];

  auto conn = core::storage::open_core_file(core.db_path());
  const std::string chunks = std::string(core::storage::CODE_CHUNKS_TABLE);
  const auto indexed = [&](const std::filesystem::path& file) {
    return conn.scalar("SELECT COUNT(*) FROM file_hashes WHERE project_id = ? AND file_path = ?",
                       {project_id, file.string()})
                   ->as_int() == 1 &&
           conn.scalar("SELECT COUNT(*) FROM " + chunks + " WHERE project_id = ? AND file_path = ?",
                       {project_id, file.string()})
                   ->as_int() > 0;
  };
  ASSERT_TRUE(eventually([&] { return indexed(std::filesystem::canonical(repo / "checkout" / "summary.py")); }, 10s))
      << core.log();

  // The loop: the question, then each step a prefix of the fixture's last
  // request (the Read result, then the Write result); the provider answers
  // Read, Write, then text.
  const ordered_json last = fixture("tool_loop.json");
  const auto prefix = [&](std::size_t messages) {
    ordered_json step = last;
    step["messages"] = ordered_json::array();
    for (std::size_t i = 0; i < messages; ++i) step["messages"].push_back(last["messages"][i]);
    return step.dump();
  };
  json answers = json::array();
  for (std::size_t i : {1u, 3u}) {
    const auto& call = last["messages"][i]["content"][1];
    const std::string input = call["input"].dump();
    answers.push_back(testsupport::anthropic_stream(
        {.text = {last["messages"][i]["content"][0]["text"]}, .tool_name = call["name"],
         .tool_input = {input.substr(0, input.size() / 2), input.substr(input.size() / 2)}},
        testsupport::ProviderUsage{.input = 900, .output = 40}));
  }
  answers.push_back(testsupport::anthropic_stream({.text = {"Done."}}, testsupport::ProviderUsage{.input = 950, .output = 5}));
  const std::string module_text = last["messages"][3]["content"][1]["input"]["content"];

  roadtest::Road road({"anthropic"}, {}, {}, core.url(""));
  road.fake.script("/v1/messages", answers);
  const std::vector<std::pair<std::string, std::string>> headers = {{"user-agent", "claude-cli/2.0.14 (external, cli)"},
                                                                    {"x-api-key", "sk-ant-client"},
                                                                    {"x-project-id", project_id}};
  const auto step = [&](const std::string& body, std::size_t n) {
    const std::string raw = road.exchange("POST", "/v1/messages", body, headers);
    EXPECT_EQ(raw_status(raw), 200) << raw;
    const auto sent = road.fake.wait_requests("/v1/messages", n);
    return sent.size() < n ? std::string() : placed_context(roadtest::all_text(roadtest::sent_body(sent[n - 1])));
  };

  const std::string asked = step(fixture("question.json").dump(), 1);
  ASSERT_NE(asked.find("def summary_line(label, amount_cents, currency):"), std::string::npos) << asked;
  const std::string read = step(prefix(3), 2);
  ASSERT_NE(read.find("def summary_line(label, amount_cents, currency):"), std::string::npos) << read;
  ASSERT_EQ(read.find("def format_cents("), std::string::npos);

  // The Write runs: the module lands in the repository, and the core's
  // watcher indexes it.
  const auto module = repo / "pricing" / "price_text.py";
  std::ofstream(module) << module_text;
  ASSERT_TRUE(eventually([&] { return indexed(std::filesystem::canonical(module)); }, 15s)) << core.log();

  const std::string written = step(prefix(5), 3);
  EXPECT_NE(written.find("def format_cents(amount_cents: int, currency: str = \"EUR\") -> str:"), std::string::npos)
      << written;
}

}  // namespace
