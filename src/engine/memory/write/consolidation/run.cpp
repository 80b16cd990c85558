/*
 * Folds a project's active facts into model-written summaries, in stages that keep slow work away
 * from the database write. run_consolidation selects candidates, obtains a plan, checks the GPU if
 * the plan asks for it, and collects one PendingWrite per summarised cluster. write_phase then
 * re-checks the facts and stores everything in one transaction, and the optional report follows
 * the commit. The ConsolidationRun record is filled along the way and becomes the stored manifest,
 * so its lists must be final before that manifest is built.
 */
#include "engine/memory/write/consolidation/run.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>

#include "common/hashing.hpp"
#include "common/json_text.hpp"
#include "common/logging.hpp"
#include "common/pytext.hpp"
#include "settings/file_io.hpp"
#include "engine/hardware/gpu.hpp"
#include "engine/memory/policy/bridges/private_consolidation_policy.hpp"
#include "engine/memory/base/store/embeddings.hpp"
#include "engine/memory/write/consolidation/review_queue.hpp"
#include "engine/memory/write/consolidation/synthesis.hpp"
#include "engine/memory/write/consolidation/undo_report.hpp"
#include "engine/memory/base/ledger/abstractions.hpp"
#include "engine/memory/base/ledger/batch.hpp"
#include "engine/memory/base/ledger/facts.hpp"
#include "settings/paths.hpp"

namespace engine::memory::consolidation {

namespace {

// Applied from the front, so a long synthesis error keeps its beginning in the skip entry.
constexpr std::size_t kErrorKeep = 200;
// Applied from the back, so a long diagnostic keeps its end, where the error's message stands.
constexpr std::size_t kTracebackKeep = 2000;

std::shared_ptr<spdlog::logger> log() { return common::named_logger("tessary_orvo.memory.consolidate"); }

std::vector<std::int64_t> ids_of(const std::vector<const store::Routable*>& members) {
  std::vector<std::int64_t> out;
  out.reserve(members.size());
  for (const store::Routable* m : members) out.push_back(m->id);
  return out;
}

// An exception_ptr can only be inspected by rethrowing it. Anything not derived from
// std::exception has no message to read and gives the empty text.
std::string message_of(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "";
  }
}

// A summary held until the write phase.
struct PendingWrite {
  std::string text;
  std::string embedding;
  // The ids the synthesis returned as its sources; these are the facts that get demoted.
  std::vector<std::int64_t> source_ids;
  // The whole planned cluster, kept so that a skip entry can name every member even if the summary
  // cited only some.
  std::vector<std::int64_t> member_ids;
  double silhouette = 0.0;
};

// A missing row or a non-text status counts as not active. The type is tested before as_text reads
// the value. An empty list gives true.
bool all_active(core::Connection& conn, const std::vector<std::int64_t>& ids) {
  for (const std::int64_t id : ids) {
    const auto status = conn.scalar("SELECT status FROM facts WHERE id = ?", {id});
    if (!status || status->type() != core::Value::Type::text || status->as_text() != "active") return false;
  }
  return true;
}

// Keeps the order of the given ids and silently drops those whose row is gone or no longer open.
std::vector<std::int64_t> still_open(core::Connection& conn, const std::vector<std::int64_t>& ids) {
  std::vector<std::int64_t> out;
  for (const std::int64_t id : ids) {
    const auto status = conn.scalar("SELECT status FROM review_queue WHERE id = ?", {id});
    if (status && status->type() == core::Value::Type::text && status->as_text() == "open") out.push_back(id);
  }
  return out;
}

// Writes the run; false when it changed nothing and `record_empty` is
// false, in which case nothing is written (the transaction rolls back).
bool write_phase(core::Connection& conn, ConsolidationRun& run, const std::vector<PendingWrite>& pending,
                 const std::vector<std::int64_t>& open_ids, bool record_empty) {
  ledger::OwnTransaction tx(conn);
  // The model may have taken minutes: a fact the gate superseded or
  // quarantined meanwhile, or that another run demoted, must not be demoted
  // (an undo would then revive it beside its successor). Likewise a conflict
  // another run resolved meanwhile stays that run's.
  std::vector<SkipEntry> changed;
  for (const PendingWrite& w : pending) {
    // One changed source drops the whole cluster, because the summary was written from all of
    // them. With sources 4, 5 and 9, if 5 is no longer active, no abstraction is created and 4 and
    // 9 stay as they are.
    if (!all_active(conn, w.source_ids)) {
      changed.push_back({w.member_ids, "facts_changed", std::nullopt, std::nullopt});
      continue;
    }
    ledger::NewAbstraction abstraction;
    abstraction.text = w.text;
    abstraction.embedding = w.embedding;
    abstraction.source_fact_ids = w.source_ids;
    abstraction.level = "abstraction";
    // The abstraction must not be committed on its own: a later failure in this phase could then
    // no longer undo it.
    abstraction.commit = false;
    const std::int64_t id = ledger::create_abstraction(conn, run.project_id, abstraction);
    ledger::demote_facts(conn, w.source_ids, false);
    run.abstractions_created.push_back(id);
    run.facts_demoted.insert(run.facts_demoted.end(), w.source_ids.begin(), w.source_ids.end());
    // The entry lists the cited sources rather than the full planned cluster, so it matches what
    // was demoted.
    run.clusters.push_back({w.source_ids, id, w.silhouette});
  }
  run.skipped.insert(run.skipped.end(), changed.begin(), changed.end());
  // Replaces the provisional list set by the caller. It has to be settled before the manifest is
  // built, since the manifest copies it.
  run.review_queue_resolved = still_open(conn, open_ids);
  // Skip entries alone do not count as a change. No abstraction exists at this point, so leaving
  // without a commit discards no summary.
  if (!record_empty && run.abstractions_created.empty() && run.review_queue_resolved.empty()) return false;

  // The row's id is known only after the insert, so the manifest is stored first with the run's
  // initial id and then rewritten with the real one. Both statements belong to the same
  // transaction, so no other connection reads the interim text as committed data.
  Manifest manifest = _manifest_of(run, _now_iso());
  conn.execute("INSERT INTO consolidation_runs (ts, trigger, llm_calls, wall_seconds, manifest) VALUES (?, ?, ?, ?, ?)",
               {_now_iso(), run.trigger, run.llm_calls, run.wall_seconds, manifest_text(manifest)});
  run.run_id = conn.last_insert_rowid();
  manifest["run_id"] = run.run_id;
  conn.execute("UPDATE consolidation_runs SET manifest = ? WHERE id = ?", {manifest_text(manifest), run.run_id});
  // Comes after the insert because each resolved conflict records the run's id.
  if (!run.review_queue_resolved.empty()) _resolve_conflicts(conn, run.review_queue_resolved, run.run_id);
  tx.commit();
  return true;
}

}  // namespace

// The order of the handlers matters, since the first match wins. The specific database errors
// precede core::Error, and filesystem_error precedes std::runtime_error, from which it derives;
// reversed, it would be reported as "RuntimeError". NothingToConsolidate has no handler of its own
// and is named after its base, "ConsolidationPolicyUnavailable".
std::string error_kind(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const TriggerNotAllowed&) {
    return "TriggerNotAllowed";
  } catch (const ConsolidationPolicyUnavailable&) {
    return "ConsolidationPolicyUnavailable";
  } catch (const GPUBusy&) {
    return "GPUBusy";
  } catch (const core::IntegrityError&) {
    return "IntegrityError";
  } catch (const core::OperationalError&) {
    return "OperationalError";
  } catch (const core::Error&) {
    return "DatabaseError";
  } catch (const IndexError&) {
    return "IndexError";
  } catch (const KeyError&) {
    return "KeyError";
  } catch (const TypeError&) {
    return "TypeError";
  } catch (const std::invalid_argument&) {
    return "ValueError";
  } catch (const std::filesystem::filesystem_error&) {
    return "OSError";
  } catch (const std::bad_alloc&) {
    return "MemoryError";
  } catch (const std::runtime_error&) {
    return "RuntimeError";
  } catch (...) {
    return "Exception";
  }
}

std::filesystem::path default_report_dir() {
  return settings::paths_detail::home_dir() / ".quillmere-orvo" / "consolidation-reports";
}

std::vector<store::Routable> select_candidates(core::Connection& conn, std::string_view project_id,
                                               std::optional<std::size_t> limit) {
  // SQLite reads a negative LIMIT as no limit, so -1 stands for an absent one, while a limit of 0
  // gives no rows.
  const auto rows = conn.query(
      "SELECT id, text, embedding, importance, uses, last_accessed, created_at, status, source_episode_ids, "
      "referenced_symbols FROM facts WHERE project_id = ? AND status = 'active' AND type != 'exact_record' "
      "ORDER BY id LIMIT ?",
      {std::string(project_id), limit ? static_cast<std::int64_t>(*limit) : std::int64_t{-1}});
  std::vector<store::Routable> out;
  out.reserve(rows.size());
  for (const core::Row& row : rows) out.push_back(store::routable_from_fact_row(row));
  return out;
}

std::string plan_inputs_digest(core::Connection& conn, std::string_view project_id) {
  std::string inputs;
  const auto add = [&inputs](const auto& value) {
    // Appends the value's bytes as they lie in memory, so digests are comparable only between
    // builds with the same type sizes and byte order.
    inputs.append(reinterpret_cast<const char*>(&value), sizeof value);
  };
  // Uses the same bound as run_consolidation, including the extra candidate, so growing past the
  // maximum changes the digest too.
  for (const store::Routable& c : select_candidates(conn, project_id, bridges::CONSOLIDATION_MAX_CANDIDATES + 1)) {
    add(c.id);
    add(c.importance);
    add(c.uses);
    // The length goes before the vector's values to mark where one candidate ends and the next
    // begins.
    add(c.embedding.size());
    for (const double x : c.embedding) add(x);
  }
  // Separates candidates from conflict ids, so that the two lists do not simply run together.
  inputs.push_back('|');
  for (const core::Row& row : open_conflicts(conn, project_id)) add(row["id"].as_int());
  return common::sha256_hex(inputs);
}

bool found_nothing_to_fold(const ConsolidationRun& run) {
  // llm_calls counts only summaries that succeeded, so failed or cut clusters have to be
  // recognised by their skip reasons below. A run whose only skip is "low_cohesion" gives true;
  // one with a "synthesis_failed" entry gives false.
  if (run.llm_calls != 0 || !run.abstractions_created.empty() || !run.review_queue_resolved.empty()) return false;
  return std::none_of(run.skipped.begin(), run.skipped.end(), [](const SkipEntry& s) {
    return s.reason == "synthesis_failed" || s.reason == "budget_exceeded" || s.reason == "facts_changed";
  });
}

void _write_dead_letter(const std::optional<std::filesystem::path>& report_dir, std::string_view project_id,
                        std::string_view trigger, std::exception_ptr error) {
  // Covers the whole body because run_consolidation calls this while handling an error: an
  // exception escaping here would replace the one it is about to raise again.
  try {
    const std::filesystem::path dir = report_dir ? *report_dir : default_report_dir();
    settings::create_private_directories(dir);
    const std::string kind = error_kind(error);
    const std::string message = message_of(error);
    const std::string diagnostic = "Traceback (most recent call last):\n  in run_consolidation (write phase)\n" +
                                   kind + ": " + message;
    Manifest record = Manifest::object();
    record["ts"] = _now_iso();
    record["project_id"] = std::string(project_id);
    record["trigger"] = std::string(trigger);
    record["error"] = kind + "(" + common::py_repr(message) + ")";
    record["traceback"] = std::string(common::cp_tail(diagnostic, kTracebackKeep));
    const std::string line = common::dumps(record, common::json_style::standard) + "\n";
    const std::filesystem::path path = dir / "consolidation-failures.log";
    // O_APPEND places each write at the current end of the file, so an earlier record is not
    // overwritten. A newly created file is readable and writable by its owner only.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) throw std::filesystem::filesystem_error("cannot open", path, std::error_code(errno, std::generic_category()));
    std::size_t done = 0;
    // write may accept only part of the line. If 60 of 100 bytes go out, the next pass sends the
    // other 40; an interrupted call is repeated with nothing counted.
    while (done < line.size()) {
      const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Saved before close, which may itself change errno.
        const int err = errno;
        ::close(fd);
        throw std::filesystem::filesystem_error("cannot write", path, std::error_code(err, std::generic_category()));
      }
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  } catch (const std::exception& e) {
    log()->warn("failed to write consolidation dead-letter: {}", e.what());
  } catch (...) {
    log()->warn("failed to write consolidation dead-letter: {}", "unknown error");
  }
}

ConsolidationRun run_consolidation(core::Connection& conn, std::string_view project_id,
                                   const RunOptions& options) {
  const std::optional<LocalRuntimeConfig> config =
      options.config ? options.config : std::optional<LocalRuntimeConfig>(LocalRuntimeConfig::load());
  const common::UtcTime now = options.now ? *options.now : common::system_clock().now();
  // The plan sees the first CONSOLIDATION_MAX_CANDIDATES; one more tells it
  // that the population was cut. Reading (and unpacking) the rest would only
  // cost time on a large project.
  const std::vector<store::Routable> candidates =
      select_candidates(conn, project_id, bridges::CONSOLIDATION_MAX_CANDIDATES + 1);
  std::vector<const store::Routable*> pointers;
  pointers.reserve(candidates.size());
  // The plan's clusters refer to facts through these pointers, so candidates must stay alive and
  // unmodified until the last cluster has been summarised.
  for (const store::Routable& c : candidates) pointers.push_back(&c);

  const bridges::ConsolidationPolicy plan =
      bridges::plan_consolidation(pointers, options.trigger, now, options.decision);
  // Each refusal is thrown before a model call or a write. NothingToConsolidate derives from
  // ConsolidationPolicyUnavailable, so a caller that treats them differently must catch it first.
  if (!plan.allowed) {
    if (plan.reason_code == "trigger_not_allowed")
      throw TriggerNotAllowed("signed policy refused trigger " + common::py_repr(options.trigger));
    if (plan.reason_code == "no_candidates")
      throw NothingToConsolidate("signed consolidation plan unavailable: " + plan.reason_code);
    throw ConsolidationPolicyUnavailable("signed consolidation plan unavailable: " + plan.reason_code);
  }
  if (plan.require_gpu_idle) {
    const bool idle = options.gpu_is_idle ? options.gpu_is_idle() : hardware::gpu_is_idle();
    if (!idle) throw GPUBusy("background consolidation requires an idle GPU");
  }

  // A steady clock keeps the deadline unaffected by changes to the system time. It starts after
  // planning and the GPU test, so neither uses up the wall-time budget.
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + std::chrono::seconds(plan.max_wall_seconds);
  ConsolidationRun run;
  run.project_id = std::string(project_id);
  run.trigger = options.trigger;
  run.policy_version = plan.policy_version;
  run.decision_watermark = plan.watermark;

  for (const bridges::SkippedCluster& s : plan.skipped) {
    SkipEntry entry{ids_of(s.members), s.reason, std::nullopt, std::nullopt};
    // The score is recorded only where it explains the skip; other reasons leave it absent.
    if (s.reason == "low_cohesion") entry.silhouette = common::py_round(s.silhouette, 4);
    run.skipped.push_back(std::move(entry));
  }

  std::vector<PendingWrite> pending;
  for (const bridges::PlannedCluster& cluster : plan.clusters) {
    const std::vector<std::int64_t> member_ids = ids_of(cluster.members);
    // Budgets are tested between clusters, so a summary already under way is not cut short and may
    // end past the deadline. The loop goes on after a cut to give each remaining cluster its own
    // entry: with a limit of 2 calls and three clusters that all succeed, the third is listed as
    // "budget_exceeded".
    if (run.llm_calls >= plan.max_llm_calls || std::chrono::steady_clock::now() >= deadline) {
      run.skipped.push_back({member_ids, "budget_exceeded", std::nullopt, std::nullopt});
      continue;
    }
    std::pair<std::string, std::vector<std::int64_t>> summary;
    try {
      summary = synthesize_abstraction(cluster.members, options.llm_fn, config);
    } catch (...) {
      // A failure costs only this cluster; the others are still tried.
      const std::string message = message_of(std::current_exception());
      run.skipped.push_back(
          {member_ids, "synthesis_failed", std::nullopt, std::string(common::cp_head(message, kErrorKeep))});
      continue;
    }
    // Reached only after a successful summary, so failed attempts are bounded by the deadline and
    // not by the call limit.
    ++run.llm_calls;
    const std::set<std::int64_t> source(summary.second.begin(), summary.second.end());
    std::vector<const store::Routable*> covered;
    for (const store::Routable* m : cluster.members) {
      // Keeps the members the summary cites, each id once, so that a repeated member does not
      // weigh twice in the mean. For members 4, 5 and 9 with sources 4 and 9, the embedding is the
      // mean of 4 and 9.
      if (source.contains(m->id) &&
          std::none_of(covered.begin(), covered.end(), [&](const store::Routable* c) { return c->id == m->id; }))
        covered.push_back(m);
    }
    PendingWrite w;
    w.text = std::move(summary.first);
    // If no cited id belongs to the cluster, the mean is taken over all its members, so there is
    // still a vector to store.
    w.embedding = store::pack_embedding(_mean_vector(covered.empty() ? cluster.members : covered));
    w.source_ids = std::move(summary.second);
    w.member_ids = member_ids;
    w.silhouette = common::py_round(cluster.silhouette, 4);
    pending.push_back(std::move(w));
  }

  std::vector<std::int64_t> open_ids;
  // Read after the summaries are done, so conflicts queued while the model was working are
  // included.
  for (const core::Row& row : open_conflicts(conn, project_id)) open_ids.push_back(row["id"].as_int());
  run.review_queue_resolved = open_ids;
  // Measured before the write phase because the value is stored in the run's row and manifest; the
  // time spent writing is therefore not part of it.
  run.wall_seconds = common::py_round(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 3);

  // Nothing to write and nothing to resolve: no transaction at all.
  if (!options.record_empty_run && pending.empty() && open_ids.empty()) {
    run.review_queue_resolved.clear();
    return run;
  }
  bool stored = false;
  try {
    stored = write_phase(conn, run, pending, open_ids, options.record_empty_run);
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    // Inside a ledger batch the open transaction also holds the batch's other work, so the
    // rollback is left to whoever owns the batch.
    if (conn.in_transaction() && !ledger::in_batch(conn)) conn.rollback();
    _write_dead_letter(options.report_dir, project_id, options.trigger, error);
    throw;
  }
  // Runs after the commit and only for a stored run, so the report carries the real run id and its
  // failure cannot undo the run.
  if (stored && options.report_dir) write_report(run, *options.report_dir);
  return run;
}

std::optional<ConsolidationRun> consolidate_session_close(core::Connection& conn, std::string_view project_id,
                                                          RunOptions options) {
  // Options arrive by value, so these overrides do not reach the caller's copy. Whatever the
  // caller set for the three fields is discarded.
  options.trigger = "session_close";
  options.now.reset();
  options.record_empty_run = false;
  try {
    return run_consolidation(conn, project_id, options);
  } catch (const std::exception& e) {
    // Refusals end here too: a busy GPU or a project without candidates is logged like a failure
    // and does not disturb the closing session.
    log()->warn("session-close consolidation failed for {}: {}", project_id, e.what());
  } catch (...) {
    log()->warn("session-close consolidation failed for {}: {}", project_id, "unknown error");
  }
  return std::nullopt;
}

}  // namespace engine::memory::consolidation
