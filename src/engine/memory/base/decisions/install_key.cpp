/*
 * Loads an Ed25519 signing key from a PEM file, makes the file when it is absent or damaged, and
 * keeps one result for the process. load_or_create_install_key reads, creates if needed and reads
 * again, so the key it returns is the one on disk. process_install_key stores that result, success
 * or failure, in a slot guarded by a mutex, which the other two process-wide functions share.
 */
#include "engine/memory/base/decisions/install_key.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>
#include <vector>

#include "common/crypto.hpp"
#include "common/logging.hpp"
#include "settings/paths.hpp"

namespace engine::memory::decisions {

namespace fs = std::filesystem;

namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

// The outcome steers the retry: absent and damaged lead to a new file, while unreadable stops at
// once, so a key that merely cannot be opened is not replaced.
enum class ReadOutcome { ok, absent, unreadable, damaged };

struct ReadResult {
  ReadOutcome outcome;
  InstallKey key;
};

std::optional<InstallKey> parse_pem(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return std::nullopt;
  PKey pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  if (!pkey || EVP_PKEY_id(pkey.get()) != EVP_PKEY_ED25519) return std::nullopt;
  std::string seed(32, '\0');
  std::size_t length = seed.size();
  if (EVP_PKEY_get_raw_private_key(pkey.get(), reinterpret_cast<unsigned char*>(seed.data()), &length) != 1 ||
      length != 32)
    return std::nullopt;
  // The public half is computed from the seed rather than read from the file, so the two cannot
  // disagree.
  return InstallKey{seed, common::base64_encode(common::ed25519_public_key(seed))};
}

ReadResult read_key(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {errno == ENOENT ? ReadOutcome::absent : ReadOutcome::unreadable, {}};
  std::string pem;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ::close(fd);
      return {ReadOutcome::unreadable, {}};
    }
    // Stops an oversized file after a little more than 64 KiB; what was read up to then still goes
    // to parse_pem.
    if (got == 0 || pem.size() > 65536) break;  // a key file is a few hundred bytes
    pem.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  auto key = parse_pem(pem);
  if (!key) return {ReadOutcome::damaged, {}};
  return {ReadOutcome::ok, std::move(*key)};
}

std::optional<std::string> new_key_pem() {
  unsigned char seed[32];
  if (RAND_bytes(seed, sizeof seed) != 1) return std::nullopt;
  PKey pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed), &EVP_PKEY_free);
  // EVP_PKEY_new_raw_private_key has made its own copy, so the seed on the stack can be wiped
  // before any return below.
  OPENSSL_cleanse(seed, sizeof seed);
  Bio bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!pkey || !bio) return std::nullopt;
  // Unencrypted PKCS#8 ("BEGIN PRIVATE KEY").
  if (PEM_write_bio_PKCS8PrivateKey(bio.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return std::nullopt;
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  // Copies the bytes out, because data points into memory that the BIO frees on return.
  return std::string(data, static_cast<std::size_t>(size));
}

bool write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    // write may take fewer bytes than asked, so the next call goes on from here.
    done += static_cast<std::size_t>(put);
  }
  return true;
}

// Writes a new key beside `file` and links it into place; an existing file
// (another process won the race) is kept. Returns false when nothing could be
// written.
bool create_key_file(const fs::path& file) {
  const auto pem = new_key_pem();
  if (!pem) return false;
  // The temporary file sits in the same directory because a hard link cannot cross file systems.
  const fs::path temporary = file.parent_path() / (file.filename().string() + "." + common::uuid4() + ".tmp");
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // The content is synced before the link is made, so the final name does not appear ahead of its
  // bytes.
  const bool written = write_all(fd, *pem) && ::fsync(fd) == 0;
  ::close(fd);
  bool placed = false;
  // EEXIST counts as placed, since a key file is then there; the caller reads it back to learn
  // whose key it holds.
  if (written) placed = ::link(temporary.c_str(), file.c_str()) == 0 || errno == EEXIST;
  ::unlink(temporary.c_str());
  return placed;
}

}  // namespace

InstallKeyState load_or_create_install_key(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return {std::nullopt, "configuration directory cannot be created"};
    // Applies to a directory made just now; one that already existed keeps its mode. A failure
    // here is ignored.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  }
  const fs::path file = dir / INSTALL_KEY_FILE;
  // Two rounds: a damaged file is removed in the first and made anew.
  for (int round = 0; round < 2; ++round) {
    ReadResult read = read_key(file);
    if (read.outcome == ReadOutcome::ok) return {std::move(read.key), ""};
    if (read.outcome == ReadOutcome::unreadable) return {std::nullopt, "key file is not readable"};
    if (read.outcome == ReadOutcome::damaged) {
      common::named_logger("tessary_orvo.memory.decisions")
          ->warn("the decision-engine key file is damaged; a new key replaces it");
      // ENOENT is fine: another process has already removed the damaged file.
      if (::unlink(file.c_str()) != 0 && errno != ENOENT)
        return {std::nullopt, "configuration directory is not writable"};
    }
    if (!create_key_file(file)) return {std::nullopt, "configuration directory is not writable"};
    // Reads the file back instead of using the key just made, because a different process may have
    // linked its own first.
    read = read_key(file);
    if (read.outcome == ReadOutcome::ok) return {std::move(read.key), ""};
  }
  return {std::nullopt, "key file is not readable"};
}

namespace {

struct ProcessKeySlot {
  std::mutex mutex;
  std::unique_ptr<InstallKeyState> state;
};

ProcessKeySlot& process_slot() {
  static ProcessKeySlot slot;
  return slot;
}

}  // namespace

const InstallKeyState& process_install_key() {
  ProcessKeySlot& slot = process_slot();
  std::lock_guard lock(slot.mutex);
  if (!slot.state) {
    InstallKeyState state;
    try {
      state = load_or_create_install_key(settings::paths_detail::new_config_dir());
    } catch (const std::exception&) {
      state = {std::nullopt, "configuration directory is unknown"};
    }
    slot.state = std::make_unique<InstallKeyState>(std::move(state));
  }
  // The reference is used after the lock is released, so the state it points to must stay alive;
  // reset_process_install_key therefore retires old states instead of freeing them.
  return *slot.state;
}

const InstallKeyState* loaded_process_install_key() {
  ProcessKeySlot& slot = process_slot();
  std::lock_guard lock(slot.mutex);
  return slot.state.get();
}

void reset_process_install_key() {
  ProcessKeySlot& slot = process_slot();
  std::lock_guard lock(slot.mutex);
  // Kept alive: callers may still hold a reference to the old state.
  static std::vector<std::unique_ptr<InstallKeyState>> retired;
  if (slot.state) retired.push_back(std::move(slot.state));
}

}  // namespace engine::memory::decisions
