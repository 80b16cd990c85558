// Reads a JSON file that a test keeps beside its sources (golden tables).
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

/// Parses the file; throws std::runtime_error when it cannot be read.
/// Typical use: read_json_file(source_dir() / "tests/<folder>/golden/x.json").
inline nlohmann::json read_json_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::stringstream ss;
  ss << in.rdbuf();
  return nlohmann::json::parse(ss.str());
}

}  // namespace testsupport
