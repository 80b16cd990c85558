/*
 * Replaces the fact rows of one sentence with one row per realised number, or leaves them alone
 * and says why. Control runs through numbered steps that fill one Plan: find the sentence and its
 * anchors, find its place in a turn, pick and guard the parent rows, stage replacements through
 * the model, compare them with the anchors, then commit. The ledger is merely read until the last
 * step. Since the model calls happen with no lock held, the commit repeats the checks on turn,
 * parents, references and coverage before it writes. Offsets are relative to the sentence in
 * anchor keys and to the whole turn in stored spans.
 */
#include "engine/memory/facts/extractors/surgical_replacement.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <map>
#include <set>
#include <stdexcept>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/hashing.hpp"
#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "engine/memory/facts/certification/claim_disposition.hpp"
#include "engine/memory/facts/certification/extraction_repair.hpp"
#include "engine/memory/base/readings/numeric_normalization.hpp"
#include "engine/memory/facts/fact_ledger/provenance.hpp"
#include "engine/memory/base/ledger/batch.hpp"

namespace engine::memory::extractors {

namespace {

using core::Row;
using core::Value;
using IdList = std::vector<std::int64_t>;
// (start, end, value rounded to 6 places): sentence offsets of one anchor.
using AnchorKey = std::tuple<std::int64_t, std::int64_t, double>;

// Must equal the writer that micro_extract_orphans stores. owned_parent uses it to keep earlier
// micro rows from becoming parents again.
constexpr std::string_view kMicroWriter = "p33a_micro";
constexpr std::string_view kProtocol = "p33a-surgical-v1";
constexpr std::string_view kMethod = "p33a-micro-frame-v1+surgical-replace-v1";

// The certificate columns a staged row carries and a replacement certificate
// copies, in table order.
constexpr std::array<std::string_view, 25> kCertificateColumns = {
    "bearer_text",    "bearer_start",   "bearer_end",     "measure_text",  "measure_start",
    "measure_end",    "measure_role",   "governor_text",  "governor_start", "governor_end",
    "governor_role",  "relation_text",  "relation_start", "relation_end",  "subject_text",
    "subject_start",  "subject_end",    "trigger_text",   "trigger_start", "trigger_end",
    "anchor_text",    "anchor_start",   "anchor_end",     "valid",         "reasons_json"};

// The fact columns a replacement row copies from its staged row.
constexpr std::array<std::string_view, 8> kCopiedFactColumns = {
    "entity", "entity_raw", "bearer_entity", "measure_entity", "predicate", "value_num", "unit", "value_text"};

// int() of a stored value: integers as they are, reals truncated, texts
// holding an integer numeral; anything else cannot be read.
std::optional<std::int64_t> as_integer(const Value& v) {
  switch (v.type()) {
    case Value::Type::integer: return v.as_int();
    case Value::Type::real: {
      const double d = v.as_double();
      // The bound lies just below 2^63, about 9.22e18, so the conversion that follows always fits.
      if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
      return static_cast<std::int64_t>(d);
    }
    case Value::Type::text: return common::parse_int(v.as_text());
    default: return std::nullopt;
  }
}

// float() of a stored value.
std::optional<double> as_real(const Value& v) {
  switch (v.type()) {
    case Value::Type::integer:
    case Value::Type::real: return v.as_double();
    case Value::Type::text: return common::parse_float(v.as_text());
    default: return std::nullopt;
  }
}

// Equality as the values themselves compare: numbers by value whatever
// their storage type, texts and blobs by content.
bool same_value(const Value& a, const Value& b) {
  const bool an = a.type() == Value::Type::integer || a.type() == Value::Type::real;
  const bool bn = b.type() == Value::Type::integer || b.type() == Value::Type::real;
  if (an && bn) {
    // Integers are compared as integers because a double cannot tell neighbouring ones apart above
    // 2^53.
    if (a.type() == Value::Type::integer && b.type() == Value::Type::integer) return a.as_int() == b.as_int();
    return a.as_double() == b.as_double();
  }
  return a == b;
}

// Null and blobs give the empty text, and an integer is written the way a float is. Comparisons
// with a fixed text such as "verified" therefore fail on any of these.
std::string text_or_empty(const Value& v) {
  if (v.is_null()) return "";
  if (v.type() == Value::Type::text) return v.as_text();
  return as_real(v) ? common::float_repr(*as_real(v)) : std::string();
}

// The bytes of a blob as the scripting world prints them (b'..').
std::string bytes_repr(const std::string& bytes) {
  // Double quotes are used when the bytes hold a single quote and no double one: it's prints as
  // b"it's". With both kinds present, single quotes enclose and the inner ones are escaped.
  const bool dq = bytes.find('\'') != std::string::npos && bytes.find('"') == std::string::npos;
  const char q = dq ? '"' : '\'';
  std::string out = "b";
  out.push_back(q);
  static const char* hex = "0123456789abcdef";
  for (const unsigned char c : bytes) {
    if (c == '\\' || c == static_cast<unsigned char>(q)) {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c >= 0x7f) {
      // The high and the low four bits each give one digit: byte 233 splits into 14 and 9 and
      // prints as \xe9.
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back(q);
  return out;
}

// Keeps null, integer, real and text apart in the hashed material. A blob goes in as its printed
// form, since JSON has no type for bytes and they need not be valid UTF-8.
nlohmann::json cell_json(const Value& v) {
  switch (v.type()) {
    case Value::Type::null: return nullptr;
    case Value::Type::integer: return v.as_int();
    case Value::Type::real: return v.as_double();
    case Value::Type::text: return v.as_text();
    case Value::Type::blob: return bytes_repr(v.as_blob().bytes);
  }
  return nullptr;
}

// Hashed material: compact, keys sorted, every non-ASCII character escaped.
std::string fingerprint_text(const nlohmann::json& value) {
  return common::dumps(value, common::json_style::compact_sorted_ascii);
}

std::string row_fingerprint(const Row& row, const std::vector<std::string>& fact_columns) {
  nlohmann::json map = nlohmann::json::object();
  for (const auto& column : fact_columns) map[column] = row.has(column) ? cell_json(row[column]) : nullptr;
  return common::sha256_hex(fingerprint_text(map));
}

// The result is an array, so row order counts in the comparison and in the batch id. Both row sets
// that pass through here are read in ascending event_id order.
nlohmann::json parent_hashes(const std::vector<Row>& parents, const std::vector<std::string>& fact_columns) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& row : parents)
    out.push_back({{"event_id", row["event_id"].as_int()}, {"row_sha256", row_fingerprint(row, fact_columns)}});
  return out;
}

// For 3 this gives "?,?,?". For 0 it gives nothing, so callers turn away empty id lists before
// building an IN clause.
std::string placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out;
}

core::Params id_params(const IdList& ids) {
  std::vector<Value> values(ids.begin(), ids.end());
  return core::Params(std::move(values));
}

// An id that no longer exists is simply absent from the result; callers have to compare counts or
// ids to notice.
std::vector<Row> rows_by_id(core::Connection& conn, const IdList& ids) {
  auto cursor = conn.execute("SELECT * FROM fl_fact_events WHERE event_id IN (" + placeholders(ids.size()) +
                                 ") ORDER BY event_id",
                             id_params(ids));
  return _dict_rows(cursor);
}

std::vector<std::pair<Value, Value>> coverage_spans(core::Connection& conn, const IdList& ids) {
  std::vector<std::pair<Value, Value>> out;
  for (const auto& r : conn.query("SELECT anchor_start, anchor_end FROM fl_anchor_coverage WHERE event_id IN (" +
                                      placeholders(ids.size()) + ")",
                                  id_params(ids)))
    out.emplace_back(r[0], r[1]);
  return out;
}

// Whether every coverage span lies on one of the realised anchors' absolute
// spans.
bool coverage_remappable(const std::vector<std::pair<Value, Value>>& spans,
                         const std::set<std::pair<std::int64_t, std::int64_t>>& absolute) {
  // The commit unties these coverage rows from the parents and rebinds them by anchor span, so one
  // lying elsewhere would end up with no event. No spans at all pass.
  for (const auto& [s, e] : spans) {
    bool found = false;
    for (const auto& [as, ae] : absolute) {
      if (same_value(s, Value(as)) && same_value(e, Value(ae))) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

// Where the sentence stands. `content` is the whole turn, so that a parent's own span can be cut
// out of it and compared with its quote.
struct Source {
  std::int64_t turn_id = 0;
  std::string content;
  std::int64_t start = 0;  // code points into the turn's content
  std::int64_t end = 0;
};

// The unit is set when the anchor itself shows a currency or a percent sign. Without one, whatever
// unit the staged row has is accepted.
struct RealizedAnchor {
  AnchorKey key;
  std::optional<std::string> required_unit;
};

// Filled step by step by surgically_replace_parent_rows and read-only for commit_replacement.
// staged_keys[i] belongs to staged[i], and parent_ids follows the order of parents. Anchor keys
// count from the start of the quote, not of the turn.
struct Plan {
  std::string session_id;
  std::string quote;
  Source source;
  std::vector<RealizedAnchor> anchors;
  std::vector<Row> parents;
  IdList parent_ids;
  std::vector<std::string> fact_columns;
  std::vector<Row> staged;
  std::vector<AnchorKey> staged_keys;
};

std::optional<AnchorKey> staged_key(const Row& row) {
  const auto s = as_integer(row["anchor_start"]);
  const auto e = as_integer(row["anchor_end"]);
  const auto v = as_real(row["value_num"]);
  if (!s || !e || !v) return std::nullopt;
  // Rounded to the same 6 places as the expected anchors; with different rounding, equal anchors
  // would not match in the map lookup.
  return AnchorKey{*s, *e, common::py_round(*v, 6)};
}

// The staged rows are exactly one per realised anchor, with the anchor's
// currency or percent unit and the whole sentence as their quote.
bool exact_coverage(const Plan& plan) {
  std::map<AnchorKey, std::optional<std::string>> local;
  for (const auto& a : plan.anchors) local.emplace(a.key, a.required_unit);
  std::set<AnchorKey> seen;
  // No duplicates, equal counts and every staged key found below together make a one-to-one match.
  // Staged {A, B} against anchors {A, C} passes the count and fails at B.
  for (const auto& key : plan.staged_keys)
    if (!seen.insert(key).second) return false;
  if (seen.size() != local.size()) return false;
  for (std::size_t i = 0; i < plan.staged.size(); ++i) {
    const auto it = local.find(plan.staged_keys[i]);
    if (it == local.end()) return false;
    const Row& row = plan.staged[i];
    if (it->second && common::lower(text_or_empty(row["unit"])) != common::lower(*it->second)) return false;
    // micro_extract_orphans accepts a quote shorter than the sentence; a replacement needs the
    // whole of it, since its row is stored with the sentence's span.
    if (row["quote"].type() != Value::Type::text || row["quote"].as_text() != plan.quote) return false;
  }
  return true;
}

// One JSON text in the scripting world's default layout (", ", ": ", ASCII
// escapes), keys sorted.
std::string manifest_text(const nlohmann::json& value) {
  return common::dumps(value, common::JsonStyle{.compact = false, .ensure_ascii = true, .sort_keys = true});
}

// The guarded commit: every precondition read again under the write lock,
// then the parents out and the replacements in. Throws on any failure; the
// caller's savepoint takes it all back.
IdList commit_replacement(core::Connection& conn, const Plan& plan, const std::string& batch_id,
                          const std::string& source_sha, const nlohmann::json& hashes) {
  const Source& src = plan.source;
  const auto& ids = plan.parent_ids;
  // A no-op write first, so that this connection is the database's writer
  // before anything is read again.
  conn.execute("UPDATE fl_sessions SET n_turns=n_turns WHERE session_id=?", {plan.session_id});

  const auto again = rows_by_id(conn, ids);
  const auto turn = conn.query_one("SELECT content FROM fl_turns WHERE turn_id=? AND session_id=? AND role='user'",
                                   {src.turn_id, plan.session_id});
  // Compares the stretch at the recorded offsets, so an edit elsewhere in the turn does no harm
  // unless it shifts the sentence.
  if (!turn || common::cp_slice(text_or_empty((*turn)[0]), static_cast<std::size_t>(src.start),
                                static_cast<std::size_t>(src.end - src.start)) != plan.quote)
    throw core::IntegrityError("source changed during staging");

  IdList again_ids;
  for (const auto& r : again) again_ids.push_back(r["event_id"].as_int());
  // The ids catch a parent that has vanished, and the hashes catch a change in any column since
  // the parents were read, which was before the model calls.
  const bool unchanged =
      again_ids == ids && parent_hashes(again, plan.fact_columns) == hashes &&
      std::all_of(again.begin(), again.end(), [](const Row& r) { return text_or_empty(r["row_state"]) == "verified"; });
  if (!unchanged) throw core::IntegrityError("parent changed during staging");

  // Asked a second time, because an answer or another table may have begun to cite a parent while
  // the model was working.
  if (const auto reference = _downstream_parent_reference(conn, std::set<std::int64_t>(ids.begin(), ids.end())))
    throw core::IntegrityError(*reference);

  std::set<std::pair<std::int64_t, std::int64_t>> absolute;
  for (const auto& a : plan.anchors)
    absolute.emplace(src.start + std::get<0>(a.key), src.start + std::get<1>(a.key));
  if (!coverage_remappable(coverage_spans(conn, ids), absolute))
    throw core::IntegrityError("parent coverage changed during staging");

  const std::string in = " IN (" + placeholders(ids.size()) + ")";
  // Certificates and coverage let go of the parents before the fact rows are deleted, so that
  // these two tables hold no id of a missing row. Coverage rows stay, marked uncertified, to be
  // bound again further down.
  conn.execute("DELETE FROM fl_binding_certificates WHERE event_id" + in, id_params(ids));
  conn.execute("UPDATE fl_anchor_coverage SET event_id=NULL, binding_certified=0 WHERE event_id" + in, id_params(ids));
  const auto deleted = conn.execute("DELETE FROM fl_fact_events WHERE event_id" + in, id_params(ids)).rowcount();
  // A count other than the number of parents means the deletion did not do what the plan assumed;
  // throwing leads to the caller's rollback.
  if (deleted != static_cast<std::int64_t>(ids.size())) throw core::IntegrityError("parent delete count changed");

  // A deleted parent's id is never given out again.
  const std::int64_t left_max = conn.scalar("SELECT COALESCE(MAX(event_id), 0) FROM fl_fact_events")->as_int();
  // Both maxima are needed. With parents 7 and 9 deleted and 8 left, the table alone would suggest
  // 9 again; the parents' maximum makes it 10. An empty table counts as 0.
  const std::int64_t next_id = std::max(left_max + 1, *std::max_element(ids.begin(), ids.end()) + 1);

  // The caller has checked that aspect and both validity times agree across the parents, so the
  // first row can speak for all of them.
  const Row& first = again.front();
  const Value project = first["project_id"];
  const std::string aspect = text_or_empty(first["aspect"]).empty() ? "episodic" : text_or_empty(first["aspect"]);
  const Value t_valid = first["t_valid"];
  const Value t_valid_end = first["t_valid_end"];
  const std::string provenance = fact_ledger::provenance_hash(plan.session_id, plan.quote);

  std::string fact_sql =
      "INSERT INTO fl_fact_events(event_id,session_id,project_id,turn_id,event_type,event_status,aspect,row_state";
  for (const auto c : kCopiedFactColumns) (fact_sql += ",") += c;
  // The values must be pushed in this column order: 7 before the fixed row state, then the 8
  // copied columns and 9 more, 24 in all. The ingestion time is computed by SQLite.
  fact_sql +=
      ",t_valid,t_valid_end,quote,span_start,span_end,confidence,precision,provenance_hash,writer_kind,t_ingested) "
      "VALUES (" + placeholders(7) + ",'verified'," + placeholders(kCopiedFactColumns.size() + 9) + ",datetime('now'))";
  std::string cert_sql = "INSERT INTO fl_binding_certificates(event_id";
  for (const auto c : kCertificateColumns) (cert_sql += ",") += c;
  // One mark for the event id, 25 for the certificate columns, one for the method.
  cert_sql += ",method) VALUES (" + placeholders(kCertificateColumns.size() + 2) + ")";

  IdList new_ids;
  std::vector<std::pair<std::pair<std::int64_t, std::int64_t>, std::int64_t>> bound;  // absolute span -> id
  for (std::size_t i = 0; i < plan.staged.size(); ++i) {
    const Row& s = plan.staged[i];
    const std::int64_t event_id = next_id + static_cast<std::int64_t>(i);
    // Staged rows are active in their private ledger, but the replacement enters as verified, the
    // state its parents had.
    std::vector<Value> fact{event_id, plan.session_id, project, src.turn_id, s["event_type"], s["event_status"], aspect};
    // Names and values come from the same array, so adding a column there keeps both in step,
    // provided the staging query selects it.
    for (const auto c : kCopiedFactColumns) fact.push_back(s[c]);
    // A time found during staging wins; otherwise the replacement keeps the parents' time.
    fact.push_back(s["t_valid"].is_null() ? t_valid : s["t_valid"]);
    fact.push_back(s["t_valid_end"].is_null() ? t_valid_end : s["t_valid_end"]);
    // All replacements share the sentence's span and quote; the position of the single number is
    // kept in the certificate.
    fact.insert(fact.end(), {Value(plan.quote), Value(src.start), Value(src.end), s["confidence"], s["precision"],
                             Value(provenance), Value(kMicroWriter)});
    conn.execute(fact_sql, core::Params(std::move(fact)));

    std::vector<Value> cert{event_id};
    for (const auto c : kCertificateColumns) cert.push_back(s[c]);
    cert.emplace_back(kMethod);
    conn.execute(cert_sql, core::Params(std::move(cert)));

    // Moves the anchor from sentence to turn offsets: with the sentence at 40, an anchor at 5 to 8
    // becomes 45 to 48, the form the coverage table uses.
    const auto& key = plan.staged_keys[i];
    bound.push_back({{src.start + std::get<0>(key), src.start + std::get<1>(key)}, event_id});
    new_ids.push_back(event_id);
  }

  // Updates whatever coverage rows lie on these spans, whether or not a parent held them before.
  // An anchor without such a row is left without one, as nothing is inserted here.
  for (const auto& [span, event_id] : bound)
    conn.execute(
        "UPDATE fl_anchor_coverage SET event_id=?, status='bound', disposition='bound', binding_certified=1, "
        "reason=? WHERE turn_id=? AND anchor_start=? AND anchor_end=?",
        {event_id, kProtocol, src.turn_id, span.first, span.second});

  // The new rows' words are read as every writer's are.
  certification::read_stored_words(conn, plan.session_id, false);

  // Sorts positions and not the keys themselves, because new_ids is indexed in staged order and
  // each anchor must be listed with its own replacement id.
  std::vector<std::size_t> order(plan.staged_keys.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return plan.staged_keys[a] < plan.staged_keys[b]; });
  nlohmann::json anchors = nlohmann::json::array();
  for (const auto i : order) {
    const auto& [start, end, value] = plan.staged_keys[i];
    (void)value;
    // The record keeps a hash of the anchor's text next to its offsets, so a later reader can
    // check the span without the text being stored again.
    const auto span = common::cp_slice(plan.quote, static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
    anchors.push_back({{"start", start}, {"end", end}, {"span_sha256", common::sha256_hex(span)},
                       {"replacement_event_id", new_ids[i]}});
  }
  nlohmann::json id_list = new_ids;
  // Written under the same savepoint as the replacement, so this record and the new rows are kept
  // or undone together.
  conn.execute(
      "INSERT INTO fl_surgical_replacements(batch_id,session_id,turn_id,source_span_start,source_span_end,"
      "source_sha256,parent_manifest_json,replacement_event_ids_json,anchor_manifest_json,protocol,status) "
      "VALUES (?,?,?,?,?,?,?,?,?,?,'committed')",
      {batch_id, plan.session_id, src.turn_id, src.start, src.end, source_sha, manifest_text(hashes),
       manifest_text(id_list), manifest_text(anchors), kProtocol});
  return new_ids;
}

// Refusals made before staging leave the staged count at 0, and those made before the parents are
// settled leave the parent list empty.
SurgicalReplacementResult refuse(std::string reason, std::int64_t expected, IdList parents = {},
                                 std::int64_t staged = 0) {
  SurgicalReplacementResult r;
  r.reason = std::move(reason);
  r.expected_anchors = expected;
  r.parent_event_ids = std::move(parents);
  r.staged_anchors = staged;
  return r;
}

}  // namespace

// Checks run from cheap to costly, and the first that fails decides the reason. Errors raised by
// the reads before the last step reach the caller as exceptions; failures inside the commit become
// a refusal, provided the rollback works.
SurgicalReplacementResult surgically_replace_parent_rows(core::Connection& conn, std::string_view session_id,
                                                         std::optional<std::string_view> user_text,
                                                         const MicroLLM& llm, const SurgicalOptions& options) {
  Plan plan;
  plan.session_id = std::string(session_id);
  // Surrounding white space is ignored. A missing text becomes the empty one and is refused in
  // step 1.
  plan.quote = std::string(common::strip(user_text.value_or("")));
  const std::string& quote = plan.quote;

  // 1. One exact sentence with at least two realised anchors.
  const auto mentions = readings::enumerate_anchor_mentions(quote);
  std::set<std::string> sentences;
  std::set<double> expected_values;
  for (const auto& m : mentions) {
    // Collected for all anchors, realised or not, so a second sentence counts even if its numbers
    // are merely planned. A text with no anchors leaves this set empty and is refused too.
    sentences.insert(m.sentence);
    const auto clause = certification::anchor_clause(m.sentence, m.local_start(), m.local_end());
    if (certification::claim_disposition(clause) != "realized") continue;
    std::optional<std::string> unit = readings::canonical_currency(m.raw);
    if (!unit && common::rstrip(m.raw).ends_with("%")) unit = "percent";
    plan.anchors.push_back({{m.local_start(), m.local_end(), common::py_round(m.value, 6)}, unit});
    // A set, so equal numbers fold into one value; the anchor count is taken from plan.anchors,
    // where each keeps its own entry.
    expected_values.insert(common::py_round(m.value, 6));
  }
  const auto expected = static_cast<std::int64_t>(plan.anchors.size());
  if (quote.empty() || sentences.size() != 1 || *sentences.begin() != quote)
    return refuse("requires-one-exact-sentence", expected);
  // With fewer than two realised numbers there is nothing to split up.
  if (expected < 2) return refuse("requires-dense-parent", expected);
  // Each anchor needs a request of its own. A smaller budget could not cover them all and would
  // fail in step 7, so it is refused before any model call.
  if (expected > options.max_calls) return refuse("call-budget-below-anchor-count", expected);

  // 2. The one place where the sentence stands in the session's user turns.
  std::string turn_sql = "SELECT turn_id, content FROM fl_turns WHERE session_id=? AND role='user'";
  std::vector<Value> turn_params{plan.session_id};
  // Naming the turn lets a sentence that occurs in several turns still be placed uniquely.
  if (options.turn_id) {
    turn_sql += " AND turn_id=?";
    turn_params.emplace_back(*options.turn_id);
  }
  std::vector<Source> found;
  for (const auto& t : conn.query(turn_sql + " ORDER BY turn_idx", core::Params(turn_params))) {
    const std::string content = text_or_empty(t[1]);
    // The search goes on after the first hit, so a sentence repeated within one turn also counts
    // as not unique.
    for (auto pos = content.find(quote); pos != std::string::npos; pos = content.find(quote, pos + quote.size())) {
      // find counts bytes, while stored spans count code points. In "é: 3 cats and 4 dogs" the
      // sentence begins at byte 4 but at code point 3.
      const auto start = static_cast<std::int64_t>(common::cp_len(std::string_view(content).substr(0, pos)));
      found.push_back({as_integer(t[0]).value_or(0), content, start,
                       start + static_cast<std::int64_t>(common::cp_len(quote))});
    }
  }
  if (found.size() != 1) return refuse("source-span-not-unique", expected);
  plan.source = std::move(found.front());
  const Source& src = plan.source;

  // 3. Candidate rows, and which of them this sentence owns.
  for (const auto& c : conn.query("SELECT name FROM pragma_table_info('fl_fact_events')"))
    plan.fact_columns.push_back(c[0].as_text());
  // A row belongs to the sentence when its session and turn match, another writer made it, its
  // value is one of the realised numbers, and its non-empty span lies within the sentence and
  // holds exactly its quote. Any column that cannot be read rules the row out.
  const auto owned_parent = [&](const Row& row) {
    const auto span_start = as_integer(row["span_start"]);
    const auto span_end = as_integer(row["span_end"]);
    const auto value = as_real(row["value_num"]);
    if (!span_start || !span_end || !value) return false;
    const auto turn = row["turn_id"].is_null() ? std::optional<std::int64_t>(-1) : as_integer(row["turn_id"]);
    if (row["session_id"] != Value(plan.session_id) || turn != src.turn_id) return false;
    if (row["writer_kind"] == Value(kMicroWriter)) return false;
    // Rounded as the expected values were, to 6 places, so that tiny differences in storage do not
    // hide a match.
    if (!expected_values.count(common::py_round(*value, 6))) return false;
    if (!(src.start <= *span_start && *span_start < *span_end && *span_end <= src.end)) return false;
    return common::cp_slice(src.content, static_cast<std::size_t>(*span_start),
                            static_cast<std::size_t>(*span_end - *span_start)) == text_or_empty(row["quote"]);
  };
  auto cursor = conn.execute(
      "SELECT * FROM fl_fact_events WHERE session_id=? AND turn_id=? AND writer_kind<>? AND value_num IS NOT NULL "
      "ORDER BY event_id",
      {plan.session_id, src.turn_id, kMicroWriter});
  std::vector<Row> eligible;
  for (auto& row : _dict_rows(cursor))
    if (owned_parent(row)) eligible.push_back(std::move(row));

  // 4. The parent set.
  if (!options.parent_event_ids) {
    // Without explicit ids the choice must be plain: two eligible rows are refused, and none at
    // all is caught below as "no-exact-parent".
    if (eligible.size() > 1) return refuse("ambiguous-parent-set", expected);
    plan.parents = eligible;
  } else {
    // The set drops repeated ids and sorts them, so the count can be compared with the rows found.
    const std::set<std::int64_t> distinct(options.parent_event_ids->begin(), options.parent_event_ids->end());
    if (distinct.empty()) return refuse("no-parent-ids", expected);
    const IdList requested(distinct.begin(), distinct.end());
    plan.parents = rows_by_id(conn, requested);
    if (plan.parents.size() < requested.size()) return refuse("parent-id-not-found", expected);
    std::set<std::int64_t> eligible_ids;
    for (const auto& r : eligible) eligible_ids.insert(r["event_id"].as_int());
    // The caller must name all rows the sentence owns and no others. One left out would survive
    // beside its replacements and state the same number twice.
    if (eligible_ids != distinct) return refuse("incomplete-parent-ownership", expected);
  }
  for (const auto& r : plan.parents) plan.parent_ids.push_back(r["event_id"].as_int());
  if (plan.parent_ids.empty()) return refuse("no-exact-parent", expected);
  const IdList& ids = plan.parent_ids;

  // 5. Guards over the parents.
  for (const auto& r : plan.parents)
    if (!owned_parent(r)) return refuse("invalid-parent-ownership", expected, ids);
  // Any other state is turned away; the commit tests this again.
  for (const auto& r : plan.parents)
    if (text_or_empty(r["row_state"]) != "verified") return refuse("parent-not-preactivation-verified", expected, ids);
  // Replacements take these three from a single parent, so parents that disagree would lose
  // information. Numbers compare by value, whatever their storage type.
  for (const char* column : {"aspect", "t_valid", "t_valid_end"}) {
    const Value& first = plan.parents.front()[column];
    for (const auto& r : plan.parents)
      if (!same_value(r[column], first)) return refuse(std::string("parent-") + column + "-conflict", expected, ids);
  }
  // Asked before staging to spare the model calls, and again in the commit, where the answer is
  // binding.
  if (const auto reference = _downstream_parent_reference(conn, std::set<std::int64_t>(ids.begin(), ids.end())))
    return refuse(*reference, expected, ids);
  std::set<std::pair<std::int64_t, std::int64_t>> absolute;
  for (const auto& a : plan.anchors) absolute.emplace(src.start + std::get<0>(a.key), src.start + std::get<1>(a.key));
  if (!coverage_remappable(coverage_spans(conn, ids), absolute))
    return refuse("parent-coverage-not-remappable", expected, ids);

  // 6. Staging in a private ledger: the only model calls, no lock held here.
  auto staged = _stage_all_realized_anchors(quote, llm, options.max_calls, options.min_density);
  if (staged.error) return refuse(*staged.error, expected, ids);
  plan.staged = std::move(staged.rows);
  const auto staged_count = static_cast<std::int64_t>(plan.staged.size());

  // 7. Exactly one staged row per realised anchor.
  bool keys_read = true;
  for (const auto& row : plan.staged) {
    const auto key = staged_key(row);
    keys_read = keys_read && key.has_value();
    // The filler keeps staged_keys in step with staged; keys_read remembers the failure, so the
    // filler does not get past the next test.
    plan.staged_keys.push_back(key.value_or(AnchorKey{-1, -1, 0.0}));
  }
  if (!keys_read || !exact_coverage(plan))
    return refuse("incomplete-or-extra-anchor-coverage", expected, ids, staged_count);

  // 8. The guarded commit.
  const nlohmann::json hashes = parent_hashes(plan.parents, plan.fact_columns);
  const std::string source_sha = common::sha256_hex(quote);
  nlohmann::json anchors = nlohmann::json::array();
  for (const auto& [s, e, v] : plan.staged_keys) anchors.push_back(nlohmann::json::array({s, e, v}));
  // The batch id depends on these fields alone, so the same sentence, place, parents and staged
  // anchors give the same id. Changing a field or its form changes the ids of later batches.
  const nlohmann::json material = {{"anchors", anchors},         {"parents", hashes},
                                   {"session_id", plan.session_id}, {"source_sha256", source_sha},
                                   {"source_start", src.start},   {"turn_id", src.turn_id}};
  const std::string batch_id = common::sha256_hex(fingerprint_text(material));

  // A savepoint can be nested, so a caller's open transaction stays open and its earlier writes
  // survive a rollback here.
  ledger::Savepoint savepoint(conn, "p33_surgical_" + batch_id.substr(0, 12));
  IdList new_ids;
  try {
    new_ids = commit_replacement(conn, plan, batch_id, source_sha, hashes);
    // Inside the try block, so that a failing release is rolled back like a failing write.
    savepoint.release();
  } catch (const std::exception& failure) {
    try {
      // If the rollback fails too, a refusal would wrongly suggest an untouched ledger. The
      // exception thrown instead carries the rollback error nested in it.
      savepoint.rollback();
    } catch (const core::Error&) {
      std::throw_with_nested(
          std::runtime_error("P33 surgical replacement rollback failed; connection integrity is unknown"));
    }
    // The reason joins the class and the message of the failure, as in
    // "transaction-failed:IntegrityError:" followed by the text. Parents and staged count are
    // reported although nothing was replaced.
    return refuse("transaction-failed:" + error_class_name(failure) + ":" + failure.what(), expected, ids,
                  staged_count);
  }
  SurgicalReplacementResult done;
  done.applied = true;
  done.reason = "committed";
  done.parent_event_ids = ids;
  done.replacement_event_ids = std::move(new_ids);
  done.expected_anchors = expected;
  done.staged_anchors = staged_count;
  return done;
}

}  // namespace engine::memory::extractors
