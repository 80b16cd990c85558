// What one consolidation run did, in memory and as the manifest stored in
// its `consolidation_runs` row. The manifest is the contract between a run
// and its undo and report: the undo restores exactly what it lists. It holds
// ids and numbers only, never fact text.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine::memory::consolidation {

/// One abstraction written.
struct ClusterEntry {
  /// The abstraction's source fact ids as the synthesis returned them.
  std::vector<std::int64_t> member_ids;
  std::int64_t abstraction_id = 0;
  /// Rounded to 4 places.
  double silhouette = 0.0;
};

/// One cluster not turned into an abstraction.
struct SkipEntry {
  std::vector<std::int64_t> member_ids;
  std::string reason;
  /// "low_cohesion" entries only; rounded to 4 places.
  std::optional<double> silhouette;
  /// "synthesis_failed" entries only: the first 200 characters of the message.
  std::optional<std::string> error;
};

struct ConsolidationRun {
  /// 0 until the run row is inserted.
  std::int64_t run_id = 0;
  std::string project_id;
  std::string trigger;
  std::vector<std::int64_t> abstractions_created;
  /// Every abstraction's source ids, concatenated in plan order.
  std::vector<std::int64_t> facts_demoted;
  std::vector<std::int64_t> review_queue_resolved;
  std::vector<ClusterEntry> clusters;
  std::vector<SkipEntry> skipped;
  std::int64_t llm_calls = 0;
  /// The compute phase, rounded to 3 places.
  double wall_seconds = 0.0;
  std::string policy_version;
  std::string decision_watermark;
};

using Manifest = nlohmann::ordered_json;

/// The 13 keys in their fixed order, `started_at` fourth.
Manifest _manifest_of(const ConsolidationRun& run, std::string_view started_at);

/// The stored form: one line, ", " and ": ", ASCII escapes, shortest reals
/// with a fractional part.
std::string manifest_text(const Manifest& manifest);

/// The current UTC time to the second, "YYYY-MM-DDTHH:MM:SSZ" (the ledger
/// clock, so tests can fix it).
std::string _now_iso();

}  // namespace engine::memory::consolidation
