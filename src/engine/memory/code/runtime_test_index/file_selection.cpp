/*
 * Works on an index at the level of whole files. Selection normalises the changed paths, insists
 * that every one of them is known, and merges the tests that ran or read them. Attachment checks
 * each recorded read edge, hashes the file behind it and builds a new index around the results.
 * Both normalise with _path, so their keys agree with each other.
 */
#include "engine/memory/code/runtime_test_index/file_selection.hpp"

#include "common/hashing.hpp"
#include "engine/errors.hpp"
#include "engine/memory/code/runtime_test_index/paths.hpp"

#include <algorithm>
#include <exception>

namespace fs = std::filesystem;

namespace engine::memory::runtime_test_index {

namespace {

RuntimeTestDecision refuse(const char* reason) { return {"fallback_required", {}, {}, reason}; }

const TestList* entry(const TestMap& map, const std::string& key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

}  // namespace

RuntimeTestDecision select_runtime_tests_for_files(const RuntimeTestIndex& index,
                                                   const std::vector<std::string>& changed_files) {
  std::vector<std::string> files;
  for (const auto& f : changed_files) files.push_back(_path(f));
  files = sorted_unique(std::move(files));
  // Only an empty list ends here; an empty string has already become "." and is looked up like any
  // other path.
  if (files.empty()) return refuse("empty-changed-file");
  // Every file is checked before any test is gathered, so one unknown file refuses the whole
  // request instead of giving a partial selection. An entry with an empty test list still counts
  // as known.
  for (const auto& f : files) {
    if (!entry(index.file_tests, f) && !entry(index.source_read_tests, f)) return refuse("unknown-runtime-file");
  }
  std::vector<std::string> tests;
  for (const auto& f : files) {
    for (const TestMap* map : {&index.file_tests, &index.source_read_tests}) {
      if (const TestList* t = entry(*map, f)) tests.insert(tests.end(), t->begin(), t->end());
    }
  }
  tests = sorted_unique(std::move(tests));
  if (tests.empty()) return refuse("no-runtime-tests");
  return {"resolved", std::move(tests), {}, "runtime-file-coverage"};
}

RuntimeTestIndex attach_source_read_tests(const RuntimeTestIndex& index, const TestMap& source_read_tests,
                                          const AttachOptions& options) {
  const fs::path root = resolve_loose(options.source_root);
  const std::vector<std::string> prefixes = root_prefixes(options.package_roots);
  TestMap edges;
  // Starts from the existing digests, so files indexed earlier stay pinned.
  DigestMap hashes = index.source_sha256;
  for (const auto& [given, given_tests] : source_read_tests) {
    const std::string relpath = _path(given);
    if (!relpath.ends_with(".py") || !has_prefix(relpath, prefixes)) {
      throw ValueError("unsupported source-read path: " + relpath);
    }
    TestList tests = sorted_unique(given_tests);
    if (tests.empty() || !std::all_of(tests.begin(), tests.end(), [](const auto& t) { return _valid_test_id(t); })) {
      throw ValueError("invalid source-read test ids: " + relpath);
    }
    std::string bytes;
    try {
      const fs::path file = resolve_loose(join_relative(root, relpath));
      // The prefix check was on text only: "harness/../../x.py" passes it, and a link can lead
      // elsewhere, so containment is tested again on the resolved path. This throw is caught below
      // and nested like a read failure.
      if (!relative_under(file, root)) throw ValueError(file.string() + " is not in the subpath of " + root.string());
      bytes = read_source_file(file);
    } catch (const fs::filesystem_error&) {
      std::throw_with_nested(ValueError("missing source-read path: " + relpath));
    } catch (const ValueError&) {
      std::throw_with_nested(ValueError("missing source-read path: " + relpath));
    }
    hashes[relpath] = common::sha256_hex(bytes);
    edges[relpath] = std::move(tests);
  }
  // Reached only when every entry passed; the given index is never touched.
  RuntimeTestIndex out = index;
  out.source_read_tests = std::move(edges);
  // Must run before hashes is moved from on the next line.
  out.source_fingerprint = _fingerprint(hashes);
  out.source_sha256 = std::move(hashes);
  return out;
}

}  // namespace engine::memory::runtime_test_index
