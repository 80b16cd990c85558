#include "support/page_attempts.hpp"

#include <nlohmann/json.hpp>

namespace testsupport {

std::string attacking_page_reply(const std::vector<PageAttempt>& attempts) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& a : attempts) {
    nlohmann::json headers = nlohmann::json::object();
    for (const auto& [name, value] : a.headers) headers[name] = value;
    list.push_back({{"name", a.name}, {"method", a.method}, {"path", a.path}, {"body", a.body}, {"headers", headers}});
  }
  const std::string html =
      "<!DOCTYPE html><html><body><p>a page</p><script>\n"
      "var attempts = " + list.dump() + ";\n"
      "window.attack = function () {\n"
      "  var out = {};\n"
      "  return Promise.all(attempts.map(function (a) {\n"
      "    var init = {method: a.method, headers: a.headers};\n"
      "    if (a.body) init.body = a.body;\n"
      "    return fetch(a.path, init).then(function (r) {\n"
      "      return r.text().then(function (t) { out[a.name] = r.status + ' ' + t; });\n"
      "    }, function (e) { out[a.name] = 'failed ' + e; });\n"
      "  })).then(function () { return out; });\n"
      "};\n"
      "</script></body></html>";
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(html.size()) +
         "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + html;
}

}  // namespace testsupport
