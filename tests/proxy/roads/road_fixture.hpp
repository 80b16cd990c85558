// What the integration tests of the Messages, Ollama and Gemini roads share:
// the real proxy executable aimed at one scripted fake provider, and raw
// HTTP exchanges with it (so that headers and stream endings can be seen
// exactly as sent).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_provider.hpp"
#include "support/loopback.hpp"
#include "support/proxy_process.hpp"

namespace roadtest {

/// A proxy whose core and providers (`names`) all point at one fake; with
/// `core_url`, the core is that one instead (a real core API process).
struct Road {
  explicit Road(const std::vector<std::string>& providers, const std::string& extra_toml = {},
                const std::string& base_suffix = {}, const std::string& core_url = {})
      : fake(),
        proxy(testsupport::harness_toml(core_url.empty() ? fake.base_url() : core_url,
                                        with_url(providers, fake.base_url() + base_suffix), extra_toml)) {}

  static std::vector<std::pair<std::string, std::string>> with_url(const std::vector<std::string>& names,
                                                                   const std::string& url) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& n : names) out.emplace_back(n, url);
    return out;
  }

  /// Raw request; returns the raw response bytes (until the proxy closes the
  /// connection).
  std::string exchange(const std::string& method, const std::string& target, const std::string& body = {},
                       const std::vector<std::pair<std::string, std::string>>& headers = {}) const {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(proxy.port()) +
                      "\r\nConnection: close\r\n";
    bool has_type = false;
    bool has_length = false;
    for (const auto& [n, v] : headers) {
      req += n + ": " + v + "\r\n";
      has_type = has_type || n == "content-type" || n == "Content-Type";
      has_length = has_length || n == "Content-Length";
    }
    if (!body.empty() && !has_type) req += "Content-Type: application/json\r\n";
    if (!has_length && (!body.empty() || method == "POST"))
      req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    return testsupport::raw_exchange(proxy.port(), req);
  }

  testsupport::FakeProvider fake;
  testsupport::ProxyProcess proxy;
};

/// Scripts the core side on the fake: the context payload (never cached:
/// expiry 0), the session registration and the telemetry write.
inline void script_core(testsupport::FakeProvider& fake, const std::string& hash, const std::string& text,
                        const nlohmann::json& extra = nlohmann::json::object()) {
  nlohmann::json payload = {{"block_text", text},     {"block_hash", hash},   {"block_built_at", "2026-01-01T00:00:00Z"},
                            {"token_count", 40},      {"expiry_hint_s", 0},   {"raw_codebase_tokens", 5000}};
  for (const auto& [k, v] : extra.items()) payload[k] = v;
  fake.script_one("/context/injection", {{"body_json", payload}, {"headers", {{"Content-Type", "application/json"}}}});
  fake.script_one("/sessions", {{"body_json", {{"session_id", "cs_watch"}}}, {"headers", {{"Content-Type", "application/json"}}}});
  fake.script_one("/telemetry/session", {{"body_json", {{"ok", true}}}, {"headers", {{"Content-Type", "application/json"}}}});
}

/// The telemetry rows the core received, in arrival order (waits for `count`).
inline std::vector<nlohmann::json> telemetry_rows(const testsupport::FakeProvider& fake, std::size_t count) {
  std::vector<nlohmann::json> rows;
  for (const auto& r : fake.wait_requests("/telemetry/session", count)) rows.push_back(testsupport::FakeProvider::body_json(r));
  return rows;
}

/// The same rows in the order of their session's requests (user turn, then
/// invocation): rows of requests on different connections may reach the
/// core in any order.
inline std::vector<nlohmann::json> telemetry_rows_in_turn_order(const testsupport::FakeProvider& fake,
                                                                std::size_t count) {
  auto rows = telemetry_rows(fake, count);
  std::stable_sort(rows.begin(), rows.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
    return std::make_pair(a["user_turn_number"].get<int>(), a["model_invocation_index"].get<int>()) <
           std::make_pair(b["user_turn_number"].get<int>(), b["model_invocation_index"].get<int>());
  });
  return rows;
}

/// The decoded value of `name` in a form-encoded query string; none when absent.
inline std::optional<std::string> query_param(const std::string& query, const std::string& name) {
  std::size_t at = 0;
  while (at <= query.size()) {
    std::size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(at, end - at);
    if (pair.starts_with(name + "=")) {
      std::string out;
      for (std::size_t i = name.size() + 1; i < pair.size(); ++i) {
        if (pair[i] == '+') {
          out += ' ';
        } else if (pair[i] == '%' && i + 2 < pair.size()) {
          out += static_cast<char>(std::stoi(pair.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else {
          out += pair[i];
        }
      }
      return out;
    }
    at = end + 1;
  }
  return std::nullopt;
}

/// The opening marker of a block with `hash` followed by the block text.
inline bool holds_block(const std::string& text, const std::string& hash, const std::string& block) {
  const auto open = text.find("<!-- ty:hash=" + hash + " ts=");
  return open != std::string::npos && text.find(" -->\n" + block + "\n<!-- /ty -->", open) != std::string::npos;
}

inline std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

/// A header of the first response in raw bytes (ASCII case ignored).
inline std::optional<std::string> header_of(const std::string& raw, const std::string& name) {
  const auto end = raw.find("\r\n\r\n");
  std::size_t pos = raw.find("\r\n");
  while (pos != std::string::npos && pos < end) {
    const auto next = raw.find("\r\n", pos + 2);
    const std::string line = raw.substr(pos + 2, next - pos - 2);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string n = line.substr(0, colon);
      bool same = n.size() == name.size();
      for (std::size_t i = 0; same && i < n.size(); ++i) same = std::tolower(n[i]) == std::tolower(name[i]);
      if (same) return line.substr(line.find_first_not_of(' ', colon + 1));
    }
    pos = next;
  }
  return std::nullopt;
}

/// Whether a chunked response ended with its terminating chunk.
inline bool ended_cleanly(const std::string& raw) {
  return raw.size() >= 5 && raw.compare(raw.size() - 5, 5, "0\r\n\r\n") == 0;
}

/// The recorded request's body as ordered JSON.
inline nlohmann::ordered_json sent_body(const nlohmann::json& record) {
  return nlohmann::ordered_json::parse(record["body"].get<std::string>());
}

/// Sends `request` to the proxy, reads until `marker` has arrived (or 10 s
/// passed), then hangs up. Returns what was read.
/// Every string inside `value` (at any depth), one per line, in order: the
/// text a provider received, whatever the request format.
inline std::string all_text(const nlohmann::ordered_json& value) {
  if (value.is_string()) return value.get<std::string>() + "\n";
  std::string out;
  if (value.is_structured())
    for (const auto& item : value) out += all_text(item);
  return out;
}

inline std::string read_until_then_close(std::uint16_t port, const std::string& request, const std::string& marker) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    char buf[4096];
    while (out.find(marker) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

/// Base64 of `bytes`, for scripting pieces that are not UTF-8 on their own
/// ("chunks_b64").
inline std::string base64(const std::string& bytes) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += table[(n >> s) & 63];
  }
  if (i < bytes.size()) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += table[(n >> 18) & 63];
    out += table[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? table[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

inline nlohmann::json base64_pieces(const std::vector<std::string>& pieces) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& p : pieces) out.push_back(base64(p));
  return out;
}

}  // namespace roadtest
