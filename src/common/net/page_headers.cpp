/*
 * Builds the reply headers of HTML pages and of data that must not act as one. A page with inline
 * blocks takes one nonce through three steps: page_nonce makes it, with_nonce writes it into the
 * tags, and html_page names it in the policy. Both places must get the same string, or the browser
 * drops the blocks.
 */
#include "common/net/page_headers.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

#include "common/crypto.hpp"

namespace common::net {

std::string page_nonce() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for a page nonce");
  return common::base64_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

std::string with_nonce(std::string_view html, std::string_view nonce) {
  std::string out;
  out.reserve(html.size() + 64);
  std::size_t from = 0;
  while (from < html.size()) {
    const std::size_t script = html.find("<script>", from);
    const std::size_t style = html.find("<style>", from);
    // npos is the largest size_t, so min picks the earlier tag, and npos only when neither is
    // left.
    const std::size_t at = std::min(script, style);
    if (at == std::string_view::npos) break;
    const std::size_t tag_length = at == script ? 8 : 7;  // "<script>" or "<style>"
    // Copies up to the tag's closing '>': with "<script>" at 10 and from 0, 17 characters go out,
    // and the search resumes at 18.
    out.append(html, from, at + tag_length - 1 - from);
    out += " nonce=\"";
    out += nonce;
    out += "\">";
    from = at + tag_length;
  }
  out.append(html, from, std::string_view::npos);
  return out;
}

std::string page_policy(std::string_view nonce) {
  // With no nonce the policy leaves inline blocks refused.
  const std::string own = nonce.empty() ? std::string("'self'") : "'self' 'nonce-" + std::string(nonce) + "'";
  return "default-src 'self'; script-src " + own + "; style-src " + own +
         "; object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
}

Response html_page(std::string html, std::string_view nonce) {
  Response r;
  r.headers.set("content-type", "text/html; charset=utf-8");
  r.headers.set("x-frame-options", "DENY");
  r.headers.set("content-security-policy", page_policy(nonce));
  // Kept nowhere: a page is always the server's answer of now.
  r.headers.set("cache-control", "no-store");
  r.body = std::move(html);
  return r;
}

void mark_not_a_page(Headers& headers) {
  headers.reserve(headers.size() + 2);
  headers.set("x-content-type-options", "nosniff");
  headers.set("content-security-policy", "default-src 'none'; frame-ancestors 'none'; sandbox");
}

}  // namespace common::net
