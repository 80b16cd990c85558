/*
 * Turns stated values that the first extraction missed into new fact rows, using one model reply.
 * The session text is cleaned once, its deficit is measured, and the missed witnesses and the head
 * of the text fill the prompt. The reply is then read line by line, each line passing a chain of
 * filters before its insert. A line that fails a filter is skipped without ending the pass, and a
 * single commit follows the loop.
 */
#include "engine/memory/facts/certification/witness_patch.hpp"

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "engine/memory/facts/certification/extraction_repair.hpp"
#include "engine/memory/base/ledger/batch.hpp"
#include "engine/memory/base/readings/stated_values.hpp"

namespace engine::memory::certification {

namespace {

using Json = nlohmann::ordered_json;

// The first cap counts witnesses; the others count characters, as `cp_head` takes them, not bytes.
constexpr std::size_t kMissedListed = 10;
constexpr std::size_t kTextShown = 6000;
constexpr std::size_t kQuoteCut = 300;
constexpr std::size_t kVerbatimPrefix = 60;
constexpr std::size_t kEntityCut = 80;
constexpr std::size_t kUnitCut = 12;

// The member's text when it is set (not absent, null, false, 0 or empty).
std::string set_text(const Json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || !common::is_set(*it)) return "";
  return readings::_text_form(*it);
}

// Reads the member directly, not through `set_text`, which takes 0 for unset: a stated value of 0
// must still give a row.
std::optional<double> number_of(const Json& obj) {
  const auto it = obj.find("value");
  if (it == obj.end()) return std::nullopt;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) return common::parse_float(it->get_ref<const std::string&>());
  return std::nullopt;  // null, a flag, a list or an object is no number
}

}  // namespace

const std::string& G3_PROMPT() {
  static const std::string p =
      R"P(A first extraction pass over the SESSION below missed some explicitly stated values. The missed witnesses are listed. For each, output ONE JSON object per line: {"quote": "<verbatim sentence containing the witness>", "entity": "<the thing>", "value": <number>, "unit": "<$|count|days|hours|...>", "date": "<YYYY-MM-DD or null>"}. Output NOTHING else.)P" "\n"
      "\n"
      "MISSED WITNESSES: {missed}\n"
      "\n"
      "SESSION:\n"
      "{text}";
  return p;
}

std::int64_t g3_repair(core::Connection& conn, std::string_view session_id, std::string_view text,
                       const PatchLLM& llm) {
  // The deficit, the prompt and the quote check all read this one cleaned copy, so they agree on
  // the text.
  const std::string source = common::drop_invalid_utf8(text);
  const Deficit deficit = coverage_deficit(conn, session_id, source);
  if (deficit.certified()) return 0;

  std::string missed;
  const auto unconsumed = deficit.unconsumed();
  for (std::size_t i = 0; i < unconsumed.size() && i < kMissedListed; ++i)
    missed += (i ? ", " : "") + unconsumed[i].kind + ":" + unconsumed[i].text;
  // Witness texts hold no braces, so the text inserted second is the only
  // one that could, and it is not searched again.
  const std::string prompt = common::replace_all(common::replace_all(G3_PROMPT(), "{missed}", missed), "{text}",
                                                 common::cp_head(source, kTextShown));
  // Calling an empty `std::function` would throw, so without a model the reply is empty and the
  // pass inserts nothing.
  const std::string reply = common::drop_invalid_utf8(llm ? llm(prompt) : std::string());

  // "default" covers two cases: a session row with a null project, and no session row at all.
  const auto project_row = conn.query_one(
      "SELECT COALESCE(project_id, 'default') FROM fl_sessions WHERE session_id = ?", {std::string(session_id)});
  const std::string project = project_row ? (*project_row)[0].as_text() : "default";
  const std::string session_norm = _norm(source);

  std::int64_t count = 0;
  for (const auto& raw_line : common::splitlines(reply)) {
    const std::string_view line = common::strip_chars(common::strip(raw_line), "`");
    // A fence line such as "```json" is "json" once stripped and is skipped here; a bare fence
    // becomes empty, which must be tested before `front()`.
    if (line.empty() || line.front() != '{') continue;
    Json obj;
    try {
      obj = common::parse_json(line);
    } catch (const common::JsonDecodeError&) {
      continue;
    }
    if (!obj.is_object()) continue;
    const std::string quote(common::cp_head(set_text(obj, "quote"), kQuoteCut));
    if (quote.empty()) continue;
    // The quote is normalised before it is cut, because the prefix is searched in normalised text.
    if (session_norm.find(common::cp_head(_norm(quote), kVerbatimPrefix)) == std::string::npos) continue;
    const auto value = number_of(obj);
    if (!value) continue;
    const std::string unit(common::cp_head(set_text(obj, "unit"), kUnitCut));
    // "2024-05-14T00:35:00Z" becomes "2024-05-14"; the text "null" fails the date check below and
    // is stored as NULL.
    const std::string date(common::cp_head(set_text(obj, "date"), 10));
    // The row goes in as active, with no verified stage before it. With a null `t_valid`, the
    // correction walk of the activation dates it by its session.
    conn.execute(
        "INSERT INTO fl_fact_events(session_id, project_id, entity, event_type, event_status, aspect, row_state, "
        "value_num, unit, value_text, t_valid, quote, t_ingested, provenance_hash) VALUES "
        "(?, ?, ?, 'other', 'realized', 'episodic', 'active', ?, ?, NULL, ?, ?, datetime('now'), 'g3_patch')",
        {std::string(session_id), project, std::string(common::cp_head(set_text(obj, "entity"), kEntityCut)), *value,
         unit.empty() ? core::Value(nullptr) : core::Value(unit),
         readings::model_date_valid(date) ? core::Value(date) : core::Value(nullptr), quote});
    ++count;
  }
  ledger::commit_write(conn);
  return count;
}

}  // namespace engine::memory::certification
