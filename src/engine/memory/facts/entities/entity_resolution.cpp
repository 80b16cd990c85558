/*
 * Turns ledger fact rows into short digests of what they state, then uses equal digests to find
 * rows that may tell of the same event. Text first goes through one normal form and one stemmer,
 * whose output feeds the digests, the entity groups and the overlap test between two rows. The
 * digest pass stores its result on the fact row, fed by a trigger-kept work list; the pairing code
 * prefers that stored digest and computes one only where it is missing. Proposals are plain values
 * that can be counted, tried inside a savepoint or written for good. Harvesting person aliases
 * from user turns is a separate path that shares the normal form and the resolution tables.
 */
#include "engine/memory/facts/entities/entity_resolution.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <sstream>

#include "common/hashing.hpp"
#include "common/json_text.hpp"
#include "common/logging.hpp"
#include "common/pytext.hpp"
#include "engine/memory/facts/fact_ledger/provenance.hpp"
#include "common/regex.hpp"
#include "engine/errors.hpp"
#include "engine/memory/base/ledger/batch.hpp"
#include "engine/memory/base/readings/lexical_features.hpp"

namespace engine::memory::entities::entity_resolution {

namespace {

auto logger() { return common::named_logger("tessary_orvo.memory.entity_resolution"); }

// The transparent comparator lets a string_view be looked up without building a string. In
// stem_list the length test already cuts the one- and two-letter entries, so the words that matter
// there are new, for, from, and, old, the and with.
bool is_stop(std::string_view token) {
  static const std::set<std::string, std::less<>> stop = {"in",  "an", "new", "to",  "for", "from", "of",  "my",
                                                          "and", "old", "the", "a",  "on",  "at",   "with"};
  return stop.count(token) > 0;
}

// Knows lower case only, so callers must pass the _norm form: raw "Sarah" would lose its first
// letter and give "arah".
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
    // Length is tested before the trailing s is cut, so a stem may be shorter than three
    // characters: "gas" gives "ga" and "boss" gives "bo". The cut stops at the first other
    // character, so "sister's" gives "sister'" with its apostrophe. The emptiness test in the loop
    // is needed for a token such as "sss", which is used up entirely.
    if (token.size() >= 3 && !is_stop(token)) {
      std::string stem(token);
      while (!stem.empty() && stem.back() == 's') stem.pop_back();
      out.push_back(std::move(stem));
    }
    i = j;
  }
  return out;
}

}  // namespace

// An absent text and an empty one give the same empty result, so code built on this cannot tell
// them apart.
std::string _norm(std::optional<std::string_view> s) { return fact_ledger::_norm_ws(s.value_or("")); }

// The set drops text order and repeats. Code that needs the last word of a text, as
// collision_signature does, has to use stem_list instead.
std::set<std::string> _stems(std::optional<std::string_view> s) {
  const auto list = stem_list(_norm(s));
  return std::set<std::string>(list.begin(), list.end());
}

std::optional<ValueSig> _value_sig(const core::Value& vnum, std::optional<std::string_view> unit) {
  double value = 0.0;
  switch (vnum.type()) {
    case core::Value::Type::null:
      return std::nullopt;
    case core::Value::Type::integer:
    case core::Value::Type::real:
      value = vnum.as_double();
      break;
    default: {
      const std::string& text = vnum.as_text();
      const auto parsed = common::parse_float(text);
      if (!parsed) throw ValueError("could not convert string to float: " + common::py_repr(text));
      value = *parsed;
    }
  }
  // Rounding and lower-casing let small differences in writing compare equal: 12.004 "KM" and 12
  // "km" both become 12.0 with "km". Units are not converted, so 1 km and 1000 m stay different.
  return ValueSig{common::py_round(value, 2), common::lower(unit.value_or(""))};
}

std::optional<std::string> collision_signature(std::optional<std::string_view> event_type,
                                               std::optional<std::string_view> day, const core::Value& value_num,
                                               std::optional<std::string_view> unit,
                                               std::optional<std::string_view> entity,
                                               std::optional<std::string_view> predicate) {
  // Tested before the value is read, so a row without an event type or day yields no signature and
  // cannot throw over a bad value.
  if (!event_type || event_type->empty() || !day || day->empty()) return std::nullopt;
  const auto heads = stem_list(_norm(entity));
  // The last stem stands for the entity, as English phrases tend to end in their main noun: "my
  // new road bike" leaves "road" and "bike", and "bike" is used. "Blue bike" therefore gets the
  // same head.
  const std::string head = heads.empty() ? std::string() : heads.back();
  // The smallest of the predicate's stems (the first of their sorted set).
  const auto pstems = stem_list(_norm(predicate));
  const std::string pred = pstems.empty() ? std::string() : *std::min_element(pstems.begin(), pstems.end());
  const auto vs = _value_sig(value_num, unit);
  // The digest is taken over text in the layout of a Python tuple, for example ('purchase',
  // '2023-05-01', (120.0, 'usd'), 'bike', 'bought'). A change in quoting, spacing, number format
  // or field order changes the digests, while rows off the work list keep the old ones and would
  // no longer match new rows. A NULL value is written as None, so two rows without a value can
  // still share a signature.
  std::string text = "(" + common::py_repr(*event_type) + ", " + common::py_repr(common::cp_head(*day, 10)) + ", ";
  text += vs ? "(" + common::float_repr(vs->value) + ", " + common::py_repr(vs->unit) + ")" : std::string("None");
  text += ", " + common::py_repr(head) + ", " + common::py_repr(pred) + ")";
  return common::sha256_hex(text).substr(0, 24);
}

namespace {

// The cluster pass's work list, beside the ledger and not part of its
// format: the fact rows whose signature may differ from the stored one (new
// rows, rows changed in a column the signature or the pass's selection reads
// or in the stored signature itself, rows whose session came, went or
// changed its date). A signature depends on its own row and session alone,
// so every other row already holds its own. Filled with every row when it is
// created.
constexpr std::array<std::string_view, 6> kClusterWorkList = {
    "CREATE TABLE IF NOT EXISTS erw_cluster_unread (event_id INTEGER PRIMARY KEY)",
    R"SQL(CREATE TRIGGER IF NOT EXISTS erw_cluster_fact_ai AFTER INSERT ON fl_fact_events BEGIN
    INSERT OR IGNORE INTO erw_cluster_unread(event_id) VALUES (new.event_id);
END)SQL",
    R"SQL(CREATE TRIGGER IF NOT EXISTS erw_cluster_fact_au AFTER UPDATE OF
    event_id, session_id, event_type, t_valid, value_num, unit, entity, predicate, row_state, dedup_of,
    event_cluster_id ON fl_fact_events BEGIN
    INSERT OR IGNORE INTO erw_cluster_unread(event_id) VALUES (new.event_id);
END)SQL",
    R"SQL(CREATE TRIGGER IF NOT EXISTS erw_cluster_session_ai AFTER INSERT ON fl_sessions BEGIN
    INSERT OR IGNORE INTO erw_cluster_unread(event_id)
        SELECT event_id FROM fl_fact_events WHERE session_id = new.session_id;
END)SQL",
    R"SQL(CREATE TRIGGER IF NOT EXISTS erw_cluster_session_au AFTER UPDATE OF session_id, t_occurred ON fl_sessions BEGIN
    INSERT OR IGNORE INTO erw_cluster_unread(event_id)
        SELECT event_id FROM fl_fact_events WHERE session_id IN (old.session_id, new.session_id);
END)SQL",
    R"SQL(CREATE TRIGGER IF NOT EXISTS erw_cluster_session_ad AFTER DELETE ON fl_sessions BEGIN
    INSERT OR IGNORE INTO erw_cluster_unread(event_id)
        SELECT event_id FROM fl_fact_events WHERE session_id = old.session_id;
END)SQL",
};

// Counts by name, so the names in this query and the entries of kClusterWorkList must be changed
// together. If they drift apart, the count no longer equals the array size and the list is taken
// as incomplete.
std::int64_t cluster_work_list_objects(core::Connection& conn) {
  return conn
      .scalar("SELECT count(*) FROM sqlite_master WHERE name IN ('erw_cluster_unread', 'erw_cluster_fact_ai', "
              "'erw_cluster_fact_au', 'erw_cluster_session_ai', 'erw_cluster_session_au', 'erw_cluster_session_ad')")
      ->as_int();
}

}  // namespace

void apply_cluster_work_list(core::Connection& conn) {
  // With all objects in place this returns before the commit below, so a repeated call leaves the
  // caller's open transaction alone.
  if (cluster_work_list_objects(conn) == static_cast<std::int64_t>(kClusterWorkList.size())) return;
  // Has to be asked before the CREATE statements run, because afterwards the table exists in
  // either case and the first fill would be skipped.
  const bool fresh = !conn.scalar("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'erw_cluster_unread'");
  for (const auto statement : kClusterWorkList) conn.execute(statement);
  if (fresh) conn.execute("INSERT OR IGNORE INTO erw_cluster_unread(event_id) SELECT event_id FROM fl_fact_events");
  ledger::commit_write(conn);
}

std::int64_t assign_event_clusters(core::Connection& conn) {
  // A partly built list counts as no list: if one trigger is missing, some changes may have gone
  // unlisted, so the pass falls back to reading the whole ledger.
  const bool listed = cluster_work_list_objects(conn) == static_cast<std::int64_t>(kClusterWorkList.size());
  // The day is the fact's own t_valid or, when that is NULL, the first ten characters of its
  // session's t_occurred. That fallback is why the triggers also watch the session table.
  const auto rows = conn.query(
      std::string("SELECT f.event_id,f.event_type,COALESCE(f.t_valid,(SELECT substr(s.t_occurred,1,10) FROM "
                  "fl_sessions s WHERE s.session_id=f.session_id)),f.value_num,f.unit,f.entity,f.predicate,"
                  "f.event_cluster_id FROM fl_fact_events f "
                  "WHERE f.row_state IN ('active','superseded') AND f.dedup_of IS NULL") +
      (listed ? " AND f.event_id IN (SELECT event_id FROM erw_cluster_unread)" : "") + " ORDER BY f.event_id");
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
    // Both sides are optional, so a row without a signature whose stored column is NULL counts as
    // unchanged. A row that has lost its signature, for example because its value became
    // unreadable, differs from the stored one and is set to NULL.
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
  // The whole list is emptied, including listed rows the selection passed over, such as marked
  // duplicates. These are not lost: a later change to row_state or dedup_of lists them again
  // through the update trigger.
  if (listed) {
    // This pass's own writes listed their rows again; what it read is done,
    // except the unreadable rows, which every pass names.
    conn.execute("DELETE FROM erw_cluster_unread");
    for (const auto id : unreadable) conn.execute("INSERT INTO erw_cluster_unread(event_id) VALUES (?)", {id});
  }
  ledger::commit_write(conn);
  return written;
}

// --- Resolution tables, witnessed aliases, alias groups ------------------------

const std::array<std::string_view, 3> ER_SCHEMA = {
    R"SQL(CREATE TABLE IF NOT EXISTS er_coref_decisions (
    decision_id INTEGER PRIMARY KEY,
    mention_a INTEGER NOT NULL,
    mention_b INTEGER NOT NULL,
    label TEXT NOT NULL CHECK(label IN ('same','different','unsure')),
    witness_span TEXT,
    method TEXT NOT NULL,
    t_decided TEXT NOT NULL DEFAULT (datetime('now'))
))SQL",
    "CREATE INDEX IF NOT EXISTS idx_er_pair ON er_coref_decisions(mention_a, mention_b)",
    R"SQL(CREATE TABLE IF NOT EXISTS er_alias_evidence (
    alias TEXT NOT NULL,
    canonical TEXT NOT NULL,
    session_id TEXT NOT NULL,
    turn_id INTEGER,
    quote TEXT NOT NULL,
    method TEXT NOT NULL,
    PRIMARY KEY (alias, canonical, session_id, quote)
))SQL",
};

void apply_er_schema(core::Connection& conn) {
  ledger::commit_write(conn);
  for (const std::string_view statement : ER_SCHEMA) conn.execute(statement);
}

namespace {

// The method text is stored with each evidence row, so renaming one separates new sightings from
// those already recorded.
struct AliasPattern {
  const char* method;
  common::Regex re;
};

// Built once, on the first call. A name is an optional "Dr" and one to three capitalised words; a
// role is 3 to 51 letters, blanks or hyphens. The tail closes the last group and demands end of
// text or punctuation after it. So "Sarah is my sister." gives the role "sister", while "my sister
// is Sarah today." gives nothing, since a blank follows the name.
const std::vector<AliasPattern>& alias_patterns() {
  static const std::vector<AliasPattern> patterns = [] {
    const std::string name = R"((?:Dr\.?\s+)?[A-Z][A-Za-z'-]+(?:\s+[A-Z][A-Za-z'-]+){0,2})";
    const std::string role = R"([A-Za-z][A-Za-z -]{2,50}?)";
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

// Lower case is enough because it is applied to a role that has already been through _norm.
const common::Regex& leading_article() {
  static const common::Regex re(R"(^(?:the|a|an)\s+)");
  return re;
}

}  // namespace

std::int64_t harvest_witnessed_aliases(core::Connection& conn, std::optional<std::string_view> session_id) {
  apply_er_schema(conn);
  std::string sql = "SELECT turn_id,session_id,content FROM fl_turns WHERE role='user'";
  core::Params params;
  if (session_id && !session_id->empty()) {
    sql += " AND session_id=?";
    params = {*session_id};
  }
  std::int64_t count = 0;
  for (const auto& turn : conn.query(sql, params)) {
    const std::string content = turn[2].opt_text().value_or("");
    const std::string turn_session = turn[1].as_text();
    for (const auto& pattern : alias_patterns()) {
      // Groups are looked up by name because the role comes before the name in one of the
      // patterns, so fixed positions would swap the two.
      const std::size_t name_group = pattern.re.group_index("name");
      const std::size_t role_group = pattern.re.group_index("role");
      for (const auto& m : pattern.re.find_all(content)) {
        const std::string canonical = _norm(m.str(name_group));
        const std::string alias = leading_article().replace_literal(_norm(m.str(role_group)), "", 1);
        // An alias equal to its own name says nothing, and an empty side could not be looked up
        // later, so neither is stored.
        if (canonical.empty() || alias.empty() || canonical == alias) continue;
        const std::string quote(common::strip(m.str(0)));
        // The change counter is read before the three inserts and compared after them. A match
        // counts once, however many of the rows were new, and harvesting the same turn again
        // counts zero because the inserts are ignored.
        const std::int64_t before = conn.total_changes();
        const auto proj =
            conn.scalar("SELECT COALESCE(project_id,'default') FROM fl_sessions WHERE session_id=?", {turn_session});
        // COALESCE in the query covers a session whose project is NULL; this covers a turn whose
        // session has no row at all.
        const std::string project = proj && !proj->is_null() ? proj->as_text() : "default";
        conn.execute(
            "INSERT OR IGNORE INTO fl_entity_aliases(project_id,alias,canonical,kind) VALUES (?,?,?,'witnessed-role')",
            {project, alias, canonical});
        // The key is alias, canonical, session and quote, without the turn. The same words
        // repeated in a later turn of the session add no second sighting, and the turn_id inserted
        // first stays.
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

// Collects entities per stem and event type, then labels those in a bucket of two or more. With
// "garden table", "garden chair" and "table lamp" under one event type, "garden table" sits in the
// buckets "garden" and "table" and takes "garden", the longer stem.
std::map<std::string, std::string> alias_groups(core::Connection& conn, std::int64_t /*min_shared*/) {
  // Buckets keyed by (stem, event type), in order of first use.
  std::vector<std::pair<std::string, std::vector<std::string>>> buckets;
  // Holds positions in buckets, not pointers, since those would dangle when the vector grows.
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
      // DISTINCT does not rule out repeats here: a NULL and an empty event type fall into the same
      // bucket. Without this check one entity could be counted twice and be labelled with nothing
      // to share the stem.
      if (std::find(members.begin(), members.end(), entity) == members.end()) members.push_back(entity);
    }
  }
  std::map<std::string, std::string> labels;
  for (const auto& [stem, members] : buckets) {
    if (members.size() < 2) continue;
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

// --- Merge proposals, impact, merge sensitivity -------------------------------

namespace {

/// One active row as the merge rules read it; the derived forms are
/// computed when a pair first needs them.
struct MergeRow {
  // proposals_of fills these members by position, so their order matters, and it is not the column
  // order of kMergeRowsSql: value and quote come last here.
  std::int64_t id;
  std::optional<std::string> entity, event_type, unit, day, predicate, stored_sig;
  core::Value value;
  std::string quote;

  // A NULL value gives nullopt, which is a valid result, so a separate flag records that the work
  // was done. The signature needs a flag for the same reason, while stems and quote always have a
  // value once computed.
  const std::optional<ValueSig>& value_sig() {
    if (!vs_done_) {
      vs_ = _value_sig(value, unit);
      vs_done_ = true;
    }
    return vs_;
  }
  const std::set<std::string>& stems() {
    if (!stems_) stems_ = _stems(entity);
    return *stems_;
  }
  const std::string& normed_quote() {
    if (!quote_) quote_ = _norm(quote);
    return *quote_;
  }
  // The day counts only on the first call, as the result is cached. That holds because a row lives
  // in one bucket and is always asked with that bucket's day. A stored signature wins; computing
  // covers rows that have none stored.
  const std::optional<std::string>& signature(std::string_view day10) {
    if (!sig_done_) {
      sig_ = stored_sig && !stored_sig->empty()
                 ? stored_sig
                 : collision_signature(event_type, day10, value, unit, entity, predicate);
      sig_done_ = true;
    }
    return sig_;
  }

  // Caches of the forms above.
  std::optional<ValueSig> vs_;
  bool vs_done_ = false;
  std::optional<std::set<std::string>> stems_;
  std::optional<std::string> quote_;
  std::optional<std::string> sig_;
  bool sig_done_ = false;
};

// Looks for the first 60 characters of each quote in the other, so long quotes match on their
// opening even if they end differently. Empty quotes are refused first, because an empty string is
// found in any text and would link unrelated rows.
bool quote_contains(const std::string& qa, const std::string& qb) {
  if (qa.empty() || qb.empty()) return false;
  return qb.find(common::cp_head(qa, 60)) != std::string::npos || qa.find(common::cp_head(qb, 60)) != std::string::npos;
}

/// The rules for one pair whose event types and days are already equal.
std::optional<MergeProposal> propose_pair(MergeRow& a, MergeRow& b, std::string_view day) {
  const auto& va = a.value_sig();
  const auto& vb = b.value_sig();
  // Values clash only when both are known. A NULL against a number passes here, but two computed
  // signatures still differ then, as one holds None and the other the number.
  if (va && vb && !(*va == *vb)) return std::nullopt;
  std::vector<std::string> shared;
  // Needs both ranges sorted, which std::set provides. The shared stems therefore also come out in
  // sorted order for the witness text.
  std::set_intersection(a.stems().begin(), a.stems().end(), b.stems().begin(), b.stems().end(),
                        std::back_inserter(shared));
  const std::string& qa = a.normed_quote();
  const std::string& qb = b.normed_quote();
  const auto sig_a = a.signature(day);
  if (!sig_a || sig_a->empty() || sig_a != b.signature(day)) return std::nullopt;
  const std::string sa = readings::discourse_signal(qa), sb = readings::discourse_signal(qb);
  if (sa == "reoccurrence" || sb == "reoccurrence") return std::nullopt;
  // Equal computed signatures carry the same head stem, so this is mainly reached when neither
  // entity yields a stem, for example when both are absent. The quotes must then link the two
  // rows.
  if (shared.empty() && !quote_contains(qa, qb)) return std::nullopt;
  std::string witness = "quote-containment";
  // Names at most four stems, for example "stems:bike,road", to keep the recorded witness short.
  if (!shared.empty()) {
    witness = "stems:";
    for (std::size_t i = 0; i < shared.size() && i < 4; ++i) witness += (i ? "," : "") + shared[i];
  }
  // A remention cue changes only the recorded method, not whether the pair is proposed.
  const bool remention = sa == "remention" || sb == "remention";
  return MergeProposal{a.id, b.id, witness, remention ? "discourse_remention" : "collision_hash", sig_a};
}

}  // namespace

namespace {

// The LEFT JOIN keeps facts without a session row, which then have a day only through their own
// t_valid. Both callers append their own clauses, so the text must end at the join, and
// proposals_of reads the columns by position.
constexpr std::string_view kMergeRowsSql =
    "SELECT f.event_id, f.entity, f.event_type, f.value_num, f.unit, COALESCE(f.t_valid, substr(s.t_occurred, 1, "
    "10)), COALESCE(f.quote, ''), f.predicate, f.event_cluster_id FROM fl_active_facts f LEFT JOIN fl_sessions s ON "
    "f.session_id = s.session_id";

/// The proposals among the given active rows (ascending by id).
std::vector<MergeProposal> proposals_of(const std::vector<core::Row>& rows) {
  // Two rows can pair only with equal event types and equal non-empty days,
  // so the ascending pair walk runs per (event type, day) bucket: a dropped
  // id only ever blocks pairs of its own bucket, and sorting the proposals
  // by (keep, drop) restores the order of one walk over the whole ledger.
  std::map<std::pair<std::string, std::string>, std::vector<MergeRow>> buckets;
  for (const auto& r : rows) {
    MergeRow row{r[0].as_int(), r[1].opt_text(), r[2].opt_text(), r[4].opt_text(), r[5].opt_text(),
                 r[7].opt_text(), r[8].opt_text(), r[3], r[6].opt_text().value_or("")};
    // Cut to ten characters so that a t_valid with a time, such as "2023-05-01T10:00", falls into
    // the same bucket as a plain date.
    const std::string day(common::cp_head(row.day.value_or(""), 10));
    if (day.empty()) continue;
    buckets[{row.event_type.value_or(""), day}].push_back(std::move(row));
  }
  std::vector<MergeProposal> out;
  for (auto& [key, members] : buckets) {
    // Holds dropped ids only, so one row may keep several others but a dropped row takes no
    // further part. If rows 3, 7 and 9 all match, the result is (3,7) and (3,9); the pair (7,9) is
    // skipped, which prevents a duplicate pointing at another duplicate. As rows arrive in
    // ascending order, the lowest id is kept.
    std::set<std::int64_t> used;
    for (std::size_t i = 0; i < members.size(); ++i) {
      for (std::size_t j = i + 1; j < members.size(); ++j) {
        if (used.count(members[j].id) || used.count(members[i].id)) continue;
        if (auto p = propose_pair(members[i], members[j], key.second)) {
          out.push_back(std::move(*p));
          used.insert(members[j].id);
        }
      }
    }
  }
  std::sort(out.begin(), out.end(), [](const MergeProposal& x, const MergeProposal& y) {
    return std::pair(x.keep, x.drop) < std::pair(y.keep, y.drop);
  });
  return out;
}

/// What `propose_merges` gives for pairs inside `support`, reading only the
/// rows of the (event type, day) buckets that hold a cited row: rows of
/// other buckets can neither pair with a cited row nor block one.
std::vector<MergeProposal> proposals_within(core::Connection& conn, const std::set<std::int64_t>& support) {
  // The ids travel as one JSON array in a single bound parameter, so the statement text stays the
  // same for any support size.
  nlohmann::json ids = nlohmann::json::array();
  for (const auto id : support) ids.push_back(id);
  // `near` holds every active row that can share a bucket, found through
  // indexes instead of a scan of the ledger: a row's own day through the
  // type-and-day index, a row without one through its session's day; the
  // bucket test itself is the whole ledger's.
  const auto rows = conn.query(
      "WITH keys AS (SELECT DISTINCT COALESCE(f.event_type,'') AS et, substr(COALESCE(f.t_valid, "
      "substr(s.t_occurred, 1, 10)), 1, 10) AS d FROM fl_active_facts f LEFT JOIN fl_sessions s ON f.session_id = "
      "s.session_id WHERE f.event_id IN (SELECT value FROM json_each(?))), "
      "near AS (SELECT f.event_id FROM keys k CROSS JOIN fl_fact_events f WHERE COALESCE(f.event_type,'') = k.et "
      "AND substr(f.t_valid, 1, 10) = k.d AND f.row_state = 'active' UNION SELECT f.event_id FROM keys k CROSS JOIN "
      "fl_sessions s CROSS JOIN fl_fact_events f WHERE substr(s.t_occurred, 1, 10) = k.d AND f.session_id = "
      "s.session_id AND f.row_state = 'active' AND f.t_valid IS NULL) " +
          std::string(kMergeRowsSql) +
          " WHERE f.event_id IN (SELECT event_id FROM near) AND (COALESCE(f.event_type,''), "
          "substr(COALESCE(f.t_valid, substr(s.t_occurred, 1, 10)), 1, 10)) IN (SELECT et, d FROM keys) ORDER BY "
          "f.event_id",
      {ids.dump()});
  // Filtering comes after pairing on purpose. If uncited row 3 matches cited rows 7 and 9, the
  // full walk gives (3,7) and (3,9) and nothing remains here; pairing the cited rows alone would
  // give (7,9), which propose_merges does not.
  std::vector<MergeProposal> out;
  for (auto& p : proposals_of(rows))
    if (support.count(p.keep) && support.count(p.drop)) out.push_back(std::move(p));
  return out;
}

}  // namespace

std::vector<MergeProposal> propose_merges(core::Connection& conn) {
  return proposals_of(conn.query(std::string(kMergeRowsSql) + " ORDER BY f.event_id"));
}

ImpactReport simulate_impact(core::Connection& conn, const std::vector<MergeProposal>& proposals) {
  ImpactReport report{proposals, {}};
  std::set<std::int64_t> drops;
  for (const auto& p : proposals) drops.insert(p.drop);
  std::vector<std::pair<std::string, std::pair<std::int64_t, std::int64_t>>> groups;
  std::map<std::string, std::size_t> at;
  for (const auto& row : conn.query("SELECT event_id, entity FROM fl_active_facts")) {
    const auto entity = row[1].opt_text();
    const auto stems = _stems(entity);
    // The group key is the first two stems in sorted order, not text order: "garden table lamp"
    // becomes "garden lamp". An entity without stems is grouped under its normal form, and absent
    // entities share the empty key.
    std::string key;
    auto it = stems.begin();
    if (it != stems.end()) key = *it++;
    if (it != stems.end()) key += " " + *it;
    if (key.empty()) key = _norm(entity);
    auto pos = at.find(key);
    if (pos == at.end()) {
      pos = at.emplace(key, groups.size()).first;
      groups.push_back({key, {0, 0}});
    }
    auto& counts = groups[pos->second].second;
    // The first number counts each active row, the second only those not dropped: three rows with
    // one drop give (3, 2). Groups whose numbers stay equal are left out of the report.
    ++counts.first;
    if (!drops.count(row[0].as_int())) ++counts.second;
  }
  for (const auto& g : groups)
    if (g.second.first != g.second.second) report.group_deltas.push_back(g);
  return report;
}

std::int64_t apply_merges(core::Connection& conn, const std::vector<MergeProposal>& proposals) {
  // Marking a row of one project as the duplicate of another project's row
  // would hide it from that project's answers: refuse before any write.
  for (const auto& p : proposals) {
    // A row's own project takes precedence over its session's. An id with no row yields no value,
    // and the check below then lets that proposal through.
    const auto project = [&](std::int64_t id) {
      return conn.scalar(
          "SELECT COALESCE(f.project_id, s.project_id, 'default') FROM fl_fact_events f LEFT JOIN fl_sessions s ON "
          "s.session_id = f.session_id WHERE f.event_id = ?",
          {id});
    };
    const auto keep = project(p.keep), drop = project(p.drop);
    if (keep && drop && !(*keep == *drop))
      throw ValueError("merge proposal pairs rows of different projects: keep " + std::to_string(p.keep) + " (" +
                       common::py_repr(keep->as_text()) + "), drop " + std::to_string(p.drop) + " (" +
                       common::py_repr(drop->as_text()) + ")");
  }
  // Must follow the project check, because it commits pending work. A refused batch thus leaves
  // the caller's transaction as it was.
  apply_er_schema(conn);
  std::int64_t count = 0;
  for (const auto& p : proposals) {
    conn.execute("UPDATE fl_fact_events SET dedup_of=? WHERE event_id=?", {p.keep, p.drop});
    conn.execute(
        "INSERT INTO er_coref_decisions(mention_a, mention_b, label, witness_span, method) VALUES (?,?, 'same', ?, ?)",
        {p.keep, p.drop, p.witness, p.method});
    // Counts proposals handled, not rows changed: a drop id without a row still adds one.
    ++count;
  }
  ledger::commit_write(conn);
  return count;
}

MergeSensitivity merge_sensitivity(core::Connection& conn, const nlohmann::ordered_json& plan,
                                   const std::vector<std::int64_t>& support_ids, const PlanExecutor& executor) {
  const std::set<std::int64_t> support(support_ids.begin(), support_ids.end());
  std::vector<MergeProposal> proposals = proposals_within(conn, support);
  const auto baseline = executor(conn, nlohmann::ordered_json(plan)).answer;
  // With nothing to merge, the second run would repeat the first, so the baseline serves as both
  // answers and no savepoint is opened.
  if (proposals.empty()) return MergeSensitivity{true, baseline, baseline, {}};

  conn.execute("SAVEPOINT er_merge_sensitivity");
  std::optional<std::string> merged;
  try {
    // Sets only dedup_of and does not go through apply_merges, whose commit would end the
    // savepoint and make the trial permanent. The update trigger lists these rows for the cluster
    // pass, and the rollback takes that back too.
    for (const auto& p : proposals)
      conn.execute("UPDATE fl_fact_events SET dedup_of=? WHERE event_id=?", {p.keep, p.drop});
    merged = executor(conn, nlohmann::ordered_json(plan)).answer;
  } catch (...) {
    // In SQLite, ROLLBACK TO undoes the changes but leaves the savepoint open, so RELEASE has to
    // follow to remove it. The order matters: releasing first would keep the trial marks.
    conn.execute("ROLLBACK TO er_merge_sensitivity");
    conn.execute("RELEASE er_merge_sensitivity");
    throw;
  }
  conn.execute("ROLLBACK TO er_merge_sensitivity");
  conn.execute("RELEASE er_merge_sensitivity");
  // The answers are compared as optionals, so two runs without an answer count as invariant, and
  // an answer that appears or vanishes does not.
  return MergeSensitivity{baseline == merged, baseline, merged, std::move(proposals)};
}

}  // namespace engine::memory::entities::entity_resolution
