#include "programs/setup/browser.hpp"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>

#include "common/pytext.hpp"
#include "engine/hardware/tool_run.hpp"
#include "settings/file_io.hpp"
#include "settings/page_key_file.hpp"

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

namespace {

// The address as text of an HTML attribute and of a script's string: what
// is_supported_browser_url accepts holds no control character or space, and
// every other character that could end either is written as an entity or
// an escape.
std::string attribute_text(std::string_view url) {
  std::string out;
  for (char c : url) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string script_text(std::string_view url) {
  std::string out;
  for (char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || std::string_view(":/.-_~#?=&%+@,;!$*()[]").find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    }
  }
  return out;
}

}  // namespace

std::filesystem::path private_handoff_page(std::string_view url) {
  const std::filesystem::path page = settings::page_key_path(settings::KeyedServer::core, 0).parent_path() / "open.html";
  settings::create_private_directories(page.parent_path());
  settings::write_file_atomically(
      page, "<!doctype html>\n<meta charset=\"utf-8\">\n<meta name=\"referrer\" content=\"no-referrer\">\n"
            "<meta http-equiv=\"refresh\" content=\"0;url=" + attribute_text(url) + "\">\n"
            "<script>location.replace(\"" + script_text(url) + "\");</script>\n");
  return page;
}

bool open_system_browser(std::string_view url) {
  if (!is_supported_browser_url(url)) return false;
  try {
    std::string handed(url);
    if (url.find('#') != std::string_view::npos) handed = private_handoff_page(url).string();
    auto run = engine::hardware::run_tool({"xdg-open", handed}, std::chrono::seconds(10));
    return run && run->exit_status == 0;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace programs::setup
