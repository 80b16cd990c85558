/*
 * Fills unset environment variables from the `.env` file beside the executable. load_dotenv_file
 * checks and reads the file, parse_dotenv turns it into pairs and apply_dotenv sets them; a file
 * that fails a check is dropped whole, before anything is set. Since setenv may not run while
 * another thread reads the environment, loading belongs before threads start.
 */
#include "core/api/dotenv.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "common/logging.hpp"
#include "common/pytext.hpp"
#include "common/resources.hpp"

namespace core::api {

std::vector<std::pair<std::string, std::string>> parse_dotenv(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  for (std::string_view raw : common::universal_lines(text)) {
    std::string_view line = common::strip(raw);
    if (line.empty() || line.front() == '#') continue;
    // Only the first "=" splits, so `A=b=c` gives the name A and the value b=c.
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = common::strip(line.substr(0, eq));
    if (name.empty()) continue;
    std::string_view value = common::strip(line.substr(eq + 1));
    // Double quotes are stripped before single ones, so "'a'" ends as a, while '"a"' ends as "a"
    // with its double quotes kept.
    value = common::strip_chars(value, "\"");
    value = common::strip_chars(value, "'");
    out.emplace_back(std::string(name), std::string(value));
  }
  return out;
}

void apply_dotenv(const std::vector<std::pair<std::string, std::string>>& assignments) {
  // overwrite = 0: a name already set (also by an earlier line) keeps its value.
  for (const auto& [name, value] : assignments) ::setenv(name.c_str(), value.c_str(), 0);
}

void load_dotenv_file(const std::filesystem::path& path) {
  std::error_code ec;
  // With the error code overload a failing lookup does not throw; it counts as a missing file.
  if (!std::filesystem::exists(path, ec)) return;
  auto log = common::named_logger("quillmere.api.dotenv");
  std::string text;
  bool read = false;
  if (std::filesystem::is_regular_file(path, ec)) {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      text.assign(std::istreambuf_iterator<char>(in), {});
      read = !in.bad();
    }
  }
  if (!read) {
    log->warn("{} is not a readable file; skipped", path.string());
    return;
  }
  if (!common::valid_utf8(text)) {
    log->warn("{} is not UTF-8 text; skipped", path.string());
    return;
  }
  apply_dotenv(parse_dotenv(text));
}

std::filesystem::path dotenv_path() { return common::executable_dir() / ".env"; }

void _load_dotenv() { load_dotenv_file(dotenv_path()); }

}  // namespace core::api
