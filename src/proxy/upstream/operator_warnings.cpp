/*
 * Turns failures into operator log lines, error events and client-facing messages, and builds the
 * receipt headers and context-hash checks. Exceptions are first reduced to a short kind, and the
 * upstream error message is made from that kind alone, so the exception's own text does not reach
 * it. Upstream addresses are redacted before they are logged. Events are handed to a background
 * job, so the caller does not wait for the write.
 */
#include "proxy/upstream/operator_warnings.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>
#include <vector>

#include "common/json_text.hpp"
#include "common/net/background.hpp"
#include "proxy/upstream/answer_guard.hpp"
#include "proxy/upstream/headers.hpp"
#include "proxy/shared/log.hpp"

namespace proxy::upstream {
namespace {

// Demangles the type and keeps what follows the last "::", so std::runtime_error becomes
// "runtime_error". If demangling fails, the mangled name is used instead.
std::string type_name(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle returns a malloc'd buffer that the caller owns, hence std::free as the deleter.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                  std::free);
  std::string name = status == 0 && demangled ? demangled.get() : type.name();
  if (auto colon = name.rfind("::"); colon != std::string::npos) name.erase(0, colon + 2);
  return name;
}

void warn_without_context(const std::exception& error) {
  shared::server_logger()->error("\n  [Quillmere Scrivan] {}\n  Forwarding request to upstream without context injection.",
                         error.what());
}

}  // namespace

// The specific cases come first: an HTTP client error reports its own kind, such as
// "ConnectError", rather than its class name, and a JSON decoding error gets a fixed label
// whatever its C++ type is called.
std::string error_class_name(const std::exception& error) {
  if (auto* client = dynamic_cast<const common::net::HttpClientError*>(&error)) return client->kind();
  if (dynamic_cast<const common::JsonDecodeError*>(&error)) return "JSONDecodeError";
  // typeid on a reference to a polymorphic object gives the dynamic type, so the thrown class is
  // named and not std::exception.
  return type_name(typeid(error));
}

void _warn_core_offline(const std::exception& error) { warn_without_context(error); }

void _warn_core_auth(const std::exception& error) { warn_without_context(error); }

void _warn_upstream_401(std::string_view upstream_url) {
  shared::server_logger()->error(
      "\n  [Quillmere Scrivan] Upstream returned 401 (unauthorised) for {}.\n"
      "  Fix: check the coding agent credential or the provider key you explicitly\n"
      "  stored in the OS keychain during onboarding. Keys are never written to\n"
      "  harness.toml or logs.\n",
      common::net::redact_url(upstream_url));
}

// Takes the kind only; "ReadTimeout" gives "Upstream request failed (ReadTimeout)." followed by
// the fixed advice.
std::string _safe_upstream_error_message(std::string_view error_kind) {
  return "Upstream request failed (" + std::string(error_kind) +
         "). Check the provider URL, network connection, and stored credential.";
}

std::string _safe_upstream_error_message(const std::exception& error) {
  return _safe_upstream_error_message(error_class_name(error));
}

void _warn_upstream_unreachable(std::string_view upstream_url, const std::exception& error) {
  if (auto* client_error = dynamic_cast<const common::net::HttpClientError*>(&error);
      client_error && client_error->kind() == "Cancelled") {
    // Our own client hung up and the upstream request was closed for it:
    // nothing is wrong with the upstream.
    shared::server_logger()->debug("client went away; upstream request to {} closed",
                                   common::net::redact_url(upstream_url));
    // Returning here keeps a client's hang-up from being logged as an error or emitted as an
    // upstream failure event.
    return;
  }
  const std::string safe_error = _safe_upstream_error_message(error);
  // A failure while redacting or logging is swallowed so that the event below is still emitted.
  try {
    shared::server_logger()->error(
        "\n  [Quillmere Scrivan] Could not reach upstream at {}.\n"
        "  Check your network connection and the configured upstream URL.\n"
        "  Error: {}",
        common::net::redact_url(upstream_url), safe_error);
  } catch (...) {
  }
  emit_event_off_loop("upstream.request", "error", {{"component", "harness"}, {"detail", safe_error}});
}

void emit_event_off_loop(settings::EventValue event, settings::EventValue status,
                         settings::EventFields fields) noexcept {
  // emit_event never throws; a failing hand-off is dropped like a failing write.
  try {
    // The job can run after this function has returned, so it owns its strings and fields by move
    // instead of referring to the parameters.
    common::net::post_background(
        [event = std::move(event), status = std::move(status), fields = std::move(fields)] {
          settings::emit_event(event, status, fields);
        });
  } catch (...) {
  }
}

common::net::Headers _receipt_headers(std::string_view provider_id, std::string_view protocol, bool measured) {
  common::net::Headers headers;
  headers.add(std::string(ROUTE_HEADER), std::string(provider_id));
  headers.add(std::string(PROTOCOL_HEADER), std::string(protocol));
  // The assurance header is added only for measured answers; without it the receipt names just the
  // provider and the protocol.
  if (measured) headers.add(std::string(upstream::ASSURANCE_HEADER), std::string(upstream::MEASURED_RISK_ASSURANCE));
  return headers;
}

bool body_has_context_hash(const nlohmann::ordered_json& body, std::string_view block_hash) {
  // Searches the JSON body for the marker with the hash appended: a hash of "ab12" looks for
  // "ty:hash=ab12".
  return providers::json_holds_text(body, "ty:hash=" + std::string(block_hash));
}

// Asks the shim about the request as it would be serialised, using the same marker as the body
// check above.
bool _serialized_request_has_context_hash(const providers::ProviderShim& shim, const providers::ParsedRequest& parsed,
                                          std::string_view block_hash) {
  try {
    return shim.serialized_request_holds(parsed, "ty:hash=" + std::string(block_hash));
  } catch (...) {
    // An exception from the shim counts as "not present", so a true result means the hash was
    // really found.
    return false;
  }
}

}  // namespace proxy::upstream
