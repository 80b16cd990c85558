// The frame every policy bridge wraps its decision in: which decision
// client serves a call, the client revision it reports, the opaque ids that
// stand for local items, and the one guarded block that turns a failed
// decision into the bridge's fixed conservative result.
//
// A bridge computes its features first, outside the guard; errors there are
// the caller's own and reach it. Then `guarded_decision` chooses the client
// (building the default one when none is handed in), asks, and maps the
// answer back. An error of one of the bridge's guarded kinds anywhere in
// that block gives the bridge's fallback result, is counted per operation
// and error kind (decision_counters.hpp), and is never raised; an error of
// any other kind reaches the caller unchanged.
//
// Stateless apart from the counters: every call that is not handed a client
// reads the product profile when its rule needs it and builds a new client.
// Any thread; a handed-in client must tolerate the caller's thread.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "engine/memory/policy/bridges/decision_counters.hpp"
#include "engine/memory/base/decisions/client.hpp"
#include "engine/memory/base/decisions/pins.hpp"
#include "engine/memory/base/decisions/transport.hpp"
#include "engine/memory/base/decisions/wire.hpp"

namespace engine::memory::bridges {

using Json = decisions::Json;
using decisions::PrivateEngineDecision;

/// Anything that answers `decide(operation, input)` as the decision client
/// does: a verified decision, or one of the client's errors.
class DecisionClient {
 public:
  virtual ~DecisionClient() = default;
  virtual PrivateEngineDecision decide(std::string_view operation, const Json& decision_input) = 0;
};

/// The real client behind the bridge interface.
class EngineDecisionClient final : public DecisionClient {
 public:
  explicit EngineDecisionClient(decisions::PrivateEngineClient client) : client_(std::move(client)) {}
  PrivateEngineDecision decide(std::string_view operation, const Json& decision_input) override {
    return client_.decide(operation, decision_input);
  }
  const decisions::PrivateEngineClient& client() const { return client_; }

 private:
  decisions::PrivateEngineClient client_;
};

/// The two trailing arguments of every bridge entry.
struct DecisionArgs {
  /// Product id for the default client; how an absent or empty one is read
  /// depends on the bridge's product rule.
  std::optional<std::string> product;
  /// Used as it is, without any check, instead of building a client; must
  /// outlive the call.
  DecisionClient* engine_client = nullptr;
};

/// How the product of the default client is settled.
///  A: `product` when non-empty, else the process profile (read only then).
///  B: the process profile when `product` is absent (read even when a client
///     is handed in), else `product` as given, empty included.
///  C: `product` as given (absent counts as empty).
enum class ProductRule { A, B, C };

/// Which errors of the guarded block give the fallback result.
///  four_kinds: decision-service errors, missing keys, wrong types, invalid
///    values.
///  four_kinds_and_runtime: those and every runtime error.
///  any_error: every error.
enum class GuardedKinds { four_kinds, four_kinds_and_runtime, any_error };

/// The process's product profile (selected_product without arguments).
std::string _product();

/// "<product>/<version of the package quillmere-<product>>", "dev" when no
/// such package is installed.
std::string _client_revision(std::string_view product);

/// A new decision client for `product`, with the provisioned key, the pinned
/// endpoint and this build's revision. Throws PrivateEngineUnavailable when
/// no key is provisioned and ValueError for a product the client refuses.
std::unique_ptr<DecisionClient> _default_client(std::string_view product);

/// `prefix` followed by the first 24 lowercase hex digits of SHA-256 of the
/// UTF-8 text "<first>:<second>" (integers in decimal). The same arguments
/// give the same id in every call and every process.
std::string _opaque_id(std::string_view prefix, std::string_view first, std::string_view second);
std::string _opaque_id(std::string_view prefix, std::string_view first, std::int64_t second);
std::string _opaque_id(std::string_view prefix, std::int64_t first, std::int64_t second);

/// What the default client is built from: the build's pins and the HTTPS
/// transport unless a test replaces them. The replacement is process-wide;
/// nullopt restores the build's.
struct DefaultClientSetup {
  decisions::DecisionPins pins;
  std::shared_ptr<const decisions::DecisionTransport> transport;
};
void set_default_client_setup(std::optional<DefaultClientSetup> setup);

/// Whether the default client has a response key to verify answers with.
bool default_transport_is_remote();

/// The road of the default client: "remote" (a service pinned), "local"
/// (this machine's engine with its install key) or "none", with the fixed
/// reason why there is none. Loads no key: "local" until a decision has
/// tried to load it and failed.
struct DefaultTransport {
  std::string kind;
  std::string problem;
};
DefaultTransport default_transport();

/// {"transport": "remote"|"local"|"none", ["transport_problem": text,]
/// "operations": operations_snapshot()}. "remote": a pinned service;
/// "local": this machine's engine; "none": neither, and "transport_problem"
/// says why (a fixed text).
nlohmann::ordered_json decisions_snapshot();

/// The client of one call, chosen by `rule`; owns the default client when it
/// had to build one.
class ChosenClient {
 public:
  ChosenClient(DecisionClient* borrowed, std::unique_ptr<DecisionClient> owned)
      : owned_(std::move(owned)), client_(borrowed ? borrowed : owned_.get()) {}
  DecisionClient& operator*() const { return *client_; }
  DecisionClient* operator->() const { return client_; }

 private:
  std::unique_ptr<DecisionClient> owned_;
  DecisionClient* client_;
};
ChosenClient choose_client(ProductRule rule, const DecisionArgs& args);

/// Decides whether the failure in `error` is one of `kinds`; when it is,
/// counts it as a fallback of `operation` and returns true.
bool absorb_failure(std::string_view operation, GuardedKinds kinds, std::exception_ptr error);

/// The guarded block: chooses the client by `rule`, runs `block(client)`
/// and counts a decided call; when the block fails with a guarded kind,
/// returns `fallback()` instead. Nothing else is caught.
template <class Block, class Fallback>
auto guarded_decision(std::string_view operation, ProductRule rule, GuardedKinds kinds, const DecisionArgs& args,
                      Block&& block, Fallback&& fallback) {
  using Result = std::invoke_result_t<Block, DecisionClient&>;
  std::optional<Result> result;
  try {
    ChosenClient client = choose_client(rule, args);
    result.emplace(block(*client));
  } catch (...) {
    if (!absorb_failure(operation, kinds, std::current_exception())) throw;
    return Result(fallback());
  }
  record_decided(operation);
  return std::move(*result);
}

}  // namespace engine::memory::bridges
