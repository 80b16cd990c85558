// What this build trusts and how it names itself to the decision service:
// the pinned endpoint and response-verification key (fixed when the build is
// configured; empty means not provisioned) and the client revision.
#pragma once

#include <string>
#include <string_view>

namespace engine::memory::decisions {

struct DecisionPins {
  /// HTTPS base address: scheme and host (and port), no path, no trailing "/".
  std::string endpoint;
  /// Standard base64, with padding, of a 32-byte Ed25519 public key.
  std::string public_key_b64;
};

/// The pins configured into this build (QUILLMERE_DECISION_ENDPOINT and
/// QUILLMERE_DECISION_PUBLIC_KEY); both empty by default.
DecisionPins build_pins();

/// "<product>/<version>", the version being that of the package
/// "quillmere-<product>": this executable is the package quillmere-scrivan,
/// so `scrivan` gets the build's version and every other product "dev".
std::string client_revision(std::string_view product);

}  // namespace engine::memory::decisions
