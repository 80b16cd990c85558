// What every HTML page of the loopback servers is sent with. No page may be
// shown inside a frame (X-Frame-Options and frame-ancestors: a foreign page
// could lay one, nearly transparent, over a decoy button and have the user
// click the page's own buttons), and a page runs only its own code: scripts,
// styles and data from its origin, and the inline blocks that carry the
// reply's nonce.
#pragma once

#include <string>
#include <string_view>

#include "common/net/http.hpp"

namespace common::net {

/// A fresh nonce for one reply: 128 random bits as base64. Thread-safe.
std::string page_nonce();

/// `html` with ` nonce="<nonce>"` added to every start tag written exactly
/// "<script>" or "<style>". Only the program's own pages pass here: their
/// values come from the JSON routes and are shown as text, so every such
/// block in them is the program's.
std::string with_nonce(std::string_view html, std::string_view nonce);

/// The Content-Security-Policy of a page whose inline blocks carry `nonce`
/// (empty: a page without inline code): "default-src 'self'", scripts and
/// styles from 'self' and the nonce, "frame-ancestors 'none'",
/// "base-uri 'none'", "form-action 'self'", "object-src 'none'".
std::string page_policy(std::string_view nonce);

/// A 200 text/html reply of `html`, with "X-Frame-Options: DENY", the
/// policy of `nonce` and "Cache-Control: no-store". Pass the page through `with_nonce` with the same
/// nonce first when it has inline blocks.
Response html_page(std::string html, std::string_view nonce = {});

/// Marks a reply that is data and never a page of our origin, whatever its
/// type says (a relayed answer carries the type its upstream chose, and
/// whoever answers there may say "text/html"): "X-Content-Type-Options:
/// nosniff" and the policy "default-src 'none'; frame-ancestors 'none';
/// sandbox", under which a browser that opens it runs no script and grants
/// it no origin.
void mark_not_a_page(Headers& headers);

}  // namespace common::net
