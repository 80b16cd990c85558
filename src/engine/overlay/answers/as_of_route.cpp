/*
 * Answers point-in-time questions about the ledger as JSON. The handler picks one of four ledger
 * look-ups from two choices, belief or valid time and single key or whole project, and _row_item
 * turns each returned row into a reply item. A switched-off audit mode and a failed query both
 * give a reply with an empty list, so `status` is what tells the outcomes apart.
 */
#include "engine/overlay/answers/as_of_route.hpp"

#include <optional>

#include "common/logging.hpp"
#include "engine/memory/config.hpp"
#include "engine/memory/base/ledger/assertion_history.hpp"
#include "engine/memory/base/ledger/text.hpp"
#include "engine/overlay/base/overlay_log.hpp"

namespace engine::overlay {

namespace {

using json = nlohmann::ordered_json;
using core::Value;
using core::api::FieldType;

// `assertions` is present but empty here, so a client can read the list without testing `status`
// first; `mode` and `count` are absent.
json not_answered(std::string_view status, std::string_view reason, const std::string& t) {
  json out;
  out["status"] = status;
  out["reason"] = reason;
  out["as_of"] = t;
  out["assertions"] = json::array();
  return out;
}

// A null and an empty parameter both come out as "", so `subject=` counts as not given. The key
// itself must exist, because operator[] on a const json is undefined for a missing one.
std::string text_param(const json& query, const char* name) {
  const json& v = query[name];
  return v.is_null() ? std::string() : v.get<std::string>();
}

json memory_as_of(core::Connection& conn, const json& query) {
  const std::string t = query["t"].get<std::string>();
  try {
    if (!memory::V6Config::load().audit_mode) return not_answered("disabled", "audit_mode off (Dev Surface)", t);
    const std::string project_id = query["project_id"].get<std::string>();
    const std::string mode = query["mode"].get<std::string>();
    // Every value but exactly "belief" gets the valid-time read: `mode=Belief` does so and is
    // still echoed as "Belief".
    const bool belief = mode == "belief";
    const std::string subject = text_param(query, "subject");
    const std::string relation = text_param(query, "relation");

    std::vector<core::Row> rows;
    // The single-key look-up needs both parts. A subject without a relation does not filter
    // anything; the whole project is listed.
    if (!subject.empty() && !relation.empty()) {
      const std::string s = memory::ledger::normalize_entity(subject);
      const std::string r = memory::ledger::normalize_entity(relation);
      auto row = belief ? memory::ledger::as_of_belief(conn, project_id, s, r, t)
                        : memory::ledger::as_of_assertion(conn, project_id, s, r, t);
      // A key with no row at that time is no error: the reply is "ok" with a count of 0.
      if (row) rows.push_back(std::move(*row));
    } else {
      rows = belief ? memory::ledger::list_beliefs_as_of(conn, project_id, t)
                    : memory::ledger::list_assertions_as_of(conn, project_id, t);
    }
    json items = json::array();
    for (const auto& row : rows) items.push_back(_row_item(row));
    json out;
    out["status"] = "ok";
    out["as_of"] = t;
    out["mode"] = mode;
    // The size must be taken before the next line moves `items` away.
    out["count"] = items.size();
    out["assertions"] = std::move(items);
    return out;
  } catch (const std::exception& e) {
    common::named_logger(OVERLAY_LOGGER)->warn("as-of query failed: {}", e.what());
    return not_answered("skipped", "error", t);
  }
}

}  // namespace

json _row_item(const core::Row& row) {
  json item = json::object();
  const auto& names = row.keys();
  for (std::size_t i = 0; i < row.size(); ++i) {
    const Value& v = row[i];
    switch (v.type()) {
      case Value::Type::blob:
        // Goes on to the next column, whereas each `break` below ends only the switch.
        continue;
      case Value::Type::null:
        item[names[i]] = nullptr;
        break;
      case Value::Type::integer:
        item[names[i]] = v.as_int();
        break;
      case Value::Type::real:
        item[names[i]] = v.as_double();
        break;
      case Value::Type::text:
        item[names[i]] = v.as_text();
        break;
    }
  }
  return item;
}

void _register_as_of(core::api::CoreApp& app) {
  core::api::Route route{.method = "GET", .path = "/memory/as-of", .name = "memory_as_of", .uses_conn = true};
  route.query = {{.name = "t", .type = FieldType::String, .required = true},
                 {.name = "project_id", .type = FieldType::String, .default_value = "default"},
                 {.name = "subject", .type = FieldType::String, .default_value = nullptr, .nullable = true},
                 {.name = "relation", .type = FieldType::String, .default_value = nullptr, .nullable = true},
                 {.name = "mode", .type = FieldType::String, .default_value = "valid"}};
  route.plain = [](core::api::RouteCall& call) -> core::api::Reply {
    return memory_as_of(call.db(), call.query);
  };
  app.add_route(std::move(route));
}

}  // namespace engine::overlay
