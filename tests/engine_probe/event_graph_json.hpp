// A block key of the event graph as the probe takes and gives it: an object
// with the key's field names, "tokens" a list, absent values null. Shared by
// the probe's functions and the tests that drive them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/memory/facts/entities/event_graph.hpp"

namespace engine_probe {

inline nlohmann::ordered_json block_key_json(const engine::memory::entities::BlockKey& k) {
  const auto opt = [](const auto& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr); };
  return nlohmann::ordered_json{{"tokens", nlohmann::ordered_json(std::vector<std::string>(k.tokens.begin(), k.tokens.end()))},
                                {"event_type", opt(k.event_type)},
                                {"value_num", opt(k.value_num)},
                                {"unit", opt(k.unit)},
                                {"t_valid", opt(k.t_valid)},
                                {"entity", opt(k.entity)},
                                {"quote", opt(k.quote)},
                                {"predicate", opt(k.predicate)},
                                {"session_id", opt(k.session_id)},
                                {"fl_event_id", opt(k.fl_event_id)}};
}

}  // namespace engine_probe
