/*
 * Settles which client a decision goes to and sorts the errors that asking it can raise. The
 * default setup lives in one mutex-guarded slot, with the build's pins used while the slot is
 * empty, and both client building and transport reporting start from a copy of it. A chosen client
 * is either borrowed from the caller or built and owned for that call. A failure is first
 * classified into a family, then counted as a fallback if the caller's guard covers that family.
 */
#include "engine/memory/policy/bridges/frame.hpp"

#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <typeinfo>

#include "common/hashing.hpp"
#include "engine/memory/base/decisions/error_kinds.hpp"
#include "engine/memory/base/decisions/install_key.hpp"
#include "settings/product.hpp"

namespace engine::memory::bridges {

namespace {

struct SetupSlot {
  std::mutex mutex;
  std::optional<DefaultClientSetup> setup;
};

SetupSlot& setup_slot() {
  static SetupSlot slot;
  return slot;
}

// Returns a copy taken under the lock, so a replacement made meanwhile by set_default_client_setup
// cannot alter a setup already in use.
DefaultClientSetup current_setup() {
  SetupSlot& slot = setup_slot();
  std::lock_guard lock(slot.mutex);
  if (slot.setup) return *slot.setup;
  return DefaultClientSetup{decisions::build_pins(), nullptr};
}

enum class Family { four_kinds, runtime, other };

struct Failure {
  Family family;
  std::string kind;
  std::string message;
};

// Rethrows the captured error to learn its type; the first matching handler wins, so the order
// matters. Decision errors are tested before the standard classes, which keeps them in four_kinds
// whatever standard base they have. JSON errors need their own handler because they derive
// directly from std::exception and would otherwise count as other.
Failure classify(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const decisions::PrivateEngineError& e) {
    return {Family::four_kinds, decisions::error_type_name(typeid(e)), e.what()};
  } catch (const std::invalid_argument& e) {  // invalid values and wrong types
    return {Family::four_kinds, decisions::error_type_name(typeid(e)), e.what()};
  } catch (const std::out_of_range& e) {  // missing keys
    return {Family::four_kinds, decisions::error_type_name(typeid(e)), e.what()};
  } catch (const nlohmann::json::exception& e) {  // wrong types and missing keys of a result
    return {Family::four_kinds, decisions::error_type_name(typeid(e)), e.what()};
  } catch (const std::runtime_error& e) {
    return {Family::runtime, decisions::error_type_name(typeid(e)), e.what()};
  } catch (const std::exception& e) {
    return {Family::other, decisions::error_type_name(typeid(e)), e.what()};
  } catch (...) {
    // Something thrown that is not a std::exception offers no message to read.
    return {Family::other, "unknown", ""};
  }
}

}  // namespace

std::string _product() { return settings::selected_product(); }

std::string _client_revision(std::string_view product) { return decisions::client_revision(product); }

// Moving the transport out empties only this call's copy of the setup, not the shared slot.
std::unique_ptr<DecisionClient> _default_client(std::string_view product) {
  DefaultClientSetup setup = current_setup();
  return std::make_unique<EngineDecisionClient>(decisions::create_private_engine_client(
      std::string(product), _client_revision(product), setup.pins, std::move(setup.transport)));
}

// The colon marks where the first part ends: "1" with "23" hashes "1:23", while "12" with "3"
// hashes "12:3".
std::string _opaque_id(std::string_view prefix, std::string_view first, std::string_view second) {
  std::string hashed;
  hashed.reserve(first.size() + 1 + second.size());
  hashed.append(first).append(":").append(second);
  return std::string(prefix) + common::sha256_hex(hashed).substr(0, 24);
}

// Integers go through their decimal text, so the number 7 and the text "7" give the same id.
std::string _opaque_id(std::string_view prefix, std::string_view first, std::int64_t second) {
  return _opaque_id(prefix, first, std::to_string(second));
}

std::string _opaque_id(std::string_view prefix, std::int64_t first, std::int64_t second) {
  return _opaque_id(prefix, std::to_string(first), std::to_string(second));
}

void set_default_client_setup(std::optional<DefaultClientSetup> setup) {
  SetupSlot& slot = setup_slot();
  std::lock_guard lock(slot.mutex);
  slot.setup = std::move(setup);
}

bool default_transport_is_remote() { return !current_setup().pins.public_key_b64.empty(); }

// The tests run by precedence: a pinned response key means remote whatever else is set, and the
// install key matters only once the pins and transport have chosen the local engine.
DefaultTransport default_transport() {
  const DefaultClientSetup setup = current_setup();
  if (!setup.pins.public_key_b64.empty()) return {"remote", ""};
  if (!decisions::pins_choose_local_engine(setup.pins, setup.transport.get()))
    return {"none", "private-engine response key is not provisioned"};
  // Reported as it stands: the key is made by the first decision, not by a report.
  const decisions::InstallKeyState* key = decisions::loaded_process_install_key();
  // Only a loaded state without a key gives "none"; a null state, with no load tried yet, falls
  // through to "local".
  if (key && !key->key) return {"none", "decision-engine key is not provisioned: " + key->problem};
  return {"local", ""};
}

// The counters and the setup are read one after the other under separate locks, so a change in
// between may show in one part and not the other.
nlohmann::ordered_json decisions_snapshot() {
  nlohmann::ordered_json operations = operations_snapshot();
  const DefaultTransport road = default_transport();
  nlohmann::ordered_json snapshot = {{"transport", road.kind}};
  if (!road.problem.empty()) snapshot["transport_problem"] = road.problem;
  snapshot["operations"] = std::move(operations);
  return snapshot;
}

// Callers run this inside their try block, so a default client that cannot be built can end as a
// counted fallback instead of an error.
ChosenClient choose_client(ProductRule rule, const DecisionArgs& args) {
  switch (rule) {
    case ProductRule::A:
      if (args.engine_client) return ChosenClient(args.engine_client, nullptr);
      return ChosenClient(nullptr, _default_client(args.product && !args.product->empty() ? *args.product
                                                                                           : _product()));
    case ProductRule::B: {
      // Settled before the handed-in client is looked at, so an error from reading the profile
      // surfaces even when that client would have served the call.
      const std::string product = args.product ? *args.product : settings::selected_product();
      if (args.engine_client) return ChosenClient(args.engine_client, nullptr);
      return ChosenClient(nullptr, _default_client(product));
    }
    case ProductRule::C:
      if (args.engine_client) return ChosenClient(args.engine_client, nullptr);
      return ChosenClient(nullptr, _default_client(args.product.value_or("")));
  }
  throw std::logic_error("unknown product rule");
}

// The guards widen step by step: a plain std::runtime_error is absorbed under
// four_kinds_and_runtime and any_error, but under four_kinds this returns false, counts nothing
// and leaves the rethrow to the caller.
bool absorb_failure(std::string_view operation, GuardedKinds kinds, std::exception_ptr error) {
  const Failure failure = classify(std::move(error));
  const bool guarded = kinds == GuardedKinds::any_error ||
                       failure.family == Family::four_kinds ||
                       (kinds == GuardedKinds::four_kinds_and_runtime && failure.family == Family::runtime);
  if (guarded) record_fallback(operation, failure.kind, failure.message);
  return guarded;
}

}  // namespace engine::memory::bridges
