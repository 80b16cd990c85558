// Finding a program the way a shell would: the first executable regular file
// of that name in the directories of PATH, read at every call.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace common {

/// The full path of `program` on PATH ("/bin:/usr/bin" when PATH is unset;
/// empty entries are skipped), or none. A name holding "/" is tested as
/// given. Only an existing regular file that this process may execute counts
/// (a link to one included). Never throws.
std::optional<std::filesystem::path> find_on_path(std::string_view program);

}  // namespace common
