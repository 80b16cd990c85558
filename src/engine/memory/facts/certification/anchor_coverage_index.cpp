/*
 * Records, for one session, what became of each number mentioned in its turns: tied to a fact row,
 * left out by rule, or unresolved. rebuild_anchor_coverage clears the session's rows, loads its
 * facts once and passes each eligible mention to match, which marks the facts it hands out in a
 * set shared by the whole run. assert_census_complete then reads the turns again and compares them
 * with the rows written, so both must enumerate mentions from the same load_turns text. _tokens
 * stands apart from this path and splits text into comparable words.
 */
#include "engine/memory/facts/certification/anchor_coverage_index.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <unordered_set>
#include <vector>

#include "common/pytext.hpp"
#include "common/regex.hpp"
#include "engine/memory/facts/certification/anchor_index.hpp"
#include "engine/memory/base/readings/number_anchors.hpp"
#include "engine/memory/facts/fact_ledger/provenance.hpp"
#include "engine/memory/base/ledger/batch.hpp"
#include "engine/memory/base/readings/stated_values.hpp"

namespace engine::memory::certification {

namespace {

using Json = nlohmann::ordered_json;
using common::Regex;
namespace fl = engine::memory::fact_ledger;

// How far past the end of a number, in text positions, its unit is looked for.
constexpr std::int64_t kUnitWindow = 24;

// Whole words only: "about 30" matches and "roundabout 30" does not.
const Regex& approx_re() {
  static const Regex re(R"(\b(?:about|around|approximately|roughly|nearly|almost)\b)", {.caseless = true});
  return re;
}

// Values are compared with ==, so both sides go through this first; 0.1 + 0.2 and 0.3 then become
// the same double.
double round6(double v) { return common::py_round(v, 6); }

// One fact row of the session as matching sees it.
struct FactView {
  std::int64_t event_id;
  double value;
  std::string unit;
  std::string norm_quote;
  std::int64_t valid;
  // The number of the value as spoken, read as anchors are: a row whose
  // stored number was computed from it (a share, a price each, a
  // magnitude) still carries that anchor.
  std::optional<double> spoken;
  // The certificate's positions count from span_start, and span_start counts from the start of the
  // turn; any of the three may be absent.
  std::optional<std::int64_t> span_start, cert_start, cert_end;
};

// Superseded rows are included, so a number whose fact was later replaced can still be bound. The
// left join keeps facts without a certificate, with valid as 0.
std::vector<FactView> load_facts(core::Connection& conn, const std::string& sid) {
  std::vector<FactView> facts;
  for (const auto& r : conn.query(
           "SELECT f.event_id, f.value_num, f.unit, f.quote, COALESCE(c.valid, 0), f.span_start, c.anchor_start, "
           "c.anchor_end, f.value_text FROM fl_fact_events f LEFT JOIN fl_binding_certificates c ON c.event_id = f.event_id "
           "WHERE f.session_id = ? AND f.row_state IN ('active', 'superseded') AND f.dedup_of IS NULL "
           "AND f.value_num IS NOT NULL ORDER BY f.event_id",
           {sid})) {
    std::optional<double> spoken;
    const auto said = readings::enumerate_anchor_mentions(common::drop_invalid_utf8(r[8].opt_text().value_or("")));
    // Only the first number in the value text counts; without one, spoken stays empty and the
    // stored value alone decides.
    if (!said.empty()) spoken = round6(said.front().value);
    facts.push_back({r[0].as_int(), round6(r[1].as_double()), r[2].opt_text().value_or(""),
                     fl::_norm_ws(r[3].opt_text().value_or("")), r[4].opt_int().value_or(0), spoken, r[5].opt_int(),
                     r[6].opt_int(), r[7].opt_int()});
  }
  return facts;
}

struct TurnRow {
  std::int64_t turn_id;
  std::string role;
  std::string content;
};

// Turn order decides which of two equal mentions claims a fact first. Anchor positions refer to
// the text after invalid UTF-8 is dropped, not to the stored bytes.
std::vector<TurnRow> load_turns(core::Connection& conn, const std::string& sid) {
  std::vector<TurnRow> turns;
  for (const auto& r :
       conn.query("SELECT turn_id, role, content FROM fl_turns WHERE session_id = ? ORDER BY turn_idx", {sid}))
    turns.push_back({r[0].as_int(), r[1].opt_text().value_or(""),
                     common::drop_invalid_utf8(r[2].opt_text().value_or(""))});
  return turns;
}

// event_id is set only for "bound", and reason only for the other statuses.
struct Binding {
  std::string status;
  std::optional<std::int64_t> event_id;
  std::int64_t certified = 0;
  std::optional<std::string> reason;
};

// Filters the unclaimed facts by number, unit and source text, then binds only if a single
// candidate is left. An ambiguous or unbound result claims nothing, so those facts stay open to
// later mentions.
Binding match(const std::vector<FactView>& facts, std::unordered_set<std::int64_t>& used,
              const readings::AnchorMention& m, const std::string& unit, const std::string& context) {
  const std::string norm_context = fl::_norm_ws(context);
  const double value = round6(m.value);
  std::vector<const FactView*> exact, loose;
  for (const auto& f : facts) {
    // An empty spoken never equals a number, so it cannot admit a fact. A fact storing 12.5 whose
    // text said 25 passes for a mention of 25 as well as for one of 12.5.
    if (used.count(f.event_id) || (f.value != value && f.spoken != value)) continue;
    // Units reject a fact only when both are known and differ; an unknown unit on either side lets
    // it through.
    if (!unit.empty() && !f.unit.empty() && unit != f.unit) continue;
    // An empty string is found in every string, so without this check a fact with no quote would
    // match any sentence.
    if (f.norm_quote.empty() || norm_context.empty()) continue;
    // Containment is accepted both ways, as a quote may be part of the sentence or run beyond it.
    if (f.norm_quote.find(norm_context) == std::string::npos && norm_context.find(f.norm_quote) == std::string::npos)
      continue;
    // With span_start 40 and a certificate over 5 to 7, the mention must lie at exactly 45 to 47.
    const bool is_exact = f.valid && f.span_start && f.cert_start && f.cert_end &&
                          *f.span_start + *f.cert_start == m.anchor_start &&
                          *f.span_start + *f.cert_end == m.anchor_end;
    (is_exact ? exact : loose).push_back(&f);
  }
  // Exact candidates displace the loose ones: one exact and three loose bind to the exact one,
  // while two exact are ambiguous. This separates facts that share a sentence and a value but sit
  // at different places in it.
  const auto& matches = exact.empty() ? loose : exact;
  if (matches.size() == 1) {
    used.insert(matches.front()->event_id);
    return {"bound", matches.front()->event_id, matches.front()->valid ? 1 : 0, std::nullopt};
  }
  if (matches.size() > 1) return {"ambiguous", std::nullopt, 0, "multiple rows match anchor"};
  return {"unbound", std::nullopt, 0, "no value/unit/source-context row"};
}

std::string cp_window(const std::string& text, const common::CpIndex& idx, std::int64_t from, std::int64_t to) {
  const std::size_t b0 = idx.byte(from), b1 = idx.byte(to);
  return b1 > b0 ? text.substr(b0, b1 - b0) : std::string();
}

// These three values also appear in status_to_disposition and in the SQL of
// assert_census_complete; a change to one has to be made in all.
bool in_closed_set(const std::string& d) { return d == "bound" || d == "excluded-by-policy" || d == "unresolved"; }

}  // namespace

// The base class is initialised before inv_, so the message is built while inv still holds its
// data and the move comes last.
CensusIncompleteError::CensusIncompleteError(Json inv)
    : std::runtime_error([&] {
        const auto count = [&](const char* key) { return inv.contains(key) ? common::py_repr(inv[key]) : "None"; };
        const auto missing = inv.contains("missing") && inv["missing"].is_array() ? inv["missing"].size() : 0;
        return "census incomplete session=" + count("session_id") + " detected=" + count("n_detected") +
               " rows=" + count("n_coverage_rows") + " with_disposition=" + count("n_with_disposition") +
               " missing=" + std::to_string(missing);
      }()),
      inv_(std::move(inv)) {}

// Both "unbound" and "ambiguous" become "unresolved", as does any status not named here.
std::string status_to_disposition(std::string_view status) {
  if (status == "bound") return "bound";
  if (status == "ignored") return "excluded-by-policy";
  return "unresolved";
}

// Replaces the session's earlier rows, so it can be run repeatedly. With strict, an incomplete
// census throws; otherwise it only shows in the report.
Json rebuild_anchor_coverage(core::Connection& conn, std::string_view session_id, bool strict) {
  const std::string sid(session_id);
  conn.execute("DELETE FROM fl_assistant_claims WHERE session_id = ?", {sid});
  conn.execute("DELETE FROM fl_anchor_coverage WHERE session_id = ?", {sid});
  const auto facts = load_facts(conn, sid);
  // Kept across all turns, so a fact is bound at most once per session: if 30 is said twice and
  // one fact fits both, the first mention is bound and the second is unbound.
  std::unordered_set<std::int64_t> used;
  Json counts = {{"bound", 0}, {"unbound", 0}, {"ambiguous", 0}, {"ignored", 0}};
  Json dispositions = {{"bound", 0}, {"excluded-by-policy", 0}, {"unresolved", 0}};
  std::int64_t detected = 0;

  for (const auto& turn : load_turns(conn, sid)) {
    const auto mentions = readings::enumerate_anchor_mentions(turn.content);
    if (mentions.empty()) continue;
    const common::CpIndex idx(turn.content);
    const auto date_spans = date_time_spans(turn.content, idx);
    for (const auto& m : mentions) {
      ++detected;
      const std::string context(common::strip(m.sentence));
      // The window starts at the number itself so that normalize_value sees number and unit
      // together: a mention at 10 to 12 is read from 10 to 36.
      const auto unit = readings::normalize_value(
                            std::string_view(cp_window(turn.content, idx, m.anchor_start, m.anchor_end + kUnitWindow)))
                            .unit;
      // The whole sentence is tested, so a single "about" makes every number in it approximate.
      const std::string precision = approx_re().contains(context) ? "approximate" : "exact";
      Binding b;
      // Role and date are tested before match, so an excluded mention never uses up a fact. A turn
      // whose role is null reads as empty and is excluded too.
      if (turn.role != "user") {
        b = {"ignored", std::nullopt, 0, "excluded-role"};
      } else if (std::any_of(date_spans.begin(), date_spans.end(), [&](const CpSpan& s) {
                   // The mention must lie wholly inside the span: for a span of 10 to 20, one at
                   // 15 to 17 is ignored and one at 18 to 22 goes on to match.
                   return s.first <= m.anchor_start && m.anchor_end <= s.second;
                 })) {
        b = {"ignored", std::nullopt, 0, "date-time-or-designation"};
      } else {
        b = match(facts, used, m, unit.value_or(""), context);
      }
      const std::string disposition = status_to_disposition(b.status);
      conn.execute(
          "INSERT INTO fl_anchor_coverage(session_id, turn_id, role, anchor_text, anchor_start, anchor_end, value_num, "
          "unit, precision, status, disposition, event_id, binding_certified, reason) "
          "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
          {sid, turn.turn_id, turn.role, m.raw, m.anchor_start, m.anchor_end, m.value, unit, precision, b.status,
           disposition, b.event_id, b.certified, b.reason});
      // Every status match can return needs a starting entry in counts, because get on a null JSON
      // value throws.
      counts[b.status] = counts[b.status].get<std::int64_t>() + 1;
      dispositions[disposition] = dispositions[disposition].get<std::int64_t>() + 1;
      // Assistant numbers have just been recorded as ignored coverage; they are kept here as
      // claims as well, which other non-user roles are not.
      if (turn.role == "assistant")
        conn.execute(
            "INSERT INTO fl_assistant_claims(session_id, turn_id, quote, anchor_text, anchor_start, anchor_end, "
            "value_num, unit) VALUES (?,?,?,?,?,?,?,?)",
            {sid, turn.turn_id, context, m.raw, m.anchor_start, m.anchor_end, m.value, unit});
    }
  }
  // Runs ahead of the strict check, so a CensusIncompleteError does not keep the rebuilt rows from
  // being committed.
  ledger::commit_write(conn);

  Json census = assert_census_complete(conn, sid);
  Json report = counts;
  report["disposition"] = dispositions;
  report["census_complete"] = census["ok"];
  report["n_detected"] = detected;
  report["census"] = census;
  if (strict && !census["ok"].get<bool>()) throw CensusIncompleteError(census);
  return report;
}

// Does not throw on an incomplete census; the caller has to look at "ok".
Json assert_census_complete(core::Connection& conn, std::string_view session_id) {
  const std::string sid(session_id);
  std::int64_t detected = 0;
  Json missing = Json::array();
  for (const auto& turn : load_turns(conn, sid)) {
    for (const auto& m : readings::enumerate_anchor_mentions(turn.content)) {
      ++detected;
      // Looked up by turn and both positions, so a row shifted by one position counts as absent.
      const auto row = conn.query_one(
          "SELECT disposition, status FROM fl_anchor_coverage WHERE turn_id = ? AND anchor_start = ? AND anchor_end = ?",
          {turn.turn_id, m.anchor_start, m.anchor_end});
      std::string reason;
      if (!row) {
        reason = "no_coverage_row";
      } else {
        const auto d = (*row)[0].opt_text();
        if (!d || !in_closed_set(*d)) reason = "bad_disposition=" + (d ? common::py_repr(*d) : std::string("None"));
      }
      if (reason.empty()) continue;
      missing.push_back(Json{{"turn_id", turn.turn_id}, {"role", turn.role}, {"start", m.anchor_start},
                             {"end", m.anchor_end}, {"raw", m.raw}, {"reason", reason}});
    }
  }
  const auto rows = conn.scalar("SELECT COUNT(*) FROM fl_anchor_coverage WHERE session_id = ?", {sid})->as_int();
  const auto with_disposition =
      conn.scalar("SELECT COUNT(*) FROM fl_anchor_coverage WHERE session_id = ? AND disposition IN "
                  "('bound', 'excluded-by-policy', 'unresolved')",
                  {sid})
          ->as_int();
  // The row count catches what the missing list cannot: with 5 mentions and 6 rows nothing is
  // missing, yet ok is false. A session without mentions or rows passes.
  const bool ok = missing.empty() && detected == rows && with_disposition == rows;
  return Json{{"ok", ok},
              {"session_id", sid},
              {"n_detected", detected},
              {"n_coverage_rows", rows},
              {"n_with_disposition", with_disposition},
              {"missing", missing}};
}

// "The boss has 3 cats" gives "bo" and "cat": two words are stop words, 3 is too short, and every
// trailing s is removed.
std::set<std::string> _tokens(std::string_view text) {
  static const Regex token("[a-z0-9_]{3,}");
  static const std::set<std::string> stop = {"and",  "did",  "for",  "from", "had",  "has",   "have", "many", "much",
                                             "that", "the",  "this", "was",  "were", "what",  "when", "where", "with"};
  std::set<std::string> out;
  const std::string low = common::lower(common::drop_invalid_utf8(text));
  for (const auto& m : token.find_all(low)) {
    std::string t(m.str());
    // Tested before the trailing s is removed, so "has" is dropped while "whats" is kept as
    // "what".
    if (stop.count(t)) continue;
    while (!t.empty() && t.back() == 's') t.pop_back();
    out.insert(t);
  }
  return out;
}

}  // namespace engine::memory::certification
