// The setup's local-AI steps as a new user meets them, through the
// executable: without a runtime and without a download address the first
// option says how to install the runtime and waits for a re-check; and the
// model the system check chose is the one `doctor` and the core (whose
// model status the tray shows) name afterwards, also when setup stopped
// before the model was installed.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/net/http.hpp"
#include "support/fake_ollama.hpp"
#include "support/loopback.hpp"
#include "support/test_env.hpp"
#include "support/user_home.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// A CPU-only machine (the minimum tier: the 3B model), no runtime on the
// default address and no `ollama` on PATH, no download address.
std::vector<std::string> fresh_machine(const fs::path& home) {
  return {"HOME=" + home.string(),
          "PATH=/usr/bin:/bin",
          "TY_OLLAMA_URL=http://127.0.0.1:9",
          "QUILLMERE_PRODUCT=scrivan",
          "QS_TEST_HARDWARE_TIER=minimum",
          "QUILLMERE_OLLAMA_SETUP_URL=",
          "QUILLMERE_INSTALL_CHANNEL=development",
          "DISPLAY=",
          "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus"};
}

// Consent, no start at login, then the runtime menu's first option and,
// after the instruction, stop.
testsupport::RunResult setup_until_the_runtime(const fs::path& home) {
  return testsupport::run_binary({"init"}, fresh_machine(home), "y\nn\n1\ns\n");
}

TEST(LocalAiSetup, WithoutADownloadAddressTheFirstOptionSaysHowToInstallAndWaits) {
  testsupport::UserHome home;
  const auto r = setup_until_the_runtime(home.path());
  EXPECT_EQ(r.status, 4) << r.out << r.err;
  EXPECT_NE(r.out.find("        [1] Open the official Ollama download page\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("      Install Ollama, the local model runtime, from the Ollama project's official download "
                       "page (no\n      address ships with this build: set QUILLMERE_OLLAMA_SETUP_URL"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("start it with `ollama serve`, then re-check here."), std::string::npos) << r.out;
  // The choice did not end the setup: it asked again.
  EXPECT_NE(r.out.find("        [2] Re-check after Ollama is installed and running\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("could not open official Ollama setup page"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("required Ollama runtime unavailable; setup stopped"), std::string::npos) << r.out;
}

json get_json(const std::string& url) {
  common::net::ClientRequest request{.method = "GET", .url = url};
  const auto answer = common::net::fetch_blocking(std::move(request));
  return json::parse(answer.body, nullptr, false);
}

TEST(LocalAiSetup, TheChosenModelIsTheOneDoctorAndTheCoreName) {
  testsupport::UserHome home;
  ASSERT_EQ(setup_until_the_runtime(home.path()).status, 4);
  const json record = json::parse(testsupport::UserHome::read(home.config_dir() / "local-ai.json"));
  EXPECT_EQ(record["model"], "qwen2.5-coder:3b");
  EXPECT_FALSE(record.contains("inference_verified_at")) << "chosen, not yet verified";

  auto env = fresh_machine(home.path());
  // The user installs the runtime; no model yet: the doctor asks for the
  // chosen one.
  {
    testsupport::FakeOllama empty;
    env.push_back("TY_OLLAMA_URL=" + empty.base_url());
    env.push_back("QS_TEST_CORE_URL=http://127.0.0.1:9");
    const auto doctor = testsupport::run_binary({"doctor"}, env);
    EXPECT_NE(doctor.out.find("ollama pull qwen2.5-coder:3b"), std::string::npos) << doctor.out;
    EXPECT_EQ(doctor.out.find("qwen2.5-coder:7b"), std::string::npos) << doctor.out;
  }
  // Then pulls it: the core's model status (the tray's colour) is ready.
  testsupport::FakeOllama pulled({"--model", "qwen2.5-coder:3b"});
  const auto port = testsupport::free_loopback_port();
  env.push_back("TY_OLLAMA_URL=" + pulled.base_url());
  env.push_back("TY_DB_PATH=" + (home.path() / "core.db").string());
  testsupport::ChildProcess core({testsupport::binary_path().string(), "api", "--port", std::to_string(port)}, env,
                                 home.path() / "api.log");
  ASSERT_TRUE(testsupport::wait_for_port(port, true)) << testsupport::UserHome::read(home.path() / "api.log");
  json status;
  for (int i = 0; i < 100; ++i) {
    status = get_json("http://127.0.0.1:" + std::to_string(port) + "/system/ollama-status");
    if (status.is_object() && status.value("status", "") != "unknown") break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(status["status"], "ready") << status.dump();
  EXPECT_EQ(status["configured_model"], "qwen2.5-coder:3b") << status.dump();
}

}  // namespace
