/*
 * Stores surface evidence, appends state events for the items that come with a promotion, and
 * reads the stored evidence back. The ingest checks ids and promotion bindings for the whole batch
 * before it opens the write transaction, then handles the items in order: gate, lookup of a stored
 * row, event append, evidence insert. The evidence row records the id of its event, so the append
 * has to come first. Both reads pass the scope gate and share one column list and one row decoder,
 * which work by position.
 */
#include "engine/memory/base/state_index/surface_evidence.hpp"

#include <map>

#include "common/hashing.hpp"
#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "engine/memory/base/state_index/schema.hpp"
#include "engine/memory/base/state_index/scope_gate.hpp"
#include "engine/memory/base/state_index/stored_values.hpp"

namespace engine::memory::state_index {

namespace {

// read_records picks these 22 columns by position, 0 to 21. Inserting, removing or moving a name
// here means renumbering its indexes, including the listing columns that follow at 22 to 25.
constexpr std::string_view kReadColumns =
    "evidence_id,entity,predicate,operation,surface_value_json,valid_from,observed_at,source_ref,source_hash,"
    "source_quote,source_start,source_end,extractor_version,producer_contract_hash,confidence,authority,promoted,"
    "event_id,promotion_hash,parser_kind,parser_version,evidence_hash";

// Both hashes built on this depend on the exact payload, so adding, renaming or dropping a field
// gives the same evidence a different hash from the one already stored.
std::string sha_of(const Json& payload) { return common::sha256_hex(_canonical_json(payload)); }

// Turns an empty actor into "not given", for which the gate puts the subject in its place.
std::optional<std::string_view> non_empty(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// Takes the last two as column values so that one function serves both a replay, which passes them
// straight from the stored row, and a new item, which passes optionals. An unpromoted item shows
// both as JSON null.
Json stored_entry(const std::string& evidence_id, bool replayed, bool promoted, const core::Value& event_id,
                  const core::Value& promotion_hash) {
  return Json{{"evidence_id", evidence_id},
              {"replayed", replayed},
              {"promoted", promoted},
              {"event_id", stored_json(event_id)},
              {"promotion_hash", stored_json(promotion_hash)}};
}

// A promotion must name evidence of this batch and agree with it on the
// contract, the source and the scope, so that a tampered promotion cannot
// turn a model's guess into state.
void check_binding(const StateSurfacePromotion& p,
                   const std::map<std::string, const StateSurfaceEvidence*, std::less<>>& batch) {
  // The lookup covers this call's evidence alone. A promotion for evidence stored by an earlier
  // call is refused unless that evidence is passed again.
  const auto found = batch.find(p.evidence_id);
  if (found == batch.end()) {
    throw StateIndexError("promotion is not source-bound: no surface evidence " + common::py_repr(p.evidence_id) +
                          " in this batch");
  }
  const StateSurfaceEvidence& e = *found->second;
  if (p.producer_contract_hash != e.producer_contract_hash) {
    throw StateIndexError("promotion producer contract hash does not match the evidence contract; refusing to promote");
  }
  if (p.event.source_hash != e.source_hash) {
    throw StateIndexError(
        "promotion is not source-bound: event source_hash differs from the evidence it claims to promote");
  }
  if (p.event.source_ref != e.source_ref) {
    throw StateIndexError(
        "promotion is not source-bound: event source_ref differs from the evidence it claims to promote");
  }
  // The comparisons are done up front, and the loop reports the first difference in this order: if
  // both tenant_id and namespace differ, the error names tenant_id.
  const std::pair<const char*, bool> scope[] = {
      {"tenant_id", p.event.tenant_id == e.tenant_id},
      {"project_id", p.event.project_id == e.project_id},
      {"subject_principal_id", p.event.subject_principal_id == e.subject_principal_id},
      {"namespace", p.event.namespace_ == e.namespace_}};
  for (const auto& [field, same] : scope) {
    if (!same) throw StateIndexError(std::string("promotion is not source-bound: ") + field + " differs from the evidence scope");
  }
}

// Writes one complete row. `promotion`, `event_id` and `promotion_hash` are either all present or
// all absent, so promoted is 1 exactly when the row carries an event id, and the parser columns
// are NULL without a promotion.
void insert_row(core::Connection& conn, const StateSurfaceEvidence& e, const StateSurfacePromotion* promotion,
                const std::optional<std::int64_t>& event_id, const std::optional<std::string>& promotion_hash,
                const std::string& now) {
  // A null value becomes SQL NULL rather than the JSON text null, so a row without a value can be
  // told apart by the column itself.
  const std::optional<std::string> value_json =
      e.surface_value.is_null() ? std::nullopt : std::optional<std::string>(_canonical_json(e.surface_value));
  // A missing or empty observation time falls back to the batch time, so the NOT NULL column is
  // filled in either case.
  const std::string observed_at =
      e.observed_at && !e.observed_at->empty() ? _canonical_time(*e.observed_at, "observed_at") : now;
  // There are 35 columns but 34 parameters, because authority is a literal in the SQL. The values
  // below must keep the column order. entity and predicate are stored as written, and their _key
  // forms go in the columns beside them.
  conn.execute(
      "INSERT INTO memory_state_surface_evidence(evidence_id,tenant_id,project_id,subject_principal_id,channel_id,"
      "actor_principal_id,conversation_id,session_id,turn_id,namespace,entity,entity_key,predicate,predicate_key,"
      "operation,surface_value_json,valid_from,observed_at,source_ref,source_hash,source_quote,source_start,"
      "source_end,extractor_version,producer_contract_hash,confidence,authority,promoted,event_id,promotion_hash,"
      "parser_kind,parser_version,evidence_hash,policy_version,created_at) VALUES "
      "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,'non_authoritative',?,?,?,?,?,?,?,?)",
      {e.evidence_id,
       e.tenant_id,
       e.project_id,
       e.subject_principal_id,
       e.channel_id,
       e.actor_principal_id.empty() ? e.subject_principal_id : e.actor_principal_id,
       e.conversation_id,
       e.session_id,
       e.turn_id,
       e.namespace_,
       e.entity,
       _key(e.entity, "entity"),
       e.predicate,
       _key(e.predicate, "predicate"),
       e.operation,
       value_json,
       _canonical_time(e.valid_from, "valid_from"),
       observed_at,
       e.source_ref,
       e.source_hash,
       e.source_quote,
       e.source_start,
       e.source_end,
       e.extractor_version,
       e.producer_contract_hash,
       e.confidence,
       promotion ? 1 : 0,
       event_id,
       promotion_hash,
       promotion ? core::Value(promotion->parser_kind) : core::Value(nullptr),
       promotion ? core::Value(promotion->parser_version) : core::Value(nullptr),
       surface_evidence_hash(e),
       STATE_POLICY_VERSION,
       now});
}

// The reads must not commit a transaction the caller holds open, which
// applying the schema would: it is applied only to a database without it.
void ensure_surface_table(core::Connection& conn) {
  // apply_state_index_schema creates this table in its second script, so finding it also means
  // that the event log's script has already run.
  if (!conn.query_one("SELECT 1 FROM sqlite_master WHERE type='table' AND name='memory_state_surface_evidence'")) {
    apply_state_index_schema(conn);
  }
}

// The rows of a read, columns in kReadColumns order (then the four listing
// columns when `listing`).
std::vector<SurfaceEvidenceRecord> read_records(core::Cursor cursor, bool listing) {
  // Reads the cursor to its end; no matching rows give an empty vector.
  std::vector<SurfaceEvidenceRecord> out;
  while (const auto row = cursor.fetchone()) {
    const auto& v = row->values();
    SurfaceEvidenceRecord r;
    r.evidence_id = stored_text(v[0]);
    r.entity = stored_text(v[1]);
    r.predicate = stored_text(v[2]);
    r.operation = stored_text(v[3]);
    r.surface_value = _decode(v[4].opt_text());
    r.valid_from = stored_text(v[5]);
    r.observed_at = stored_text(v[6]);
    r.source_ref = stored_text(v[7]);
    r.source_hash = stored_text(v[8]);
    r.source_quote = stored_text(v[9]);
    r.source_start = v[10].as_int();
    r.source_end = v[11].as_int();
    r.extractor_version = stored_text(v[12]);
    r.producer_contract_hash = stored_text(v[13]);
    r.confidence = v[14].as_double();
    r.authority = stored_text(v[15]);
    r.promoted = !v[16].is_null() && v[16].as_int() != 0;
    // NULL for a row that was not promoted, as are the promotion hash and parser columns, so these
    // four stay optional instead of turning into the text "None" that stored_text would give.
    r.event_id = v[17].opt_int();
    r.promotion_hash = v[18].opt_text();
    r.parser_kind = v[19].opt_text();
    r.parser_version = v[20].opt_text();
    r.evidence_hash = stored_text(v[21]);
    // A plain read selects 22 columns, so v[22] to v[25] exist only when the query appended the
    // listing columns. The flag must match the SQL that produced the cursor.
    if (listing) {
      r.namespace_ = stored_text(v[22]);
      r.conversation_id = stored_text(v[23]);
      r.session_id = stored_text(v[24]);
      r.turn_id = stored_text(v[25]);
    }
    out.push_back(std::move(r));
  }
  return out;
}

// An empty optional becomes JSON null, so the key stays in the output instead of disappearing.
template <class T>
Json opt(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

Json SurfaceEvidenceRecord::to_json() const {
  return Json{{"evidence_id", evidence_id},
              {"entity", entity},
              {"predicate", predicate},
              {"operation", operation},
              {"surface_value", surface_value},
              {"valid_from", valid_from},
              {"observed_at", observed_at},
              {"source_ref", source_ref},
              {"source_hash", source_hash},
              {"source_quote", source_quote},
              {"source_start", source_start},
              {"source_end", source_end},
              {"extractor_version", extractor_version},
              {"producer_contract_hash", producer_contract_hash},
              {"confidence", confidence},
              {"authority", authority},
              {"promoted", promoted},
              {"event_id", opt(event_id)},
              {"promotion_hash", opt(promotion_hash)},
              {"parser_kind", opt(parser_kind)},
              {"parser_version", opt(parser_version)},
              {"evidence_hash", evidence_hash}};
}

Json SurfaceEvidenceRecord::to_listing_json() const {
  Json out = to_json();
  // Taken out here and set again after the four listing fields, so that an object that keeps
  // insertion order ends with the value.
  out.erase("surface_value");
  out["namespace"] = namespace_;
  out["conversation_id"] = conversation_id;
  out["session_id"] = session_id;
  out["turn_id"] = turn_id;
  out["surface_value"] = surface_value;
  return out;
}

Json SurfaceIngestResult::to_json() const {
  Json stored = Json::array();
  for (const auto& entry : surface_evidence) stored.push_back(entry);
  Json promoted_list = Json::array();
  for (const auto& entry : promoted) promoted_list.push_back(entry);
  // The same list goes out under both keys, so a reader of either one sees the same entries.
  return Json{{"surface_evidence", stored}, {"promoted", promoted_list}, {"promoted_events", promoted_list}};
}

// Derives the id from scope, keys, operation, source position and producer, so the same extraction
// gives the same id on each call and a retry is recognised as a replay. Entity and predicate enter
// through _key, so two spellings with one key share an id. The surface value, quote and valid_from
// are left out: evidence that differs in those alone has the same id, and the ingest answers it
// with the row already stored.
std::string surface_evidence_id(const StateSurfaceEvidence& e) {
  // A plain nlohmann::json object keeps its keys sorted, so the order of the assignments below
  // does not affect the id.
  nlohmann::json payload = nlohmann::json::object();
  payload["tenant_id"] = _required(e.tenant_id, "tenant_id");
  payload["project_id"] = _required(e.project_id, "project_id");
  payload["subject_principal_id"] = _required(e.subject_principal_id, "subject_principal_id");
  // Taken without _required, since an empty channel is the valid personal scope.
  payload["channel_id"] = e.channel_id;
  payload["namespace"] = _required(e.namespace_, "namespace");
  payload["entity_key"] = _key(e.entity, "entity");
  payload["predicate_key"] = _key(e.predicate, "predicate");
  payload["operation"] = e.operation;
  payload["source_hash"] = _required(e.source_hash, "source_hash");
  payload["source_start"] = e.source_start;
  payload["source_end"] = e.source_end;
  payload["extractor_version"] = _required(e.extractor_version, "extractor_version");
  payload["producer_contract_hash"] = _required(e.producer_contract_hash, "producer_contract_hash");
  return common::sha256_hex(common::dumps(payload, common::json_style::canonical));
}

// Covers the content that the id leaves out, such as the value and the quote; scope and source
// span enter through evidence_id. valid_from is hashed as passed, whereas insert_row stores its
// canonical form, so a recomputation needs the original text.
std::string surface_evidence_hash(const StateSurfaceEvidence& e) {
  return sha_of(Json{{"entity", e.entity},
                     {"evidence_id", e.evidence_id},
                     {"extractor_version", e.extractor_version},
                     {"operation", e.operation},
                     {"predicate", e.predicate},
                     {"producer_contract_hash", e.producer_contract_hash},
                     {"source_hash", e.source_hash},
                     {"source_quote", e.source_quote},
                     {"source_ref", e.source_ref},
                     {"surface_value", e.surface_value},
                     {"valid_from", e.valid_from}});
}

// Ties the evidence to the event request through the event's idempotency key and source hash,
// together with the parser that approved it. It is computed from the promotion alone and does not
// include the resulting event id.
std::string _promotion_hash(const StateSurfacePromotion& p) {
  return sha_of(Json{{"evidence_id", p.evidence_id},
                     {"idempotency_key", p.event.idempotency_key},
                     {"parser_kind", p.parser_kind},
                     {"parser_version", p.parser_version},
                     {"producer_contract_hash", p.producer_contract_hash},
                     {"source_hash", p.event.source_hash}});
}

SurfaceIngestResult ingest_surface_evidence_and_promotions(core::Connection& conn,
                                                           const std::vector<StateSurfaceEvidence>& evidence,
                                                           const std::vector<StateSurfacePromotion>& promotions,
                                                           bool enforce_membership, const FaultHook& fault_hook,
                                                           const common::Clock& clock,
                                                           const std::function<void()>& check_in_transaction) {
  // Runs before the write transaction because applying the schema commits whatever is pending on
  // the connection.
  apply_state_index_schema(conn);
  // A supplied id that is not the content address would make new evidence
  // pass for a replay of another record (and report that record's event).
  std::map<std::string, const StateSurfaceEvidence*, std::less<>> batch;
  // The whole batch is checked before anything is written, so one wrong id rejects it without
  // storing the items ahead of it.
  for (const auto& item : evidence) {
    if (surface_evidence_id(item) != item.evidence_id) {
      throw StateIndexError("evidence_id does not match the evidence content");
    }
    // The map holds pointers into the caller's vector, which must stay unchanged until the call
    // returns.
    batch[item.evidence_id] = &item;
  }
  std::map<std::string, const StateSurfacePromotion*, std::less<>> promotion_of;
  for (const auto& promotion : promotions) {
    check_binding(promotion, batch);
    // When two promotions name the same evidence, both are checked but the later one replaces the
    // earlier, so an item yields at most one event.
    promotion_of[promotion.evidence_id] = &promotion;
  }
  // Read once, so the rows of a batch share one created_at, and the reads fall back on evidence_id
  // to order them.
  const std::string now = _now(clock);

  // The event append and the evidence insert run inside one callback, so an event and the row that
  // points to it are written in the same transaction.
  return _in_write_transaction(conn, "promote_events", [&] {
    // Called before the first lookup, so a throw stops the batch before a row is read or written.
    // The test is needed because calling an empty std::function throws.
    if (check_in_transaction) check_in_transaction();
    SurfaceIngestResult result;
    for (const auto& item : evidence) {
      // Each item carries its own scope, so each is checked on its own. The gate comes before the
      // lookup, so a refused actor does not learn whether the evidence is stored or which event it
      // led to. It asks for write access, so a viewer is refused even on a replay.
      if (enforce_membership) {
        authorize_state_scope(conn, item.tenant_id, item.project_id, item.subject_principal_id, item.channel_id,
                              non_empty(item.actor_principal_id), true);
      }
      const auto stored = conn.query_one(
          "SELECT event_id, promoted, promotion_hash FROM memory_state_surface_evidence WHERE evidence_id = ?",
          {item.evidence_id});
      // A stored row is reported as it stands, and a promotion passed for it appends no event,
      // since the row could not take the event id afterwards. This also covers duplicates within a
      // batch: for evidence [A, A] with one promotion, the first A is inserted and promoted, and
      // the second finds that row and comes back with replayed true, so the event is listed twice
      // in `promoted`.
      if (stored) {
        const bool promoted = !(*stored)[1].is_null() && (*stored)[1].as_int() != 0;
        Json entry = stored_entry(item.evidence_id, true, promoted, (*stored)[0], (*stored)[2]);
        if (promoted) result.promoted.push_back(entry);
        result.surface_evidence.push_back(std::move(entry));
        continue;
      }
      const auto found = promotion_of.find(item.evidence_id);
      const StateSurfacePromotion* promotion = found == promotion_of.end() ? nullptr : found->second;
      std::optional<std::int64_t> event_id;
      std::optional<std::string> promotion_hash;
      // The event goes in first because the evidence row needs its id at insert and cannot be
      // updated later. Without a promotion both optionals stay empty and are stored as NULL.
      if (promotion) {
        const EventRequest request = _event_request(promotion->event);
        const AppendResult appended =
            _append_state_event(conn, request, _request_hash(request), enforce_membership, fault_hook, clock);
        event_id = appended.event_id;
        promotion_hash = _promotion_hash(*promotion);
        // A new promotion is listed with the full append result plus the two fields that link it
        // to its evidence; a replayed one has just the shorter stored_entry form.
        Json entry = appended.to_json();
        entry["evidence_id"] = item.evidence_id;
        entry["promotion_hash"] = *promotion_hash;
        result.promoted.push_back(std::move(entry));
      }
      insert_row(conn, item, promotion, event_id, promotion_hash, now);
      result.surface_evidence.push_back(
          stored_entry(item.evidence_id, false, promotion != nullptr, event_id, promotion_hash));
    }
    return result;
  });
}

std::vector<SurfaceEvidenceRecord> state_surface_evidence(core::Connection& conn, std::string_view tenant_id,
                                         std::string_view project_id, std::string_view subject_principal_id,
                                         std::string_view namespace_, std::string_view channel_id,
                                         bool /*enforce_membership: the gate always runs*/) {
  // Comes before the gate and the query, so that a database without the tables gives an empty
  // result rather than a missing-table error.
  ensure_surface_table(conn);
  // The subject acts for itself here, so a personal scope always passes and a channel scope
  // depends on the subject's own membership. list_surface_evidence is the read that takes a
  // separate actor.
  authorize_state_scope(conn, tenant_id, project_id, subject_principal_id, channel_id, subject_principal_id, false);
  return read_records(
      conn.execute("SELECT " + std::string(kReadColumns) +
                       " FROM memory_state_surface_evidence WHERE tenant_id=? AND project_id=? AND "
                       "subject_principal_id=? AND channel_id=? AND namespace=? ORDER BY created_at, evidence_id",
                   {tenant_id, project_id, subject_principal_id, channel_id, namespace_}),
      false);
}

std::vector<SurfaceEvidenceRecord> list_surface_evidence(core::Connection& conn, std::string_view tenant_id,
                                        std::string_view project_id, std::string_view subject_principal_id,
                                        std::string_view channel_id,
                                        const std::optional<std::string>& actor_principal_id,
                                        const std::optional<std::string>& namespace_,
                                        bool /*enforce_membership: the gate always runs*/) {
  ensure_surface_table(conn);
  // A missing actor is passed on as nullopt, and the gate then uses the subject. The view points
  // into the caller's string, which outlives the call.
  authorize_state_scope(conn, tenant_id, project_id, subject_principal_id, channel_id,
                        actor_principal_id ? std::optional<std::string_view>(*actor_principal_id) : std::nullopt,
                        false);
  std::string sql = "SELECT " + std::string(kReadColumns) +
                    ",namespace,conversation_id,session_id,turn_id FROM memory_state_surface_evidence WHERE "
                    "tenant_id=? AND project_id=? AND subject_principal_id=? AND channel_id=?";
  std::vector<core::Value> params{tenant_id, project_id, subject_principal_id, channel_id};
  // An empty namespace counts as no filter, so the list then spans every namespace of the scope.
  // The clause and its parameter are added together to keep the placeholders and `params` in step.
  if (namespace_ && !namespace_->empty()) {
    sql += " AND namespace=?";
    params.emplace_back(*namespace_);
  }
  // Rows of one batch have equal created_at values; evidence_id breaks the tie, so repeated reads
  // list them in the same order.
  sql += " ORDER BY created_at, evidence_id";
  // True because the SQL above selects the four extra columns at positions 22 to 25.
  return read_records(conn.execute(sql, params), true);
}

}  // namespace engine::memory::state_index
