/*
 * Computes a key and an embedding for a triple once, then runs look-up, decision and write as one
 * repeatable attempt. The attempt reduces the comparison with the active row to a feature object,
 * and the action returned for it picks the ledger call. When a concurrent writer causes a
 * uniqueness or busy refusal, the loop rolls back and starts again from a fresh look-up. The audit
 * callback runs only once an attempt has produced an outcome, so abandoned attempts leave no audit
 * row. The public entry fills in configuration and code references before handing over.
 */
#include "engine/memory/write/gate/assertion_route.hpp"

#include "common/pytext.hpp"
#include "engine/errors.hpp"
#include "engine/memory/policy/bridges/private_gate_policy.hpp"
#include "engine/memory/base/readings/symbols.hpp"
#include "engine/memory/base/store/embeddings.hpp"
#include "engine/memory/write/consolidation/canonicalize.hpp"
#include "engine/memory/write/gate/fact_matrix.hpp"
#include "engine/memory/base/ledger/assertion_history.hpp"
#include "engine/memory/base/ledger/assertions.hpp"
#include "engine/memory/base/ledger/batch.hpp"
#include "engine/memory/base/ledger/text.hpp"

namespace engine::memory::gate {

namespace {

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  for (const auto& word : common::split_whitespace(text)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

// Strict mode forgives only differences in whitespace, so "port  80" equals "port 80". Otherwise
// whatever ledger::normalize_text folds together counts as equal too.
bool same_object(std::string_view stored, std::string_view candidate, bool strict) {
  return strict ? collapse_whitespace(stored) == collapse_whitespace(candidate)
                : ledger::normalize_text(stored) == ledger::normalize_text(candidate);
}

// Lets an empty date text reach the ledger as absent instead of as an empty string.
std::optional<std::string> non_empty(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// What stays the same from one attempt to the next. It is computed before the retry loop, so a
// retry does not call the embedding function again. The blob is the packed form of the vector.
struct Keyed {
  std::string subject_key;
  std::string relation_key;
  std::vector<double> vector;
  std::string blob;
};

// One look-up, decision and write for the triple; the outcome is not yet
// audited.
GateOutcome attempt(core::Connection& conn, std::string_view project_id, const CandidateFact& candidate,
                    const Triple& triple, const AssertionArgs& args, const LocalRuntimeConfig& cfg,
                    const Keyed& k) {
  const std::string& subject_key = k.subject_key;
  const std::string& relation_key = k.relation_key;
  const auto& vector = k.vector;
  const std::string& blob = k.blob;
  // Looked up inside the attempt, not before the loop, so that a retry sees the row another writer
  // has just activated.
  const auto active = ledger::find_active_assertion(conn, project_id, subject_key, relation_key);
  std::optional<std::int64_t> active_id;
  bool same = false, prior = false;
  // Without an active row this stays at the bottom of the cosine scale, and structured_existing
  // tells that case apart.
  double collision = -1.0;
  if (active) {
    active_id = (*active)["id"].as_int();
    same = same_object((*active)["object"].opt_text().value_or(""), triple.object, cfg.strict_object_supersede);
    // Takes the same strictness flag as the comparison above, so both judge equality of objects by
    // the same setting.
    prior = ledger::object_was_superseded(conn, project_id, subject_key, relation_key, triple.object,
                                          cfg.strict_object_supersede);
    try {
      collision = store::cosine(store::unpack_stored_embedding((*active)["embedding"]), vector);
    } catch (const std::exception&) {
      // A stored embedding that cannot be unpacked or compared reports the top of the scale, so
      // the decision does not mistake the row for an unrelated one.
      collision = 1.0;
    }
  }

  bridges::Json features = bridges::Json::object();
  features["structured_existing"] = active.has_value();
  features["structured_same_object"] = same;
  features["structured_prior_superseded"] = prior;
  features["candidate_is_revert"] = candidate.is_revert;
  features["revert_handling"] = cfg.revert_handling;
  features["candidate_unverified"] = candidate.unverified;
  features["quarantine_unverified"] = cfg.quarantine_unverified;
  features["no_resurrect_superseded"] = cfg.no_resurrect_superseded;
  features["soft_supersession_guard"] = cfg.soft_supersession_guard;
  features["collision_similarity"] = collision;
  const std::string action = bridges::route_gate("assertion", features, args.decision).action;

  // The branches that add a row beside existing ones differ only in subject key and status. The
  // count is noted after the insert has succeeded, so a refused insert that is retried is not
  // counted.
  const auto create = [&](const std::string& key, const std::string& status) {
    const auto id = ledger::create_assertion(conn, project_id,
                                    {.subject = triple.subject,
                                     .relation = triple.relation,
                                     .object = triple.object,
                                     .embedding = blob,
                                     .importance = candidate.importance,
                                     .source_episode_ids = args.source_episode_ids,
                                     .valid_from = non_empty(candidate.valid_from),
                                     .referenced_symbols = args.referenced_symbols,
                                     .referenced_files = args.referenced_files,
                                     .status = status,
                                     .subject_norm = key,
                                     .relation_norm = relation_key});
    note_assertions_written(conn, project_id, 1);
    return id;
  };

  // The test for an active row guards the dereference of its id. Without such a row this action
  // falls through to the novel branch.
  if (action == "duplicate_fact" && active) {
    ledger::reinforce_assertion(conn, *active_id);
    return GateOutcome{.decision = std::string(DUPLICATE), .fact_id = active_id, .matched_fact_id = active_id, .max_sim = 1.0};
  }
  // The candidate is kept under the plain subject key but not as active, so a current active row
  // stays in force.
  if (action == "quarantined") {
    const auto id = create(subject_key, "quarantined");
    return GateOutcome{.decision = std::string(QUARANTINED), .fact_id = id, .matched_fact_id = active_id};
  }
  if (action == "collision_novel") {
    // The side key may already hold an active row: the same object there is
    // a repeat of that row, another object is held back under the side key
    // (a second active row there would break the key's single-active rule).
    const std::string side_key = _disambiguated_key(subject_key, triple.object);
    const auto side = ledger::find_active_assertion(conn, project_id, side_key, relation_key);
    if (side) {
      const std::int64_t side_id = (*side)["id"].as_int();
      // The whole objects are compared because the side key holds only the start of the object,
      // and two long objects can share it.
      if (same_object((*side)["object"].opt_text().value_or(""), triple.object, cfg.strict_object_supersede)) {
        ledger::reinforce_assertion(conn, side_id);
        return GateOutcome{.decision = std::string(DUPLICATE), .fact_id = side_id, .matched_fact_id = side_id,
                    .max_sim = 1.0};
      }
      const auto id = create(side_key, "quarantined");
      return GateOutcome{.decision = std::string(QUARANTINED), .fact_id = id, .matched_fact_id = side_id};
    }
    // The active row under the plain key is left alone; both rows are now active, under different
    // subject keys.
    const auto id = create(side_key, "active");
    return GateOutcome{.decision = std::string(NOVEL), .fact_id = id, .matched_fact_id = active_id};
  }
  // Also takes any remaining action that arrives without an active row. Past this point active_id
  // is set, which the dereference in the supersede call relies on.
  if (action == "novel" || !active) {
    const auto id = create(subject_key, "active");
    return GateOutcome{.decision = std::string(NOVEL), .fact_id = id};
  }
  // An action not handled here writes no ledger row: the outcome is quarantined and carries no
  // fact id.
  if (action != "contradict") return GateOutcome{.decision = std::string(QUARANTINED), .matched_fact_id = active_id};
  // The replacement takes over the plain subject key, so later look-ups of this subject and
  // relation find the new object.
  const auto id = ledger::supersede_assertion(conn, *active_id,
                                              {.subject = triple.subject,
                                               .relation = triple.relation,
                                               .object = triple.object,
                                               .embedding = blob,
                                               .importance = candidate.importance,
                                               .source_episode_ids = args.source_episode_ids,
                                               .referenced_symbols = args.referenced_symbols,
                                               .referenced_files = args.referenced_files,
                                               .valid_from = non_empty(candidate.valid_from),
                                               .subject_norm = subject_key,
                                               .relation_norm = relation_key});
  note_assertions_written(conn, project_id, 2);  // the new row and the old row's status
  return GateOutcome{.decision = std::string(CONTRADICT), .fact_id = id, .matched_fact_id = active_id};
}

}  // namespace

// Subject key "api" with an object whose normal form is "port 8080" gives "api#port 8080". The cut
// is made by code points, so a multi-byte character is not split.
std::string _disambiguated_key(std::string_view subject_key, std::string_view object) {
  const std::string norm = ledger::normalize_text(object);
  return std::string(subject_key) + "#" + std::string(common::cp_head(norm, 24));
}

GateOutcome _route_assertion(core::Connection& conn, std::string_view project_id,
                             const CandidateFact& candidate, const Triple& triple, const AssertionArgs& args,
                             const LocalRuntimeConfig& cfg, const AuditLog& log) {
  const std::string relation_key =
      cfg.relation_typing ? consolidation::type_relation(triple.relation) : ledger::normalize_entity(triple.relation);
  std::string subject_key = cfg.entity_canonicalization
                                ? consolidation::canonicalize_entity(conn, project_id, triple.subject, args.embed_fn)
                                : ledger::normalize_entity(triple.subject);
  // World "draft" turns subject key "api" into "draft::api", so a candidate from there is not
  // compared with the main world's "api" row and cannot retire it.
  if (cfg.world_scoping && candidate.world != "main") subject_key = candidate.world + "::" + subject_key;

  // The embedding is made from the rendered triple, not from the candidate's text. Rows written
  // here store that same form, which keeps the collision similarity a comparison of like with
  // like.
  const std::string rendering = ledger::assertion_text(triple.subject, triple.relation, triple.object);
  auto vector = args.embed_fn(rendering);
  std::string blob = store::pack_embedding(vector);

  const Keyed keyed{std::move(subject_key), relation_key, std::move(vector), std::move(blob)};
  // Another writer may activate the key between the look-up and the write
  // (the unique index of active rows then refuses ours), or commit between
  // our read and our write (the write is then refused as busy at once):
  // look again and decide anew, so that the candidate is neither lost nor
  // doubled. The refused statement's transaction holds nothing of ours
  // (every ledger write commits), so it is rolled back first. Inside a
  // batch the writer holds the database and neither can happen.
  for (int tries = 1;; ++tries) {
    // Still empty after a swallowed exception, which is what sends the loop round again.
    std::optional<GateOutcome> out;
    try {
      out = attempt(conn, project_id, candidate, triple, args, cfg, keyed);
    } catch (const core::IntegrityError& e) {
      // Other constraint failures would recur on each attempt, so they are raised at once, as is
      // the eighth refusal in a row. Inside a batch the error also goes straight up, so the
      // rollback below does not touch the batch's transaction.
      if (tries >= 8 || ledger::in_batch(conn) ||
          std::string_view(e.what()).find("UNIQUE constraint failed") == std::string_view::npos)
        throw;
    } catch (const core::OperationalError& e) {
      // SQLite's extended busy codes, such as the stale snapshot one, share primary code 5 and are
      // retried too.
      if (tries >= 8 || ledger::in_batch(conn) || e.primary_code() != 5 /* SQLITE_BUSY */) throw;
    }
    // Stands outside the try block: an audit failure must reach the caller, since a retry would
    // repeat a write that has already been made.
    if (out) return log(std::move(*out));
    if (conn.in_transaction()) conn.rollback();
  }
}

GateOutcome route_structured_assertion(core::Connection& conn, std::string_view project_id,
                                       const CandidateFact& candidate, const Triple& triple,
                                       const AssertionArgs& args) {
  // The configuration is loaded only when the caller gave none. The reference below points at the
  // caller's object or at this local, and either one outlives the routing call.
  const LocalRuntimeConfig loaded = args.config ? LocalRuntimeConfig{} : LocalRuntimeConfig::load();
  const LocalRuntimeConfig& cfg = args.config ? *args.config : loaded;
  AssertionArgs resolved = args;
  // One given list, even an empty one, is enough to skip the extraction; the other then stays
  // unset.
  if (!args.referenced_symbols && !args.referenced_files) {
    auto [symbols, files] = readings::extract_symbols(candidate.text);
    resolved.referenced_symbols = std::move(symbols);
    resolved.referenced_files = std::move(files);
  }
  const AuditLog log = make_audit_log(conn, std::string(project_id), candidate.text);
  return _route_assertion(conn, project_id, candidate, triple, resolved, cfg, log);
}

}  // namespace engine::memory::gate
