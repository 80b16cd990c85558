/*
 * Replaces one package file with new source, has witness tests written for the facts behind the
 * edit, and returns a signed receipt binding both files. Identifiers, key, facts, syntax and the
 * expected hash are checked before the first write. The old bytes and the list of existing witness
 * modules are also taken beforehand, because restore needs both to undo a failed write. Once the
 * witness module has been read back and matches its digest, the receipt is built, signed and
 * verified against the disk.
 */
#include "engine/memory/code/witness/edit.hpp"

#include "common/crypto.hpp"
#include "common/hashing.hpp"
#include "common/pytext.hpp"
#include "settings/file_io.hpp"
#include "engine/memory/code/code_recall/python_syntax.hpp"
#include "engine/memory/code/runtime_test_index/scopes.hpp"
#include "engine/memory/code/witness/paths.hpp"

#include <cerrno>
#include <exception>
#include <limits>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace engine::memory::witness {

namespace {

namespace python = code_recall::python;

constexpr std::string_view SAFE_ID_ALPHABET =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_:.-";

// The error number is passed by value, so it is fixed before building the exception can disturb
// errno.
[[noreturn]] void raise_errno(const char* what, const fs::path& path, int err) {
  throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

// The limit is the largest size_t, so a file's size is in effect no reason for refusal.
std::string read_all(const fs::path& path) {
  return settings::read_file_bytes(path, std::numeric_limits<std::size_t>::max());
}

// Parses the new source; a refusal names the edited path and the line, as
// the language's own diagnostics do.
void check_parses(std::string_view source, const std::string& normalised) {
  try {
    (void)python::parse(source);
  } catch (const python::SyntaxError& e) {
    // The parser reports a byte offset; it is turned into a line for the message, and the original
    // offset is kept on the new exception for callers that use it.
    const long long line = runtime_test_index::LineTable(source).line_of(e.offset());
    throw python::SyntaxError(std::string(e.what()) + " (" + normalised + ", line " + std::to_string(line) + ")",
                              e.offset());
  }
}

// The caller's hash is compared as the lower-cased text; a text that is not
// ASCII after lowering cannot be compared at all.
void check_before_hash(const std::string& actual, std::string_view expected) {
  if (!common::valid_utf8(expected)) throw TypeError("comparing strings with non-ASCII characters is not supported");
  const std::string lowered = common::lower(expected);
  for (unsigned char c : lowered) {
    if (c >= 0x80) throw TypeError("comparing strings with non-ASCII characters is not supported");
  }
  // The measured digest is lowercase hex, so a caller's uppercase digest matches after lowering.
  // Spaces are not trimmed and make the comparison fail.
  if (!common::constant_time_equals(actual, lowered)) {
    throw ValueError("source changed since the caller measured expected_before_sha256");
  }
}

// One write call may take just part of the data, so the loop continues from what was accepted: if
// 4 of 10 bytes go through, the next call offers the remaining 6. An interrupted call has written
// nothing and is repeated.
void write_fully(int fd, std::string_view raw, const fs::path& path) {
  std::size_t done = 0;
  while (done < raw.size()) {
    const ssize_t n = ::write(fd, raw.data() + done, raw.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) raise_errno("cannot write", path, errno);
    done += static_cast<std::size_t>(n);
  }
}

// The source file goes back first; if that throws, no module is removed. After that, modules
// absent from the earlier listing are deleted, and one that has already vanished is accepted.
// Modules in the earlier listing are left as they stand.
void restore(const fs::path& target, std::string_view before, const fs::path& root,
             const std::set<fs::path>& modules_before) {
  _atomic_replace(target, before);
  for (const auto& module : list_witness_modules(root)) {
    if (modules_before.count(module)) continue;
    if (::unlink(module.c_str()) != 0 && errno != ENOENT) raise_errno("cannot remove witness module", module, errno);
  }
}

}  // namespace

nlohmann::ordered_json WitnessEditResult::to_dict() const {
  using J = nlohmann::ordered_json;
  // All four keys are present in each result; a missing receipt or witness becomes null rather
  // than being left out.
  return J{{"enabled", enabled},
           {"applied", applied},
           {"receipt", receipt ? receipt->to_dict() : J()},
           {"witness", witness ? witness->to_dict() : J()}};
}

std::string _safe_id(std::string_view value, std::string_view name) {
  // Text that is not UTF-8 is treated as empty, so it ends in the same refusal as a blank value.
  // Outer whitespace is dropped, inner whitespace is refused: " ev-1 " gives "ev-1", but "ev 1"
  // throws.
  const std::string_view trimmed = common::valid_utf8(value) ? common::strip(value) : std::string_view();
  // Every allowed character is ASCII, so bytes count characters here.
  if (trimmed.empty() || trimmed.size() > MAX_SAFE_ID || trimmed.find_first_not_of(SAFE_ID_ALPHABET) != std::string_view::npos) {
    throw ValueError(std::string(name) + " must be a non-empty safe identifier");
  }
  return std::string(trimmed);
}

// The facts keep the caller's order, so the same facts in another order give a different payload
// and digest. Sorting in the canonical form affects object keys, not list items.
std::string _fact_payload(const std::vector<WitnessFact>& facts) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& fact : facts) list.push_back(fact.to_dict());
  return _canonical(list);
}

void _atomic_replace(const fs::path& path, std::string_view raw) {
  const fs::path dir = path.parent_path();
  fs::create_directories(dir);
  // The temporary file sits beside the target because rename replaces atomically just within one
  // file system. For a/b.py it is named a/.b.py.<uuid>.tmp, and a reader of a/b.py sees either the
  // old bytes or the new ones.
  const fs::path temp = dir / ("." + path.filename().string() + "." + common::uuid4() + ".tmp");
  struct Cleanup {
    const fs::path& temp;
    ~Cleanup() { ::unlink(temp.c_str()); }  // gone already after the rename
  } cleanup{temp};
  // O_EXCL makes creation fail when the name already exists, so no existing file is opened or
  // truncated.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) raise_errno("cannot create temporary file", temp, errno);
  try {
    write_fully(fd, raw, temp);
    // The data must reach the disk before the rename; otherwise a crash could leave the new name
    // pointing at incomplete contents.
    if (::fsync(fd) != 0) raise_errno("cannot sync", temp, errno);
  } catch (...) {
    ::close(fd);
    throw;
  }
  // Closing happens outside the try block, so a failed close is reported without the handler
  // closing the same descriptor a second time.
  if (::close(fd) != 0) raise_errno("cannot close", temp, errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) raise_errno("cannot replace", path, errno);
}

std::set<fs::path> list_witness_modules(const fs::path& root) {
  std::set<fs::path> out;
  const fs::path folder = join_parts(root, parse_posix(NAMESPACE).parts);
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return out;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The length test stops a short name from passing by letting the prefix and the suffix match
    // the same characters.
    if (name.size() >= MODULE_PREFIX.size() + MODULE_SUFFIX.size() && name.starts_with(MODULE_PREFIX) &&
        name.ends_with(MODULE_SUFFIX)) {
      out.insert(it->path());
    }
  }
  return out;
}

WitnessEditResult apply_edit_with_witness_tests(const fs::path& repo_root, std::string_view relative_path,
                                                std::string_view new_source, const std::vector<WitnessFact>& facts,
                                                const WitnessEditOptions& options) {
  // A disabled call returns before any argument is checked or any file touched.
  if (!options.enabled) return WitnessEditResult{};

  const fs::path root = resolve_repo_root(repo_root);
  // The normalised text is what the facts are compared with and what the receipt stores:
  // "tessary_orvo//./a.py" becomes "tessary_orvo/a.py". The target is the resolved location, which
  // can differ when links are involved.
  const std::string normalised = parse_posix(relative_path).text();
  const fs::path target = _target(root, normalised);
  if (!fs::is_regular_file(target)) {
    throw fs::filesystem_error(target.string(), target, std::make_error_code(std::errc::no_such_file_or_directory));
  }
  const std::string event_id = _safe_id(options.event_id, "event_id");
  const std::string actor_principal_id = _safe_id(options.actor_principal_id, "actor_principal_id");
  // This is a view into the caller's options, so that key storage must stay valid until the final
  // verification.
  const std::string_view key = _key(options.authentication_key);
  if (facts.empty()) throw ValueError("at least one fact-use claim is required");
  for (const auto& fact : facts) {
    if (parse_posix(fact.path).text() != normalised) throw ValueError("every fact-use claim must bind the edited path");
  }
  if (!common::valid_utf8(new_source)) {
    throw UnicodeEncodeError("'utf-8' codec can't encode new_source: it is not valid UTF-8");
  }
  check_parses(new_source, normalised);

  // The whole old content stays in memory: its digest is checked against the caller's, and the
  // bytes themselves are what restore writes back.
  const std::string before = read_all(target);
  const std::string before_sha256 = _sha(before);
  check_before_hash(before_sha256, options.expected_before_sha256);
  const std::string payload = _fact_payload(facts);
  (void)render_witness_test(facts);  // the writer's claim checks, before anything is written
  // The listing must be taken before the writer runs, since restore treats whatever is missing
  // from it as created by this call.
  const std::set<fs::path> modules_before = list_witness_modules(root);

  WitnessWriteReceipt witness;
  try {
    _atomic_replace(target, new_source);
    witness = write_witness_tests(root, facts, true);
    if (options.after_witness_write) options.after_witness_write();
    if (!witness.relative_path || witness.relative_path->empty() || !witness.content_sha256 ||
        witness.content_sha256->empty()) {
      throw RuntimeError("enabled witness writer returned an inert receipt");
    }
    const fs::path module = resolve_path(join_parts(root, parse_posix(*witness.relative_path).parts));
    if (!inside(module, root)) throw ValueError("witness module resolves outside repo_root");
    // The module is read back from disk, after the hook has run, so a change made in between is
    // caught and undone with the edit.
    if (_sha(read_all(module)) != *witness.content_sha256) {
      throw RuntimeError("witness receipt does not bind generated bytes");
    }
  } catch (...) {
    // A failure of the restore itself replaces the first failure.
    restore(target, before, root, modules_before);
    throw;
  }

  AppliedFactUseReceiptV1 receipt;
  receipt.version = std::string(RECEIPT_VERSION);
  receipt.event_id = event_id;
  receipt.actor_principal_id = actor_principal_id;
  receipt.relative_path = normalised;
  receipt.before_sha256 = before_sha256;
  // This digest comes from the source passed in, not from the file; the verification below is what
  // compares it with the bytes on disk.
  receipt.after_sha256 = _sha(new_source);
  for (const auto& fact : facts) receipt.fact_ids.push_back(fact.fact_id);
  receipt.facts_sha256 = _sha(payload);
  receipt.witness_relative_path = *witness.relative_path;
  receipt.witness_sha256 = *witness.content_sha256;
  AppliedFactUseReceiptV1 signed_receipt = sign_applied_fact_use_receipt(receipt, key);
  if (options.before_verification) options.before_verification();
  // The hook runs after signing and before this check, so a change it makes to either bound file
  // makes the check fail.
  if (!receipt_matches_repository(root, signed_receipt, key)) {
    throw RuntimeError("post-write receipt verification failed");
  }
  return WitnessEditResult{true, true, std::move(signed_receipt), std::move(witness)};
}

}  // namespace engine::memory::witness
