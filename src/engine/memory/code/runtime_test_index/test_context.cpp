/*
 * Answers from a recorded index which functions a given test ran, and then hands out their source
 * text. The context resolution starts with the lookup and passes its refusals on unchanged, then
 * reads the files afresh, because they may have changed since the lookup hashed them. Expected
 * failures of files, paths and parsing are caught and become fixed reasons, and one bad file or
 * scope refuses the whole request.
 */
#include "engine/memory/code/runtime_test_index/test_context.hpp"

#include "common/hashing.hpp"
#include "engine/errors.hpp"
#include "engine/memory/code/runtime_test_index/paths.hpp"
#include "engine/memory/code/runtime_test_index/scopes.hpp"

#include <algorithm>

namespace fs = std::filesystem;

namespace engine::memory::runtime_test_index {

namespace {

constexpr const char* FALLBACK = "fallback_required";

std::vector<std::string> files_of(const std::vector<std::string>& scopes) {
  std::vector<std::string> files;
  for (const auto& s : scopes) {
    // "pkg/a.py::A.f" yields "pkg/a.py"; several scopes of one file collapse to a single entry, so
    // each file is read once per pass.
    const auto at = s.find("::");
    files.push_back(at == std::string::npos ? s : s.substr(0, at));
  }
  return sorted_unique(std::move(files));
}

std::vector<std::string> observed_scopes(const RuntimeTestIndex& index, const std::string& test_id) {
  auto it = index.test_scopes.find(test_id);
  // The direct table is preferred. If it lacks the test or holds an empty list, the scopes are
  // gathered by scanning the reverse table, in that table's order.
  if (it != index.test_scopes.end() && !it->second.empty()) return it->second;
  std::vector<std::string> out;
  for (const auto& [scope, tests] : index.scope_tests) {
    if (std::find(tests.begin(), tests.end(), test_id) != tests.end()) out.push_back(scope);
  }
  return out;
}

// The file under the root, links followed; it must exist and stay inside.
fs::path file_inside(const fs::path& root, const std::string& relpath) {
  const fs::path file = resolve_strict(join_relative(root, relpath));
  // Both paths are resolved before they are compared, so a link inside the root that leads out of
  // it is refused too.
  if (!relative_under(file, root)) throw ValueError(file.string() + " is not in the subpath of " + root.string());
  return file;
}

bool is_stale(const RuntimeTestIndex& index, const std::string& relpath, const std::string& bytes) {
  auto it = index.source_sha256.find(relpath);
  // A file with no recorded digest counts as stale, since nothing vouches for its bytes.
  return it == index.source_sha256.end() || it->second != common::sha256_hex(bytes);
}

// "missing-source-root" or "stale-runtime-index" for the first failing
// file, nothing when every file is present and fresh.
const char* check_files(const RuntimeTestIndex& index, const fs::path& source_root,
                        const std::vector<std::string>& files) {
  const fs::path root = resolve_strict(source_root);
  // A path that is its own parent is the file system root, which would make every absolute path
  // count as inside. The caller reports this error as "missing-source-root".
  if (!fs::is_directory(root) || root.parent_path() == root) throw ValueError("unsafe source root");
  for (const auto& relpath : files) {
    const fs::path file = file_inside(root, relpath);
    auto it = index.source_sha256.find(relpath);
    if (it == index.source_sha256.end() || it->second.empty()) return "stale-runtime-index";
    if (is_stale(index, relpath, read_source_file(file))) return "stale-runtime-index";
  }
  return nullptr;
}

// Every function's exact text under its scope id; a later definition of a
// dotted name replaces an earlier one.
void collect_bodies(const std::string& text, const std::string& relpath, std::map<std::string, std::string>& bodies) {
  const python::Module module = parse_source(text, relpath);
  walk_definitions(module, [&](int idx, const std::string& qualname) {
    const python::Node& n = module.node(idx);
    if (!is_function_kind(n.kind)) return;
    // The key has the same form as the ids from scope_id, which lets the index's scopes be looked
    // up here. The offsets belong to the module's own source, so the text is cut from there and
    // not from the argument.
    bodies[relpath + "::" + qualname] = std::string(module.source().substr(n.start, n.end - n.start));
  });
}

}  // namespace

RuntimeTestKeyDecision lookup_runtime_scopes_for_test_key(const RuntimeTestIndex& index, const std::string& test_id,
                                                          const TestKeyOptions& options) {
  auto refuse = [&](const char* status, const char* reason) {
    return RuntimeTestKeyDecision{status, test_id, {}, reason, index.source_fingerprint};
  };
  if (!options.enabled) return refuse("disabled", "feature-disabled");
  if (!_valid_test_id(test_id)) return refuse(FALLBACK, "invalid-test-key");
  // The fingerprint is computed again from the per-file digests, so an altered digest table is
  // noticed before any file is compared with it.
  if (index.source_fingerprint.empty() || _fingerprint(index.source_sha256) != index.source_fingerprint) {
    return refuse(FALLBACK, "corrupt-runtime-index");
  }
  std::vector<std::string> scopes = observed_scopes(index, test_id);
  if (scopes.empty()) return refuse(FALLBACK, "no-observed-scopes");
  const std::vector<std::string> files = files_of(scopes);
  for (const auto& f : files) {
    // Checked before the disk is touched: a file listed here could not be parsed for the index, so
    // its scopes cannot be relied on.
    if (std::find(index.parse_errors.begin(), index.parse_errors.end(), f) != index.parse_errors.end()) {
      return refuse(FALLBACK, "source-parse-error");
    }
  }
  try {
    if (const char* reason = check_files(index, options.source_root, files)) return refuse(FALLBACK, reason);
  } catch (const std::runtime_error&) {  // operating-system errors included
    return refuse(FALLBACK, "missing-source-root");
  } catch (const ValueError&) {
    return refuse(FALLBACK, "missing-source-root");
  }
  return {"resolved", test_id, std::move(scopes), "exact-test-key", index.source_fingerprint};
}

RuntimeTestContextDecision resolve_runtime_context_for_test_key(const RuntimeTestIndex& index,
                                                                const std::string& test_id,
                                                                const TestKeyOptions& options) {
  const RuntimeTestKeyDecision lookup = lookup_runtime_scopes_for_test_key(index, test_id, options);
  auto refuse = [&](const std::string& status, const std::string& reason) {
    return RuntimeTestContextDecision{status, lookup.test_id, {}, reason, lookup.source_fingerprint};
  };
  if (lookup.status != "resolved") return refuse(lookup.status, lookup.reason);
  // Refused before any file is read again; the list is never cut short, since a partial context
  // would look complete.
  if (lookup.scopes.size() > SCOPE_CAP) return refuse(FALLBACK, "scope-cap-exceeded");
  if (options.after_lookup) options.after_lookup();

  std::map<std::string, std::string> bodies;
  try {
    const fs::path root = resolve_strict(options.source_root);
    // All files are verified and decoded before the first one is parsed, so a stale file is
    // reported as stale even when an earlier one would fail to parse.
    std::vector<std::pair<std::string, std::string>> texts;
    for (const auto& relpath : files_of(lookup.scopes)) {
      std::string bytes = read_source_file(file_inside(root, relpath));
      // The bytes handed out are exactly the bytes verified here.
      if (is_stale(index, relpath, bytes)) return refuse(FALLBACK, "stale-runtime-index");
      texts.emplace_back(relpath, _source_text(bytes));
    }
    for (const auto& [relpath, text] : texts) collect_bodies(text, relpath, bodies);
  } catch (const std::runtime_error&) {  // operating-system, syntax and runtime errors
    return refuse(FALLBACK, "source-body-unavailable");
  } catch (const ValueError&) {  // decoding errors and paths outside the root
    return refuse(FALLBACK, "source-body-unavailable");
  }

  std::vector<RuntimeTestContextPayload> payloads;
  std::size_t total = 0;
  for (const auto& scope : lookup.scopes) {
    auto it = bodies.find(scope);
    // The index names a function that the verified text does not define under that name.
    if (it == bodies.end()) return refuse(FALLBACK, "source-body-unavailable");
    total += it->second.size();
    payloads.push_back({scope, it->second, common::sha256_hex(it->second)});
  }
  // The sum counts bytes, not characters, and the limit itself is allowed: bodies of 10000 and
  // 6384 bytes make 16384 and pass, one byte more is refused.
  if (total > PAYLOAD_CAP) return refuse(FALLBACK, "payload-cap-exceeded");
  return {"resolved", lookup.test_id, std::move(payloads), "exact-test-key-context", lookup.source_fingerprint};
}

}  // namespace engine::memory::runtime_test_index
