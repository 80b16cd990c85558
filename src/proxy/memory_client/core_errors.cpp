/*
 * Builds the message texts of the core client's errors, each with the command or step that helps
 * the user where there is one. Core addresses pass through redact_url before they enter a message,
 * since these texts may be shown or logged.
 */
#include "proxy/memory_client/core_errors.hpp"

#include "common/net/http.hpp"

namespace proxy::memory_client {
namespace net = common::net;

CoreOfflineError CoreOfflineError::unreachable(std::string_view core_url) {
  return CoreOfflineError("Tessary core unreachable at " + net::redact_url(core_url) +
                          ". Start the core with: quillmere-scrivan api");
}

// `seconds` is only printed, so it must be the time-out that really applied: 30 gives "timed out
// after 30 seconds".
CoreOfflineError CoreOfflineError::timed_out(std::string_view core_url, std::int64_t seconds) {
  return CoreOfflineError("Tessary context retrieval timed out after " + std::to_string(seconds) + " seconds at " +
                          net::redact_url(core_url) + ". Keep the core running and retry the request.");
}

// The result is also a CoreOfflineError, so handlers that tell the two apart must catch this type
// first.
CoreOfAnotherUserError CoreOfAnotherUserError::held(std::string_view why) {
  return CoreOfAnotherUserError("Tessary core unavailable: " + std::string(why) +
                                ". Start your own core with: quillmere-scrivan api");
}

// The status is kept beside the text so that failure_detail can report it without parsing the
// message.
CoreAuthError::CoreAuthError(std::string_view core_url, int status)
    : std::runtime_error("Tessary core at " + net::redact_url(core_url) + " rejected the API key (HTTP " +
                         std::to_string(status) +
                         "). Run `quillmere-scrivan config set tessary.api_key` and enter the correct local API "
                         "key at the hidden prompt."),
      status_(status) {}

CoreStatusError::CoreStatusError(int status)
    : std::runtime_error("Tessary core answered the context request with HTTP " + std::to_string(status)),
      status_(status) {}

}  // namespace proxy::memory_client
