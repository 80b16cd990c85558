#include "support/scripted_decision_client.hpp"

#include <chrono>
#include <mutex>
#include <stdexcept>

#include "common/json_text.hpp"
#include "common/timefmt.hpp"
#include "engine/errors.hpp"
#include "engine/memory/base/decisions/decision_fixtures.hpp"
#include "engine/memory/base/decisions/local_transport.hpp"
#include "engine/memory/base/decisions/result_contracts.hpp"

namespace testsupport {

namespace decisions = engine::memory::decisions;
namespace bridges = engine::memory::bridges;

std::string failure_kind_name(DecisionFailure failure) {
  switch (failure) {
    case DecisionFailure::unavailable: return "PrivateEngineUnavailable";
    case DecisionFailure::contract: return "PrivateEngineContractError";
    case DecisionFailure::key_error: return "KeyError";
    case DecisionFailure::type_error: return "TypeError";
    case DecisionFailure::value_error: return "ValueError";
    case DecisionFailure::runtime_error: return "RuntimeError";
    case DecisionFailure::logic_error: return "logic_error";
  }
  return "";
}

ScriptedDecisionClient& ScriptedDecisionClient::answer(Json result, std::string watermark) {
  script_.push_back(Step{std::move(result), std::move(watermark)});
  return *this;
}

ScriptedDecisionClient& ScriptedDecisionClient::answer_unchecked(Json result) {
  script_.push_back(Step{std::move(result), default_watermark(), DecisionFailure::unavailable, false});
  return *this;
}

ScriptedDecisionClient& ScriptedDecisionClient::fail(DecisionFailure failure) {
  script_.push_back(Step{std::nullopt, "", failure});
  return *this;
}

bridges::PrivateEngineDecision ScriptedDecisionClient::decide(std::string_view operation,
                                                             const Json& decision_input) {
  // The real client's checks before anything is sent, in its order.
  if (!decisions::is_supported_operation(operation))
    throw decisions::PrivateEngineContractError("unsupported private-engine operation");
  decisions::reject_raw_content(decision_input, "input");
  calls_.push_back({std::string(operation), decisions::canonical_json(decision_input)});

  if (script_.empty()) throw std::logic_error("the script has no answer for this decision");
  Step step = std::move(script_.front());
  script_.pop_front();
  if (!step.result) {
    switch (step.failure) {
      case DecisionFailure::unavailable: throw decisions::PrivateEngineUnavailable("private engine is unavailable");
      case DecisionFailure::contract: throw decisions::PrivateEngineContractError("scripted contract breach");
      case DecisionFailure::key_error: throw engine::KeyError("scripted missing key");
      case DecisionFailure::type_error: throw engine::TypeError("scripted wrong type");
      case DecisionFailure::value_error: throw engine::ValueError("scripted invalid value");
      case DecisionFailure::runtime_error: throw engine::RuntimeError("scripted runtime error");
      case DecisionFailure::logic_error: throw std::logic_error("scripted logic error");
    }
  }
  bridges::PrivateEngineDecision decision;
  decision.decision_id = "dec_scripted";
  decision.operation = std::string(operation);
  decision.result = step.checked ? decisions::validate_result(operation, *step.result) : *step.result;
  decision.engine_revision = "engine/scripted";
  decision.watermark = std::move(step.watermark);
  return decision;
}

Json ScriptedDecisionClient::input(std::size_t i) const { return common::parse_json(calls_.at(i).input); }

struct SigningDecisionTransport::State {
  std::mutex mutex;
  decision_fixtures::TestKey key = decision_fixtures::test_key('b');
  std::deque<std::variant<Json, int>> script;
  std::vector<Json> requests;
};

SigningDecisionTransport::SigningDecisionTransport() : state_(std::make_shared<State>()) {}
SigningDecisionTransport::~SigningDecisionTransport() = default;

void SigningDecisionTransport::answer(Json result) {
  std::lock_guard lock(state_->mutex);
  state_->script.emplace_back(std::move(result));
}

void SigningDecisionTransport::status(int code) {
  std::lock_guard lock(state_->mutex);
  state_->script.emplace_back(code);
}

decisions::DecisionReply SigningDecisionTransport::exchange(const decisions::DecisionExchange& request) const {
  const Json envelope = common::parse_json(request.body);
  std::lock_guard lock(state_->mutex);
  state_->requests.push_back(envelope);
  if (state_->script.empty()) return {503, {}, ""};
  auto step = std::move(state_->script.front());
  state_->script.pop_front();
  if (const int* code = std::get_if<int>(&step)) return {*code, {}, ""};
  const auto now = common::system_clock().now();
  const Json answer = decision_fixtures::signed_answer(
      state_->key, envelope.at("request_id").get<std::string>(), envelope.at("operation").get<std::string>(),
      std::get<Json>(step), request.body, now - std::chrono::seconds(1), now + std::chrono::seconds(60));
  return {200, {{"Content-Type", "application/json"}}, common::dumps(answer)};
}

std::vector<Json> SigningDecisionTransport::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::string SigningDecisionTransport::public_key_b64() const { return state_->key.public_b64; }

struct RecordingLocalTransport::State {
  State() : engine(decisions::InstallKey{key.seed, key.public_b64}) {}
  decision_fixtures::TestKey key = decision_fixtures::test_key('l');
  decisions::LocalDecisionTransport engine;
  mutable std::mutex mutex;
  std::vector<Json> requests;
  struct Override {
    std::string operation, mode;
    Json result;
  };
  std::deque<Override> overrides;
};

RecordingLocalTransport::RecordingLocalTransport() : state_(std::make_shared<State>()) {}
RecordingLocalTransport::~RecordingLocalTransport() = default;

decisions::DecisionReply RecordingLocalTransport::exchange(const decisions::DecisionExchange& request) const {
  const Json envelope = common::parse_json(request.body);
  std::optional<Json> scripted;
  {
    std::lock_guard lock(state_->mutex);
    state_->requests.push_back(envelope);
    auto& list = state_->overrides;
    for (auto it = list.begin(); it != list.end(); ++it) {
      const Json& input = envelope.at("input");
      if (envelope.at("operation") != it->operation) continue;
      if (!it->mode.empty() && !(input.contains("mode") && input.at("mode") == it->mode)) continue;
      scripted = std::move(it->result);
      list.erase(it);
      break;
    }
  }
  if (!scripted) return state_->engine.exchange(request);
  const auto now = common::system_clock().now();
  const Json answer = decision_fixtures::signed_answer(
      state_->key, envelope.at("request_id").get<std::string>(), envelope.at("operation").get<std::string>(),
      *scripted, request.body, now - std::chrono::seconds(1), now + std::chrono::seconds(60));
  return {200, {{"Content-Type", "application/json"}}, common::dumps(answer)};
}

void RecordingLocalTransport::override_next(std::string operation, std::string mode, Json result) {
  std::lock_guard lock(state_->mutex);
  state_->overrides.push_back({std::move(operation), std::move(mode), std::move(result)});
}

std::vector<Json> RecordingLocalTransport::inputs(std::string_view operation) const {
  std::lock_guard lock(state_->mutex);
  std::vector<Json> out;
  for (const Json& envelope : state_->requests)
    if (envelope.at("operation") == operation) out.push_back(envelope.at("input"));
  return out;
}

std::string RecordingLocalTransport::public_key_b64() const { return state_->key.public_b64; }

ScopedDefaultClient::ScopedDefaultClient(std::string public_key_b64,
                                         std::shared_ptr<const decisions::DecisionTransport> transport,
                                         std::string endpoint) {
  bridges::set_default_client_setup(
      bridges::DefaultClientSetup{decisions::DecisionPins{std::move(endpoint), std::move(public_key_b64)},
                                  std::move(transport)});
}

ScopedDefaultClient::~ScopedDefaultClient() { bridges::set_default_client_setup(std::nullopt); }

}  // namespace testsupport
