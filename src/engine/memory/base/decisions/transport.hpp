// The road a decision request travels: posted to the decision service over
// HTTPS (https_transport.hpp), or answered in process by a local engine. The
// client builds the request, judges the status and verifies the answer; a
// transport only carries bytes.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace engine::memory::decisions {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

/// One request of the client.
struct DecisionExchange {
  std::string url;  // the pinned endpoint followed by "/v1/decisions"
  HeaderList headers;
  std::string body;  // canonical JSON of the request envelope
  /// Applies to connecting and to every blocking read.
  std::chrono::milliseconds timeout{10'000};
  /// Read no more body bytes than this; a longer body arrives cut here.
  std::size_t read_limit = 0;
};

/// What came back: the status, the header fields and at most `read_limit`
/// bytes of the body.
struct DecisionReply {
  int status = 0;
  HeaderList headers;
  std::string body;
};

class DecisionTransport {
 public:
  virtual ~DecisionTransport() = default;
  /// Sends one request and returns the reply; blocks the calling thread.
  /// Throws PrivateEngineUnavailable "private engine is unavailable" (with
  /// the underlying error nested) when no reply arrives. Thread-safe.
  virtual DecisionReply exchange(const DecisionExchange& request) const = 0;
};

}  // namespace engine::memory::decisions
