// What the proxy's client of the core raises: the core unreachable or
// silent, held by another user, refusing the key, answering another status;
// and the handlers' own signal to forward a request without context.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace proxy::memory_client {

/// The core cannot be reached, or sent no response data within the read
/// time-out. When thrown by the client, the transport error is nested.
class CoreOfflineError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  /// "Tessary core unreachable at <core_url>. Start the core with: tessary api"
  static CoreOfflineError unreachable(std::string_view core_url);
  /// "Tessary context retrieval timed out after <seconds> seconds at
  /// <core_url>. Keep the core running and retry the request."
  static CoreOfflineError timed_out(std::string_view core_url, std::int64_t seconds);
};

/// The core's address is held by another local user (a program listening
/// where the user's core is down): nothing was sent to it. The core counts
/// as unavailable, and the miss is counted apart from an offline core. The
/// transport error, which names the owner, is nested.
class CoreOfAnotherUserError : public CoreOfflineError {
 public:
  using CoreOfflineError::CoreOfflineError;
  /// "Tessary core unavailable: <why>. Start your own core with:
  /// quillmere-scrivan api", `why` being the client's refusal (it names the
  /// address and the holder).
  static CoreOfAnotherUserError held(std::string_view why);
};

/// The core answered 401 or 403 to the configured API key.
class CoreAuthError : public std::runtime_error {
 public:
  CoreAuthError(std::string_view core_url, int status);
  int status() const { return status_; }

 private:
  int status_;
};

/// Raised by a request handler (never by the client) to forward a request
/// without context, e.g. an editor's auxiliary call.
class HarnessGatedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The core answered with a status outside 200..299 other than 401/403
/// (redirects included: they are not followed). The message names the
/// status only.
class CoreStatusError : public std::runtime_error {
 public:
  explicit CoreStatusError(int status);
  int status() const { return status_; }

 private:
  int status_;
};

}  // namespace proxy::memory_client
