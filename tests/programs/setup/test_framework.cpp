// The summary's marks and padding, the system check's tiers and the
// hardware tier rule.
#include <gtest/gtest.h>

#include "programs/setup/framework.hpp"
#include "programs/setup/hardware.hpp"
#include "programs/setup/journey.hpp"
#include "programs/setup/system_check.hpp"
#include "support/scoped_env.hpp"
#include "wizard_fixture.hpp"

namespace {

using programs::setup::HardwareProfile;
using programs::setup::HardwareTier;

// The name column is as wide as the longest name in the list, followed by three blanks.
// vscode-extension has 16 characters, so legal-consent with 13 gets 3 + 3 = 6 blanks and x gets 15
// + 3 = 18. A status other than ok, skipped or failed gets a question mark instead of stopping the
// summary.
TEST(WizardSummary, MarksAndPadding) {
  ::testing::internal::CaptureStdout();
  programs::setup::print_summary({{"legal-consent", "ok", "a"}, {"vscode-extension", "skipped", ""},
                                 {"x", "failed", "b"}, {"y", "odd", "c"}});
  // An empty list has no longest name to measure. The call just has to return, since the search
  // below looks for the rows of the first call.
  programs::setup::print_summary({});
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("  [OK] legal-consent      a\n"
                     "  [--] vscode-extension   \n"
                     "  [!!] x                  b\n"
                     "  [ ?] y                  c\n"),
            std::string::npos)
      << out;
}

TEST(HardwareTier, Rules) {
  auto profile = [](std::optional<double> ram, std::optional<double> disk, bool gpu, std::optional<double> vram) {
    HardwareProfile p;
    p.ram_gb = ram;
    p.disk_free_gb = disk;
    p.has_discrete_gpu = gpu;
    p.gpu_vram_gb = vram;
    return p;
  };
  struct Case {
    const char* name;
    HardwareProfile p;
    HardwareTier tier;
    const char* model;
  };
  // An unknown GPU memory does not count against the machine: with 16 GB RAM it still gives
  // RECOMMENDED, while a known 4 GB pulls even a 32 GB machine down to MINIMUM. Disk space decides
  // by itself: 9.9 GB free gives BELOW_MINIMUM despite 64 GB RAM and a 24 GB GPU. With nothing
  // known the tier is UNKNOWN, which gets the larger model.
  const std::vector<Case> cases = {
      {"32 GB, GPU 8 GB", profile(32, 500, true, 8), HardwareTier::RECOMMENDED, "qwen2.5-coder:7b"},
      {"GPU without VRAM", profile(16, 500, true, std::nullopt), HardwareTier::RECOMMENDED, "qwen2.5-coder:7b"},
      {"GPU 4 GB", profile(32, 500, true, 4), HardwareTier::MINIMUM, "qwen2.5-coder:3b"},
      {"16 GB, no GPU", profile(16, 500, false, std::nullopt), HardwareTier::MINIMUM, "qwen2.5-coder:3b"},
      {"disk 9.9 GB", profile(64, 9.9, true, 24), HardwareTier::BELOW_MINIMUM, "qwen2.5-coder:3b"},
      {"8 GB", profile(8, 500, false, std::nullopt), HardwareTier::BELOW_MINIMUM, "qwen2.5-coder:3b"},
      {"nothing known", profile(std::nullopt, std::nullopt, false, std::nullopt), HardwareTier::UNKNOWN,
       "qwen2.5-coder:7b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(programs::setup::classify_hardware(c.p), c.tier) << c.name;
    EXPECT_EQ(programs::setup::recommend_model(c.tier), c.model) << c.name;
  }
  // The text of a tier, when pinned, must give a profile that classifies as that same tier. Moving
  // a threshold without moving the pinned profiles fails here.
  for (auto tier : {HardwareTier::RECOMMENDED, HardwareTier::MINIMUM, HardwareTier::BELOW_MINIMUM,
                    HardwareTier::UNKNOWN})
    EXPECT_EQ(programs::setup::classify_hardware(*programs::setup::pinned_profile(programs::setup::to_string(tier))),
              tier);
  EXPECT_EQ(programs::setup::pinned_profile("fast"), std::nullopt);
  // One decimal is kept, so 15.94 prints as 15.9. A missing value keeps its unit.
  EXPECT_EQ(programs::setup::_format_gb(15.94), "15.9 GB");
  EXPECT_EQ(programs::setup::_format_gb(std::nullopt), "(unknown) GB");
}

// The journey's own detector, which the setup window's journey uses as the
// terminal's does, takes a pinned tier and measures the machine otherwise:
// a pinned run never meets the question a nearly full disk asks.
TEST(HardwareTier, TheJourneysDetectorTakesAPinnedTier) {
  testsupport::ScopedEnv env;
  for (const char* tier : {"below_minimum", "minimum", "recommended"}) {
    env.set("QS_TEST_HARDWARE_TIER", tier);
    const HardwareProfile p = programs::setup::WizardTiming{}.detect();
    EXPECT_EQ(programs::setup::to_string(programs::setup::classify_hardware(p)), tier);
    // The tier alone cannot prove the pin, as a measured machine may land in the same one. The
    // word in os_name tells the two apart.
    EXPECT_NE(p.os_name.find("pinned"), std::string::npos) << tier;
  }
  // An unknown name and an empty value are no errors: both fall back to measuring, just as the
  // unset variable does below.
  for (const char* other : {"fast", ""}) {
    env.set("QS_TEST_HARDWARE_TIER", other);
    EXPECT_EQ(programs::setup::WizardTiming{}.detect().os_name.find("pinned"), std::string::npos) << other;
  }
  env.unset("QS_TEST_HARDWARE_TIER");
  EXPECT_EQ(programs::setup::WizardTiming{}.detect().os_name.find("pinned"), std::string::npos);
}

TEST(HardwareProbe, GpuComesFromNvidiaSmiOnThePath) {
  testsupport::UserHome home;
  const auto bin = home.path() / "bin";
  std::filesystem::create_directories(bin);
  struct Case {
    const char* script;
    std::optional<std::string> name;
    std::optional<double> vram;
  };
  // The 8192 in the tool's line becomes 8.0 GB, that is 8192 / 1024. The second script prints the
  // same good line but exits with 9, so the exit code must be checked before the text is used.
  const std::vector<Case> cases = {
      {"echo 'NVIDIA Test GPU, 8192'", "NVIDIA Test GPU", 8.0},
      {"echo 'NVIDIA Test GPU, 8192'; exit 9", std::nullopt, std::nullopt},
      {"echo 'garbage'", std::nullopt, std::nullopt},
  };
  // The test's directory stands first, so its script is found before an nvidia-smi installed on
  // the machine.
  home.env.set("PATH", bin.string() + ":/usr/bin:/bin");
  for (const auto& c : cases) {
    testsupport::UserHome::write(bin / "nvidia-smi", std::string("#!/bin/sh\n") + c.script + "\n");
    // The search along PATH needs the execute bit to run the script.
    std::filesystem::permissions(bin / "nvidia-smi", std::filesystem::perms::owner_all);
    const auto p = programs::setup::detect_hardware();
    EXPECT_EQ(p.gpu_name, c.name) << c.script;
    EXPECT_EQ(p.gpu_vram_gb, c.vram) << c.script;
    EXPECT_EQ(p.has_discrete_gpu, c.name.has_value()) << c.script;
    EXPECT_TRUE(p.ram_gb.has_value());
    EXPECT_TRUE(p.disk_free_gb.has_value());
  }
}

TEST(SystemCheck, BelowMinimumAsksOnce) {
  struct Case {
    const char* answer;
    const char* status;
    std::optional<std::string> model;
    bool skip;
  };
  // Blanks around the answer and its case do not matter, and just pressing Enter counts as a skip.
  // A skip leaves chosen_model empty and sets skip_local_ai, so later steps can tell it from a
  // choice.
  const std::vector<Case> cases = {
      {" 1 ", "ok", "qwen2.5-coder:3b", false},
      {"2", "ok", "qwen2.5-coder:7b", false},
      {"S", "skipped", std::nullopt, true},
      {"", "skipped", std::nullopt, true},
  };
  for (const auto& c : cases) {
    wizardtest::ScriptedPrompt prompt;
    prompt.answers = {c.answer};
    programs::setup::WizardContext ctx;
    ::testing::internal::CaptureStdout();
    const auto r = programs::setup::wizard_system_check(ctx, prompt.fn(), [] {
      HardwareProfile p;
      p.os_name = "Linux 6.1";
      p.ram_gb = 8.0;
      p.disk_free_gb = 100.0;
      // A detection error does not stop the check or hide the values that are there: it becomes a
      // Note line under the hardware list.
      p.detection_errors = {"RAM detection failed"};
      return p;
    });
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.status, c.status) << c.answer;
    EXPECT_EQ(ctx.chosen_model, c.model) << c.answer;
    EXPECT_EQ(ctx.skip_local_ai, c.skip) << c.answer;
    EXPECT_EQ(prompt.questions.size(), 1u);
    EXPECT_NE(out.find("      RAM:        8.0 GB    (recommended: 16 GB+)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("      GPU:        (no discrete GPU detected)\n      Note:       RAM detection failed\n"),
              std::string::npos);
  }
}

}  // namespace
