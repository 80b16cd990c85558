/*
 * Converts a run's record into a JSON manifest and the manifest into text, without touching the
 * database. The values are copied as they stand at the time of the call, so later changes to the
 * run do not show in a manifest already built.
 */
#include "engine/memory/write/consolidation/run_record.hpp"

#include "common/json_text.hpp"
#include "engine/memory/base/ledger/clock.hpp"

namespace engine::memory::consolidation {

namespace {

Manifest ids(const std::vector<std::int64_t>& values) {
  Manifest out = Manifest::array();
  for (const std::int64_t v : values) out.push_back(v);
  return out;
}

}  // namespace

Manifest _manifest_of(const ConsolidationRun& run, std::string_view started_at) {
  Manifest clusters = Manifest::array();
  for (const ClusterEntry& c : run.clusters) {
    Manifest entry = Manifest::object();
    entry["member_ids"] = ids(c.member_ids);
    entry["abstraction_id"] = c.abstraction_id;
    entry["silhouette"] = c.silhouette;
    clusters.push_back(std::move(entry));
  }
  Manifest skipped = Manifest::array();
  for (const SkipEntry& s : run.skipped) {
    Manifest entry = Manifest::object();
    entry["member_ids"] = ids(s.member_ids);
    entry["reason"] = s.reason;
    // Absent values are left out rather than written as null, so a reader must test for the key. A
    // "budget_exceeded" entry, for example, has neither a silhouette nor an error.
    if (s.silhouette) entry["silhouette"] = *s.silhouette;
    if (s.error) entry["error"] = *s.error;
    skipped.push_back(std::move(entry));
  }
  Manifest m = Manifest::object();
  // A manifest built before the run's row is inserted does not have the final id yet; the caller
  // has to set this key again afterwards.
  m["run_id"] = run.run_id;
  m["project_id"] = run.project_id;
  m["trigger"] = run.trigger;
  m["started_at"] = std::string(started_at);
  m["clusters"] = std::move(clusters);
  m["skipped"] = std::move(skipped);
  m["abstractions_created"] = ids(run.abstractions_created);
  m["facts_demoted"] = ids(run.facts_demoted);
  m["review_queue_resolved"] = ids(run.review_queue_resolved);
  m["llm_calls"] = run.llm_calls;
  m["wall_seconds"] = run.wall_seconds;
  m["policy_version"] = run.policy_version;
  m["decision_watermark"] = run.decision_watermark;
  return m;
}

std::string manifest_text(const Manifest& manifest) { return common::dumps(manifest, common::json_style::standard); }

std::string _now_iso() { return ledger::_now(); }

}  // namespace engine::memory::consolidation
