// The branch-switch sweep: catches a project's stored code up with changes
// that no watcher saw (a restart, a checkout of another branch, mass moves,
// a bulk patch). Every indexable file is hashed and compared with its
// `file_hashes` row; each new, modified or vanished file goes through the
// reindex of one file, and an unchanged file costs one read.
//
// A pass reads, hashes and chunks on the shared indexing pool while the
// calling thread writes in a fixed order: new files, then modified files,
// then vanished ones, each group in ascending path order. The first pass of
// a project (no file stored yet) queues the largest files first and writes
// each file as its preparation finishes instead: it stores the same rows,
// under ids in that order.
// Writes are grouped into short transactions (committed at least every
// COMMIT_INTERVAL and whenever the writer would wait for the pool longer); a
// file's rows and its hash row are always in one transaction, and a failing
// file leaves every file written before it committed.
#pragma once

#include "core/indexing/reindex.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace core::indexing {

/// What one sweep did. File counts are per outcome; chunk totals add up the
/// counted reindex results.
struct SweepResult {
  std::int64_t new_files = 0;
  std::int64_t modified_files = 0;
  std::int64_t deleted_files = 0;
  std::int64_t unchanged_files = 0;
  std::int64_t skipped_files = 0;
  std::int64_t chunks_added = 0;
  std::int64_t chunks_removed = 0;
  std::int64_t chunks_unchanged = 0;
  std::int64_t chunks_embedded = 0;
  double elapsed_seconds = 0.0;
  std::vector<ReindexResult> file_results;  // in the order written
};

/// The named arguments of sweep_branch_switch.
struct SweepOptions {
  Embedder* embedder = nullptr;
  /// None: the default policy.
  const ingestion::ProjectSkipPolicy* skip_policy = nullptr;
  bool respect_gitignore = true;
  /// The project's ignore patterns as the caller read them moments ago (a
  /// null matcher: there are none); unset: read here.
  std::optional<ingestion::GitignoreMatcher> gitignore;
};

/// Sweeps the project at `project_root` (resolved here) on `conn`, used on
/// the calling thread. Any database error ends the sweep and propagates;
/// files written before it stay committed. Logs nothing.
SweepResult sweep_branch_switch(Connection& conn, const std::string& project_id,
                                const std::filesystem::path& project_root, const SweepOptions& options = {});

/// The sweep's hash diff and writes over an already resolved root, with the
/// ignore matcher and the vector-extension state given by the caller (the
/// watcher's catch-up pass uses it with its own).
SweepResult run_sweep_pass(Connection& conn, const std::string& project_id, const std::filesystem::path& root,
                           const ingestion::ProjectSkipPolicy& policy, const ingestion::GitignoreMatcher& matcher,
                           bool vec_loaded, Embedder* embedder);

/// The indexable files under `root` in walk order (symbolic links never
/// followed, refused directories never entered). A name that is not valid
/// UTF-8 is left out with a warning.
std::vector<std::filesystem::path> _enumerate_files(const std::filesystem::path& root,
                                                    const ingestion::ProjectSkipPolicy& policy,
                                                    const ingestion::GitignoreMatcher& gitignore_matcher);

/// The same value as _file_content_hash (none when unreadable).
std::optional<std::string> _file_sha256(const std::filesystem::path& path);

/// The order in which a first index queues its files, as positions into
/// `sizes` (the files' sizes in path order), for `workers` threads: path
/// order, except the files that would start too late to end with the
/// others (read at one rate by every worker, one would end more than a
/// 32nd of the pass after the rest). Those go first, largest first, each
/// followed by the next of the others. Every position appears once.
std::vector<std::size_t> _first_index_order(const std::vector<std::uintmax_t>& sizes, std::size_t workers);

}  // namespace core::indexing
