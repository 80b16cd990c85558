// The choice between the model a request names (rung 1) and the stronger
// configured model (rung 2). The choice is the decision service's: the
// bridge sends only the category label, two flags and the escalation
// threshold as "model.route.v1" and follows the signed answer. Locally it
// only decides when not to ask (routing off, no rung-2 model, an invalid
// threshold); those cases and every failed decision stay on rung 1.
//
// Runs on the caller's thread and blocks for the one request (up to the
// client's time-out), so a server loop calls it through its worker pool.
// Keeps nothing between calls. Only the decision path's errors and missing
// keys, wrong types and invalid values are absorbed; runtime errors are not.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "engine/memory/policy/bridges/frame.hpp"

namespace engine::memory::bridges {

inline constexpr std::string_view MODEL_ROUTE_OPERATION = "model.route.v1";
inline constexpr std::string_view ROUTER_VERSION = "private-engine/model-route-v1";

/// The category labels sent as they are; any other is sent as "unknown".
inline constexpr std::array<std::string_view, 6> _KNOWN_CATEGORIES{
    "single-session-user", "single-session-assistant", "single-session-preference",
    "multi-session",       "knowledge-update",         "temporal-reasoning"};

struct CategoryRoute {
  /// The rung-2 model when escalated, else the rung-1 model.
  std::string model;
  bool escalated = false;
  /// The caller's category argument, unchanged.
  std::optional<std::string> category;
  std::string reason;
  /// The decision's policy version, or ROUTER_VERSION for a local result.
  std::string version;
  /// The signed decision's watermark; empty for a local result.
  std::string watermark;
  bool operator==(const CategoryRoute&) const = default;
};

struct RouteModelOptions {
  std::optional<std::string> category;
  /// Empty or absent: no rung-2 model configured.
  std::optional<std::string> rung2_model;
  bool enabled = false;
  /// A number or the text of a decimal number, 0.0 to 1.0; anything else is
  /// an invalid threshold.
  Json threshold = 0.7;
  /// Product of the default client; absent: the process profile, read
  /// before the client is chosen (even when a client is handed in). An
  /// empty text is passed on and refused by the client.
  std::optional<std::string> product;
  /// Used instead of the default client; must outlive the call.
  DecisionClient* engine_client = nullptr;
};

/// The record `route_model` returns without asking, for `reason`.
CategoryRoute _local_route(std::string_view rung1_model, const std::optional<std::string>& category,
                           std::string_view reason);

/// The model for one request. Never raises for a failed decision.
CategoryRoute route_model(std::string_view rung1_model, const RouteModelOptions& options);

}  // namespace engine::memory::bridges
