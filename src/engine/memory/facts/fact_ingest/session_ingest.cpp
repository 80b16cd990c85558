/*
 * Turns one raw session transcript into stored turns, fact rows, topic coverage and a report.
 * ingest_session first looks for an already stored copy, then runs the model passes and gathers
 * their rows in memory, and opens an IngestTransaction only for the writing. Rows enter the ledger
 * as 'candidate' and are then verified, optionally transformed, deduplicated and activated, each
 * step working on what the earlier ones left in the tables, so their order matters. Nothing is
 * committed until the end of ingest_session, and the report's counts are filled in along the way.
 */
#include "engine/memory/facts/fact_ingest/session_ingest.hpp"

#include <set>
#include <tuple>

#include "common/pytext.hpp"
#include "engine/errors.hpp"
#include "engine/memory/facts/certification/anchor_coverage_index.hpp"
#include "engine/memory/facts/certification/binding_certificate.hpp"
#include "engine/memory/facts/certification/extraction_repair.hpp"
#include "engine/memory/facts/extractors/flash_extract.hpp"
#include "engine/memory/facts/fact_ingest/ingest_helpers.hpp"
#include "engine/memory/facts/entities/activation.hpp"
#include "engine/memory/facts/fact_ledger/dedup.hpp"
#include "engine/memory/facts/fact_ledger/provenance.hpp"
#include "engine/memory/facts/fact_ledger/tenant_scope.hpp"
#include "engine/memory/base/ledger/batch.hpp"
#include "engine/memory/base/readings/relative_dates.hpp"
#include "engine/memory/base/readings/stated_values.hpp"

namespace engine::memory::fact_ingest {

namespace {

using Json = nlohmann::ordered_json;
namespace fl = engine::memory::fact_ledger;

// Topics beyond the first 20 of the reply are dropped, in the order the model gave them.
constexpr std::size_t kMaxTopics = 20;

// Makes a missing key and an explicit null look the same to callers. find() on a value that is not
// an object finds nothing, so a reply that is an array or a bare string also reads as null here.
// The result refers into `row` or to the shared null, so it must not outlive `row`.
const Json& member(const Json& row, const char* key) {
  static const Json null_value;
  const auto it = row.find(key);
  return it == row.end() ? null_value : *it;
}

// The member as text, no value when it is missing or null.
std::optional<std::string> member_text(const Json& row, const char* key) {
  const Json& v = member(row, key);
  if (v.is_null()) return std::nullopt;
  return readings::_text_form(v);
}

// Rebuilds the value as a plain nlohmann::json, a different type from the ordered one used for
// rows. Unsigned numbers have a case of their own because reading one above the signed 64-bit
// maximum as signed would change it. Arrays and objects are normalized from their printed text.
readings::NormalizedValue value_pair(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return readings::normalize_value(nlohmann::json(nullptr));
    case Json::value_t::boolean: return readings::normalize_value(nlohmann::json(v.get<bool>()));
    case Json::value_t::number_unsigned: return readings::normalize_value(nlohmann::json(v.get<std::uint64_t>()));
    case Json::value_t::number_integer: return readings::normalize_value(nlohmann::json(v.get<std::int64_t>()));
    case Json::value_t::number_float: return readings::normalize_value(nlohmann::json(v.get<double>()));
    case Json::value_t::string: return readings::normalize_value(std::string_view(v.get_ref<const std::string&>()));
    default: return readings::normalize_value(std::string_view(common::py_repr(v)));
  }
}

// Rows that repeat an earlier row of the same call are one statement; the
// duplicate marking never merges undated rows of one session, so a second
// copy would be counted twice by every sum.
using RowKey = std::tuple<std::string, std::string, std::string, std::string>;
// A missing, null or blank member gives the same empty part, so a null value and a "" value do not
// make two keys. Date, type, status and aspect are left out: two rows that differ only in those
// count as repeats.
RowKey row_key(const Json& row) {
  return {fl::_norm_ws(member_text(row, "entity").value_or("")), fl::_norm_ws(member_text(row, "predicate").value_or("")),
          fl::_norm_ws(member_text(row, "value").value_or("")), fl::_norm_ws(member_text(row, "quote").value_or(""))};
}

// Rows in order of arrival, with the keys seen so far. There can be more rows than keys, because
// repeats within the first pass are kept.
struct Collected {
  std::vector<Json> rows;
  std::set<RowKey> keys;
  // Appends `row` unless `drop_repeats` and an earlier row has its key.
  bool add(Json row, bool drop_repeats) {
    // The key is recorded whatever `drop_repeats` says, so a first-pass row added with false still
    // blocks its repeats from the later passes. It must be computed before the row is moved from
    // below.
    const bool fresh = keys.insert(row_key(row)).second;
    if (!fresh && drop_repeats) return false;
    rows.push_back(std::move(row));
    return true;
  }
};

// The settled date: a model date that is a calendar date, kept as given;
// otherwise the start of the date phrase's interval on the session's day.
std::optional<std::string> settled_date(const Json& row, std::string_view t_occurred) {
  const Json& date = member(row, "date");
  // A valid model date wins even when a date phrase is present too; the phrase is the fallback for
  // a missing, non-string or invalid date.
  if (date.is_string() && readings::model_date_valid(date.get_ref<const std::string&>())) return date.get<std::string>();
  const Json& phrase = member(row, "date_phrase");
  if (!phrase.is_string()) return std::nullopt;
  const std::string trimmed(common::strip(phrase.get_ref<const std::string&>()));
  if (trimmed.empty()) return std::nullopt;
  try {
    // Only the day part of the session time serves as the anchor: "2024-05-03T10:00" is cut to
    // "2024-05-03".
    const auto interval = readings::resolve_interval(trimmed, std::string(common::cp_head(t_occurred, 10)));
    if (interval) return readings::iso_date(interval->first);
  } catch (const std::exception&) {
    // An unreadable phrase or session date leaves the row undated.
  }
  return std::nullopt;
}

struct Written {
  std::vector<std::int64_t> event_ids;
  std::int64_t role_filtered = 0;
};

// Expects rows that _valid_row accepted, because the quote, entity, event type and status are read
// as strings and another JSON type would throw. `turn_ids` are the ids store_transcript returned
// for this same session. The returned ids are in insertion order and leave out the filtered rows.
Written write_rows(core::Connection& conn, const std::vector<Json>& rows, const std::string& sid,
                   const std::string& project, const std::vector<std::int64_t>& turn_ids, std::string_view t_occurred,
                   const std::string& ingest_time) {
  Written out;
  for (const Json& row : rows) {
    const std::string quote(common::strip(member(row, "quote").get_ref<const std::string&>()));
    const auto [turn_id, role] = _locate_turn(conn, sid, quote, turn_ids);
    // Only a quote located in a turn of another role is dropped. A quote with no known role is
    // still written, and verify_quote judges it later.
    if (role && *role != "user") {
      ++out.role_filtered;
      continue;
    }
    const Json& aspect_member = member(row, "aspect");
    std::optional<std::string> aspect;
    if (aspect_member.is_string() && _ASPECTS().count(aspect_member.get<std::string>())) aspect = aspect_member.get<std::string>();
    const Json& value = member(row, "value");
    // Quote and value are searched together, so a routine named only in the value is noticed as
    // well.
    const std::string cue = quote + " " + (common::is_set(value) ? readings::_text_form(value) : std::string());
    const bool habitual = is_habitual(cue);
    // The wording outranks the model: a habitual cue replaces even a valid aspect. An aspect that
    // is missing or not in _ASPECTS ends up as "episodic".
    if (habitual) aspect = "habitual";
    if (!aspect) aspect = "episodic";

    readings::NormalizedValue pair;
    if (habitual) {
      // For a routine, the number and unit columns hold how often it happens and not the stated
      // value. If no frequency is recognised, the pair stays as constructed, while value_text
      // still keeps the model's value.
      if (const auto freq = habitual_frequency(cue)) pair = {freq->times, freq->period};
    } else {
      pair = value_pair(value);
    }
    const std::string entity_raw = member(row, "entity").get<std::string>();
    const Json& flash_rule = member(row, "_flash_rule");
    // The values must follow the column order, with row_state skipped because it is a literal: 18
    // columns, 17 bound values. Both the canonical entity and the model's own wording are stored.
    conn.execute(
        "INSERT INTO fl_fact_events(session_id, project_id, turn_id, event_type, event_status, aspect, row_state, "
        "entity, entity_raw, predicate, value_num, unit, value_text, t_valid, quote, t_ingested, provenance_hash, "
        "writer_kind) VALUES (?,?,?,?,?,?,'candidate',?,?,?,?,?,?,?,?,?,?,?)",
        {sid, project, turn_id, member(row, "event_type").get<std::string>(), member(row, "status").get<std::string>(),
         *aspect, _canon(conn, entity_raw, project), entity_raw, member_text(row, "predicate"), pair.number,
         pair.unit, member_text(row, "value"), settled_date(row, t_occurred), quote, ingest_time,
         fl::provenance_hash(sid, quote), common::is_set(flash_rule) ? "flash_extract" : "factory"});
    // Has to be read before any other insert on this connection, which would replace the id.
    out.event_ids.push_back(conn.last_insert_rowid());
  }
  return out;
}


// Everything the ingest writes, as one unit: the caller's batch when it
// holds one (as a savepoint of it), else a batch of its own.
class IngestTransaction {
 public:
  explicit IngestTransaction(core::Connection& conn) : conn_(conn) {
    if (ledger::in_batch(conn)) {
      savepoint_.emplace(conn);
    } else {
      // A transaction opened outside a batch is committed first, so earlier statements of the
      // caller are not part of this ingest and do not depend on its outcome.
      if (conn.in_transaction()) conn.commit();
      batch_.emplace(conn);
    }
  }
  void commit() {
    if (savepoint_) {
      savepoint_->release();
      ledger::commit_write(conn_);
    } else {
      batch_->commit();
    }
  }

 private:
  core::Connection& conn_;
  // The constructor fills exactly one of these two, and commit() uses `savepoint_` to tell which.
  std::optional<ledger::BatchScope> batch_;
  std::optional<ledger::Savepoint> savepoint_;
};

}  // namespace

// Writes two kinds of rows: one per entity with its date span and no topic, and one per topic with
// an empty entity and no dates. It must run after activation, since candidate rows are not
// selected. In a session of 2024-05-03, an entity with one row dated 2024-05-01 and one undated
// row spans 2024-05-01 to 2024-05-03.
void write_topic_coverage(core::Connection& conn, const std::string& sid, const std::vector<std::string>& topics) {
  // A row without a date of its own is dated by its session, as every read
  // dates it.
  const auto spans = conn.query(
      "SELECT f.entity, MIN(COALESCE(f.t_valid, substr(s.t_occurred, 1, 10))), "
      "MAX(COALESCE(f.t_valid, substr(s.t_occurred, 1, 10))) FROM fl_fact_events f "
      "LEFT JOIN fl_sessions s ON s.session_id = f.session_id WHERE f.session_id = ? AND f.row_state IN "
      "('active', 'superseded') GROUP BY f.entity",
      {sid});
  for (const auto& r : spans) {
    conn.execute("INSERT INTO fl_topic_coverage(session_id, entity, topic, t_first, t_last) VALUES (?,?,NULL,?,?)",
                 {sid, r[0], r[1], r[2]});
  }
  for (const auto& topic : topics) {
    conn.execute("INSERT INTO fl_topic_coverage(session_id, entity, topic, t_first, t_last) VALUES (?,'',?,NULL,NULL)",
                 {sid, topic});
  }
}

std::optional<std::string> stored_session_id(core::Connection& conn, const std::string& session_id,
                                             const std::string& legacy_id, const std::string& project_id) {
  // The first id matches on its own; the legacy id matches only within the same project, where a
  // stored NULL project counts as 'default'. If both exist, the descending sort puts the exact
  // match first. That is why session_id is bound twice, at the start and at the end.
  const auto row = conn.query_one(
      "SELECT session_id FROM fl_sessions WHERE session_id = ? OR (session_id = ? AND COALESCE(project_id, 'default') "
      "= ?) ORDER BY session_id = ? DESC LIMIT 1",
      {session_id, legacy_id, project_id, session_id});
  if (!row) return std::nullopt;
  return (*row)[0].as_text();
}

// Turns are numbered from 0 in transcript order, and the returned id at position i belongs to
// turns[i].
std::vector<std::int64_t> store_transcript(core::Connection& conn, const std::string& session_id,
                                           const std::string& project_id, std::string_view t_occurred,
                                           const std::string& t_ingested, const std::vector<Turn>& turns) {
  conn.execute("INSERT INTO fl_sessions(session_id, project_id, t_occurred, t_ingested, n_turns) VALUES (?,?,?,?,?)",
               {session_id, project_id, std::string(t_occurred), t_ingested, static_cast<std::int64_t>(turns.size())});
  std::vector<std::int64_t> turn_ids;
  for (std::size_t i = 0; i < turns.size(); ++i) {
    conn.execute("INSERT INTO fl_turns(session_id, turn_idx, role, content) VALUES (?,?,?,?)",
                 {session_id, static_cast<std::int64_t>(i), turns[i].role, turns[i].content});
    turn_ids.push_back(conn.last_insert_rowid());
  }
  return turn_ids;
}

// n_elements counts everything in the array, `rows` only what passed _valid_row: three elements
// with one invalid give 3 and two rows. A reply without a "rows" array gives 0 and no rows instead
// of an error.
ReplyRows reply_rows(const Json& reply) {
  ReplyRows out;
  const Json& rows = member(reply, "rows");
  if (!rows.is_array()) return out;
  out.n_elements = static_cast<std::int64_t>(rows.size());
  for (const auto& r : rows)
    if (_valid_row(r)) out.rows.push_back(r);
  return out;
}

IngestReport ingest_session(core::Connection& conn, std::string_view raw_text, std::string_view t_occurred,
                            const IngestLLM& llm_fn, const IngestOptions& options) {
  const std::string project = fl::require_project_id(options.project_id);
  if (!common::valid_utf8(raw_text) || !common::valid_utf8(t_occurred))
    throw ValueError("session transcript is not valid UTF-8");
  // The id depends on transcript and project, so the same text can be stored once per project. The
  // second hash, without the project, finds sessions stored under the legacy form.
  const std::string sid = fl::session_sha(raw_text, project);
  const std::string legacy = fl::session_sha(raw_text);

  IngestReport report;
  // A known transcript returns here before the first model call, so repeating an ingest costs
  // none.
  if (const auto stored = stored_session_id(conn, sid, legacy, project)) {
    report.session_id = *stored;
    report.skipped = true;
    return report;
  }
  report.session_id = sid;

  // The model passes, before anything is written: a failing model leaves
  // the ledger as it was, and no transaction waits on a model.
  Collected collected;
  const Json first = parse_llm_json(llm_fn(first_pass_prompt(options.shape_first, raw_text, t_occurred)));
  const ReplyRows p1 = reply_rows(first);
  for (const auto& r : p1.rows) collected.add(r, false);
  if (const Json& topics = member(first, "topics"); topics.is_array()) {
    for (const auto& t : topics) {
      if (report.topics.size() == kMaxTopics) break;
      report.topics.push_back(readings::_text_form(t));
    }
  }
  const ReplyRows p2 =
      reply_rows(parse_llm_json(llm_fn(completeness_prompt(p1.rows, raw_text))));
  for (const auto& r : p2.rows) collected.add(r, true);
  // Counts what the model returned, including invalid and repeated elements. Flash rows, added
  // further down, count only when they were new.
  report.n_raw = p1.n_elements + p2.n_elements;

  const std::vector<Turn> turns = split_turns(raw_text);
  if (options.flash_extract) {
    for (const Turn& turn : turns) {
      if (turn.role != "user") continue;
      // Works on each user turn in full, so it also covers text beyond the part shown to the
      // model.
      for (const auto& row : extractors::extract_flash_rows(turn.content)) {
        Json r = extractors::flash_row_json(row);
        if (_valid_row(r) && collected.add(std::move(r), true)) ++report.n_flash;
      }
    }
    report.n_raw += report.n_flash;
  }
  if (options.value_pass) {
    const ReplyRows vp = reply_rows(parse_llm_json(llm_fn(value_pass_prompt(raw_text, t_occurred))));
    for (const auto& r : vp.rows) collected.add(r, true);
    report.n_raw += vp.n_elements;
  }
  // Taken before the role filter, so that the failure test below can tell "nothing found" from
  // "everything filtered out".
  const auto accepted = static_cast<std::int64_t>(collected.rows.size());

  IngestTransaction tx(conn);
  if (const auto stored = stored_session_id(conn, sid, legacy, project)) {
    // Another writer stored the same transcript while the model ran.
    IngestReport skipped;
    // A fresh report, so counts from the model passes are not returned for a session this call did
    // not write. The return leaves `tx` uncommitted.
    skipped.session_id = *stored;
    skipped.skipped = true;
    return skipped;
  }
  const std::string ingest_time =
      options.t_ingested && !options.t_ingested->empty() ? *options.t_ingested : std::string(t_occurred);
  const std::vector<std::int64_t> turn_ids = store_transcript(conn, sid, project, t_occurred, ingest_time, turns);

  const Written written = write_rows(conn, collected.rows, sid, project, turn_ids, t_occurred, ingest_time);
  report.n_role_filtered = written.role_filtered;
  report.n_committed = static_cast<std::int64_t>(written.event_ids.size());

  for (const std::int64_t id : written.event_ids) {
    // Each written row is counted once, as verified or as quarantined, and only a verified row
    // gets a binding certificate.
    if (fl::verify_quote(conn, id)) {
      ++report.n_verified;
      certification::CertifyOptions certify;
      certify.method = "factory-or-flash";
      certification::certify_row_binding(conn, id, certify);
    } else {
      ++report.n_quarantined;
    }
  }

  // Runs after verification and before deduplication, so any rows it changes still pass through
  // the steps below. The committed and verified counts keep their earlier values, and a count that
  // is not returned reads as 0.
  if (options.preactivation_transform) {
    const auto counts = options.preactivation_transform(conn, project, written.event_ids);
    auto count = [&](const char* key) -> std::int64_t {
      if (!counts) return 0;
      const auto it = counts->find(key);
      return it == counts->end() ? 0 : it->second;
    };
    report.n_surgical_parents = count("parents_deleted");
    report.n_surgical_replacements = count("replacements_inserted");
    report.n_surgical_blocked = count("blocked");
  }
  entities::entity_registry::grow_registry(conn, sid, options.embed_fn);

  report.n_deduped = fl::dedup_events(conn, 1, project);
  report.n_superseded = entities::activate_and_supersede(conn, project);
  write_topic_coverage(conn, sid, report.topics);

  // Degraded when rows were accepted but none was written, or when too few were verified: 4 of 10
  // is 0.4 and fails a minimum of 0.5, while 5 of 10 passes. A session in which no rows were found
  // is not degraded.
  const bool failed = (accepted > 0 && report.n_committed == 0) ||
                      (report.n_committed > 0 && static_cast<double>(report.n_verified) /
                                                         static_cast<double>(report.n_committed) <
                                                     options.min_verified_ratio);
  if (failed) {
    report.degraded = true;
    conn.execute("UPDATE fl_sessions SET degraded = 1 WHERE session_id = ?", {sid});
  }
  // These steps run for degraded sessions too, and before the commit, so their writes belong to
  // the same unit as the rows.
  certification::repair_precision(conn, sid);
  certification::read_stored_words(conn, sid);
  certification::rebuild_anchor_coverage(conn, sid);
  tx.commit();
  return report;
}

}  // namespace engine::memory::fact_ingest
