/*
 * Compares two snapshots of source files and turns the difference into a choice of tests. The diff
 * reduces each file to digests of its scopes plus one of the remaining shell, and reports changed
 * scopes only when nothing else differs. The selectors first check the before snapshot against the
 * index, then run the diff, then look up its scopes. The variants with file fallback widen to
 * whole files where scopes are not precise enough. Whatever cannot be decided comes back as a
 * fallback with a reason, not as an empty selection.
 */
#include "engine/memory/code/runtime_test_index/scope_diff.hpp"

#include "common/hashing.hpp"
#include "engine/errors.hpp"
#include "engine/memory/code/runtime_test_index/file_selection.hpp"
#include "engine/memory/code/runtime_test_index/scopes.hpp"

#include <algorithm>
#include <optional>
#include <set>

namespace engine::memory::runtime_test_index {

namespace {

constexpr const char* FALLBACK = "fallback_required";

RuntimeScopeChange fallback(std::vector<std::string> files, const char* reason) {
  return {FALLBACK, {}, std::move(files), reason};
}

std::set<std::string> keys(const ScopeDigests& d) {
  std::set<std::string> out;
  for (const auto& [scope, digest] : d.scopes) out.insert(scope);
  return out;
}

// The result points into the given map and is valid only while that map lives unchanged.
const std::string* find(const SourceMap& map, const std::string& key) {
  for (const auto& [k, v] : map) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::string file_part(const std::string& scope) {
  const auto at = scope.find("::");
  return at == std::string::npos ? scope : scope.substr(0, at);
}

// Selection is meaningful only if the before text is the text that was indexed. A path without a
// recorded digest counts as stale, as does a differing one; an empty snapshot passes and is left
// for the diff to refuse.
std::optional<RuntimeTestDecision> stale_baseline(const RuntimeTestIndex& index, const SourceMap& before) {
  for (const auto& [path, source] : normalised_sources(before)) {
    auto it = index.source_sha256.find(path);
    if (it == index.source_sha256.end() || it->second != common::sha256_hex(_source_bytes(source))) {
      return RuntimeTestDecision{FALLBACK, {}, {}, "stale-runtime-index"};
    }
  }
  return std::nullopt;
}

}  // namespace

SourceMap normalised_sources(const SourceMap& sources) {
  SourceMap out;
  std::map<std::string, std::size_t> at;
  for (const auto& [key, source] : sources) {
    std::string path = _path(key);
    auto it = at.find(path);
    if (it != at.end()) {
      // When two keys normalise to one path, the later source wins but keeps the first position:
      // "a\b.py" followed by "a/b.py" gives a single entry at index 0 with the second source.
      out[it->second].second = source;
    } else {
      at.emplace(path, out.size());
      out.emplace_back(std::move(path), source);
    }
  }
  return out;
}

RuntimeScopeChange diff_runtime_scopes(const SourceMap& before, const SourceMap& after,
                                       const std::vector<std::string>& package_roots) {
  const SourceMap base = normalised_sources(before);
  const SourceMap edit = normalised_sources(after);
  std::set<std::string> base_keys, edit_keys;
  for (const auto& [path, source] : base) base_keys.insert(path);
  for (const auto& [path, source] : edit) edit_keys.insert(path);
  std::set<std::string> all = base_keys;
  all.insert(edit_keys.begin(), edit_keys.end());
  std::vector<std::string> paths(all.begin(), all.end());

  if (paths.empty()) return fallback({}, "empty-file-set");
  const std::vector<std::string> prefixes = root_prefixes(package_roots);
  for (const auto& p : paths) {
    if (!p.ends_with(".py") || !has_prefix(p, prefixes)) return fallback(paths, "unsupported-path");
  }
  // The lookups in the loop below dereference find without a null check, which holds only because
  // both sides have the same paths from here on.
  if (base_keys != edit_keys) return fallback(paths, "file-added-or-removed");

  std::set<std::string> changed;
  // Paths are visited in sorted order and the first one that fails decides the reason; scopes
  // collected until then are dropped.
  for (const auto& path : paths) {
    ScopeDigests old_digests, new_digests;
    try {
      old_digests = _scope_digests(_source_text(*find(base, path)), path);
      new_digests = _scope_digests(_source_text(*find(edit, path)), path);
    } catch (const UnicodeDecodeError&) {
      return fallback(paths, "source-parse-error");
    } catch (const code_recall::python::SyntaxError&) {
      return fallback(paths, "source-parse-error");
    }
    // Equal key sets are also what lets the lookup with at() below succeed for every old scope.
    // Renaming a function ends here, since one scope vanishes and another appears.
    if (keys(old_digests) != keys(new_digests)) return fallback(paths, "scope-set-changed");
    // The shell must match before scope digests are trusted to describe the whole change.
    if (old_digests.shell != new_digests.shell) return fallback(paths, "module-or-class-level-change");
    for (const auto& [scope, digest] : old_digests.scopes) {
      if (new_digests.scopes.at(scope) != digest) changed.insert(scope);
    }
  }
  // Reached when every scope and shell digest matches, for example when both snapshots are
  // identical.
  if (changed.empty()) return fallback(paths, "no-runtime-scope-change");
  return {"resolved", std::vector<std::string>(changed.begin(), changed.end()), paths, "runtime-scope-diff"};
}

RuntimeScopeChange diff_runtime_scopes_with_file_fallback(const SourceMap& before, const SourceMap& after) {
  RuntimeScopeChange change = diff_runtime_scopes(before, after);
  if (change.status == "resolved") return change;
  // Only these two reasons are widened, because they still name files present on both sides. A
  // parse error, an unsupported path or an added file stays a fallback.
  if (change.reason != "scope-set-changed" && change.reason != "module-or-class-level-change") return change;
  // The empty scope list is deliberate: callers tell this result from a scope diff by its reason
  // and then use changed_files.
  return {"resolved", {}, change.changed_files, "runtime-file-coverage"};
}

RuntimeTestDecision select_runtime_tests(const RuntimeTestIndex& index, const std::vector<std::string>& changed_scopes) {
  const std::vector<std::string> scopes = sorted_unique(changed_scopes);
  auto refuse = [&](const char* reason) { return RuntimeTestDecision{FALLBACK, {}, scopes, reason}; };
  if (scopes.empty()) return refuse("empty-changed-scope");
  for (const auto& scope : scopes) {
    const std::string file = file_part(scope);
    // A file that failed to parse while the index was built has no reliable scopes, so this is
    // checked before the lookup and reports the more exact reason.
    if (std::find(index.parse_errors.begin(), index.parse_errors.end(), file) != index.parse_errors.end()) {
      return refuse("source-parse-error");
    }
  }
  std::vector<std::string> tests;
  for (const auto& scope : scopes) {
    auto it = index.scope_tests.find(scope);
    // One unknown scope refuses the whole request, since the tests found for the others would not
    // cover it.
    if (it == index.scope_tests.end()) return refuse("unknown-runtime-scope");
    tests.insert(tests.end(), it->second.begin(), it->second.end());
  }
  tests = sorted_unique(std::move(tests));
  if (tests.empty()) return refuse("no-runtime-tests");
  return {"resolved", std::move(tests), scopes, "runtime-coverage"};
}

RuntimeTestDecision select_runtime_tests_for_diff(const RuntimeTestIndex& index, const SourceMap& before,
                                                  const SourceMap& after) {
  // Runs before the diff, so a stale index is reported even if the diff would have failed as well.
  if (auto stale = stale_baseline(index, before)) return *stale;
  const RuntimeScopeChange change = diff_runtime_scopes(before, after);
  if (change.status != "resolved") return {FALLBACK, {}, change.changed_scopes, change.reason};
  return select_runtime_tests(index, change.changed_scopes);
}

RuntimeTestDecision select_runtime_tests_for_diff_with_file_fallback(const RuntimeTestIndex& index,
                                                                     const SourceMap& before, const SourceMap& after) {
  if (auto stale = stale_baseline(index, before)) return *stale;
  const RuntimeScopeChange change = diff_runtime_scopes_with_file_fallback(before, after);
  if (change.status != "resolved") return {FALLBACK, {}, change.changed_scopes, change.reason};
  // Must be tested before the scope lookup, which would refuse the empty scope list that comes
  // with this reason.
  if (change.reason == "runtime-file-coverage") return select_runtime_tests_for_files(index, change.changed_files);
  RuntimeTestDecision scoped = select_runtime_tests(index, change.changed_scopes);
  if (scoped.status != "resolved") {
    // A changed scope with no recorded test, such as a function that never ran, falls back to the
    // tests of its file. That selection can still refuse, for instance when the file is unknown
    // too. Other refusals are returned as they are.
    if (scoped.reason == "unknown-runtime-scope") return select_runtime_tests_for_files(index, change.changed_files);
    return scoped;
  }
  std::vector<std::string> reads;
  for (const auto& file : change.changed_files) {
    // Tests that read a changed file as data may never run its scopes, so they are added from
    // their own map.
    auto it = index.source_read_tests.find(file);
    if (it != index.source_read_tests.end()) reads.insert(reads.end(), it->second.begin(), it->second.end());
  }
  if (reads.empty()) return scoped;
  reads.insert(reads.end(), scoped.pytest_nodes.begin(), scoped.pytest_nodes.end());
  // Merging removes overlaps: readers {t2} and scoped tests {t1, t2} give {t1, t2}. The separate
  // reason shows that read edges contributed, even if they added no new test.
  return {"resolved", sorted_unique(std::move(reads)), scoped.changed_scopes, "runtime-scope-plus-source-read"};
}

}  // namespace engine::memory::runtime_test_index
