// The current user's home directory, as every per-user file and database is
// placed under it.
#pragma once

#include <filesystem>

namespace common {

/// $HOME when set and not empty, else the password database's entry of the
/// real user. Throws std::runtime_error when neither names one.
std::filesystem::path home_dir();

}  // namespace common
