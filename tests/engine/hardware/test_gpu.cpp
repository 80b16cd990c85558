// The NVIDIA card and load probes: what nvidia-smi's lines are read as, and
// when the consolidation may count the GPU as idle.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/hardware/gpu.hpp"
#include "support/user_home.hpp"

namespace {

using testsupport::UserHome;

TEST(GpuReadings, CardNameAndMemoryFromTheFirstLine) {
  struct Case {
    const char* output;
    std::optional<std::pair<std::string, double>> card;
  };
  const std::vector<Case> cases = {
      {"NVIDIA RTX 4070, 12282\nsecond, 1\n", std::make_pair(std::string("NVIDIA RTX 4070"), 12282 / 1024.0)},
      {"No devices were found", std::nullopt},
      {"x, [N/A]", std::nullopt},
      {", 8192", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(engine::hardware::parse_nvidia_smi(c.output), c.card) << c.output;
}

TEST(GpuReadings, LoadIsTheBusiestCard) {
  struct Case {
    const char* output;
    std::optional<double> load;
  };
  const std::vector<Case> cases = {
      {"12\n85\n", 85.0},
      {"[N/A]\n40\n", 40.0},
      {"[N/A]", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(engine::hardware::parse_gpu_utilization(c.output), c.load) << c.output;
}

// nvidia-smi scripted on a PATH of its own: its answer to the load query and
// to the card query (an empty script means no nvidia-smi at all).
TEST(GpuIdle, OnlyAKnownLowLoadOrNoCardIsIdle) {
  struct Case {
    const char* name;
    const char* load_query;  // shell lines answering --query-gpu=utilization.gpu
    const char* card_query;  // shell lines answering --query-gpu=name,memory.total
    double threshold;
    bool idle;
  };
  const std::vector<Case> cases = {
      {"no nvidia-smi", nullptr, nullptr, 20.0, true},
      {"busy card", "echo 85", "echo 'NVIDIA Test GPU, 8192'", 20.0, false},
      {"busy card under a high threshold", "echo 85", "echo 'NVIDIA Test GPU, 8192'", 90.0, true},
      {"quiet card", "echo 5", "echo 'NVIDIA Test GPU, 8192'", 20.0, true},
      {"a card whose load is unknown", "exit 1", "echo 'NVIDIA Test GPU, 8192'", 20.0, false},
      {"no load and no card", "echo '[N/A]'", "exit 1", 20.0, true},
  };
  for (const auto& c : cases) {
    UserHome home;
    const auto bin = home.path() / "bin";
    std::filesystem::create_directories(bin);
    if (c.load_query) {
      UserHome::write(bin / "nvidia-smi", std::string("#!/bin/sh\ncase \"$1\" in\n  --query-gpu=utilization.gpu) ") +
                                              c.load_query + " ;;\n  *) " + c.card_query + " ;;\nesac\n");
      ::chmod((bin / "nvidia-smi").c_str(), 0755);
    }
    home.env.set("PATH", bin.string());
    EXPECT_EQ(engine::hardware::gpu_is_idle(c.threshold), c.idle) << c.name;
  }
}

}  // namespace
