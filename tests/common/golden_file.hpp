// Loads the golden tables written by tests/common/golden/gen_common_golden.py.
#pragma once

#include <nlohmann/json.hpp>

#include <bit>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>


namespace commontest {

inline const nlohmann::json& golden() {
  static const nlohmann::json g = [] {
    // Located beside this header: the tests run from varying directories.
    std::ifstream in(std::filesystem::path(__FILE__).parent_path() / "golden/common_golden.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return nlohmann::json::parse(ss.str());
  }();
  return g;
}

inline double from_bits(const std::string& hex) {
  return std::bit_cast<double>(static_cast<std::uint64_t>(std::stoull(hex, nullptr, 16)));
}

inline std::string to_bits(double d) {
  char buf[20];
  std::snprintf(buf, sizeof buf, "%016llx",
                static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(d)));
  return buf;
}

}  // namespace commontest
