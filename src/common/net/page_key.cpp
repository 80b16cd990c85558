/*
 * Makes a server's page key, derives a host name from it and decides which requests may pass.
 * PageKeyGate fixes key and host when it is built; admits then lets a request without browser
 * headers through and asks others for the key and, under own_host, for the matching Host.
 * with_page_key builds the address that satisfies both checks, so it must be given the gate's own
 * key.
 */
#include "common/net/page_key.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/crypto.hpp"
#include "common/hashing.hpp"
#include "common/json_text.hpp"
#include "common/pytext.hpp"

namespace common::net {

namespace {
constexpr std::size_t KEY_BYTES = 32;
// 256 bits at 6 per character is 42.67, rounded up to 43.
constexpr std::size_t KEY_CHARS = 43;  // 32 bytes as unpadded base64
}  // namespace

std::string new_page_key() {
  unsigned char bytes[KEY_BYTES];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for a page key");
  std::string key = common::base64_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes),
                                          common::Base64Alphabet::url_safe, /*pad=*/false);
  // Wipes the raw bytes from the stack; unlike a plain memset, this call is not optimised away.
  OPENSSL_cleanse(bytes, sizeof bytes);
  return key;
}

bool is_page_key_form(std::string_view text) {
  return text.size() == KEY_CHARS && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
         });
}

bool from_browser(const Request& request) {
  return request.headers.contains("origin") || request.headers.contains("sec-fetch-site");
}

std::string page_host(std::string_view key) {
  constexpr std::size_t LABEL_DIGITS = 20;  // 80 bits: never guessed, never repeated
  std::string material = "quillmere page origin\n";
  material += key;
  return common::sha256_hex(material).substr(0, LABEL_DIGITS) + ".localhost";
}

bool names_page_host(std::string_view host_header, std::string_view host) {
  const std::string named = common::ascii_lower(host_header);
  // Only the header is lowercased, so `host` must already be lower case to match.
  if (named.size() < host.size() || std::string_view(named).substr(0, host.size()) != host) return false;
  const std::string_view rest = std::string_view(named).substr(host.size());
  if (rest.empty()) return true;
  // A colon and one to five digits, which also keeps stoul below from throwing: ":" is refused
  // here, ":99999" by the range check.
  if (rest.size() < 2 || rest.size() > 6 || rest.front() != ':' ||
      !std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  const unsigned long port = std::stoul(std::string(rest.substr(1)));
  return port >= 1 && port <= 65535;
}

bool names_localhost_subdomain(std::string_view host_header) {
  const std::string named = common::ascii_lower(host_header);
  const std::size_t colon = named.rfind(':');
  const std::string host = colon == std::string::npos ? named : named.substr(0, colon);
  // `host` was cut from `named`, so names_page_host in effect judges the port here:
  // "abc.localhost:" fails.
  return is_localhost_subdomain(host) && host.find('[') == std::string::npos && names_page_host(named, host);
}

bool is_localhost_subdomain(std::string_view host) {
  constexpr std::string_view SUFFIX = ".localhost";
  return host.size() > SUFFIX.size() && host.ends_with(SUFFIX);
}

std::string with_page_key(std::string_view address, std::string_view key) {
  std::string out(address);
  // http://HOST[:PORT]... on a loopback name: the host becomes the start's own.
  if (common::ascii_lower(address.substr(0, 7)) == "http://") {
    const std::size_t end = std::min(address.find_first_of("/?#", 7), address.size());
    const std::string authority = common::ascii_lower(address.substr(7, end - 7));
    // An IPv6 address has colons of its own, so its port is sought after the bracket: "[::1]:8080"
    // gives port_at 4 and host "[::1]", leaving ":8080" to carry over.
    const std::size_t port_at = authority.starts_with("[") ? authority.find("]:") : authority.rfind(':');
    const std::string host =
        port_at == std::string::npos ? authority : authority.substr(0, authority.starts_with("[") ? port_at + 1 : port_at);
    if (host == "127.0.0.1" || host == "localhost" || host == "[::1]")
      out = "http://" + page_host(key) + authority.substr(host.size()) + std::string(address.substr(end));
  }
  // The fragment is an address's last part, so appending at the end always lands in it.
  out += out.find('#') == std::string::npos ? "#" : "&";
  out += PAGE_KEY_FRAGMENT_NAME;
  out += '=';
  out += key;
  return out;
}

// host_ is derived from key_, not from the moved-from parameter; this relies on key_ being
// declared before host_.
PageKeyGate::PageKeyGate(std::string key, KeyedOrigin origin)
    : key_(key.empty() ? new_page_key() : std::move(key)), host_(page_host(key_)), origin_(origin) {}

bool PageKeyGate::admits(const Request& request) const {
  if (!from_browser(request)) return true;
  if (!carries_key(request)) return false;
  if (origin_ == KeyedOrigin::any_loopback) return true;
  // Under own_host, a request with the right key but no Host header is refused too.
  const auto host = request.headers.get("host");
  return host && names_page_host(*host, host_);
}

bool PageKeyGate::carries_key(const Request& request) const {
  const auto sent = request.headers.get_all(PAGE_KEY_HEADER);
  // A repeated header is refused even when both values are right.
  if (sent.size() != 1) return false;
  const std::string& given = sent.front();
  // The length of a key is no secret (every key has the same); its bytes
  // are compared without an early exit.
  return given.size() == key_.size() && CRYPTO_memcmp(given.data(), key_.data(), key_.size()) == 0;
}

// Takes no reason, so a missing key, a wrong key and a wrong host get the same answer.
Response page_key_refusal() {
  nlohmann::ordered_json body;
  body["detail"] = PAGE_KEY_REFUSAL;
  Response r;
  r.status = 403;
  r.headers.set("content-type", "application/json");
  r.body = common::dumps(body, common::json_style::compact);
  return r;
}

}  // namespace common::net
