#include "core/ingestion_service/settled_changes.hpp"

namespace core::ingestion_service {

std::vector<SettledFile> settled_files(const std::vector<indexing::ReindexResult>& results) {
  std::vector<SettledFile> files;
  for (const auto& result : results) {
    // A vanished file also carries the reason it was looked at; any other
    // reason means the file was skipped or its re-index failed.
    if (result.skipped_reason && !result.skipped_reason->empty() && !result.file_missing) continue;
    files.push_back(SettledFile{.path = result.file_path, .removed = result.file_missing});
  }
  return files;
}

}  // namespace core::ingestion_service
