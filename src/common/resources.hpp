// Locating the artefacts that ship beside the program: the sqlite-vec
// extension, the BPE rank tables, the price table and the prompt templates.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace common {

/// Finds a resource by its relative name (e.g. "sqlite-vec/vec0.so",
/// "tiktoken/encoders/cl100k_base.json"). Looks, in order, under
/// $QUILLMERE_RESOURCE_DIR, under "resources/" beside the executable (the
/// installed layout), under the source tree's "resources/" folder, and under
/// the dependency folder the build was configured with. Returns nullopt
/// when none holds the file.
std::optional<std::filesystem::path> find_resource(std::string_view relative);

/// The same search for a directory (e.g. "prompts"): the first root that
/// holds a directory of that name.
std::optional<std::filesystem::path> find_resource_dir(std::string_view relative);

/// The directory of the running executable (empty when it cannot be read).
std::filesystem::path executable_dir();

}  // namespace common
