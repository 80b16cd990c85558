// The sweep's first group: the audited minimum versions of the core and of
// the product, and whether the file-watching facility that the live project
// watcher relies on (inotify) can be used. This build keeps no registry of
// installed packages, so the versions are the components' own.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "engine/diagnostics/rows.hpp"

namespace engine::diagnostics {

using VersionTriple = std::array<long long, 3>;

inline constexpr VersionTriple _MINIMUM_CORE_VERSION = {0, 6, 4};
inline constexpr VersionTriple _MINIMUM_PRODUCT_VERSION = {0, 6, 3};
/// The file-watching component the remediations name.
inline constexpr std::string_view FILE_WATCHING_COMPONENT = "inotify";

/// Pieces split at "."; each piece keeps its decimal digits (wherever they
/// stand) as one number; a piece without digits ends the reading; at most
/// three numbers, padded with zeros ("4rc1" reads as 41, "1..5" as 1.0.0).
VersionTriple _version_tuple(std::string_view value);

/// The version of a component ("quillmere" for the core, "harness" for the
/// product); "0.0.0" for a component without a version string. Throws
/// std::invalid_argument for a component that is not part of this build.
std::string _installed_version(std::string_view distribution, std::string_view module);

/// Whether an inotify instance can be created (it is closed at once; no
/// watch is added).
bool file_watching_available();

/// Three rows, always in this order: "dependencies.core-version",
/// "dependencies.product-version", "dependencies.watchdog".
std::vector<Diagnostic> _dependency_checks();

}  // namespace engine::diagnostics
