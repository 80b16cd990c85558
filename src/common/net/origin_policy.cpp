#include "common/net/origin_policy.hpp"

#include <unistd.h>

#include <algorithm>

#include "common/json_text.hpp"
#include "common/local_user/listener_owner.hpp"
#include "common/net/page_key.hpp"
#include "common/pytext.hpp"

namespace common::net {
namespace {

// Origins and host names are ASCII by construction (IDNs arrive as punycode),
// so common::ascii_lower folds them.
using common::ascii_lower;

bool is_port(std::string_view text) {
  return !text.empty() && text.size() <= 5 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_loopback_name(std::string_view host) { return host == "127.0.0.1" || host == "localhost" || host == "[::1]"; }

struct Authority {
  std::string host;
  std::optional<std::uint32_t> port;  // none when the authority names none
};

// host[:port] split, or nullopt when the port part is malformed.
std::optional<Authority> split_authority(std::string_view authority) {
  Authority out;
  out.host = ascii_lower(authority);
  std::size_t host_end = out.host.size();
  std::string port_text;
  if (!out.host.empty() && out.host.front() == '[') {
    auto close = out.host.find(']');
    if (close == std::string::npos) return std::nullopt;
    std::string_view after = std::string_view(out.host).substr(close + 1);
    if (!after.empty() && (after.front() != ':' || !is_port(after.substr(1)))) return std::nullopt;
    if (!after.empty()) port_text = after.substr(1);
    host_end = close + 1;
  } else if (auto colon = out.host.find(':'); colon != std::string::npos) {
    if (!is_port(std::string_view(out.host).substr(colon + 1))) return std::nullopt;
    port_text = out.host.substr(colon + 1);
    host_end = colon;
  }
  out.host.resize(host_end);
  if (!port_text.empty()) out.port = static_cast<std::uint32_t>(std::stoul(port_text));
  return out;
}

struct LoopbackPage {
  std::string host;  // "127.0.0.1", "localhost", "[::1]" or a name under "localhost"
  std::uint32_t port;
};

// An http page on a loopback name ("http://127.0.0.1:8000"), or with
// `subdomains` on a name under "localhost", port 80 when none is written;
// nullopt for anything else.
std::optional<LoopbackPage> loopback_http_page(std::string_view origin, bool subdomains = false) {
  if (!origin.starts_with("http://")) return std::nullopt;
  std::string_view authority = origin.substr(7);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  auto split = split_authority(authority);
  if (!split || split->port.value_or(80) > 65535) return std::nullopt;
  if (!is_loopback_name(split->host) && !(subdomains && is_localhost_subdomain(split->host))) return std::nullopt;
  return LoopbackPage{split->host, split->port.value_or(80)};
}

// The refusal body every server of this system uses: {"detail": detail}.
Response refusal(int status, std::string_view detail) {
  nlohmann::ordered_json body;
  body["detail"] = detail;
  Response r;
  r.status = status;
  r.headers.set("content-type", "application/json");
  r.body = common::dumps(body, common::json_style::compact);
  return r;
}

std::string normalise_origin(std::string_view origin) {
  std::string out = ascii_lower(origin);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

// "localhost" may reach either address; [::1] held by nobody is no one
// else's (a server of ours holds it too where the machine has IPv6
// loopback, and nobody can where it has none).
bool loopback_name_held_by_this_user(std::string_view host, std::uint16_t port, const ListenerOwners& owners) {
  using local_user::LoopbackAddress;
  const auto holders = [&](LoopbackAddress address) {
    return owners ? owners(address, port) : local_user::loopback_listener_owners(address, port);
  };
  const uid_t self = ::geteuid();
  const auto only_self = [self](const std::vector<uid_t>& list) {
    return std::all_of(list.begin(), list.end(), [self](uid_t owner) { return owner == self; });
  };
  const auto held = [&](LoopbackAddress address) {
    const auto list = holders(address);
    return list && !list->empty() && only_self(*list);
  };
  if (host == "127.0.0.1") return held(LoopbackAddress::v4);
  if (host == "[::1]") return held(LoopbackAddress::v6);
  if (host != "localhost" || !held(LoopbackAddress::v4)) return false;
  const auto twin = holders(LoopbackAddress::v6);
  return twin && only_self(*twin);
}

bool is_loopback_host(std::string_view host_header) {
  auto split = split_authority(host_header);
  // No connection is made to port 0 or past 65535: such a Host names no
  // server, ours least of all.
  return split && is_loopback_name(split->host) && (!split->port || (*split->port >= 1 && *split->port <= 65535));
}

OriginPolicy::OriginPolicy(std::vector<std::string> extra_origins, std::vector<std::string> sibling_urls,
                           ListenerOwners owners, std::string page_host, SiblingPageHost sibling_page_host)
    : owners_(std::move(owners)), page_host_(ascii_lower(page_host)), sibling_page_host_(std::move(sibling_page_host)) {
  for (auto& o : extra_origins) {
    auto n = normalise_origin(o);
    if (!n.empty()) extra_.push_back(std::move(n));
  }
  for (const auto& url : sibling_urls)
    if (auto page = loopback_http_page(ascii_lower(url)))
      sibling_ports_.push_back(static_cast<std::uint16_t>(page->port));
}

bool OriginPolicy::allows(std::string_view origin, std::string_view host_header) const {
  std::string o = normalise_origin(origin);
  auto sep = o.find("://");
  if (sep == std::string::npos || sep == 0) return false;
  std::string scheme = o.substr(0, sep);
  std::string authority = o.substr(sep + 3);
  if (authority.empty() || authority.find_first_of("/?#@ \t") != std::string::npos) return false;
  if (scheme == "vscode-webview" || scheme == "vscode-file" || scheme == "vscode-resource") return true;
  // A page of this server (or of its sibling) is an http page at its port
  // on a loopback address that this user holds there: the server holds
  // 127.0.0.1 (the request reached it there or on the twin), and [::1]
  // beside it, but where another user holds [::1], "localhost" may reach
  // that user's page. The Host header names the port the browser sent the
  // request to: a page elsewhere cannot make its own Origin match it.
  //
  // A page under "localhost" is this start's own only at its exact name (a
  // page of any other such name may have been left by anyone while the
  // server was down), and it lands where "localhost" does.
  if (auto page = loopback_http_page(o, /*subdomains=*/true)) {
    const auto port = static_cast<std::uint16_t>(page->port);
    const bool named = is_localhost_subdomain(page->host);
    const std::string reached = named ? std::string("localhost") : page->host;
    auto own = split_authority(host_header);
    const bool own_name = named ? !page_host_.empty() && page->host == page_host_ && own && own->host == page_host_
                                : own && is_loopback_name(own->host);
    if (own_name && own->port.value_or(80) == page->port &&
        (page->host == "127.0.0.1" || loopback_name_held_by_this_user(reached, port, owners_)))
      return true;
    if (std::find(sibling_ports_.begin(), sibling_ports_.end(), port) != sibling_ports_.end()) {
      bool sibling_name = !named;
      if (named && sibling_page_host_) {
        const auto current = sibling_page_host_(port);
        sibling_name = current && ascii_lower(*current) == page->host;
      }
      if (sibling_name && loopback_name_held_by_this_user(reached, port, owners_)) return true;
    }
  }
  return std::find(extra_.begin(), extra_.end(), o) != extra_.end();
}

OriginPolicy::Verdict OriginPolicy::check(const Request& request) const {
  Verdict v;
  auto host = request.headers.get("host");
  if (!host || !(is_loopback_host(*host) || (!page_host_.empty() && names_page_host(*host, page_host_)))) {
    v.reply = refusal(400, "Invalid host header");
    return v;
  }
  // Readers that take the first Origin and readers that take the last would
  // judge such a request differently: it is refused whole.
  if (request.headers.get_all("origin").size() > 1) {
    v.reply = refusal(400, "Multiple Origin headers");
    return v;
  }
  auto origin = request.headers.get("origin");
  if (!origin) return v;
  const bool preflight = request.method == "OPTIONS" && request.headers.contains("access-control-request-method");
  if (!allows(*origin, *host)) {
    // No CORS permission, and the request never reaches a handler: a page we
    // do not trust must not spend stored keys or change state.
    v.reply = preflight ? refusal(400, "Disallowed CORS origin")
                        : refusal(403, "Origin not allowed");
    return v;
  }
  if (preflight) {
    Response r;
    r.status = 200;
    r.headers.add("access-control-allow-origin", *origin);
    r.headers.add("access-control-allow-methods", "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
    if (auto requested = request.headers.get("access-control-request-headers"))
      r.headers.add("access-control-allow-headers", *requested);
    r.headers.add("access-control-max-age", "600");
    r.headers.add("vary", "Origin");
    r.headers.add("content-type", "text/plain; charset=utf-8");
    r.body = "OK";
    v.reply = std::move(r);
    return v;
  }
  v.cors_headers.add("access-control-allow-origin", *origin);
  v.cors_headers.add("access-control-expose-headers", std::string(CORS_EXPOSED_HEADERS));
  v.cors_headers.add("vary", "Origin");
  return v;
}

void CorsWriter::add_fields(Headers& headers) const {
  headers.reserve(headers.size() + extra_.size() + (marks_ ? marks_->size() : 0));
  for (const auto& [name, value] : extra_) headers.set(name, value);
  if (marks_)
    for (const auto& [name, value] : *marks_) headers.set(name, value);
}

Task<bool> CorsWriter::send(Response response) {
  add_fields(response.headers);
  return inner_.send(std::move(response));
}

Task<bool> CorsWriter::begin_stream(int status, Headers headers) {
  add_fields(headers);
  return inner_.begin_stream(status, std::move(headers));
}

}  // namespace common::net
