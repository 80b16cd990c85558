#include "programs/process/dashboard_address.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/local_user/listener_owner.hpp"
#include "common/net/origin_policy.hpp"
#include "common/net/page_key.hpp"
#include "common/pytext.hpp"
#include "settings/file_io.hpp"
#include "settings/page_key_file.hpp"

namespace programs::process {

namespace {

struct LoopbackPage {
  std::string host;  // "127.0.0.1", "localhost" or "[::1]"
  std::uint16_t port = 80;
};

// The loopback name and port of an http address; nullopt for anything else.
std::optional<LoopbackPage> loopback_page(std::string_view url) {
  const std::string lower = common::ascii_lower(url);
  if (!std::string_view(lower).starts_with("http://")) return std::nullopt;
  std::string authority = lower.substr(7, lower.find_first_of("/?#", 7) - 7);
  if (authority.find('@') != std::string::npos) return std::nullopt;
  LoopbackPage page;
  std::string port_text;
  if (authority.starts_with("[")) {
    const auto close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    page.host = authority.substr(0, close + 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      port_text = authority.substr(close + 2);
    }
  } else {
    const auto colon = authority.find(':');
    page.host = authority.substr(0, colon);
    if (colon != std::string::npos) port_text = authority.substr(colon + 1);
  }
  if (page.host != "127.0.0.1" && page.host != "localhost" && page.host != "[::1]") return std::nullopt;
  if (!port_text.empty()) {
    if (port_text.size() > 5 || !std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    const unsigned long port = std::stoul(port_text);
    if (port == 0 || port > 65535) return std::nullopt;
    page.port = static_cast<std::uint16_t>(port);
  }
  return page;
}

// The first holder of the page's sockets that is not this user, if any.
std::optional<uid_t> other_holder(const LoopbackPage& page) {
  namespace lu = common::local_user;
  const uid_t self = ::geteuid();
  std::vector<lu::LoopbackAddress> addresses;
  if (page.host != "[::1]") addresses.push_back(lu::LoopbackAddress::v4);
  if (page.host != "127.0.0.1") addresses.push_back(lu::LoopbackAddress::v6);
  for (auto address : addresses) {
    const auto owners = lu::loopback_listener_owners(address, page.port);
    if (!owners) return static_cast<uid_t>(-1);  // cannot be told: not ours
    for (uid_t owner : *owners)
      if (owner != self) return owner;
  }
  return std::nullopt;
}

}  // namespace

DashboardAddress dashboard_address(const std::string& page_url) {
  DashboardAddress out;
  const auto page = loopback_page(page_url);
  if (!page) {
    out.kind = DashboardAddress::Kind::not_local;
    out.url = page_url;
    return out;
  }
  try {
    if (const auto holder = other_holder(*page)) {
      out.kind = DashboardAddress::Kind::other_user;
      const std::string who = *holder == static_cast<uid_t>(-1) ? std::string("a user the system cannot name")
                                                                 : common::local_user::describe_user(*holder);
      out.problem = "port " + std::to_string(page->port) + " is held by " + who +
                    ", not by your core: no dashboard of yours is there (stop that program, or start your "
                    "core on another port)";
      return out;
    }
    out.url = page_url;
    // The key counts only while the user's own server holds the port: a
    // key file left by a core that has stopped opens nothing of value. The
    // keyed address names the start's own host, which the browser reaches
    // as it reaches "localhost": on either loopback address.
    const bool held = common::net::loopback_name_held_by_this_user("localhost", page->port);
    const auto key = held ? settings::read_page_key(settings::KeyedServer::core, page->port) : std::nullopt;
    out.kind = key ? DashboardAddress::Kind::keyed : DashboardAddress::Kind::no_key;
    if (key) out.url = common::net::with_page_key(page_url, *key);
    if (held && !key) {
      const auto file = settings::page_key_path(settings::KeyedServer::core, page->port);
      std::error_code ec;
      const auto folder_problem = std::filesystem::exists(std::filesystem::symlink_status(file.parent_path(), ec))
                                      ? settings::private_directory_problem(file.parent_path())
                                      : std::nullopt;
      out.problem = "your core runs on port " + std::to_string(page->port) + " but no key of it can be read from " +
                    file.string() +
                    (folder_problem ? " (the folder " + *folder_problem + "; the core's log says what to do)"
                                    : " (the core's log says why)");
    }
  } catch (const std::exception&) {
    out = DashboardAddress{DashboardAddress::Kind::other_user, "", "the holder of the core's port could not be told: no dashboard is opened there"};
  }
  return out;
}

}  // namespace programs::process
