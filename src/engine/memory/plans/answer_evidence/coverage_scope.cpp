#include "engine/memory/plans/answer_evidence/coverage_scope.hpp"

#include <algorithm>
#include <set>

#include "common/pytext.hpp"
#include "common/regex.hpp"
#include "engine/memory/plans/answer_evidence/numeric_integrity.hpp"
#include "engine/memory/facts/certification/extraction_repair.hpp"
#include "engine/memory/facts/fact_ledger/provenance.hpp"
#include "engine/memory/facts/fact_ledger/row_doubt.hpp"
#include "engine/memory/facts/fact_ledger/tenant_scope.hpp"
#include "engine/memory/plans/ledger_read/row_selectors.hpp"
#include "engine/memory/base/readings/lexical_features.hpp"
#include "engine/memory/base/decisions/error_kinds.hpp"

namespace engine::memory::answer_evidence {

namespace {

std::string text_of(const core::Value& v) {
  switch (v.type()) {
    case core::Value::Type::null:
      return "None";
    case core::Value::Type::integer:
      return std::to_string(v.as_int());
    default:
      return v.type() == core::Value::Type::real ? std::to_string(v.as_double()) : v.as_text();
  }
}

bool shares_stem(const std::set<std::string>& wanted, const std::optional<std::string>& quote) {
  if (wanted.empty()) return true;
  for (const auto& stem : _tokens(quote.value_or("")))
    if (wanted.contains(stem)) return true;
  return false;
}

// The project's sessions whose user turns name one of `tokens` as a word.
void add_entity_sessions(core::Connection& conn, std::string_view entity, const std::string& pid,
                         std::set<std::string>& sessions) {
  const std::set<std::string> tokens = ledger_read::_plan_content_tokens(entity);
  if (tokens.empty()) return;
  std::vector<std::pair<std::string, common::Regex>> patterns;
  for (const auto& token : tokens)
    patterns.emplace_back(token, common::Regex(R"(\b)" + common::regex_escape(token) + R"(s?\b)"));
  // The project's sessions first (through the project's index: the column
  // is never empty), then their turns through the turns' own index: a join
  // would scan every turn of every project.
  auto cursor = conn.execute(
      "SELECT t.session_id,t.content FROM fl_turns t WHERE t.role='user' AND t.session_id IN "
      "(SELECT session_id FROM fl_sessions WHERE project_id=?)",
      {pid});
  while (const auto row = cursor.fetchone()) {
    const std::string session = text_of((*row)[0]);
    if (sessions.contains(session)) continue;
    const auto content = (*row)[1].opt_text();
    const std::string folded = common::casefold(common::drop_invalid_utf8(content.value_or("")));
    // The word pattern needs the token as a substring: test that first.
    std::optional<std::string> blob;
    const auto named = [&](const auto& pattern) {
      if (folded.find(pattern.first) == std::string::npos) return false;
      if (!blob) {
        blob.emplace();
        for (const auto& piece : common::split_whitespace(folded)) *blob += (blob->empty() ? "" : " ") + piece;
      }
      return pattern.second.contains(*blob);
    };
    if (std::any_of(patterns.begin(), patterns.end(), named)) sessions.insert(session);
  }
}

}  // namespace

std::set<std::string> coverage_scope_sessions(core::Connection& conn, const std::vector<std::int64_t>& cited_ids,
                                              std::string_view entity,
                                              const std::optional<std::vector<std::string>>& explicit_sessions,
                                              std::optional<std::string_view> project_id) {
  const std::string pid = fact_ledger::require_project_id(project_id);
  std::set<std::string> sessions = _support_sessions(conn, cited_ids, pid);
  if (explicit_sessions && !explicit_sessions->empty()) {
    const std::set<std::string> requested(explicit_sessions->begin(), explicit_sessions->end());
    std::vector<core::Value> params(requested.begin(), requested.end());
    params.emplace_back(pid);
    std::set<std::string> owned;
    for (const auto& row : conn.query("SELECT session_id FROM fl_sessions WHERE session_id IN (" +
                                          in_list_placeholders(requested.size()) +
                                          ") AND COALESCE(project_id,'default')=?",
                                      core::Params(std::move(params))))
      owned.insert(text_of(row[0]));
    if (owned != requested)
      throw fact_ledger::TenantScopeError("coverage scope contains a session outside the requested project");
    sessions.insert(owned.begin(), owned.end());
    return sessions;
  }
  if (!entity.empty()) add_entity_sessions(conn, entity, pid, sessions);
  return sessions;
}

namespace {

// The quotes of the session's rows whose words leave their amount or count
// in doubt (a range's second number, the «twice» of occurrences told as
// one row): those words were read, and no certified total or count rests
// on them.
std::vector<std::string> quotes_in_doubt(core::Connection& conn, const std::string& session) {
  std::vector<std::string> out;
  for (const auto& row : conn.query("SELECT precision, doubt, quote FROM fl_fact_events WHERE session_id=? AND "
                                    "row_state IN ('active','superseded') AND precision<>'exact'",
                                    {session})) {
    const auto held = fact_ledger::RowDoubt::of_row(row[0].opt_text().value_or("approximate"), row[1].opt_text());
    if (held.about(fact_ledger::RowDoubt::Aspect::amount) || held.about(fact_ledger::RowDoubt::Aspect::count))
      out.push_back(fact_ledger::_norm_ws(row[2].opt_text().value_or("")));
  }
  return out;
}

// Whether a value witness stands in the sentence of a row in doubt about
// its amount or count.
bool held_as_doubt(const certification::Witness& w, const std::vector<std::string>& quotes) {
  const std::string context = fact_ledger::_norm_ws(w.context);
  if (context.empty()) return false;
  return std::any_of(quotes.begin(), quotes.end(), [&](const std::string& q) {
    return !q.empty() && (context.find(q) != std::string::npos || q.find(context) != std::string::npos);
  });
}

}  // namespace

CompletenessCounts completeness_counts(core::Connection& conn, const std::set<std::string>& session_ids) {
  CompletenessCounts out;
  out.total = static_cast<std::int64_t>(session_ids.size());
  for (const auto& session : session_ids) {
    const auto rows = conn.query("SELECT content FROM fl_turns WHERE session_id=? AND role='user'", {session});
    if (rows.empty()) {
      out.reasons.emplace_back("scope session has no attributed user evidence");
      continue;
    }
    std::string text;
    for (std::size_t k = 0; k < rows.size(); ++k) {
      if (k) text += "\n";
      text += rows[k][0].opt_text().value_or("");
    }
    certification::Deficit deficit;
    try {
      deficit = certification::coverage_deficit(conn, session, text);
    } catch (...) {
      out.reasons.push_back("scope certification unavailable (" + decisions::error_kind_name(std::current_exception()) +
                            ")");
      continue;
    }
    const auto doubted = quotes_in_doubt(conn, session);
    // A sentence that says it was told before («As I said, I paid $120 for
    // the car wash on February 1»), said twice in the session: both retell
    // the one statement, whose amount its first telling's fact consumed.
    // The same sentence twice without such words may be two events.
    const auto retold_again = [&](const certification::Witness& w) {
      const std::string context = fact_ledger::_norm_ws(w.context);
      if (context.empty() || readings::discourse_signal(context) != "remention") return false;
      return std::any_of(deficit.witnesses.begin(), deficit.witnesses.end(), [&](const auto& o) {
        return o.consumed && o.kind == w.kind && o.value == w.value && o.unit == w.unit &&
               fact_ledger::_norm_ws(o.context) == context;
      });
    };
    const bool open = std::any_of(deficit.witnesses.begin(), deficit.witnesses.end(), [&](const auto& w) {
      return (w.kind == "money" || w.kind == "qty") && !w.consumed && !held_as_doubt(w, doubted) && !retold_again(w);
    });
    if (open)
      out.reasons.emplace_back("scope contains an unconsumed value witness");
    else
      ++out.complete;
  }
  return out;
}

namespace {

// A user turn whose whole text (its final stop left out) is the quote of a
// fact row written from it.
bool read_as_a_row(core::Connection& conn, std::int64_t turn_id, const std::string& content) {
  const auto bare = [](const std::string& said) {
    std::string text = common::lower(fact_ledger::_norm_ws(said));
    while (!text.empty() && (text.back() == '.' || text.back() == '!' || text.back() == '?')) text.pop_back();
    return text;
  };
  const std::string text = bare(content);
  if (text.empty()) return false;
  for (const auto& row : conn.query("SELECT quote FROM fl_fact_events WHERE turn_id=?", {turn_id}))
    if (bare(row[0].opt_text().value_or("")) == text) return true;
  return false;
}

// A word that opens a statement of the user's own, never an answer to what
// was just said («yes», «right», «no», «exactly» are not here).
bool opens_a_statement(const std::string& content) {
  static const std::set<std::string, std::less<>> openers = {
      "i",     "i've",    "i'm",     "on",       "my",     "today", "yesterday", "last",      "this",
      "earlier", "later", "the",     "in",       "at",     "as",    "these",     "lately",    "nowadays",
      "currently", "most", "we", "remember"};
  const auto words = common::split_whitespace(common::lower(content));
  if (words.empty()) return false;
  std::string first = words.front();
  while (!first.empty() && (first.back() == ',' || first.back() == ':')) first.pop_back();
  return openers.contains(first);
}

// Whether the user may have taken up the assistant's claim of turn
// `turn_id`: see _role_complete.
bool taken_up(core::Connection& conn, const std::string& session, std::int64_t turn_id) {
  const auto at = conn.query_one("SELECT turn_idx FROM fl_turns WHERE turn_id=?", {turn_id});
  if (!at) return true;
  const std::int64_t idx = (*at)[0].as_int();
  const auto before = conn.query_one(
      "SELECT turn_id, content FROM fl_turns WHERE session_id=? AND role='user' AND turn_idx<? "
      "ORDER BY turn_idx DESC LIMIT 1",
      {session, idx});
  if (before && !read_as_a_row(conn, (*before)[0].as_int(), (*before)[1].opt_text().value_or(""))) return true;
  const auto after = conn.query_one(
      "SELECT turn_id, content FROM fl_turns WHERE session_id=? AND role='user' AND turn_idx>? "
      "ORDER BY turn_idx ASC LIMIT 1",
      {session, idx});
  // A claim with no user turn beside it is read as a claim.
  if (!after) return !before;
  const std::string content = (*after)[1].opt_text().value_or("");
  return !opens_a_statement(content) || !read_as_a_row(conn, (*after)[0].as_int(), content);
}

}  // namespace

std::pair<bool, std::string> _role_complete(core::Connection& conn, const std::set<std::string>& session_ids,
                                            std::string_view entity) {
  if (session_ids.empty()) return {true, "no scoped sessions"};
  std::vector<core::Value> params(session_ids.begin(), session_ids.end());
  std::vector<core::Row> claims;
  try {
    claims = conn.query("SELECT quote, session_id, turn_id FROM fl_assistant_claims WHERE session_id IN (" +
                            in_list_placeholders(session_ids.size()) + ") AND status='unverified'",
                        core::Params(std::move(params)));
  } catch (const core::OperationalError&) {
    return {false, "assistant-claim evidence plane unavailable"};
  }
  const std::set<std::string> wanted = _tokens(entity);
  const auto relevant = std::count_if(claims.begin(), claims.end(), [&](const core::Row& row) {
    return shares_stem(wanted, row[0].opt_text()) &&
           (row[2].is_null() || taken_up(conn, text_of(row[1]), row[2].as_int()));
  });
  if (relevant == 0) return {true, "no relevant unverified assistant-plane anchors"};
  return {false, std::to_string(relevant) + " unverified assistant-plane anchor(s)"};
}

bool assistant_plane_available(core::Connection& conn, std::string_view entity,
                               std::optional<std::string_view> unit, std::optional<std::string_view> project_id) {
  const std::string pid = fact_ledger::require_project_id(project_id);
  std::vector<core::Row> claims;
  try {
    // A join rather than an IN list of the project's sessions: a project of
    // more sessions than the statement may bind must not read as "no claim".
    claims = conn.query(
        "SELECT c.quote,c.unit FROM fl_assistant_claims c JOIN fl_sessions s ON s.session_id=c.session_id "
        "WHERE COALESCE(s.project_id,'default')=? AND c.status='unverified'",
        {pid});
  } catch (const core::OperationalError&) {
    return false;
  }
  const std::set<std::string> wanted = _tokens(entity);
  for (const auto& row : claims) {
    const std::string claim_unit = row[1].opt_text().value_or("");
    if (unit && !unit->empty() && !claim_unit.empty() && claim_unit != *unit) continue;
    if (shares_stem(wanted, row[0].opt_text())) return true;
  }
  return false;
}

}  // namespace engine::memory::answer_evidence
