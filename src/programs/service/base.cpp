#include "programs/service/base.hpp"

#include <unistd.h>

#include <vector>

#include "settings/product.hpp"

namespace programs::service {

namespace fs = std::filesystem;

namespace {

bool executable_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

fs::path running_program() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : self;
}

}  // namespace

std::string find_executable(const std::optional<std::string>& product, const LauncherSearch& search) {
  std::vector<std::string> names;
  if (product && !product->empty() && *product != settings::BASAL) names.push_back("quillmere-" + *product);
  names.push_back("tessary-orvo");

  std::string path_env;
  if (search.path_env) path_env = *search.path_env;
  else if (const char* env = std::getenv("PATH")) path_env = env;
  for (const auto& name : names) {
    std::size_t start = 0;
    while (start <= path_env.size()) {
      const std::size_t colon = path_env.find(':', start);
      const std::string dir = path_env.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      // An empty entry is the current directory, as the shell reads it.
      const fs::path candidate = (dir.empty() ? fs::current_path() : fs::path(dir)) / name;
      if (executable_file(candidate)) return fs::absolute(candidate).string();
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }

  const fs::path program = search.program ? *search.program : running_program();
  if (!program.empty()) {
    const fs::path dir = program.parent_path();
    std::vector<std::string> candidates;
    for (const auto& name : names) candidates.push_back(name + ".exe");
    for (const auto& name : names) candidates.push_back(name);
    for (const auto& candidate : candidates) {
      std::error_code ec;
      if (fs::exists(fs::symlink_status(dir / candidate, ec))) return (dir / candidate).string();
    }
  }
  // This program is itself the launcher: its entry fixes the product
  // profile, and an interpreter-style command would not run at all.
  return program.string();
}

}  // namespace programs::service
