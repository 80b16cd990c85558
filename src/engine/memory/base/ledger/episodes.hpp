// Raw episodes: one append-only row per turn or ingested item, whose id
// later serves as the provenance of facts and assertions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/sqlite_compat.hpp"

namespace engine::memory::ledger {

struct EpisodeOptions {
  std::optional<std::int64_t> token_count;
  /// Stored as given when non-empty (never compared, so not normalised);
  /// otherwise the ledger clock.
  std::optional<std::string> ts;
};

/// Inserts one episode and commits (see batch.hpp); returns its id.
/// Database errors pass unchanged.
std::int64_t add_episode(core::Connection& conn, std::string_view project_id,
                         std::optional<std::string_view> role, std::optional<std::string_view> content,
                         const EpisodeOptions& options = {});

/// Drops the episode's content, marks it archived and records where the
/// content went; commits. The row stays. An unknown id changes nothing.
void archive_episode(core::Connection& conn, std::int64_t episode_id, std::string_view cold_path);

}  // namespace engine::memory::ledger
