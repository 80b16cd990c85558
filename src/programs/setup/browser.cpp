/*
 * Checks a web address and passes it to xdg-open, either directly or, when its fragment holds a
 * page key, as the path of a local page that redirects to it. open_system_browser runs the check
 * before anything is written or started. private_handoff_page makes no check of its own, so other
 * callers must test the address first.
 */
#include "programs/setup/browser.hpp"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>

#include "common/net/page_key.hpp"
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
  // Square brackets must both be present or both be absent; their order and contents are not
  // examined.
  const bool open = netloc.find('[') != std::string_view::npos;
  const bool close = netloc.find(']') != std::string_view::npos;
  if (open != close) return false;
  for (char c : netloc)
    if (static_cast<unsigned char>(c) <= 0x20) return false;
  return true;
}

namespace {

// The address as a script's string: letters, digits and the punctuation of
// addresses stand as they are, every other byte (quotes, backslashes, "<",
// spaces, controls, UTF-8) is written as an escape, so nothing can end the
// string or the script.
std::string script_text(std::string_view url) {
  std::string out;
  for (char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || std::string_view(":/.-_~#?=&%+@,;!$*()[]").find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      // An escape takes four characters and a terminator, so it fits the buffer; a double quote
      // becomes \x22.
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    }
  }
  return out;
}

// Whether the address's fragment holds a page key ("#k=...", "#/tools&k=...").
bool carries_page_key(std::string_view url) {
  const auto hash = url.find('#');
  if (hash == std::string_view::npos) return false;
  const std::string name = std::string(common::net::PAGE_KEY_FRAGMENT_NAME) + "=";
  std::string_view fragment = url.substr(hash + 1);
  // Tests the start of each part between "&" signs: "/tools&k=1" fails at "/tools" and matches at
  // "k=1", while "ok=1" does not match.
  for (;;) {
    if (fragment.substr(0, name.size()) == name) return true;
    const auto amp = fragment.find('&');
    if (amp == std::string_view::npos) return false;
    fragment.remove_prefix(amp + 1);
  }
}

}  // namespace

std::filesystem::path private_handoff_page(std::string_view url) {
  const std::filesystem::path page = settings::page_key_folder() / "open.html";
  // The address appears twice, each time escaped for its place: HTML escaping for the refresh
  // attribute, script escapes for the string. The refresh still works where scripts are off, and
  // location.replace keeps this page out of the browser's history.
  settings::write_file_atomically(
      page, "<!doctype html>\n<meta charset=\"utf-8\">\n<meta name=\"referrer\" content=\"no-referrer\">\n"
            "<meta http-equiv=\"refresh\" content=\"0;url=" + common::html_escape(url) + "\">\n"
            "<script>location.replace(\"" + script_text(url) + "\");</script>\n");
  return page;
}

bool open_system_browser(std::string_view url) {
  if (!is_supported_browser_url(url)) return false;
  try {
    std::string handed(url);
    if (carries_page_key(url)) handed = private_handoff_page(url).string();
    auto run = engine::hardware::run_tool({"xdg-open", handed}, std::chrono::seconds(10));
    return run && run->exit_status == 0;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace programs::setup
