/*
 * Turns an ingest envelope into ledger rows, gate decisions and one hash-linked acknowledgement.
 * commit_envelope takes a per-envelope lock, reads the envelope's row, sends the unfinished items
 * through _route_item one after another and hands the gathered item acks to link_and_finish, which
 * chains and stores them. Database rows carry the state between calls: recover_pending_envelopes
 * reads pending journals and feeds them back into commit_envelope, so a first run and a resume
 * share one path. With a governance product set, enqueue_committed_envelope adds its row inside
 * the linking transaction.
 */
#include "engine/ingest/transport.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "common/hashing.hpp"
#include "common/logging.hpp"
#include "common/pytext.hpp"
#include "engine/file_events/file_event_dedup.hpp"
#include "engine/ingest/hash_embed.hpp"
#include "engine/ingest/store.hpp"
#include "engine/memory/code/change_awareness/dirty_marks.hpp"
#include "engine/memory/write/gate/candidate_gate.hpp"
#include "engine/memory/base/ledger/episodes.hpp"
#include "engine/memory/base/ledger/text.hpp"

namespace engine::ingest {

namespace {

namespace gate = memory::gate;

/// One mutex per envelope id in flight in this process, dropped when the
/// last committer of that id leaves.
class EnvelopeLocks {
 public:
  class Held {
   public:
    Held(EnvelopeLocks& owner, std::string id, std::shared_ptr<std::mutex> m)
        : owner_(owner), id_(std::move(id)), m_(std::move(m)), lock_(*m_) {}
    // Unlocks before giving up its count. A waiter has already raised the count in acquire, so
    // release keeps the entry and later callers still meet that waiter on the same mutex.
    ~Held() {
      lock_.unlock();
      owner_.release(id_);
    }

   private:
    EnvelopeLocks& owner_;
    std::string id_;
    // Must stay declared before lock_: members are built in this order and destroyed in reverse,
    // and lock_ needs a live mutex at both ends.
    std::shared_ptr<std::mutex> m_;
    std::unique_lock<std::mutex> lock_;
  };

  // Counts the caller in before it waits. Example: A takes an id (count 1), B asks for it (count
  // 2) and blocks; A leaves (count 1), the entry stays, B gets the same mutex, and B's leaving
  // erases the entry. A thread holding an id must not ask for it again, since std::mutex is not
  // recursive.
  std::unique_ptr<Held> acquire(const std::string& id) {
    std::shared_ptr<std::mutex> m;
    {
      std::lock_guard guard(mu_);
      auto& slot = locks_[id];
      if (!slot.first) slot.first = std::make_shared<std::mutex>();
      ++slot.second;
      m = slot.first;
    }
    // The wait for the envelope's mutex happens here, after mu_ is released, so a long commit of
    // one envelope does not hold up callers with other ids.
    return std::make_unique<Held>(*this, id, std::move(m));
  }

 private:
  void release(const std::string& id) {
    std::lock_guard guard(mu_);
    auto it = locks_.find(id);
    if (it != locks_.end() && --it->second.second == 0) locks_.erase(it);
  }
  std::mutex mu_;
  // Guarded by mu_. The int counts holders and waiters together.
  std::map<std::string, std::pair<std::shared_ptr<std::mutex>, int>> locks_;
};

EnvelopeLocks& envelope_locks() {
  // One table for the whole process, because two threads committing the same envelope may each
  // bring their own connection.
  static EnvelopeLocks locks;
  return locks;
}

// Lets an empty string count as absent, so an item whose ts is "" gets the same default as one
// without ts.
std::optional<std::string> non_empty(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  return text;
}

std::string cut(std::string_view text, std::size_t n) { return std::string(common::cp_head(text, n)); }

IngestAck link_and_finish(core::Connection& conn, IngestAck ack, const CommitOptions& options,
                          const std::optional<std::string>& product, std::int64_t max_undelivered) {
  // Whatever routing left open is committed first, so the immediate
  // transaction below holds only the link and its observation.
  conn.commit();
  core::Transaction tx(conn, core::TransactionMode::immediate);
  // Another committer (another process) may have linked this envelope while
  // its items were routed here: answer with its acknowledgement.
  const auto row = read_envelope_row(conn, ack.envelope_id);
  if (row && row->status == "committed" && row->ack_json) {
    tx.rollback();
    return _stored_ack(*row->ack_json);
  }
  // The chain head is read under the immediate transaction's write lock. Read earlier, it could be
  // outdated by another committer, and two acknowledgements would then follow the same
  // predecessor.
  ack.prev_hash = _chain_head(conn, ack.project_id);
  ack.ack_hash = _hash_ack(ack.prev_hash, ack.payload_json());
  // Comes after both hashes are set, because the acknowledgement stored here is what later replays
  // return.
  mark_committed(conn, ack);
  // The outbox row shares the transaction with the link, so either both become durable or neither
  // does. A throw from the capacity check or the fault hook leaves before tx.commit().
  if (product) {
    enqueue_committed_envelope(conn, ack, *product, max_undelivered);
    if (options.fault_injector) options.fault_injector("after_governance_outbox_insert");
  }
  tx.commit();
  return ack;
}

}  // namespace

// Handles no errors itself: an exception goes up to commit_envelope, which rolls back what is
// still open and builds an "error" ack instead. That is why status can be set to "committed" at
// the start; this ack is returned only when routing got through.
ItemAck _route_item(core::Connection& conn, std::string_view project_id, std::int64_t idx,
                    const IngestItem& item, const memory::llm::EmbedFn& embed, const memory::llm::JudgeFn& judge,
                    const memory::llm::LLMFn& triple_fn, const memory::V6Config& cfg) {
  const auto start = std::chrono::steady_clock::now();
  ItemAck ack;
  ack.item_idx = idx;
  ack.kind = item.kind;
  ack.status = "committed";
  const std::string role = item.role && !item.role->empty() ? *item.role : std::string("ingest");
  const memory::ledger::EpisodeOptions episode_options{.ts = non_empty(item.ts)};

  if (item.kind == "episode") {
    const std::int64_t id =
        memory::ledger::add_episode(conn, project_id, role, item.text.value_or(""), episode_options);
    ack.decision = "stored";
    // The ledger row of this kind is the episode itself, so ledger_id and episode_id carry the
    // same id.
    ack.ledger_kind = "episode";
    ack.ledger_id = id;
    ack.episode_id = id;
  } else if (item.kind == "file_event") {
    memory::change_awareness::FileChangeEvent event;
    event.path = item.path.value_or("");
    // An item without a usable ts is stamped with the current time, since the event is recorded
    // and its dirty marks are set from this one object. No episode is written on this branch, so
    // episode_id stays unset.
    event.timestamp = non_empty(item.ts).value_or(_now());
    event.change_type = item.change_type;
    event.git_sha = item.git_sha;
    event.symbols_mutated = item.symbols_mutated;
    event.scope_precise = item.scope_precise;
    const std::int64_t id = engine::file_events::record_file_change(conn, project_id, event);
    memory::change_awareness::mark_dirty_for_change(conn, project_id, event);
    ack.decision = "recorded";
    ack.ledger_kind = "file_event";
    ack.ledger_id = id;
  } else {
    // Takes in every kind other than "episode" and "file_event". Blank text is replaced by a
    // sentence built from subject, relation and object, so the episode and the candidate share the
    // same wording.
    std::string text(common::strip(item.text.value_or("")));
    if (text.empty())
      text = memory::ledger::assertion_text(item.subject.value_or(""), item.relation.value_or(""),
                                            item.object.value_or(""));
    // Written before the gate runs, because the gate receives this id as the candidate's source
    // episode.
    const std::int64_t episode = memory::ledger::add_episode(conn, project_id, role, text, episode_options);
    gate::CandidateFact candidate;
    candidate.text = text;
    candidate.type = item.type;
    candidate.importance = item.importance;
    candidate.valid_from = item.valid_from;
    candidate.is_revert = item.is_revert;
    candidate.unverified = item.unverified;
    candidate.world = item.world;
    gate::GateOutcome outcome;
    // An assertion brings its own triple, so its route gets neither the judge nor triple_fn; the
    // free-text route below gets both.
    if (item.kind == "assertion") {
      const gate::Triple triple{std::string(common::strip(item.subject.value_or(""))),
                                std::string(common::strip(item.relation.value_or(""))),
                                std::string(common::strip(item.object.value_or("")))};
      outcome = gate::route_structured_assertion(conn, project_id, candidate, triple,
                                                 {.source_episode_ids = {episode}, .embed_fn = embed, .config = &cfg});
      ack.ledger_kind = "assertion";
    } else {
      outcome = gate::process_candidate(conn, project_id, candidate,
                                        {.source_episode_ids = {episode},
                                         .embed_fn = embed,
                                         .judge_fn = judge,
                                         .config = &cfg,
                                         .triple_fn = triple_fn});
      ack.ledger_kind = "fact";
    }
    ack.decision = outcome.decision;
    ack.ledger_id = outcome.fact_id;
    // The matched fact is reported as superseded only for a contradiction. With other decisions
    // superseded_id stays unset, even if the gate matched a fact.
    if (outcome.decision == gate::CONTRADICT) ack.superseded_id = outcome.matched_fact_id;
    ack.episode_id = episode;
  }
  // Integer division drops the fraction: 1,999 ns is reported as 1 µs, and anything under 1,000 ns
  // as 0.
  ack.latency_us = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
                       .count() /
                   1000;
  return ack;
}

IngestAck commit_envelope(core::Connection& conn, const IngestEnvelope& envelope,
                          const CommitOptions& options) {
  const memory::V6Config cfg = options.config ? *options.config : memory::V6Config();
  ensure_ingest_schema(conn);
  std::optional<std::string> product;
  std::int64_t max_undelivered = options.governance_max_undelivered;
  // Settings are validated and the outbox schema prepared before the lock and the first read, so a
  // bad setting fails with no pending row left behind.
  if (options.governance_product) {
    product = governance_outbox::validate_governance_product(*options.governance_product);
    max_undelivered = governance_outbox::validate_governance_max_undelivered(max_undelivered);
    governance_outbox::ensure_governance_outbox_schema(conn);
  }
  const std::string eid = envelope.envelope_id();
  const std::string& project_id = envelope.project_id;
  // Held until the function returns, past the final commit. A second thread with the same envelope
  // therefore reads the row below only afterwards, and finds it committed or left pending for a
  // resume.
  const auto held = envelope_locks().acquire(eid);

  const auto row = read_envelope_row(conn, eid);
  if (row && row->status == "committed") return _stored_ack(row->ack_json.value_or(""));
  const std::string embed_mode = options.embed_fn ? "producer" : "hash_v1";
  // The key is checked only at first sight of an envelope; one with a row has passed this check
  // already. The conflict must be raised before the insert so that the refused payload leaves no
  // journal.
  if (!row) {
    const auto& key = envelope.idempotency_key;
    if (key && !key->empty()) {
      const auto bound = envelope_of_idempotency_key(conn, project_id, *key);
      if (bound && *bound != eid)
        throw IdempotencyConflict("idempotency_key " + common::py_repr(*key) + " is bound to envelope " +
                                  bound->substr(0, 12) + "\u2026, not this payload");
    }
    // The journal has to be durable before the loop starts: the rollback after a failed item would
    // otherwise remove the pending row too.
    insert_pending_envelope(conn, envelope, eid, embed_mode);
  }

  const memory::llm::EmbedFn embed = options.embed_fn ? options.embed_fn : hash_embed_fn(cfg.embed_dim);
  const memory::llm::JudgeFn judge = options.judge_fn ? options.judge_fn : memory::llm::JudgeFn(_fail_judge);
  // Progress keyed by item index. With three items and rows for 0 and 1, the loop copies those two
  // acks and routes only item 2, so ack.items keeps the envelope's order.
  const auto done = committed_progress(conn, eid);

  IngestAck ack;
  ack.envelope_id = eid;
  ack.project_id = project_id;
  ack.schema_version = envelope.schema_version;
  ack.committed = true;
  ack.item_count = static_cast<std::int64_t>(envelope.items.size());
  ack.embed_mode = embed_mode;
  for (std::size_t i = 0; i < envelope.items.size(); ++i) {
    const auto idx = static_cast<std::int64_t>(i);
    if (const auto it = done.find(idx); it != done.end()) {
      ack.items.push_back(it->second);
      continue;
    }
    const IngestItem& item = envelope.items[i];
    ItemAck item_ack;
    try {
      item_ack = _route_item(conn, project_id, idx, item, embed, judge, options.triple_fn, cfg);
    } catch (const std::exception& e) {
      // Writes the failed routing left uncommitted must not become durable
      // with the progress row: a resume routes this item again.
      if (conn.in_transaction()) conn.rollback();
      common::named_logger(TRANSPORT_LOGGER)->warn("ingest item {} ({}) failed: {}", idx, item.kind, e.what());
      item_ack = ItemAck{.item_idx = idx, .kind = item.kind, .status = "error", .error = cut(e.what(), 500)};
    }
    // Outside the try block: an error while saving progress ends the whole commit instead of being
    // recorded as an item failure, and the envelope can be resumed.
    item_ack = record_progress(conn, eid, item_ack);
    // Makes the item's open ledger writes and its progress row durable together, before the next
    // item can fail and roll back.
    conn.commit();
    if (options.fault_injector) options.fault_injector("after_item_commit");
    ack.items.push_back(std::move(item_ack));
  }
  // Set before linking, because link_and_finish hashes and stores the acknowledgement as it
  // stands.
  ack.committed_at = _now();
  return link_and_finish(conn, std::move(ack), options, product, max_undelivered);
}

std::vector<IngestAck> recover_pending_envelopes(core::Connection& conn, const RecoveryOptions& options) {
  if (options.limit < 1) throw ValueError("recovery limit must be positive");
  ensure_ingest_schema(conn);
  CommitOptions commit = options.commit;
  // Cleared on the copy, so the caller's options keep their hook.
  commit.fault_injector = nullptr;
  std::vector<IngestAck> acks;
  for (const auto& [id, journal] : pending_journals(conn)) {
    // Counts finished commits, not rows seen. With limit 2 and pending A (unreadable), B, C, D, a
    // lenient run skips A, commits B and C, and stops before D.
    if (static_cast<std::int64_t>(acks.size()) >= options.limit) break;
    std::optional<IngestEnvelope> envelope;
    try {
      envelope = IngestEnvelope::from_json_text(journal);
      // commit_envelope derives the id from the content again. Without this check an altered
      // journal would be committed under a different id while this row stayed pending.
      if (envelope->envelope_id() != id) throw RuntimeError("PENDING_ENVELOPE_HASH_MISMATCH:" + id);
    } catch (const std::exception& e) {
      if (!options.skip_unreadable_journals) throw;
      // The row stays as it is: a journal is never rewritten or dropped here.
      SetAsideJournal skipped{id, cut(e.what(), 500)};
      common::named_logger(TRANSPORT_LOGGER)->warn("skipping pending envelope {}: {}", id, skipped.reason);
      if (options.set_aside) options.set_aside->push_back(std::move(skipped));
      continue;
    }
    // Not covered by the catch above: a failure while committing ends the run in lenient mode too,
    // and the journal is not added to set_aside.
    acks.push_back(commit_envelope(conn, *envelope, commit));
  }
  return acks;
}

std::optional<IngestAck> get_ack(core::Connection& conn, std::string_view envelope_id) {
  ensure_ingest_schema(conn);
  const auto row = read_envelope_row(conn, envelope_id);
  if (!row || row->status != "committed") return std::nullopt;
  return _stored_ack(row->ack_json.value_or(""));
}

// Reduces the acknowledgement to counts and hashes: no item text, ledger ids or error messages are
// copied, and the project appears only as a SHA-256. ack_hash and prev_hash must already be set.
nlohmann::ordered_json _minimized_payload(const IngestAck& ack, std::string_view product) {
  // Sorted maps give the count objects a key order that does not depend on item order. Two stored
  // episodes and one failed item without a decision give {"committed":2,"error":1} and
  // {"stored":2}.
  std::map<std::string, std::int64_t> statuses, decisions;
  for (const auto& item : ack.items) {
    ++statuses[item.status];
    if (item.decision && !item.decision->empty()) ++decisions[*item.decision];
  }
  nlohmann::ordered_json status_counts = nlohmann::ordered_json::object(), decision_counts = nlohmann::ordered_json::object();
  for (const auto& [k, n] : statuses) status_counts[k] = n;
  for (const auto& [k, n] : decisions) decision_counts[k] = n;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["schema_version"] = "quillmere.product_commit.v1";
  out["event_type"] = "product.memory_envelope_committed";
  out["product"] = product;
  out["project_ref_sha256"] = common::sha256_hex(ack.project_id);
  out["envelope_id"] = ack.envelope_id;
  out["ingest_schema_version"] = ack.schema_version;
  out["committed_at"] = ack.committed_at;
  out["ack_hash"] = ack.ack_hash;
  out["prev_hash"] = ack.prev_hash;
  out["item_count"] = ack.item_count;
  out["item_status_counts"] = std::move(status_counts);
  out["decision_counts"] = std::move(decision_counts);
  out["embed_mode"] = ack.embed_mode;
  return out;
}

std::string enqueue_committed_envelope(core::Connection& conn, const IngestAck& ack,
                                       std::string_view product_in, std::int64_t max_undelivered,
                                       std::optional<common::UtcTime> now) {
  const std::string product = governance_outbox::validate_governance_product(product_in);
  governance_outbox::validate_governance_max_undelivered(max_undelivered);
  // Runs before the insert in the caller's transaction, so a full outbox refuses the row without
  // writing it.
  governance_outbox::check_capacity(conn, max_undelivered);
  // Built from the envelope id alone, so a second observation of the same envelope for the same
  // product gets the same identity inputs.
  const std::string business_event_id = "envelope:" + ack.envelope_id;
  auto [outbox_id, key] = governance_outbox::_identity(product, business_event_id);
  // Values follow OutboxRow's member order. The "memory-" value joins the product with the first
  // 32 hex digits of the project hash, so it stays the same for all envelopes of one product and
  // project.
  const governance_outbox::OutboxRow row{outbox_id,
                                         business_event_id,
                                         ack.envelope_id,
                                         product,
                                         "product.memory_envelope_committed",
                                         ack.project_id,
                                         "memory-" + product + "-" + common::sha256_hex(ack.project_id).substr(0, 32),
                                         key,
                                         governance_outbox::_canonical(_minimized_payload(ack, product)),
                                         governance_outbox::_timestamp(now)};
  governance_outbox::insert_outbox_row(conn, row);
  return outbox_id;
}

}  // namespace engine::ingest
