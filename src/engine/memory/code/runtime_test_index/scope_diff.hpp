// Which pytest tests must run for a proposed edit of a Python code base,
// according to a runtime test index recorded on the unedited code: the
// baseline and edited sources are compared function by function, the
// changed functions mapped to the tests observed running them, and
// anything else refused with "fallback_required" and a fixed reason.
//
// Two paths over one diff: the strict one resolves only changes of
// functions that exist on both sides; the widening one resolves scope-set
// and module- or class-level changes, and edits of functions no test ran,
// to every observed test of the touched files, and adds the tests that read
// a touched file as data.
//
// An edit is two sequences of (path, source) in the caller's order; paths
// may use either separator and are normalised with _path (of two keys that
// normalise alike, the later one's source is used). Sources are bytes.
// Nothing here runs a test, touches the file system or raises for an
// outcome. Pure; thread-safe.
#pragma once

#include "engine/memory/code/runtime_test_index/records.hpp"

#include <utility>

namespace engine::memory::runtime_test_index {

using SourceMap = std::vector<std::pair<std::string, std::string>>;

/// Return baseline scope ids changed by a Python edit, or require broad
/// fallback.
RuntimeScopeChange diff_runtime_scopes(const SourceMap& before, const SourceMap& after,
                                       const std::vector<std::string>& package_roots = DEFAULT_PACKAGE_ROOTS);

/// Resolve broad semantic edits to an observed file-coverage closure.
RuntimeScopeChange diff_runtime_scopes_with_file_fallback(const SourceMap& before, const SourceMap& after);

/// Select observed tests, requiring fallback for empty or unknown scopes.
RuntimeTestDecision select_runtime_tests(const RuntimeTestIndex& index, const std::vector<std::string>& changed_scopes);

/// Diff an edit and select tests only when the runtime index matches
/// baseline bytes.
RuntimeTestDecision select_runtime_tests_for_diff(const RuntimeTestIndex& index, const SourceMap& before,
                                                  const SourceMap& after);

/// Select the exact scope closure, widening eligible edits to file
/// coverage.
RuntimeTestDecision select_runtime_tests_for_diff_with_file_fallback(const RuntimeTestIndex& index,
                                                                     const SourceMap& before, const SourceMap& after);

/// The edit's mapping with normalised keys: first position, last value.
SourceMap normalised_sources(const SourceMap& sources);

}  // namespace engine::memory::runtime_test_index
