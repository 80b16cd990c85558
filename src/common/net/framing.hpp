// How a request head says where its body ends, judged before any body byte
// is read. A head whose framing two readers could understand differently
// (a proxy in front, the server behind) lets a client hide a second request
// inside the first one's body, so such heads are refused and the connection
// is closed after the refusal.
#pragma once

#include <optional>

#include "common/net/http.hpp"

namespace common::net {

/// The status with which a request head must be refused for its framing, or
/// nullopt when it is sound:
/// - 400 when Transfer-Encoding is present but `chunked` is not its final
///   coding, or `chunked` is applied more than once (the body's end could
///   not be found reliably), or when the head holds more than one Host field;
/// - 501 when `chunked` is final but another coding comes before it (no
///   other coding is understood here).
/// Transfer-Encoding fields are read as one comma-separated list in field
/// order; coding names compare without regard to ASCII case. Pure.
std::optional<int> framing_refusal(const Headers& headers);

}  // namespace common::net
