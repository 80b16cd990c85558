#include "programs/setup/browser.hpp"

#include <chrono>
#include <exception>
#include <string>

#include "common/pytext.hpp"
#include "engine/hardware/tool_run.hpp"

namespace programs::setup {

bool is_supported_browser_url(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string scheme = common::lower(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") return false;
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return false;
  rest.remove_prefix(2);
  const std::string_view netloc = rest.substr(0, rest.find_first_of("/?#"));
  if (netloc.empty()) return false;
  const bool open = netloc.find('[') != std::string_view::npos;
  const bool close = netloc.find(']') != std::string_view::npos;
  if (open != close) return false;
  for (char c : netloc)
    if (static_cast<unsigned char>(c) <= 0x20) return false;
  return true;
}

bool open_system_browser(std::string_view url) {
  if (!is_supported_browser_url(url)) return false;
  try {
    auto run = engine::hardware::run_tool({"xdg-open", std::string(url)}, std::chrono::seconds(10));
    return run && run->exit_status == 0;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace programs::setup
