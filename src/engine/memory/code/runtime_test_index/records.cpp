/*
 * Supplies the text rules that index keys and test ids depend on: path normalisation, id
 * validation, the manifest digest, prefix matching and list ordering. It works on strings alone,
 * and the same input gives the same output.
 */
#include "engine/memory/code/runtime_test_index/records.hpp"

#include "common/hashing.hpp"

#include <algorithm>

namespace engine::memory::runtime_test_index {

std::string _path(std::string_view value) {
  std::string text(value);
  std::replace(text.begin(), text.end(), '\\', '/');
  if (text.empty()) return ".";
  std::size_t slashes = 0;
  while (slashes < text.size() && text[slashes] == '/') ++slashes;
  // POSIX gives exactly two leading slashes a meaning of their own.
  std::string out = slashes == 2 ? "//" : slashes ? "/" : "";
  // Remembers the length of the leading slashes so that no separator is added straight after them:
  // "//a//./b/" becomes "//a/b".
  const std::size_t root_size = out.size();
  std::size_t pos = slashes;
  while (pos <= text.size()) {
    std::size_t next = text.find('/', pos);
    if (next == std::string::npos) next = text.size();
    const std::string_view part = std::string_view(text).substr(pos, next - pos);
    if (!part.empty() && part != ".") {
      if (out.size() > root_size) out += '/';
      out += part;
    }
    // After the last component this steps past the end of the text, which ends the loop.
    pos = next + 1;
  }
  return out.empty() ? "." : out;
}

bool _valid_test_id(std::string_view value) {
  const std::size_t marker = value.find("::");
  if (marker == std::string_view::npos) return false;
  // Refuses an empty node part: in "tests/a.py::" the marker is at 10 and the size is 12.
  if (marker + 2 >= value.size()) return false;
  const std::string path = _path(value.substr(0, marker));
  for (const auto& prefix : TEST_ID_PREFIXES) {
    if (path.starts_with(prefix)) return true;
  }
  return false;
}

std::string _fingerprint(const DigestMap& source_sha256) {
  std::string manifest;
  // The map iterates in key order, so the order of insertion cannot alter the digest. The
  // separators keep neighbouring fields from running together.
  for (const auto& [path, digest] : source_sha256) {
    manifest += path;
    manifest += '\0';
    manifest += digest;
    manifest += '\n';
  }
  return common::sha256_hex(manifest);
}

bool has_prefix(std::string_view path, const std::vector<std::string>& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) { return path.starts_with(p); });
}

std::vector<std::string> root_prefixes(const std::vector<std::string>& package_roots) {
  std::vector<std::string> out;
  // The slash stops the root "harness" from matching "harness2/a.py".
  for (const auto& root : package_roots) out.push_back(root + "/");
  return out;
}

std::vector<std::string> sorted_unique(std::vector<std::string> items) {
  std::sort(items.begin(), items.end());
  // std::unique drops only adjacent repeats, hence the sort first.
  items.erase(std::unique(items.begin(), items.end()), items.end());
  return items;
}

}  // namespace engine::memory::runtime_test_index
