/*
 * Finds facts and names that may refer to the same thing. One pass gives each eligible fact a
 * signature built from its type, day, value, entity and predicate, and facts with equal signatures
 * share a cluster id. Another reads user turns for phrases that tie a name to a role and stores
 * the pair as an alias with its quote. alias_groups labels active entities that share a word stem.
 * All three rest on the same normalisation, so changing _norm or the stemming shifts what counts
 * as equal.
 */
#include "tessary_orvo/memory/entities/entity_resolution.hpp"

#include <algorithm>
#include <map>
#include <sstream>

#include "common/hashing.hpp"
#include "common/json_text.hpp"
#include "common/logging.hpp"
#include "common/pytext.hpp"
#include "common/regex.hpp"
#include "tessary_orvo/errors.hpp"
#include "tessary_orvo/memory/ledger/batch.hpp"

namespace tessary_orvo::memory::entities::entity_resolution {

namespace {

auto logger() { return common::named_logger("tessary_orvo.memory.entity_resolution"); }

bool is_stop(std::string_view token) {
  static const std::set<std::string, std::less<>> stop = {"in",  "an", "new", "to",  "for", "from", "of",  "my",
                                                          "and", "old", "the", "a",  "on",  "at",   "with"};
  return stop.count(token) > 0;
}

bool token_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '\''; }

/// Stems of a normalised text in text order, repeats kept. The token pattern
/// is ASCII, so every byte of a multi-byte character separates tokens.
std::vector<std::string> stem_list(std::string_view normed) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < normed.size()) {
    if (!token_char(normed[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < normed.size() && token_char(normed[j])) ++j;
    const std::string_view token = normed.substr(i, j - i);
    // The length is taken before the trailing s is cut, so "bus" passes with three bytes and
    // yields "bu", while "tv" is dropped. An apostrophe belongs to the token: "mom's" gives
    // "mom'".
    if (token.size() >= 3 && !is_stop(token)) {
      std::string stem(token);
      while (!stem.empty() && stem.back() == 's') stem.pop_back();
      out.push_back(std::move(stem));
    }
    i = j;
  }
  return out;
}

const common::Regex& reoccurrence() {
  static const common::Regex re(R"(\b(?:again|another|one\s+more|once\s+more|second|third|next)\b)",
                                common::Regex::Options{.caseless = true});
  return re;
}

const common::Regex& remention() {
  static const common::Regex re(
      R"(\b(?:the\s+same|that\s+same|this\s+same|aforementioned|previously\s+mentioned|as\s+i\s+mentioned|as\s+noted\s+earlier)\b)",
      common::Regex::Options{.caseless = true});
  return re;
}

}  // namespace

// Trims, lower-cases and reduces each run of whitespace to one space: "  Road   Bike " becomes
// "road bike". A missing text gives an empty string.
std::string _norm(std::optional<std::string_view> s) {
  const std::string lowered = common::lower(common::strip(s.value_or("")));
  std::string out;
  for (const auto& piece : common::split_whitespace(lowered)) {
    if (!out.empty()) out += ' ';
    out += piece;
  }
  return out;
}

// As a set the stems lose their text order and repeats; callers that need the last word use
// stem_list instead.
std::set<std::string> _stems(std::optional<std::string_view> s) {
  const auto list = stem_list(_norm(s));
  return std::set<std::string>(list.begin(), list.end());
}

// A NULL number gives no signature part, while text that does not parse as a number throws
// ValueError, which assign_event_clusters catches for each row.
std::optional<ValueSig> _value_sig(const quillmere::Value& vnum, std::optional<std::string_view> unit) {
  double value = 0.0;
  switch (vnum.type()) {
    case quillmere::Value::Type::null:
      return std::nullopt;
    case quillmere::Value::Type::integer:
    case quillmere::Value::Type::real:
      value = vnum.as_double();
      break;
    default: {
      const std::string& text = vnum.as_text();
      const auto parsed = common::parse_float(text);
      if (!parsed) throw ValueError("could not convert string to float: " + common::py_repr(text));
      value = *parsed;
    }
  }
  // Rounding and lower-casing let near-equal amounts agree: 19.999 with "USD" and 20 with "usd"
  // both give 20 and "usd".
  return ValueSig{common::py_round(value, 2), common::lower(unit.value_or(""))};
}

std::string discourse_signal(std::optional<std::string_view> text) {
  const std::string_view t = text.value_or("");
  // Reoccurrence is tested first and wins when both kinds of phrase occur: "the same trip again"
  // is a reoccurrence, not a remention.
  if (reoccurrence().contains(t)) return "reoccurrence";
  if (remention().contains(t)) return "remention";
  return "neutral";
}

// Hashes five parts into a 24-digit hex id, or gives nothing when the event type or day is
// missing. A purchase on "2024-03-05T09:30" of 19.999 "USD", entity "new road bikes", predicate
// "bought", is reduced to purchase, 2024-03-05, 20 with usd, bike and bought.
std::optional<std::string> collision_signature(std::optional<std::string_view> event_type,
                                               std::optional<std::string_view> day, const quillmere::Value& value_num,
                                               std::optional<std::string_view> unit,
                                               std::optional<std::string_view> entity,
                                               std::optional<std::string_view> predicate) {
  if (!event_type || event_type->empty() || !day || day->empty()) return std::nullopt;
  const auto heads = stem_list(_norm(entity));
  // The last stem in text order stands for the entity, so "new road bikes" and "bike" share the
  // head "bike". No stems gives an empty head, not a missing signature.
  const std::string head = heads.empty() ? std::string() : heads.back();
  const auto pstems = _stems(predicate);
  // The set is sorted, so this is the alphabetically first stem, not the first in the text: "paid
  // monthly rent" gives "monthly".
  const std::string pred = pstems.empty() ? std::string() : *pstems.begin();
  const auto vs = _value_sig(value_num, unit);
  // The exact text decides the hash. Changing the order, quoting, number format or separators
  // gives the same fact a different id, and the next pass would rewrite the stored ones.
  std::string text = "(" + common::py_repr(*event_type) + ", " + common::py_repr(common::cp_head(*day, 10)) + ", ";
  text += vs ? "(" + common::float_repr(vs->value) + ", " + common::py_repr(vs->unit) + ")" : std::string("None");
  text += ", " + common::py_repr(head) + ", " + common::py_repr(pred) + ")";
  return common::sha256_hex(text).substr(0, 24);
}

// Recomputes the signature of each active or superseded fact that is not marked as a duplicate,
// and returns how many rows changed.
std::int64_t assign_event_clusters(quillmere::Connection& conn) {
  const auto rows = conn.query(
      "SELECT f.event_id,f.event_type,COALESCE(f.t_valid,substr(s.t_occurred,1,10)),f.value_num,f.unit,f.entity,"
      "f.predicate,f.event_cluster_id FROM fl_fact_events f LEFT JOIN fl_sessions s ON s.session_id=f.session_id "
      "WHERE f.row_state IN ('active','superseded') AND f.dedup_of IS NULL");
  std::int64_t written = 0;
  std::vector<std::int64_t> unreadable;
  for (const auto& row : rows) {
    const std::int64_t event_id = row[0].as_int();
    std::optional<std::string> sig;
    try {
      sig = collision_signature(row[1].opt_text(), row[2].opt_text(), row[3], row[4].opt_text(), row[5].opt_text(),
                                row[6].opt_text());
    } catch (const ValueError&) {
      // One unreadable value must not fail every later activation of every
      // project: the row proposes no collision and the pass goes on.
      unreadable.push_back(event_id);
    }
    // Rows already holding the right id are not written, so a repeated pass over unchanged facts
    // writes nothing. A missing signature equals a stored NULL; if an old id is still there, the
    // update clears it.
    if (sig == row[7].opt_text()) continue;
    conn.execute("UPDATE fl_fact_events SET event_cluster_id=? WHERE event_id=?", {sig, event_id});
    ++written;
  }
  if (!unreadable.empty()) {
    std::sort(unreadable.begin(), unreadable.end());
    std::string ids;
    for (const auto id : unreadable) ids += (ids.empty() ? "" : ", ") + std::to_string(id);
    logger()->warn("collision signature skipped for unreadable value_num: event ids [{}]", ids);
  }
  ledger::commit_write(conn);
  return written;
}

// --- Resolution tables, witnessed aliases, alias groups ------------------------

const std::string_view ER_SCHEMA = R"SQL(
CREATE TABLE IF NOT EXISTS er_coref_decisions (
    decision_id INTEGER PRIMARY KEY,
    mention_a INTEGER NOT NULL,
    mention_b INTEGER NOT NULL,
    label TEXT NOT NULL CHECK(label IN ('same','different','unsure')),
    witness_span TEXT,
    method TEXT NOT NULL,
    t_decided TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_er_pair ON er_coref_decisions(mention_a, mention_b);
CREATE TABLE IF NOT EXISTS er_alias_evidence (
    alias TEXT NOT NULL,
    canonical TEXT NOT NULL,
    session_id TEXT NOT NULL,
    turn_id INTEGER,
    quote TEXT NOT NULL,
    method TEXT NOT NULL,
    PRIMARY KEY (alias, canonical, session_id, quote)
);
)SQL";

namespace {

struct AliasPattern {
  const char* method;
  common::Regex re;
};

// The three sentence shapes that link a name to a role. "Anna, my sister, called" fits the first,
// "Anna is my sister." the second and "my sister is Anna." the third. Matching is case-sensitive,
// because a capital letter is what marks a name.
const std::vector<AliasPattern>& alias_patterns() {
  static const std::vector<AliasPattern> patterns = [] {
    const std::string name = R"((?:Dr\.?\s+)?[A-Z][A-Za-z'-]+(?:\s+[A-Z][A-Za-z'-]+){0,2})";
    // One letter plus 2 to 50 more characters, matched lazily, so the role ends at the earliest
    // point where the rest of the pattern fits.
    const std::string role = R"([A-Za-z][A-Za-z -]{2,50}?)";
    // The leading parenthesis closes the group left open before it: role in the first two
    // patterns, name in the third. The lookahead then demands punctuation or the end of the text
    // without consuming it.
    const std::string tail = R"()(?=$|[,.;!?]))";
    std::vector<AliasPattern> out;
    out.push_back({"appositive", common::Regex(R"(\b(?P<name>)" + name + R"(),\s+(?:who\s+is\s+)?my\s+(?P<role>)" +
                                               role + tail)});
    out.push_back({"copula-name-first",
                   common::Regex(R"(\b(?P<name>)" + name + R"()\s+is\s+my\s+(?P<role>)" + role + tail)});
    out.push_back({"copula-role-first",
                   common::Regex(R"(\bmy\s+(?P<role>)" + role + R"()\s+is\s+(?P<name>)" + name + tail)});
    return out;
  }();
  return patterns;
}

const common::Regex& leading_article() {
  static const common::Regex re(R"(^(?:the|a|an)\s+)");
  return re;
}

}  // namespace

// Scans the user turns of one session, or of all sessions when the id is missing or empty, and
// returns the number of matches that added at least one row.
std::int64_t harvest_witnessed_aliases(quillmere::Connection& conn, std::optional<std::string_view> session_id) {
  // Must run before the inserts below, which write to er_alias_evidence; IF NOT EXISTS makes
  // repeating it harmless.
  conn.executescript(ER_SCHEMA);
  std::string sql = "SELECT turn_id,session_id,content FROM fl_turns WHERE role='user'";
  quillmere::Params params;
  if (session_id && !session_id->empty()) {
    sql += " AND session_id=?";
    params = {*session_id};
  }
  std::int64_t count = 0;
  for (const auto& turn : conn.query(sql, params)) {
    const std::string content = turn[2].opt_text().value_or("");
    const std::string turn_session = turn[1].as_text();
    for (const auto& pattern : alias_patterns()) {
      const std::size_t name_group = pattern.re.group_index("name");
      const std::size_t role_group = pattern.re.group_index("role");
      for (const auto& m : pattern.re.find_all(content)) {
        const std::string canonical = _norm(m.str(name_group));
        // The article is removed after normalising, so the pattern needs lower case only: "The
        // Boss" and "boss" give the same alias.
        const std::string alias = leading_article().replace_literal(_norm(m.str(role_group)), "", 1);
        if (canonical.empty() || alias.empty() || canonical == alias) continue;
        const std::string quote(common::strip(m.str(0)));
        // The change counter is compared across all three inserts. A match whose inserts are all
        // ignored as already present leaves it unchanged and is not counted.
        const std::int64_t before = conn.total_changes();
        const auto proj =
            conn.scalar("SELECT COALESCE(project_id,'default') FROM fl_sessions WHERE session_id=?", {turn_session});
        const std::string project = proj && !proj->is_null() ? proj->as_text() : "default";
        conn.execute(
            "INSERT OR IGNORE INTO fl_entity_aliases(project_id,alias,canonical,kind) VALUES (?,?,?,'witnessed-role')",
            {project, alias, canonical});
        // The key leaves out turn_id, so the same quote repeated in a later turn of the session
        // keeps the turn recorded first.
        conn.execute(
            "INSERT OR IGNORE INTO er_alias_evidence(alias,canonical,session_id,turn_id,quote,method) VALUES "
            "(?,?,?,?,?,?)",
            {alias, canonical, turn_session, turn[0], quote, pattern.method});
        conn.execute(
            "INSERT OR IGNORE INTO fl_entity_semantic_types(project_id,entity,semantic_type,source,confidence) VALUES "
            "(?,?,'person','graph',0.95)",
            {project, canonical});
        if (conn.total_changes() > before) ++count;
      }
    }
  }
  ledger::commit_write(conn);
  return count;
}

// Maps an entity to the stem it shares with at least one other entity of the same event type.
// Entities that share none are absent from the result.
std::map<std::string, std::string> alias_groups(quillmere::Connection& conn, std::int64_t /*min_shared*/) {
  // Buckets keyed by (stem, event type), in order of first use.
  std::vector<std::pair<std::string, std::vector<std::string>>> buckets;
  // Finds a bucket's index by key, while the vector keeps the order of first use that settles ties
  // between labels below.
  std::map<std::pair<std::string, std::string>, std::size_t> at;
  for (const auto& row : conn.query("SELECT DISTINCT entity, event_type FROM fl_active_facts")) {
    const std::string entity = row[0].opt_text().value_or("");
    const std::string event_type = row[1].opt_text().value_or("");
    for (const auto& stem : _stems(entity)) {
      const auto key = std::make_pair(stem, event_type);
      auto it = at.find(key);
      if (it == at.end()) {
        it = at.emplace(key, buckets.size()).first;
        buckets.push_back({stem, {}});
      }
      auto& members = buckets[it->second].second;
      if (std::find(members.begin(), members.end(), entity) == members.end()) members.push_back(entity);
    }
  }
  std::map<std::string, std::string> labels;
  for (const auto& [stem, members] : buckets) {
    if (members.size() < 2) continue;
    // An entity in several buckets takes the longest stem, and the earlier one on a tie. With
    // "gym", "gym membership" and "membership card" under one event type, "gym membership" first
    // gets or meets "gym" but ends with "membership", as does "membership card", while "gym" keeps
    // "gym".
    for (const auto& entity : members) {
      auto it = labels.find(entity);
      if (it == labels.end())
        labels.emplace(entity, stem);
      else if (common::cp_len(stem) > common::cp_len(it->second))
        it->second = stem;
    }
  }
  return labels;
}

}  // namespace tessary_orvo::memory::entities::entity_resolution
