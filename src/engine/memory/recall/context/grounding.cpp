/*
 * Finds values in a drafted answer that the assertions table holds as retired and corrects them
 * from the active row. A whole answer goes down one of two roads: a scan of the active keys whose
 * subject the text mentions, each checked on its own by substring tests, or, when an extractor is
 * given, a comparison of its subject and value pairs with the ledger. Both collect one entry per
 * correction and end in the same note, appended to the untouched answer. The roads share no state
 * beyond the connection, which they only read.
 */
#include "engine/memory/recall/context/grounding.hpp"

#include <set>

#include "common/json_text.hpp"
#include "common/logging.hpp"
#include "common/pytext.hpp"
#include "engine/memory/base/ledger/assertion_history.hpp"
#include "engine/memory/base/ledger/assertions.hpp"
#include "engine/memory/base/ledger/text.hpp"

namespace engine::memory::context {

using core::Value;

namespace {

// A stored value "taken as text", whatever type the column holds.
std::string text_of(const Value& value) {
  switch (value.type()) {
    case Value::Type::integer:
      return std::to_string(value.as_int());
    case Value::Type::real:
      return common::float_repr(value.as_double());
    case Value::Type::null:
      return "None";
    default:
      return value.as_text();
  }
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Needs a non-empty list, since the note is framed whatever it holds. A stale 3.11 with current
// 3.12 reads "'3.11' is stale → the current value is 3.12"; further entries follow after "; ".
AnswerVerification with_note(const std::string& answer, std::vector<Grounding> corrections, std::int64_t checked) {
  std::string notes;
  for (const auto& g : corrections) {
    if (!notes.empty()) notes += "; ";
    notes += "'" + g.stale.value_or("None") + "' is stale → the current value is " + g.current.value_or("None");
  }
  return {answer + "\n\n⚠ Memory correction: " + notes + ".", std::move(corrections), checked};
}

}  // namespace

std::string _norm(std::string_view s, bool strict) {
  if (!strict) return ledger::normalize_text(s);
  std::string out;
  for (const auto& word : common::split_whitespace(s)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

// For the subject "auth db" the whole text is tried first, then "auth"; "db" is too short to count
// alone, though a subject that is just "db" still matches as a whole. A loose hit corrects nothing
// by itself, since ground_answer must still find a retired value in the text.
bool _subject_referenced(std::string_view subject_norm, std::string_view answer_lower) {
  const std::string s = common::lower(subject_norm);
  if (contains(answer_lower, s)) return true;
  for (const auto& token : common::split_whitespace(s)) {
    if (common::cp_len(token) >= 4 && contains(answer_lower, token)) return true;
  }
  return false;
}

Grounding ground_answer(core::Connection& conn, std::string_view project_id, std::string_view subject_norm,
                        std::string_view relation_norm, const std::string& answer, bool strict) {
  const auto active = ledger::find_active_assertion(conn, project_id, subject_norm, relation_norm);
  // Without an active row there is no current value to offer, so retired values alone never lead
  // to a correction.
  if (!active || answer.empty()) return {answer, false, std::nullopt, std::nullopt};
  const std::string cur = text_of((*active)["object"]);
  const std::string al = common::lower(answer);
  // Must come before the search for retired values: an answer such as "moved from 3.11 to 3.12"
  // names both, and the current value in it settles the key.
  if (contains(al, common::lower(cur))) return {answer, false, std::nullopt, std::nullopt};

  const auto retired = conn.query(
      "SELECT object FROM assertions WHERE project_id = ? AND subject_norm = ? AND relation_norm = ? "
      "AND status != 'active'",
      {Value(project_id), Value(subject_norm), Value(relation_norm)});
  const std::string cur_n = _norm(cur, strict);
  for (const auto& row : retired) {
    // text_of would turn a null into "None", which the case-blind test below could then find in an
    // ordinary "none".
    if (row[0].is_null()) continue;
    const std::string obj = text_of(row[0]);
    const std::string obj_n = _norm(obj, strict);
    // An empty text occurs in every answer: it can never show a citation.
    if (obj_n.empty()) continue;
    // With current "Postgres 16" and retired "Postgres 15", the answer "we run postgres 15" passes
    // both tests. The normal forms are compared as well because a retired row can hold the same
    // value as the active one, and that is no correction.
    if (contains(al, common::lower(obj)) && obj_n != cur_n) {
      std::string corrected = cur + " (note: the answer cited '" + obj +
                              "', which was the previous value; it was superseded — the current value is " + cur +
                              ").";
      return {std::move(corrected), true, cur, obj};
    }
  }
  return {answer, false, std::nullopt, std::nullopt};
}

// Works on the distinct active keys of the project. Each key is checked against the original text,
// so one correction cannot hide or trigger another, and from each result only the current and
// stale values reach the note.
AnswerVerification ground_answer_auto(core::Connection& conn, std::string_view project_id,
                                      const std::string& answer, const GroundOptions& options) {
  if (answer.empty()) return {answer, {}, 0};
  if (options.claims_fn) return _ground_via_claims(conn, project_id, answer, options.claims_fn, options.strict);

  const std::string al = common::lower(answer);
  const auto keys = conn.query(
      "SELECT DISTINCT subject_norm, relation_norm FROM assertions WHERE project_id = ? AND status = 'active'",
      {Value(project_id)});
  std::vector<Grounding> corrections;
  std::int64_t checked = 0;
  for (const auto& key : keys) {
    // A null subject becomes empty here and is skipped; as "None" it could match a plain "none" in
    // the answer.
    const std::string subj_n = key[0].is_null() ? std::string() : text_of(key[0]);
    if (subj_n.empty() || !_subject_referenced(subj_n, al)) continue;
    // Counts only keys that the answer references, so unrelated keys do not use up the limit. With
    // a limit of 2, the third referenced key raises the count to 3 and ends the scan unchecked.
    if (++checked > options.max_checks) break;
    const std::string rel_n = text_of(key[1]);
    Grounding g = ground_answer(conn, project_id, subj_n, rel_n, answer, options.strict);
    if (g.was_corrected) corrections.push_back(std::move(g));
  }
  if (corrections.empty()) return {answer, {}, checked};
  return with_note(answer, std::move(corrections), checked);
}

AnswerVerification _ground_via_claims(core::Connection& conn, std::string_view project_id,
                                      const std::string& answer, const ClaimsFn& claims_fn, bool strict) {
  std::vector<Claim> claims;
  try {
    claims = claims_fn(answer);
  } catch (const std::exception& e) {
    // A failing extractor leaves the answer as it was, with a checked count of 0. Database errors
    // further down are outside this try block and do reach the caller.
    common::named_logger(GROUNDING_LOGGER)->warn("claims_fn failed: {}", e.what());
    claims.clear();
  }
  std::vector<Grounding> corrections;
  std::set<std::string> seen;
  for (const auto& [subject, value] : claims) {
    const std::string sn = ledger::normalize_entity(subject);
    // Claims whose subject normalises to the same key count once: the first one decides, and later
    // ones are dropped even when their value differs.
    if (sn.empty() || !seen.insert(sn).second) continue;
    const auto rows = conn.query(
        "SELECT relation_norm, object FROM assertions WHERE project_id = ? AND subject_norm = ? AND status = 'active'",
        {Value(project_id), Value(sn)});
    const std::string value_n = _norm(value, strict);
    for (const auto& row : rows) {
      const std::string rel_n = text_of(row[0]);
      const std::string cur = text_of(row[1]);
      // A claim names no relation, so its value is compared with every active relation of the
      // subject until one yields a correction. A match with the current value only clears this
      // relation, and the loop goes on to the next.
      if (value_n == _norm(cur, strict)) continue;
      if (ledger::object_was_superseded(conn, project_id, sn, rel_n, value, strict)) {
        corrections.push_back({cur, true, cur, value});
        // One claim gives at most one correction, even if the value was retired under several
        // relations.
        break;
      }
    }
  }
  const auto checked = static_cast<std::int64_t>(claims.size());
  if (corrections.empty()) return {answer, {}, checked};
  return with_note(answer, std::move(corrections), checked);
}

}  // namespace engine::memory::context
