// harness.toml as a user may leave it: the loader (every value, every
// provider table) and the line editor that changes one setting, whose result
// must load and read back the value written.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_check.hpp"
#include "settings/proxy_config/config.hpp"
#include "settings/proxy_config/edit.hpp"
#include "engine/errors.hpp"

namespace {

const std::filesystem::path& scratch() {
  static const std::filesystem::path file = [] {
    // Each edit is flushed to disk: memory-backed storage keeps that fast.
    const std::filesystem::path base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
    auto dir = base / ("qs-fuzz-config-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return dir / "harness.toml";
  }();
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  bool loads = true;
  try {
    (void)settings::proxy_config::parse_config_text(text, "harness.toml", /*resolve_api_key=*/false);
  } catch (const engine::ValueError&) {  // TOML, UTF-8 and value errors
    loads = false;
  }
  { std::ofstream(scratch(), std::ios::binary | std::ios::trunc) << text; }
  struct Edit {
    const char* key;
    const char* value;
  };
  for (const Edit& edit : {Edit{"harness.listen_port", "8123"}, Edit{"tessary.core_url", "http://127.0.0.1:9\"x\\"},
                           Edit{"telemetry.estimated_token_threshold_pct", "7"}}) {
    try {
      settings::proxy_config::set_config_value(edit.key, edit.value, scratch());
    } catch (const engine::ValueError&) {
      continue;  // the file is not UTF-8
    } catch (const engine::RuntimeError&) {
      continue;  // the edit would not load as intended: refused, file unchanged
    }
    const auto config = settings::proxy_config::load_config(scratch());
    const auto value = settings::proxy_config::readable_config_value(config, edit.key);
    FUZZ_CHECK(value && *value == edit.value, "an accepted edit reads back");
  }
  (void)loads;
  return 0;
}
