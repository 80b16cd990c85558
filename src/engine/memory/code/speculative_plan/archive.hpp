// Unpacks a tar archive of a commit into a fresh workspace under a
// data-only policy that is decided for each member before anything of it is
// written: leading "/" stripped and names that stay absolute refused; the
// final location, with links already unpacked followed, inside the
// workspace; symbolic and hard links only to targets that are relative and
// resolve inside it, each when it is unpacked and every symbolic link again
// once all members are in (a later link can turn an earlier one outward); no
// devices, pipes or other special members; set-id,
// sticky and group/other write bits dropped (a regular file always gets
// owner read and write, execute only with the owner's), owners ignored.
// Files are created with O_NOFOLLOW | O_EXCL, so nothing outside is ever
// followed or overwritten.
#pragma once

#include <filesystem>
#include <stdexcept>

namespace engine::memory::speculative_plan {

/// A member refused by the policy, or an archive that cannot be read. The
/// members unpacked before it stay where they are.
class ExtractionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Unpacks every member of the tar archive at `archive` into `workspace`,
/// which must exist. Throws ExtractionError, or std::system_error for an
/// error of the file system while writing.
void unpack_archive(const std::filesystem::path& archive, const std::filesystem::path& workspace);

/// The same for an archive held in memory.
void unpack_archive_bytes(const void* data, std::size_t size, const std::filesystem::path& workspace);

}  // namespace engine::memory::speculative_plan
