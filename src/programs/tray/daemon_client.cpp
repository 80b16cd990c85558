/*
 * Splits a base URL into a host and a port, then carries each call to the core as one HTTP
 * exchange that ends in JSON or nothing. The queries and the shutdown all pass through `_request`,
 * which turns a failed exchange, a non-2xx answer or an unreadable body into empty optionals; the
 * callers then check the shape of the JSON. A bad URL is refused in the constructor, so a request
 * can rely on the stored host and port. The closed flag is atomic and is read before a connection
 * is made.
 */
#include "programs/tray/daemon_client.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

#include "common/logging.hpp"
#include "common/net/http.hpp"
#include "common/net/origin_policy.hpp"
#include "common/pytext.hpp"

namespace programs::tray {

namespace {

auto logger() { return common::named_logger("tessary_orvo.tray.daemon_client"); }

// The lambda takes `unsigned char` because `std::tolower` is undefined for the negative values a
// plain `char` can hold.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The host as an address writes it: an IPv6 literal in brackets.
std::string url_host(const std::string& host) { return host.find(':') != std::string::npos ? "[" + host + "]" : host; }

}  // namespace

DaemonClient::DaemonClient(const std::string& base_url) {
  // scheme "://" authority [path...]
  const auto colon = base_url.find(':');
  const std::string scheme = colon == std::string::npos ? "" : lower(base_url.substr(0, colon));
  // A URL with no colon has an empty scheme and stops here, so `colon` is a real position in the
  // code below.
  if (scheme != "http") throw std::invalid_argument("DaemonClient supports http:// only, got '" + scheme + "'");
  std::string authority;
  if (base_url.compare(colon + 1, 2, "//") == 0) {
    authority = base_url.substr(colon + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
  }
  // Searching from the right drops the whole user part even when it contains an "@" itself.
  if (const auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  std::string host = authority;
  std::string port_text;
  // Brackets are handled first because the colons inside an IPv6 literal would otherwise be taken
  // for the port separator.
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    host = authority.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    if (close != std::string::npos && close + 1 < authority.size() && authority[close + 1] == ':')
      port_text = authority.substr(close + 2);
  } else if (const auto c = authority.rfind(':'); c != std::string::npos) {
    host = authority.substr(0, c);
    port_text = authority.substr(c + 1);
  }
  if (host.empty())
    throw std::invalid_argument("DaemonClient needs a hostname in base_url, got '" + base_url + "'");
  int port = 0;
  if (!port_text.empty()) {
    // Five digits at most keep `std::stoi` from overflowing; a value such as 70000 passes this
    // test and is refused by the range check.
    if (port_text.size() > 5 || !std::all_of(port_text.begin(), port_text.end(),
                                             [](unsigned char c) { return std::isdigit(c); }))
      throw std::invalid_argument("Port could not be cast to integer value as '" + port_text + "'");
    port = std::stoi(port_text);
    if (port > 65535) throw std::invalid_argument("Port out of range 0-65535");
  }
  // Kept for `base_url()` without trailing slashes. Requests are built from `host_` and `port_`
  // instead, so a path in the base URL does not reach them.
  base_url_ = base_url;
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
  host_ = lower(host);
  port_ = port == 0 ? 80 : port;
}

std::optional<int> DaemonClient::local_port() const {
  // `host_` is stored without brackets, so "::1" is put back to "[::1]" for the check.
  if (!common::net::is_loopback_host(url_host(host_))) return std::nullopt;
  return port_;
}

std::pair<std::optional<int>, std::optional<nlohmann::json>> DaemonClient::_request(
    const std::string& path, const std::string& method, const std::optional<nlohmann::ordered_json>& json_body) {
  // Tested once per request: closing the client stops later calls but does not interrupt one
  // already past this point.
  if (closed_) {
    logger()->debug("client is closed; skipping {} {}", method, path);
    return {std::nullopt, std::nullopt};
  }
  common::net::ClientRequest request;
  request.method = method;
  request.url = "http://" + url_host(host_) + ":" + std::to_string(port_) + path;
  request.headers.add("Accept", "application/json");
  if (json_body) {
    request.body = json_body->dump();
    request.headers.add("Content-Type", "application/json");
  }
  // 2.0 seconds become 2000 ms for each of the three waits, and four times that, 8 seconds, is the
  // deadline for the whole exchange.
  const auto timeout = std::chrono::milliseconds(static_cast<int>(DAEMON_HTTP_TIMEOUT_S * 1000));
  request.timeouts.connect = timeout;
  request.timeouts.read = timeout;
  request.timeouts.write = timeout;
  common::net::ClientResponse response;
  try {
    // The socket timeout bounds each wait; the whole exchange is bounded too
    // so that a peer dribbling bytes cannot hold a poll for long.
    // The core is the user's own: a system account's server on its port is
    // not asked (nor told to stop).
    auto answer = common::net::fetch_blocking_until(std::move(request), 16u << 20,
                                                    std::chrono::steady_clock::now() + 4 * timeout, {},
                                                    common::local_user::ServerOwners::user_and_root);
    if (!answer) {
      logger()->debug("{} {} failed: {}", method, path, "timed out");
      return {std::nullopt, std::nullopt};
    }
    response = std::move(*answer);
  } catch (const std::exception& error) {
    logger()->debug("{} {} failed: {}", method, path, error.what());
    return {std::nullopt, std::nullopt};
  }
  const int status = response.status;
  // The status is kept although the body is dropped, so a caller can tell a refusal by the server
  // from no answer at all.
  if (status < 200 || status >= 300) return {status, std::nullopt};
  if (response.body.empty()) return {status, std::nullopt};
  if (!common::valid_utf8(response.body)) {
    logger()->debug("{} {} body decode failed: {}", method, path, "invalid UTF-8");
    return {status, std::nullopt};
  }
  try {
    return {status, nlohmann::json::parse(response.body)};
  } catch (const std::exception& error) {
    logger()->debug("{} {} body decode failed: {}", method, path, error.what());
    return {status, std::nullopt};
  }
}

std::optional<std::string> DaemonClient::get_ollama_status() {
  auto [status, payload] = _request("/system/ollama-status", "GET");
  if (!status || !payload || !payload->is_object()) return std::nullopt;
  auto it = payload->find("status");
  // The type test must come before `get`, which throws when the value is not a string.
  if (it == payload->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<nlohmann::json> DaemonClient::get_daemon_info() {
  auto [status, payload] = _request("/system/daemon-info", "GET");
  if (!status || !payload || !payload->is_object()) return std::nullopt;
  return payload;
}

std::optional<nlohmann::json> DaemonClient::get_accuracy_metrics() {
  auto [status, payload] = _request("/memory/accuracy-metrics", "GET");
  if (!status || !payload || !payload->is_object()) return std::nullopt;
  auto it = payload->find("status");
  // An answer with any other status text counts as no metrics; on "ok" the whole object is
  // returned, its status field included.
  if (it == payload->end() || !it->is_string() || it->get<std::string>() != "ok") return std::nullopt;
  return payload;
}

bool DaemonClient::request_shutdown(bool confirmed) {
  if (!confirmed) {
    logger()->debug("request_shutdown called without confirmed=True; refusing");
    return false;
  }
  nlohmann::ordered_json body;
  body["source"] = "tray";
  body["confirmed"] = true;
  auto [status, payload] = _request("/system/shutdown", "POST", body);
  // The body plays no part in the result, so a 202 with an empty or undecodable body still counts
  // as accepted.
  return status && *status == 202;
}

}  // namespace programs::tray
