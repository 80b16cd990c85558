/*
 * Inverts per-line coverage contexts into an index of which tests ran each function and file, and
 * which functions each test ran. Every measured file under the coverage root that passes the
 * package filter is read and split into function spans, and the tests seen on a line are credited
 * to the innermost span. Ordered sets collect the results, so repeated hits merge and the lists
 * come out sorted. A file that cannot be read, decoded or parsed is only listed as an error.
 */
#include "engine/memory/code/runtime_test_index/builder.hpp"

#include "common/hashing.hpp"
#include "engine/errors.hpp"
#include "engine/memory/code/runtime_test_index/paths.hpp"
#include "engine/memory/code/runtime_test_index/scopes.hpp"

#include <algorithm>
#include <set>

namespace fs = std::filesystem;

namespace engine::memory::runtime_test_index {

namespace {

// The innermost row holding `line`: the smallest span, then the smaller
// scope id; null when the line lies in no function.
const ScopeRow* innermost(const std::vector<ScopeRow>& rows, long long line) {
  const ScopeRow* best = nullptr;
  for (const auto& row : rows) {
    if (row.start > line || row.end < line) continue;
    if (!best || row.end - row.start < best->end - best->start ||
        (row.end - row.start == best->end - best->start && row.scope_id < best->scope_id)) {
      best = &row;
    }
  }
  return best;
}

TestMap to_test_map(const std::map<std::string, std::set<std::string>>& sets) {
  TestMap out;
  for (const auto& [key, tests] : sets) out.emplace(key, TestList(tests.begin(), tests.end()));
  return out;
}

}  // namespace

RuntimeTestIndex build_runtime_test_index(const CoverageContexts& data, const BuildOptions& options) {
  const fs::path coverage_root = resolve_loose(options.coverage_root);
  // Measured paths are matched against the coverage root, but the text is read at the same
  // relative path under this one.
  const fs::path source_root = options.source_root ? resolve_loose(*options.source_root) : coverage_root;
  const std::vector<std::string> prefixes = root_prefixes(options.package_roots);
  const std::string& context_prefix = options.context_prefix;

  std::map<std::string, std::set<std::string>> scope_sets, file_sets;
  DigestMap digests;
  std::vector<std::string> parse_errors;
  std::set<std::string> invalid_contexts;

  std::vector<std::string> names = data.measured_files();
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const fs::path resolved = resolve_loose(name);
    const auto relpath = relative_under(resolved, coverage_root);
    if (!relpath) continue;
    // An empty prefix list lets every file through.
    if (!prefixes.empty() && !has_prefix(*relpath, prefixes)) continue;

    std::string bytes;
    std::vector<ScopeRow> rows;
    // Reading and parsing come before anything is recorded, so a failing file leaves no digest and
    // no tests.
    try {
      bytes = read_source_file(join_relative(source_root, *relpath));
      rows = _qual_scopes(_source_text(bytes), *relpath);
    } catch (const fs::filesystem_error&) {
      parse_errors.push_back(*relpath);
      continue;
    } catch (const UnicodeDecodeError&) {
      parse_errors.push_back(*relpath);
      continue;
    } catch (const code_recall::python::SyntaxError&) {
      parse_errors.push_back(*relpath);
      continue;
    }
    // Hashes the raw bytes, not the decoded text, and is kept even when no test touched the file.
    digests[*relpath] = common::sha256_hex(bytes);

    // Looked up by the path as measured, not the one the source was read from.
    for (const auto& [line, contexts] : data.contexts_by_lineno(resolved.string())) {
      const ScopeRow* scope = innermost(rows, line);
      for (const auto& context : contexts) {
        // An empty prefix accepts every context. With prefix "run:", the context "run:a" gives the
        // test id "a".
        if (!std::string_view(context).starts_with(context_prefix)) continue;
        const std::string test_id = context.substr(context_prefix.size());
        if (!_valid_test_id(test_id)) {
          // Reported with its prefix, and once however many lines carry it.
          invalid_contexts.insert(context);
          continue;
        }
        file_sets[*relpath].insert(test_id);
        // A line outside every function counts for the file alone.
        if (scope) scope_sets[scope->scope_id].insert(test_id);
      }
    }
  }

  RuntimeTestIndex index;
  index.scope_tests = to_test_map(scope_sets);
  std::map<std::string, std::set<std::string>> inverse;
  for (const auto& [scope, tests] : scope_sets) {
    for (const auto& test : tests) inverse[test].insert(scope);
  }
  index.test_scopes = to_test_map(inverse);
  index.file_tests = to_test_map(file_sets);
  // Must come before the digests are moved from on the next line.
  index.source_fingerprint = _fingerprint(digests);
  index.source_sha256 = std::move(digests);
  // Files were visited in order of measured name, which can differ from the order of relative
  // paths.
  std::sort(parse_errors.begin(), parse_errors.end());
  index.parse_errors = std::move(parse_errors);
  index.invalid_test_contexts.assign(invalid_contexts.begin(), invalid_contexts.end());
  return index;
}

}  // namespace engine::memory::runtime_test_index
