// A page of another local user's for browser tests: served where the
// user's own server will be (its port while that one is down), it defines
// `window.attack()`, which sends each attempt to the page's own origin, as
// a page does once the user's server has taken the port, and resolves to
// {name: "<status> <body>"} (or "failed <error>" when the browser kept the
// request or its answer from the page).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct PageAttempt {
  std::string name;
  std::string method;
  std::string path;
  /// Sent as the body (none when empty).
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

/// The raw HTTP reply (200, text/html, Connection: close) of such a page.
std::string attacking_page_reply(const std::vector<PageAttempt>& attempts);

}  // namespace testsupport
