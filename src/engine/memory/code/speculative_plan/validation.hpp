// Input checks of a speculative run: which edit paths a plan may name, which
// selected pytest nodes may reach the sandboxed test runner, and which file
// of the user's tree an edit path stands for.
//
// Fail-closed: an input is accepted in one exact form or refused with a
// engine::ValueError whose whole message is a fixed reason
// ("invalid-edit-path", "non-posix-edit-path", "unsafe-edit-path",
// "unsupported-edit-path", "symlink-edit-path", "edit-path-escapes-root",
// "edit-path-not-file"). The caller turns that message into the reason of a
// blocked run. Thread-safe.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace engine::memory::speculative_plan {

/// The package directories an edit may touch, each with its slash.
inline const std::vector<std::string> _PACKAGE_PREFIXES = {"tessary_orvo/", "harness/", "billing/"};

/// The one normal form of a plan's key (pure POSIX normalisation, ".."
/// kept and then refused, backslashes refused rather than converted).
/// Lexical only. Throws ValueError with a reason.
std::string _normal_path(std::string_view raw);

/// Whether a selected node id may be handed to the test runner: no control
/// characters, "<path>::<node>", the path (backslashes read as slashes) not
/// absolute, without "..", under "tests/" or "harness/tests/" and naming a
/// ".py" file. Lexical only; never throws.
bool _valid_test_node(std::string_view node);

/// The resolved location of the regular file `relpath` (a normal edit path)
/// under the already resolved `root`. Every component from below the root to
/// the file is tested for being a symbolic link without following it;
/// containment is decided on whole components after strict resolution.
/// Throws ValueError with a reason, or std::filesystem::filesystem_error when
/// the path cannot be resolved (missing, refused, a cycle of links).
std::filesystem::path _safe_repo_file(const std::filesystem::path& root, std::string_view relpath);

}  // namespace engine::memory::speculative_plan
