/*
 * Turns a drafted answer into one of four JSON replies: abstained, disabled, skipped or verified.
 * The handler settles strict mode first, then loads the configuration, grounds the draft, records
 * the corrections and shapes the result. Recording runs before the reply is built but catches its
 * own exceptions, so a telemetry error cannot turn a verified answer into a skipped one.
 * Registration ties the handler to its route and supplies the field defaults it relies on.
 */
#include "engine/overlay/answers/verify_answer.hpp"

#include "common/logging.hpp"
#include "engine/memory/config.hpp"
#include "engine/overlay/base/overlay_log.hpp"

namespace engine::overlay {

namespace {

using json = nlohmann::ordered_json;
using core::Value;
using core::api::Field;
using core::api::FieldType;

std::shared_ptr<spdlog::logger> log() { return common::named_logger(OVERLAY_LOGGER); }

// The draft is not echoed back: a fixed sentence takes its place, so an abstention cannot be
// mistaken for an approved text.
json abstained() {
  json out;
  out["status"] = "abstained";
  out["reason"] = FREE_FORM_REASON;
  out["answer"] = "I don't know";
  out["was_corrected"] = false;
  out["corrections"] = json::array();
  out["zone"] = "B";
  out["certificate_reasons"] = json::array();
  return out;
}

// Serves both the disabled and the skipped reply. Unlike the verified reply it carries no checked,
// zone or certificate_reasons key.
json unchanged(std::string_view status, std::string_view reason, const std::string& answer) {
  json out;
  out["status"] = status;
  out["reason"] = reason;
  out["answer"] = answer;
  out["was_corrected"] = false;
  out["corrections"] = json::array();
  return out;
}

json verified(const memory::context::AnswerVerification& result) {
  json corrections = json::array();
  for (const auto& g : result.corrections) {
    json c;
    // An absent side stays in the entry as null, so each correction has both keys.
    c["stale"] = g.stale ? json(*g.stale) : json(nullptr);
    c["current"] = g.current ? json(*g.current) : json(nullptr);
    corrections.push_back(std::move(c));
  }
  json out;
  out["status"] = "verified";
  out["answer"] = result.answer;
  out["was_corrected"] = result.was_corrected();
  out["checked"] = result.checked;
  out["corrections"] = std::move(corrections);
  out["zone"] = nullptr;
  out["certificate_reasons"] = json::array();
  return out;
}

// The handler reads the body with operator[] on a const object, which needs the key to exist;
// these defaults provide strict, project_id and session_id. A caller must send answer, and leaving
// out strict means true, hence an abstention.
std::vector<Field> body_fields() {
  return {
      {.name = "project_id", .type = FieldType::String, .default_value = "default"},
      {.name = "answer", .type = FieldType::String, .required = true},
      {.name = "strict", .type = FieldType::Boolean, .default_value = true},
      {.name = "route", .type = FieldType::String, .default_value = nullptr, .nullable = true},
      {.name = "recovered", .type = FieldType::Boolean, .default_value = false},
      {.name = "cited_event_ids", .type = FieldType::Array, .default_value = nullptr, .nullable = true,
       .item_type = FieldType::Integer},
      {.name = "operation", .type = FieldType::String, .default_value = nullptr, .nullable = true},
      {.name = "reference_date", .type = FieldType::String, .default_value = nullptr, .nullable = true},
      {.name = "scope_session_ids", .type = FieldType::Array, .default_value = nullptr, .nullable = true,
       .item_type = FieldType::String},
      {.name = "scope_entity", .type = FieldType::String, .default_value = ""},
      {.name = "population_closed", .type = FieldType::Boolean, .default_value = false},
      {.name = "session_id", .type = FieldType::String, .default_value = nullptr, .nullable = true},
  };
}

}  // namespace

void _record_grounding_corrections(core::Connection& conn, std::string_view project_id,
                                   const std::optional<std::string>& session_id,
                                   const std::vector<memory::context::Grounding>& corrections, std::int64_t checked,
                                   const common::Clock& clock) {
  // Returns before touching the connection, so a draft without corrections causes no commit.
  if (corrections.empty()) return;
  try {
    const std::string ts = common::sqlite_utc(clock.now());
    std::vector<core::Params> rows;
    rows.reserve(corrections.size());
    for (const auto& g : corrections) {
      // The order must match the column list of the INSERT, because its placeholders are
      // positional.
      rows.push_back({Value(ts), Value(project_id), Value(session_id), Value(g.stale), Value(g.current),
                      Value(checked)});
    }
    conn.executemany(
        "INSERT INTO grounding_events (ts, project_id, session_id, stale_value, current_value, checked) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        rows);
    conn.commit();
  } catch (const std::exception& e) {
    log()->warn("grounding telemetry write failed (answer unaffected): {}", e.what());
  }
}

json verify_answer(const json& body, core::Connection& conn, const VerifyAnswerOptions& options) {
  // Taken out before the try block because the catch handler returns this same draft.
  const std::string answer = body["answer"].get<std::string>();
  // Tested before the configuration is loaded, so a strict request abstains even when grounding is
  // switched off.
  if (body["strict"].get<bool>()) return abstained();
  try {
    // Loaded for each non-strict request; a load that throws ends in the skipped reply, not in
    // disabled.
    const memory::V6Config cfg = memory::V6Config::load();
    if (!cfg.historical_grounding) return unchanged("disabled", "historical_grounding off", answer);
    const std::string project_id = body["project_id"].get<std::string>();
    const auto result = memory::context::ground_answer_auto(conn, project_id, answer);
    const json& session = body["session_id"];
    _record_grounding_corrections(conn, project_id,
                                  session.is_null() ? std::nullopt : std::optional<std::string>(session),
                                  result.corrections, result.checked,
                                  options.clock ? *options.clock : common::system_clock());
    return verified(result);
  } catch (const std::exception& e) {
    log()->warn("verify-answer failed: {}", e.what());
    return unchanged("skipped", "error", answer);
  }
}

// The lambda copies options, so a temporary argument is fine, but the copy still holds the
// caller's clock pointer: a non-null clock must outlive the route.
void _register_verify_answer(core::api::CoreApp& app, const VerifyAnswerOptions& options) {
  core::api::Route route{.method = "POST", .path = "/memory/verify-answer", .name = "verify_answer",
                              .uses_conn = true};
  route.body = body_fields();
  route.plain = [options](core::api::RouteCall& call) -> core::api::Reply {
    return verify_answer(call.body, call.db(), options);
  };
  app.add_route(std::move(route));
}

}  // namespace engine::overlay
