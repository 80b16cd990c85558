// Who may talk to a loopback server (the proxy, the core API).
//
// The servers bind 127.0.0.1 and [::1], but a web page in the user's browser
// can still reach them: through DNS rebinding (a hostile name resolving to 127.0.0.1, so
// the Host header carries that name) or as a cross-origin request. So every
// request must name a loopback host, and a request that carries an Origin is
// served only when that origin is one of the server's own pages (or, for the
// proxy, the core's), an editor extension's webview, or one the user listed.
// A loopback page on any other port is foreign: every local user can serve
// one, and the browser that opens it runs as the user. So is a page at the
// server's port on a loopback address it does not hold. Requests without
// Origin (command-line tools, editors, SDKs) are unaffected.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/local_user/listener_owner.hpp"
#include "common/net/http.hpp"

namespace common::net {

/// Exposed to permitted cross-origin pages, in this order.
inline constexpr std::string_view CORS_EXPOSED_HEADERS =
    "X-Quillmere-Route, X-Quillmere-Protocol, x-quillmere-answer-assurance";

/// True for "127.0.0.1", "localhost" and "[::1]" (letter case ignored), each
/// with or without ":port" (1 to 65535).
bool is_loopback_host(std::string_view host_header);

/// Who holds the sockets listening where a connection to a loopback address
/// at a port lands: their owners, or none when that cannot be told. Empty:
/// the kernel's answer (local_user::loopback_listener_owners).
using ListenerOwners =
    std::function<std::optional<std::vector<uid_t>>(local_user::LoopbackAddress, std::uint16_t)>;

/// Whether the sockets that `host` ("127.0.0.1", "localhost" or "[::1]",
/// lower case) reaches at `port` are held by this process's effective user
/// alone, at least one listening: asked of `owners` (the kernel when
/// empty), nothing cached. False for any other host and whenever a holder
/// that counts cannot be told.
bool loopback_name_held_by_this_user(std::string_view host, std::uint16_t port, const ListenerOwners& owners = {});

/// Adds the CORS permission of an allowed cross-origin request (the
/// verdict's `cors_headers`), then the fields of `marks` when given (those
/// every answer of the server carries, made once, not per request), to
/// whatever the handler sends through it; everything else passes to
/// `inner`. All must outlive it.
class CorsWriter final : public ResponseWriter {
 public:
  CorsWriter(ResponseWriter& inner, const Headers& extra, const Headers* marks = nullptr)
      : inner_(inner), extra_(extra), marks_(marks) {}
  /// Sends from now on without `marks` (an answer with fields of its own).
  void drop_marks() { marks_ = nullptr; }
  Task<bool> send(Response response) override;
  Task<bool> begin_stream(int status, Headers headers) override;
  Task<bool> write(std::string_view bytes) override { return inner_.write(bytes); }
  Task<bool> end_stream() override { return inner_.end_stream(); }
  Task<bool> end_stream_with(std::string_view last) override { return inner_.end_stream_with(last); }
  void abort_stream() override { inner_.abort_stream(); }
  bool started() const override { return inner_.started(); }
  bool client_gone() const override { return inner_.client_gone(); }
  std::shared_ptr<CancelSignal> client_gone_signal() const override { return inner_.client_gone_signal(); }
  Task<std::unique_ptr<WebSocket>> accept_websocket() override { return inner_.accept_websocket(); }

 private:
  void add_fields(Headers& headers) const;

  ResponseWriter& inner_;
  const Headers& extra_;
  const Headers* marks_;
};

/// The host name of the pages the sibling server at a port serves in its
/// current start (see page_key.hpp's page_host), or nullopt when none is
/// known; asked whenever a page of such a name calls.
using SiblingPageHost = std::function<std::optional<std::string>(std::uint16_t port)>;

class OriginPolicy {
 public:
  /// `extra_origins`: origins the user allows besides the built-in ones,
  /// written as scheme://host[:port] (letter case and a trailing "/" ignored).
  /// `sibling_urls`: base URLs of the other local server whose pages are
  /// trusted as this server's own (the proxy passes the core's); only an
  /// http URL on a loopback name counts, by its port. `owners` tells who
  /// holds a loopback socket (empty: the kernel). `page_host`: the name
  /// under "localhost" of this server's own pages in this start, accepted as
  /// a Host besides the loopback names; `sibling_page_host`: that of the
  /// sibling's.
  explicit OriginPolicy(std::vector<std::string> extra_origins = {}, std::vector<std::string> sibling_urls = {},
                        ListenerOwners owners = {}, std::string page_host = {},
                        SiblingPageHost sibling_page_host = {});

  /// Whether a request with this Origin, sent with this Host header, may be
  /// served: the server's own pages (http at the port the Host header
  /// names, 80 when it names none) and the sibling's pages (at its port),
  /// each on a loopback name whose sockets there this user holds alone
  /// (asked of the kernel, except for the server's own 127.0.0.1), or at
  /// the page host of this start (reached as "localhost" is); editor
  /// webviews (vscode-webview:, vscode-file:, vscode-resource:) and the
  /// extra origins. A loopback page on any other port, "null" and
  /// malformed origins are never allowed.
  bool allows(std::string_view origin, std::string_view host_header) const;

  /// What the policy does with one request before routing. Refusals are
  /// JSON replies {"detail": ...}: 400 "Invalid host header" for a Host that
  /// is missing or neither loopback nor the page host, 400 "Multiple Origin headers" for a request
  /// with more than one Origin, 400 "Disallowed CORS origin" for a refused
  /// preflight, 403 "Origin not allowed" for any other refused origin.
  struct Verdict {
    /// Set when the request ends here (refusal or preflight answer).
    std::optional<Response> reply;
    /// Headers to add to the eventual reply (CORS permission).
    Headers cors_headers;
  };
  Verdict check(const Request& request) const;

 private:
  std::vector<std::string> extra_;
  std::vector<std::uint16_t> sibling_ports_;
  ListenerOwners owners_;
  std::string page_host_;
  SiblingPageHost sibling_page_host_;
};

}  // namespace common::net
