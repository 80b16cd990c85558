#include "common/net/page_key.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/crypto.hpp"
#include "common/json_text.hpp"

namespace common::net {

namespace {
constexpr std::size_t KEY_BYTES = 32;
constexpr std::size_t KEY_CHARS = 43;  // 32 bytes as unpadded base64
}  // namespace

std::string new_page_key() {
  unsigned char bytes[KEY_BYTES];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for a page key");
  std::string key = common::base64_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes),
                                          common::Base64Alphabet::url_safe, /*pad=*/false);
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

std::string with_page_key(std::string_view address, std::string_view key) {
  std::string out(address);
  out += address.find('#') == std::string_view::npos ? "#" : "&";
  out += PAGE_KEY_FRAGMENT_NAME;
  out += '=';
  out += key;
  return out;
}

PageKeyGate::PageKeyGate(std::string key) : key_(key.empty() ? new_page_key() : std::move(key)) {}

bool PageKeyGate::carries_key(const Request& request) const {
  const auto sent = request.headers.get_all(PAGE_KEY_HEADER);
  if (sent.size() != 1) return false;
  const std::string& given = sent.front();
  // The length of a key is no secret (every key has the same); its bytes
  // are compared without an early exit.
  return given.size() == key_.size() && CRYPTO_memcmp(given.data(), key_.data(), key_.size()) == 0;
}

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
