// Stand-ins for the decision service in bridge tests.
//
// ScriptedDecisionClient is handed to a bridge as its `engine_client`: it
// checks the input as the real client does before sending (operation,
// raw-content names, canonical JSON), records the operation and the
// canonical input bytes, and then answers with the next scripted result
// (checked against the operation's contract, so a script cannot hand a
// bridge what the real client would refuse) or throws the next scripted
// error kind.
//
// SigningDecisionTransport stands behind a real client built by a bridge's
// default-client path: it records every request and answers each with a
// signed decision carrying the next scripted result (or a bare HTTP status).
// Install it with ScopedDefaultClient, which pins its key for the default
// client while the object lives.
//
// RecordingLocalTransport stands in the same place but lets this machine's
// decision engine answer, recording what was asked.
//
// Neither is thread-safe; one test drives each.
#pragma once

#include <deque>
#include <variant>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/memory/policy/bridges/frame.hpp"

namespace testsupport {

using engine::memory::bridges::Json;

/// Error kinds a script can raise, one per guard class of the bridges.
enum class DecisionFailure {
  unavailable,     // PrivateEngineUnavailable
  contract,        // PrivateEngineContractError
  key_error,       // engine::KeyError (a missing key)
  type_error,      // engine::TypeError (a wrong type)
  value_error,     // engine::ValueError (an invalid value)
  runtime_error,   // engine::RuntimeError (runtime, outside the four kinds)
  logic_error,     // std::logic_error (outside every kind but "any error")
};

/// The type name the bridges count a failure kind under.
std::string failure_kind_name(DecisionFailure failure);

struct RecordedDecision {
  std::string operation;
  /// Canonical JSON of the input record, as the client would send it.
  std::string input;
};

class ScriptedDecisionClient final : public engine::memory::bridges::DecisionClient {
 public:
  /// The next call answers `result` with `watermark`.
  ScriptedDecisionClient& answer(Json result, std::string watermark = default_watermark());
  /// The next call answers `result` without the operation's contract check:
  /// a decision the real client would never hand over, to show that a
  /// bridge still refuses it.
  ScriptedDecisionClient& answer_unchecked(Json result);
  /// The next call raises `failure` (after recording the request).
  ScriptedDecisionClient& fail(DecisionFailure failure);

  engine::memory::bridges::PrivateEngineDecision decide(std::string_view operation,
                                                              const Json& decision_input) override;

  const std::vector<RecordedDecision>& calls() const { return calls_; }
  /// The parsed input of call `i`.
  Json input(std::size_t i = 0) const;

  static std::string default_watermark() { return "wm1_" + std::string(28, 'w') + "0001"; }

 private:
  struct Step {
    std::optional<Json> result;
    std::string watermark;
    DecisionFailure failure = DecisionFailure::unavailable;
    bool checked = true;
  };
  std::deque<Step> script_;
  std::vector<RecordedDecision> calls_;
};

/// Answers the real client's requests with signed decisions under a test
/// key. Thread-safe enough for one client at a time.
class SigningDecisionTransport final : public engine::memory::decisions::DecisionTransport {
 public:
  SigningDecisionTransport();
  ~SigningDecisionTransport() override;
  /// The next request is answered with `result`, signed.
  void answer(Json result);
  /// The next request is answered with a bare HTTP status.
  void status(int code);
  engine::memory::decisions::DecisionReply exchange(
      const engine::memory::decisions::DecisionExchange& request) const override;

  /// Envelopes of the requests seen so far, parsed.
  std::vector<Json> requests() const;
  /// Base64 of the public key that verifies the answers.
  std::string public_key_b64() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

/// Carries the real client's requests to this machine's decision engine
/// (under a test key) and records each request's operation and input, so a
/// test sees what a caller sent and what the engine made of it.
class RecordingLocalTransport final : public engine::memory::decisions::DecisionTransport {
 public:
  RecordingLocalTransport();
  ~RecordingLocalTransport() override;
  engine::memory::decisions::DecisionReply exchange(
      const engine::memory::decisions::DecisionExchange& request) const override;
  /// The inputs sent for `operation`, in order.
  std::vector<Json> inputs(std::string_view operation) const;
  /// The next request for `operation` whose input has `mode` (any mode when
  /// empty) is answered with `result`, signed with the engine's key, instead
  /// of the engine's own answer: one decision scripted in a run that the
  /// engine answers otherwise.
  void override_next(std::string operation, std::string mode, Json result);
  /// Base64 of the public key that verifies the engine's answers.
  std::string public_key_b64() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

/// While alive, the bridges' default client is built with `endpoint` and
/// `public_key_b64` as pins and `transport` to carry its requests; an empty
/// key makes it "not provisioned".
class ScopedDefaultClient {
 public:
  ScopedDefaultClient(std::string public_key_b64,
                      std::shared_ptr<const engine::memory::decisions::DecisionTransport> transport,
                      std::string endpoint = "https://decisions.invalid");
  ~ScopedDefaultClient();
  ScopedDefaultClient(const ScopedDefaultClient&) = delete;
  ScopedDefaultClient& operator=(const ScopedDefaultClient&) = delete;
};

}  // namespace testsupport
