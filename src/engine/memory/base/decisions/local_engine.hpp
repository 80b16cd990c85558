// The local decision engine: this machine's own answerer of the 22 decision
// operations, used when the build pins no remote decision service. It reads
// only the content-free input record of one operation (bounded numbers,
// booleans, closed labels and opaque ids), applies a fixed, documented rule
// per operation and returns a result inside the operation's contract. The
// answer is signed with the installation's key (install_key.hpp) and goes
// back through the client's normal verification.
//
// Every rule is a pure function of the input record: equal features give
// equal results, whatever the order of calls or the thread. The thresholds
// and weights of all rules sit in one table in the source.
#pragma once

#include <stdexcept>
#include <string_view>

#include "common/timefmt.hpp"
#include "engine/memory/base/decisions/install_key.hpp"
#include "engine/memory/base/decisions/transport.hpp"
#include "engine/memory/base/decisions/wire.hpp"

namespace engine::memory::decisions {

inline constexpr std::string_view LOCAL_ENGINE_REVISION = "local-engine/0.6.32";
/// How long a local answer stays valid after it is issued.
inline constexpr std::chrono::seconds LOCAL_ANSWER_LIFETIME{60};

/// An input record the engine cannot decide on: a missing or ill-typed
/// feature, a value out of its bounds, an unknown label.
class LocalFeatureError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

/// The result of `operation` for `input`. Throws LocalFeatureError for an
/// input the operation's rule cannot read, std::invalid_argument for an
/// operation that is not one of the 22.
Json decide_locally(std::string_view operation, const Json& input);

/// Answers one request of the client as the decision service would: parses
/// the envelope strictly (exactly its seven members, the contract version,
/// a supported operation, an accepted product, the raw-content guard, the
/// contract header), decides, and signs the answer with `key`; `issued_at`
/// is `clock`'s reading and `expires_at` 60 s later. A request the engine
/// refuses gets status 422 and a fixed message; nothing is logged.
DecisionReply answer_locally(const DecisionExchange& request, const InstallKey& key, const common::Clock& clock);

}  // namespace engine::memory::decisions
