// What the state-index and structured-state functions of the probe share:
// their errors as answers of their own kind, events read from JSON, a fixed
// clock and a fault hook that records the labels it sees.
#pragma once

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "common/timefmt.hpp"
#include "engine_probe/probe.hpp"
#include "quillmere/sqlite_compat.hpp"
#include "tessary_orvo/memory/state_index/append.hpp"
#include "tessary_orvo/memory/state_index/records.hpp"
#include "tessary_orvo/memory/state_rung3/rung3_text.hpp"

namespace engine_probe::state_probe {

namespace si = tessary_orvo::memory::state_index;
namespace rung3 = tessary_orvo::memory::state_rung3;

class FaultInjected : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline Json error_of(const std::string& kind, const std::exception& e) { return Json{{"error", kind}, {"message", e.what()}}; }

// Runs `f`, turning the index's and the database's errors into answers.
template <class F>
Json kept_kinds(F&& f) {
  try {
    return f();
  } catch (const si::StateIdempotencyConflict& e) {
    return error_of("StateIdempotencyConflict", e);
  } catch (const si::StateIdentityError& e) {
    return error_of("StateIdentityError", e);
  } catch (const si::StateSupersessionError& e) {
    return error_of("StateSupersessionError", e);
  } catch (const si::StateIndexError& e) {
    return error_of("StateIndexError", e);
  } catch (const rung3::Rung3StateError& e) {
    return error_of("Rung3StateError", e);
  } catch (const common::JsonEncodeError& e) {
    return error_of("JsonEncodeError", e);
  } catch (const quillmere::IntegrityError& e) {
    return error_of("IntegrityError", e);
  } catch (const quillmere::OperationalError& e) {
    return error_of("OperationalError", e);
  } catch (const quillmere::Error& e) {
    return error_of("DatabaseError", e);
  } catch (const FaultInjected& e) {
    return error_of("FaultInjected", e);
  }
}

inline std::string text_member(const Json& obj, const char* name, const std::string& fallback = "") {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return fallback;
  if (!it->is_string()) throw BadArgument(std::string("event.") + name + " must be a string");
  return it->get<std::string>();
}

inline si::StateEvent event_of(const Json& e) {
  if (!e.is_object()) throw BadArgument("an event must be an object");
  si::StateEvent ev;
  ev.tenant_id = text_member(e, "tenant_id");
  ev.project_id = text_member(e, "project_id");
  ev.subject_principal_id = text_member(e, "subject_principal_id");
  ev.namespace_ = text_member(e, "namespace");
  ev.entity = text_member(e, "entity");
  ev.predicate = text_member(e, "predicate");
  if (auto it = e.find("value"); it != e.end()) ev.value = *it;
  ev.valid_from = text_member(e, "valid_from");
  ev.source_ref = text_member(e, "source_ref");
  ev.source_hash = text_member(e, "source_hash");
  ev.extractor_version = text_member(e, "extractor_version");
  ev.idempotency_key = text_member(e, "idempotency_key");
  ev.channel_id = text_member(e, "channel_id");
  ev.actor_principal_id = text_member(e, "actor_principal_id");
  ev.conversation_id = text_member(e, "conversation_id");
  ev.session_id = text_member(e, "session_id");
  ev.turn_id = text_member(e, "turn_id");
  ev.operation = text_member(e, "operation", "set");
  if (auto it = e.find("observed_at"); it != e.end() && !it->is_null()) ev.observed_at = text_member(e, "observed_at");
  ev.schema_version = text_member(e, "schema_version", std::string(si::STATE_SCHEMA_VERSION));
  if (auto it = e.find("supersedes_event_id"); it != e.end() && !it->is_null()) {
    if (!it->is_number_integer()) throw BadArgument("event.supersedes_event_id must be an integer");
    ev.supersedes_event_id = it->get<std::int64_t>();
  }
  if (auto it = e.find("confidence"); it != e.end() && !it->is_null()) {
    // A numeric text is read as a number; anything unreadable is refused by
    // the index's own check.
    if (it->is_number()) ev.confidence = it->get<double>();
    else if (it->is_string()) ev.confidence = common::parse_float(it->get<std::string>()).value_or(std::nan(""));
    else ev.confidence = std::numeric_limits<double>::quiet_NaN();
  }
  return ev;
}

inline std::unique_ptr<common::FixedClock> clock_of(const Json& a) {
  const auto now = arg_opt_string(a, "now");
  if (!now) return nullptr;
  const auto t = common::parse_iso8601_strict(*now);
  if (!t) throw BadArgument("now must be an ISO-8601 time");
  return std::make_unique<common::FixedClock>(*t);
}

// A fault hook that records labels and raises at `fault_at`.
struct HookSpec {
  bool wanted = false;
  bool trace = false;
  std::optional<std::string> fault_at;
  Json labels = Json::array();

  explicit HookSpec(const Json& a)
      : trace(arg_bool(a, "trace_labels", false)), fault_at(arg_opt_string(a, "fault_at")) {
    wanted = trace || fault_at.has_value();
  }
  si::FaultHook hook() {
    if (!wanted) return nullptr;
    return [this](const std::string& label) {
      labels.push_back(label);
      if (fault_at && *fault_at == label) throw FaultInjected("fault injected at " + label);
    };
  }
  Json wrap(Json answer) const {
    if (!trace) return answer;
    if (answer.is_object() && answer.contains("error")) {
      answer["labels"] = labels;
      return answer;
    }
    return Json{{"result", std::move(answer)}, {"labels", labels}};
  }
};

}  // namespace engine_probe::state_probe
