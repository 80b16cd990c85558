/*
 * Asks a model server for its list of installed models and turns the answer, or the failure, into
 * one result. The blocking and the coroutine check both build the tags address, fetch it, and on
 * status 200 pass the body through cleaning, JSON parsing and classification. Other outcomes of
 * the exchange become UNREACHABLE with a text detail. The two differ in redirects and in how
 * details are worded. The default address and model are function-local statics, shared by later
 * calls.
 */
#include "core/pricing/ollama_health.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <typeinfo>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "core/pricing/http_fetch.hpp"
#include "core/storage/ollama_embed.hpp"

namespace core::pricing {
namespace {

namespace net = common::net;

// A "/api/tags" answer lists a few dozen short names; a body past this is
// not a model list.
constexpr std::size_t kTagsBodyLimit = 16u << 20;

// Each invalid sequence (maximal subpart) becomes one U+FFFD, as the
// scripting world's "replace" decoder does.
std::string replace_invalid_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = s[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // len stays 0 for bytes that can't start a sequence: stray continuation bytes, C0, C1 and F5
    // upward. lo and hi narrow the second byte alone, which shuts out overlong forms (E0 80),
    // surrogates (ED A0) and values past U+10FFFF (F4 90).
    int len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) len = 2;
    else if (b == 0xE0) len = 3, lo = 0xA0;
    else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) len = 3;
    else if (b == 0xED) len = 3, hi = 0x9F;
    else if (b == 0xF0) len = 4, lo = 0x90;
    else if (b >= 0xF1 && b <= 0xF3) len = 4;
    else if (b == 0xF4) len = 4, hi = 0x8F;
    std::size_t j = i + 1;
    bool ok = len > 0;
    // j stops on the first byte that doesn't fit, or at the end of the input, so that byte is
    // still unread.
    for (int k = 1; ok && k < len; ++k, ++j) {
      const unsigned char lower = k == 1 ? lo : 0x80, upper = k == 1 ? hi : 0xBF;
      if (j >= n || s[j] < lower || s[j] > upper) ok = false;
      if (!ok) break;
    }
    if (ok) {
      out.append(in.substr(i, static_cast<std::size_t>(len)));
      i += static_cast<std::size_t>(len);
    } else {
      out += "\xEF\xBF\xBD";
      // Resumes at the byte that broke the sequence. For E2 82 41, 82 fits and 41 does not, so j
      // is 2: one U+FFFD replaces the first two bytes and the "A" is kept.
      i = std::max(j, i + 1);
    }
  }
  return out;
}

// Gives the dynamic type without its namespace, such as "invalid_argument". The demangler
// allocates with malloc, hence free as the deleter; if demangling fails, the raw type name is
// used.
std::string short_type_name(const std::exception& e) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status), &std::free);
  std::string name = status == 0 && demangled ? demangled.get() : typeid(e).name();
  if (auto colon = name.rfind("::"); colon != std::string::npos) name = name.substr(colon + 2);
  return name;
}

// Failures a caller expects from a probe: bad address, time-outs, socket
// errors, refused values, a server of another local user. Anything else is reported as unexpected.
bool is_expected_kind(std::string_view kind) {
  // The list affects the wording of the detail alone; a kind not found here still ends as
  // UNREACHABLE.
  static constexpr std::array<std::string_view, 11> kinds = {
      "InvalidURL",   "UnsupportedProtocol", "ConnectTimeout", "ReadTimeout", "WriteTimeout",
      "PoolTimeout",  "ConnectError",        "ReadError",      "WriteError",  "HTTPError",
      "ServerOfAnotherUser"};
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

std::string status_detail(int status, const std::string& url) {
  return "HTTP " + std::to_string(status) + " from " + url;
}

net::Timeouts timeouts_of(double seconds) {
  // Fractions of a millisecond are cut off: 2.0 gives 2000 ms, 0.0005 gives 0. The same value
  // fills all four limits, so it bounds phases separately and not the whole exchange.
  const auto ms = std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0));
  return {ms, ms, ms, ms};
}

OllamaHealth unreachable(std::string configured, std::string detail) {
  return {OllamaStatus::UNREACHABLE, std::move(configured), {}, std::move(detail)};
}

OllamaHealth from_body(std::string configured, std::string_view body) {
  auto names = parse_tags_payload(body);
  // Must run before the return, which moves both names and configured away.
  auto status = classify(names, configured);
  return {status, std::move(configured), std::move(names), std::nullopt};
}

}  // namespace

std::string_view to_string(OllamaStatus status) {
  switch (status) {
    case OllamaStatus::READY: return "ready";
    case OllamaStatus::RUNNING_NO_MODELS: return "running_no_models";
    case OllamaStatus::RUNNING_WRONG_MODEL: return "running_wrong_model";
    case OllamaStatus::UNREACHABLE: return "unreachable";
    case OllamaStatus::UNKNOWN: return "unknown";
  }
  // Reached when the value matches none of the enumerators, as a cast from an integer can produce.
  return "unknown";
}

const std::string& DEFAULT_OLLAMA_URL() {
  static const std::string value = storage::local_model_server_url();
  return value;
}

const std::string& DEFAULT_LOCAL_LLM_MODEL() {
  static const std::string value = env_or("TY_LOCAL_LLM_MODEL", "qwen2.5-coder:7b");
  return value;
}

std::string tags_url(std::string_view ollama_url) { return join_base_url(ollama_url, "/api/tags"); }

std::vector<std::string> parse_tags_payload(std::string_view body) {
  std::vector<std::string> names;
  // Done before parsing because the JSON reader rejects invalid UTF-8, and one bad byte in a name
  // would otherwise lose the whole list.
  const std::string text = replace_invalid_utf8(body);
  // The JSON reader would skip a byte-order mark; the server's answer is
  // plain UTF-8, and one with a mark is not the expected JSON.
  if (text.starts_with("\xEF\xBB\xBF")) return names;
  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return names;
  auto models = parsed.find("models");
  if (models == parsed.end() || !models->is_array()) return names;
  for (const auto& element : *models) {
    // A bad element is skipped on its own, so the names around it are still reported.
    if (!element.is_object()) continue;
    auto name = element.find("name");
    if (name == element.end() || !name->is_string()) continue;
    const auto& value = name->get_ref<const std::string&>();
    if (!value.empty()) names.push_back(value);
  }
  return names;
}

OllamaStatus classify(const std::vector<std::string>& installed, std::string_view configured_model) {
  // The tag is part of the comparison: "qwen2.5-coder" does not match an installed
  // "qwen2.5-coder:7b".
  if (std::find(installed.begin(), installed.end(), configured_model) != installed.end())
    return OllamaStatus::READY;
  return installed.empty() ? OllamaStatus::RUNNING_NO_MODELS : OllamaStatus::RUNNING_WRONG_MODEL;
}

OllamaHealth check_ollama_sync(const OllamaCheckOptions& options) {
  // value_or evaluates its argument either way, so the first call fixes the process-wide default
  // even when the option is set.
  std::string configured = options.configured_model.value_or(DEFAULT_LOCAL_LLM_MODEL());
  const std::string url = tags_url(options.ollama_url.value_or(DEFAULT_OLLAMA_URL()));
  try {
    net::ClientRequest request;
    request.url = url;
    request.timeouts = timeouts_of(options.timeout);
    auto response = get_following_redirects(std::move(request), kTagsBodyLimit);
    // Statuses outside 2xx join the client errors and get the "HTTPError" kind; a redirect without
    // a Location ends here too.
    if (response.status < 200 || response.status > 299)
      throw net::HttpClientError("HTTPError", "HTTP Error " + std::to_string(response.status) + ": " +
                                                  response.reason);
    // What is left is a 2xx other than 200, such as 204, which carries no usable list. url is the
    // address first asked, even after redirects.
    if (response.status != 200) return unreachable(std::move(configured), status_detail(response.status, url));
    return from_body(std::move(configured), response.body);
  } catch (const net::HttpClientError& e) {
    // Marks kinds outside the expected list, so the detail separates a server that is simply down
    // from a surprising failure.
    const std::string prefix = is_expected_kind(e.kind()) ? "" : "unexpected ";
    return unreachable(std::move(configured), prefix + e.kind() + ": " + e.what());
  } catch (const std::invalid_argument& e) {
    // This handler and the next must stand before the general one, which would label the same
    // errors "unexpected".
    return unreachable(std::move(configured), short_type_name(e) + ": " + e.what());
  } catch (const std::system_error& e) {
    return unreachable(std::move(configured), short_type_name(e) + ": " + e.what());
  } catch (const std::exception& e) {
    return unreachable(std::move(configured), "unexpected " + short_type_name(e) + ": " + e.what());
  }
}

// options is taken by value so that the coroutine frame owns it; a reference could dangle once the
// caller's temporary is gone.
net::Task<OllamaHealth> check_ollama_async(OllamaCheckOptions options) {
  std::string configured = options.configured_model.value_or(DEFAULT_LOCAL_LLM_MODEL());
  const std::string url = tags_url(options.ollama_url.value_or(DEFAULT_OLLAMA_URL()));
  std::string detail;
  try {
    net::ClientResponse response;
    // Awaited into a local first: g++ 12 mishandles temporaries (here the
    // default client options) in a full-expression that holds a co_await.
    auto executor = co_await boost::asio::this_coro::executor;
    {
      // The inner scope destroys the client as soon as the answer is in; response is declared
      // outside it to live on.
      net::HttpClient client(executor, net::ClientOptions{});
      net::ClientRequest request;
      request.url = url;
      request.timeouts = timeouts_of(options.timeout);
      auto exchange = client.request(std::move(request), kTagsBodyLimit);
      response = co_await std::move(exchange);
    }
    // Any status but 200 takes this form, redirects and errors included: a 302 reads "HTTP 302
    // from" and the address, where the blocking check would follow it.
    if (response.status != 200) co_return unreachable(std::move(configured), status_detail(response.status, url));
    co_return from_body(std::move(configured), response.body);
  } catch (const net::HttpClientError& e) {
    // No "unexpected" prefix is added on this road, so the same failure can read differently from
    // the blocking check.
    detail = e.kind() + ": " + e.what();
  } catch (const std::exception& e) {
    detail = short_type_name(e) + ": " + e.what();
  }
  co_return unreachable(std::move(configured), std::move(detail));
}

}  // namespace core::pricing
