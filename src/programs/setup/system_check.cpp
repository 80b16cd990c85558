/*
 * Runs the first setup step: it detects the hardware, prints a summary and settles which model the
 * later steps should use. Detection and classification share one try block, so a failure in either
 * ends the step as "failed" with a default model already stored. Three of the four tiers then
 * decide without asking. Only a machine below the minimum reaches the question, whose answer picks
 * a model or sets `skip_local_ai`.
 */
#include "programs/setup/system_check.hpp"

#include <cstdio>
#include <exception>
#include <iostream>

namespace programs::setup {

namespace {
std::string one_decimal(double value) {
  // 64 bytes hold any realistic size; a longer text would be cut, not overrun. 15.96 gives "16.0".
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.1f", value);
  return buffer;
}
}  // namespace

std::string _format_gb(std::optional<double> value, std::string_view unit) {
  if (!value) return "(unknown) " + std::string(unit);
  return one_decimal(*value) + " " + std::string(unit);
}

StepResult wizard_system_check(WizardContext& ctx, const Prompt& prompt, const DetectHardware& detect) {
  print_step_header(1, "System check for local AI");
  HardwareProfile profile;
  HardwareTier tier = HardwareTier::UNKNOWN;
  try {
    profile = detect();
    tier = classify_hardware(profile);
  } catch (const std::exception& e) {
    // The context gets a model even on this path, since no tier is known to choose one from.
    ctx.chosen_model = std::string(DEFAULT_MODEL);
    return {"system-check", "failed", std::string("hardware detection raised: ") + e.what()};
  }
  say("OS:         " + profile.os_name);
  say("RAM:        " + _format_gb(profile.ram_gb) + "    (recommended: 16 GB+)");
  say("Disk free:  " + _format_gb(profile.disk_free_gb) + "    (need: ~10 GB)");
  // An absent name and an empty one both count as no GPU; the memory part is added only when it
  // was measured.
  if (profile.gpu_name && !profile.gpu_name->empty()) {
    std::string line = "GPU:        " + *profile.gpu_name;
    if (profile.gpu_vram_gb) line += " (" + one_decimal(*profile.gpu_vram_gb) + " GB VRAM)";
    say(line);
  } else {
    say("GPU:        (no discrete GPU detected)");
  }
  for (const auto& error : profile.detection_errors) say("Note:       " + error);

  switch (tier) {
    case HardwareTier::RECOMMENDED: {
      const std::string model = recommend_model(tier);
      ctx.chosen_model = model;
      say("Your machine can comfortably run the recommended model (" + model + ").");
      return {"system-check", "ok", "recommended tier; will install " + model};
    }
    case HardwareTier::MINIMUM: {
      const std::string model = recommend_model(tier);
      ctx.chosen_model = model;
      say("Hardware below the recommended GPU tier \u2014 defaulting to the smaller " + model +
          " model. Inference will run on CPU; expect 5-15 s per request.");
      return {"system-check", "ok", "minimum tier (CPU-only); will install " + model};
    }
    case HardwareTier::UNKNOWN: {
      const std::string model = recommend_model(tier);
      ctx.chosen_model = model;
      say("Could not read hardware specs. Will proceed with the recommended " + model +
          " model; if inference is slow, switch to qwen2.5-coder:3b in the model picker.");
      return {"system-check", "ok", "hardware detection inconclusive; default to 7B"};
    }
    // The one case that doesn't return: control falls through to the question below.
    case HardwareTier::BELOW_MINIMUM: break;
  }
  std::cout << "\n";
  say("Your hardware may struggle with local AI inference.");
  say("Options:");
  option("[1] Try smaller model (Qwen 2.5 Coder 3B, 2 GB, CPU-friendly)");
  option("[2] Proceed anyway with the recommended 7B model");
  option("[s] Stop setup for now (the steps after this one are not done)");
  const std::string answer = ask(prompt, "      Choice: ");
  if (answer == "1") {
    ctx.chosen_model = std::string(FALLBACK_MODEL);
    return {"system-check", "ok", "below-minimum; user chose 3B model"};
  }
  if (answer == "2") {
    ctx.chosen_model = std::string(DEFAULT_MODEL);
    return {"system-check", "ok", "below-minimum; user chose to proceed with 7B"};
  }
  // Reached by "s" and by every answer other than "1" or "2"; `chosen_model` stays as it was.
  ctx.skip_local_ai = true;
  return {"system-check", "skipped", "below-minimum; user skipped local AI setup"};
}

}  // namespace programs::setup
