// The page key: a secret a loopback server makes at each start and that only
// its own user is handed (a private file, the address the command line
// prints, the address the setup and the tray open). A browser request is
// trusted for carrying it, never for its Origin: an origin is a name, and
// another local user can serve the page of 127.0.0.1:PORT while the user's
// server is down; once the server starts on that port, the page's requests
// carry the server's own origin (or, for a GET, none at all).
//
// So a request from a browser (one that carries Origin or Sec-Fetch-Site)
// reaches no route that reads or changes anything unless it carries the
// key in PAGE_KEY_HEADER; the static page shells, which hold nothing
// private, are served to it all the same. Requests without those headers
// (coding agents, the proxy calling the core, command lines, editors'
// clients) are unaffected.
//
// The key must also never reach a page another user left in the browser:
// a service worker registered at 127.0.0.1:PORT while the server was down,
// a page kept in the cache, a tab still showing such a page (pasting an
// address that differs only in its fragment keeps that page, which reads
// the new fragment). So the core's pages live at an origin of their own
// for each start: the host name page_host(key), a label made from the key
// under ".localhost", which browsers resolve to loopback themselves and
// which nobody could have served before this start. The addresses the
// programs open carry that host and the key (with_page_key), so opening
// one is always a fresh page of a fresh origin, and the core admits a
// browser's key only there.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/net/http.hpp"

namespace common::net {

/// The request header that carries the key.
inline constexpr std::string_view PAGE_KEY_HEADER = "X-Quillmere-Page-Key";
/// The name under which the key travels in an address fragment
/// ("#k=KEY", "#/tools&k=KEY").
inline constexpr std::string_view PAGE_KEY_FRAGMENT_NAME = "k";
/// The detail of the refusal of a browser request without the key.
inline constexpr std::string_view PAGE_KEY_REFUSAL =
    "This request comes from a browser page without the page key; open the dashboard at the address "
    "`quillmere-scrivan status` prints";

/// A fresh key: 256 random bits as URL-safe base64 without padding (43
/// characters, safe in a fragment and a header). Throws std::runtime_error
/// when the random generator fails. Thread-safe.
std::string new_page_key();

/// Whether the text is a key's form (43 characters of the URL-safe
/// alphabet); a file or an address holding anything else is not used.
bool is_page_key_form(std::string_view text);

/// Whether the request comes from a browser: it carries an Origin or a
/// Sec-Fetch-Site header (browsers send one or both on every request, a
/// same-origin GET included).
bool from_browser(const Request& request);

/// The host name of the pages of the start whose key is `key`: 20
/// lowercase hex digits of a SHA-256 of the key (with a purpose prefix,
/// so the name tells nothing of the key) followed by ".localhost".
std::string page_host(std::string_view key);

/// Whether the Host header (or an origin's authority) names `host`, with
/// or without a port (letter case ignored).
bool names_page_host(std::string_view host_header, std::string_view host);

/// Whether the Host header names a host under "localhost" (such as the
/// page host of some start), with or without a valid port.
bool names_localhost_subdomain(std::string_view host_header);

/// Whether `host` (a bare host name, lower case) is a name under
/// "localhost" ("abc.localhost"), which browsers resolve to loopback
/// themselves (never through DNS).
bool is_localhost_subdomain(std::string_view host);

/// The words of the page served at the page host of an earlier start.
inline constexpr std::string_view EARLIER_START_NOTICE =
    "This page belongs to an earlier start of the Quillmere core, which has restarted since. Run "
    "`quillmere-scrivan status` in a terminal and open the dashboard address it prints.";

/// `address` as its server's user opens it: an http address on a loopback
/// name ("127.0.0.1", "localhost", "[::1]") moves to page_host(key) at the
/// same port, and the key is added to its fragment: "#k=KEY" when it has
/// none, else "&k=KEY" after the fragment it has ("/dashboard#/tools"
/// becomes "/dashboard#/tools&k=KEY"). Any other address keeps its host.
std::string with_page_key(std::string_view address, std::string_view key);

class PageKeyGate {
 public:
  /// Where a browser's key counts.
  enum class KeyedOrigin {
    any_loopback,  // at every loopback name of the server
    own_host,      // only at page_host(key): a request naming another host is refused
  };
  /// `key`: the server's key; empty makes a fresh one.
  explicit PageKeyGate(std::string key = {}, KeyedOrigin origin = KeyedOrigin::any_loopback);

  const std::string& key() const { return key_; }
  /// page_host(key()).
  const std::string& host() const { return host_; }

  /// Whether the request carries exactly this key in PAGE_KEY_HEADER (one
  /// such header; compared in constant time).
  bool carries_key(const Request& request) const;

  /// Whether the request may reach a route that reads or changes
  /// something: it is not from a browser, or it carries the key (and, for
  /// own_host, names host() in its Host header).
  bool admits(const Request& request) const;

 private:
  std::string key_;
  std::string host_;
  KeyedOrigin origin_;
};

/// The reply to a browser request the gate does not admit: 403
/// {"detail": PAGE_KEY_REFUSAL}.
Response page_key_refusal();

}  // namespace common::net
