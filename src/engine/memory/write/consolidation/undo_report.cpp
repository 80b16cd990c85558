/*
 * Reverses a committed run from its stored manifest, and renders a run record as a markdown report
 * on disk. The undo validates the manifest and copies its id lists first, then applies them
 * together with the undone stamp in one transaction. That stamp is what a later undo of the same
 * run finds and stops at. The report side works from the in-memory record alone and needs no
 * database.
 */
#include "engine/memory/write/consolidation/undo_report.hpp"

#include <ctime>

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "engine/errors.hpp"
#include "settings/file_io.hpp"

namespace engine::memory::consolidation {

namespace {

// A missing key gives an empty list, so the matching undo step changes no rows.
std::vector<std::int64_t> id_list(const Manifest& manifest, const char* key) {
  std::vector<std::int64_t> out;
  const auto it = manifest.find(key);
  if (it == manifest.end()) return out;
  for (const Manifest& v : *it) out.push_back(v.get<std::int64_t>());
  return out;
}

// Builds one parameter row per id, so executemany runs its statement once for each.
std::vector<core::Params> one_id_each(const std::vector<std::int64_t>& ids) {
  std::vector<core::Params> out;
  out.reserve(ids.size());
  for (const std::int64_t id : ids) out.push_back({id});
  return out;
}

std::string ids_text(const std::vector<std::int64_t>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(ids[i]);
  }
  return out + "]";
}

}  // namespace

std::string undo_command(std::int64_t run_id) {
  return "quillmere-scrivan consolidate --undo " + std::to_string(run_id);
}

UndoResult undo_consolidation(core::Connection& conn, std::int64_t run_id) {
  const auto row = conn.query_one("SELECT manifest FROM consolidation_runs WHERE id = ?", {run_id});
  if (!row) throw ValueError("consolidation run " + std::to_string(run_id) + " not found");
  const core::Value& stored = (*row)[0];
  // Covers a NULL column as well as any other value that is not text.
  if (stored.type() != core::Value::Type::text) throw ValueError("consolidation run " + std::to_string(run_id) + " has no manifest");
  Manifest manifest = common::parse_json(stored.as_text());
  if (!manifest.is_object()) throw ValueError("consolidation run " + std::to_string(run_id) + " has no manifest");

  UndoResult result;
  result.run_id = run_id;
  // Returns with the three lists still empty, because this call changes nothing.
  if (const auto it = manifest.find("undone_at"); it != manifest.end() && common::is_set(*it)) {
    result.already_undone = true;
    return result;
  }
  // All three lists are read before BEGIN, so an element that does not convert to an integer
  // throws while the tables are untouched. They name the ids asked for, not the rows that matched.
  result.facts_restored = id_list(manifest, "facts_demoted");
  result.abstractions_removed = id_list(manifest, "abstractions_created");
  result.conflicts_reopened = id_list(manifest, "review_queue_resolved");

  try {
    conn.execute("BEGIN");
    conn.executemany("UPDATE facts SET status = 'active' WHERE id = ? AND status = 'demoted'",
                     one_id_each(result.facts_restored));
    conn.executemany("DELETE FROM abstractions WHERE id = ?", one_id_each(result.abstractions_removed));
    // Clearing run_id also cuts the conflict's link to the run being undone.
    conn.executemany("UPDATE review_queue SET status = 'open', run_id = NULL WHERE id = ?",
                     one_id_each(result.conflicts_reopened));
    // Written inside the same transaction as the row changes: after a rollback the run is still
    // unstamped and can be undone again.
    manifest["undone_at"] = _now_iso();
    conn.execute("UPDATE consolidation_runs SET manifest = ? WHERE id = ?", {manifest_text(manifest), run_id});
    conn.commit();
  } catch (...) {
    // BEGIN itself may have failed, and then there may be no transaction to roll back.
    if (conn.in_transaction()) conn.rollback();
    throw;
  }
  return result;
}

std::string report_text(const ConsolidationRun& run) {
  std::vector<std::string> lines{
      "# Consolidation report \u2014 run " + std::to_string(run.run_id),
      "",
      "- project: " + run.project_id,
      "- trigger: " + run.trigger,
      "- policy: " + run.policy_version,
      "- decision watermark: " + (run.decision_watermark.empty() ? std::string("(none)") : run.decision_watermark),
      "- llm calls: " + std::to_string(run.llm_calls) + " / wall: " + common::float_repr(run.wall_seconds) + "s",
      "- undo: `" + undo_command(run.run_id) + "`",
      "",
      "## Abstractions written (members demoted)",
  };
  // Gives lines such as "- abstraction #7 ← facts [3, 5] (silhouette 0.4213)".
  for (const ClusterEntry& c : run.clusters)
    lines.push_back("- abstraction #" + std::to_string(c.abstraction_id) + " \u2190 facts " + ids_text(c.member_ids) +
                    " (silhouette " + common::float_repr(c.silhouette) + ")");
  if (run.clusters.empty()) lines.emplace_back("- (none)");
  lines.emplace_back("");
  lines.emplace_back("## Skipped clusters");
  // The silhouette is printed only for entries that carry one. An entry's error text stays out of
  // the report.
  for (const SkipEntry& s : run.skipped) {
    std::string line = "- " + s.reason + ": facts " + ids_text(s.member_ids);
    if (s.silhouette) line += ", silhouette " + common::float_repr(*s.silhouette);
    lines.push_back(std::move(line));
  }
  if (run.skipped.empty()) lines.emplace_back("- (none)");
  lines.emplace_back("");
  lines.push_back("## Review-queue conflicts resolved: " +
                  (run.review_queue_resolved.empty() ? std::string("(none)") : ids_text(run.review_queue_resolved)));
  lines.emplace_back("");
  // Line feeds go between entries and one more follows the last. As the last entry is empty, the
  // text ends with a blank line.
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += "\n";
    out += lines[i];
  }
  return out + "\n";
}

std::filesystem::path write_report(const ConsolidationRun& run, const std::filesystem::path& report_dir) {
  settings::create_private_directories(report_dir);
  // The stamp takes 15 characters and a terminator, well within the buffer. With the run id in the
  // name, two runs reported in the same second get separate files, while the same run reported
  // twice in that second replaces its file.
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  const std::filesystem::path path =
      report_dir / ("consolidation_report_" + std::string(stamp) + "_run" + std::to_string(run.run_id) + ".md");
  settings::write_file_atomically(path, report_text(run));
  return path;
}

}  // namespace engine::memory::consolidation
