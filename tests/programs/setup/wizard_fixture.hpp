// A private home, an in-memory key store, the fake Ollama runtime and a
// scripted prompt for driving the wizard's steps in-process.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "programs/cli/prompt.hpp"
#include "programs/setup/framework.hpp"
#include "programs/setup/hardware.hpp"
#include "support/fake_ollama.hpp"
#include "support/scoped_key_store.hpp"
#include "support/user_home.hpp"

namespace wizardtest {

/// Answers in order; past the last one it behaves like a closed standard
/// input. Keeps the questions it was asked.
struct ScriptedPrompt {
  std::deque<std::string> answers;
  std::vector<std::string> questions;
  programs::setup::Prompt fn() {
    return [this](const std::string& q) {
      questions.push_back(q);
      if (answers.empty()) throw programs::cli::EOFError();
      std::string a = answers.front();
      answers.pop_front();
      return a;
    };
  }
};

inline programs::setup::HardwareProfile minimum_tier_machine() {
  programs::setup::HardwareProfile p;
  p.os_name = "Linux 6.1";
  p.ram_gb = 16.0;
  p.disk_free_gb = 200.0;
  return p;
}

class WizardTest : public ::testing::Test {
 protected:
  explicit WizardTest(const std::vector<std::string>& ollama_flags = {"--model", "qwen2.5-coder:3b"})
      : ollama(ollama_flags) {
    home.env.set("TY_OLLAMA_URL", ollama.base_url())
        .unset("QUILLMERE_INSTALL_CHANNEL")
        .unset("TY_LOCAL_LLM_MODEL")
        .unset("QUILLMERE_OLLAMA_SETUP_URL")
        .set("QUILLMERE_PRODUCT", "scrivan");
  }
  void SetUp() override { ::testing::internal::CaptureStdout(); }
  std::string output() {
    if (!captured_) {
      out_ = ::testing::internal::GetCapturedStdout();
      captured_ = true;
    }
    return out_;
  }
  void TearDown() override { output(); }

  /// Every regular file under HOME, concatenated.
  std::string all_files() const {
    std::string all;
    for (const auto& e : std::filesystem::recursive_directory_iterator(home.path()))
      if (e.is_regular_file()) all += testsupport::UserHome::read(e.path());
    return all;
  }

  testsupport::UserHome home;
  testsupport::ScopedKeyStore keys;
  testsupport::FakeOllama ollama;
  ScriptedPrompt prompt;

 private:
  bool captured_ = false;
  std::string out_;
};

}  // namespace wizardtest
