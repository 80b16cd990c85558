// POST /projects/register: opts a project directory in for code ingestion
// and, when the ingestion service runs, has it watched at once. The answer
// carries the resolved path and the project id the caller should use.
#pragma once

#include <filesystem>
#include <string>

#include "core/api/app.hpp"

namespace core::api {

/// A leading "~" or "~user" replaced by that home directory; anything else
/// unchanged (a relative path stays relative).
std::filesystem::path expand_user(const std::string& path);

void register_project_routes(CoreApp& app);

}  // namespace core::api
