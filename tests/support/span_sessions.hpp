// Sessions written into a core database file the way an embedding program
// writes them: through the answer program's session ingest, with a model
// that copies the given spans word for word (the span-copy prompt is
// answered with the mentions, the completeness prompt with none). Shared by
// the certified-answer tests that drive a real core over such a ledger.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace testsupport {

struct SpanSession {
  std::string project;
  std::string t_occurred;  // "2024-03-10T10:00:00Z"
  std::string transcript;  // "user: ...\nassistant: ..."
  nlohmann::ordered_json mentions = nlohmann::ordered_json::array();
};

/// Opens (creating it when missing) the core database at `db` and ingests the
/// sessions in order. Throws what the ingest throws.
void write_span_sessions(const std::filesystem::path& db, const std::vector<SpanSession>& sessions);

}  // namespace testsupport
