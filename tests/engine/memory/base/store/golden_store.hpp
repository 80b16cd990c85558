// Loads the golden tables written by golden/gen_store_golden.py.
#pragma once

#include <nlohmann/json.hpp>

#include <bit>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_env.hpp"

namespace storetest {

// Built from the source directory, so the tests do not depend on the working directory.
inline std::filesystem::path golden_dir() {
  return testsupport::source_dir() / "tests/engine/memory/base/store/golden";
}

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string,
// which then fails in the JSON parser.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline const nlohmann::json& golden() {
  // Parsed on the first call and kept for the whole run.
  static const nlohmann::json g = nlohmann::json::parse(read_file(golden_dir() / "store_golden.json"));
  return g;
}

inline std::string from_hex(const std::string& hex) {
  std::string out;
  // Takes digits in pairs; a last single digit is left out.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::string to_hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Unsigned, so that 0xC0 gives the indices 12 and 0.
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

inline double from_bits(const std::string& hex) {
  // Restores the exact double: "3ff0000000000000" gives 1.0.
  return std::bit_cast<double>(static_cast<std::uint64_t>(std::stoull(hex, nullptr, 16)));
}

inline std::vector<double> doubles(const nlohmann::json& arr) { return arr.get<std::vector<double>>(); }

}  // namespace storetest
