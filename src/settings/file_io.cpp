/*
 * Creates and checks private directories, reads files under a size limit and replaces files
 * atomically, working directly on POSIX calls. Operating-system failures mostly surface as
 * filesystem_error carrying the errno value, and ownership or mode problems as runtime_error with
 * advice for the user. ensure_private_directory builds on create_private_directories, and
 * read_utf8_file on read_file_bytes. The one piece of shared state is the atomic counter that
 * keeps temporary names apart between threads.
 */
#include "settings/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <cstdint>
#include <system_error>

#include "common/errors.hpp"
#include "common/local_user/listener_owner.hpp"
#include "common/pytext.hpp"

namespace fs = std::filesystem;

namespace settings {

namespace {

[[noreturn]] void throw_errno(const std::string& what, const fs::path& path, int err) {
  throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

// Sole owner of a descriptor, closing it on every way out, exceptions included. release() gives up
// ownership so that the caller can close it and see the result; the stored -1 prevents a second
// close, which might hit a number another thread has since been given.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

}  // namespace

void create_private_directories(const fs::path& dir) {
  if (dir.empty()) return;
  struct stat st {};
  // A stat that fails for whatever reason leads on to mkdir, whose own error is then the one
  // reported.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    throw_errno("cannot create directory", dir, ENOTDIR);
  }
  fs::path parent = dir.parent_path();
  // Parents are made first, because mkdir creates one level only. For the relative path "a/b" the
  // recursion goes to "a" and ends at the empty parent. The root directory is its own parent, so
  // the comparison stops endless recursion there.
  if (!parent.empty() && parent != dir) create_private_directories(parent);
  if (::mkdir(dir.c_str(), 0700) != 0) {
    int err = errno;
    // A concurrent creator is no error, as long as a directory now stands there.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    throw_errno("cannot create directory", dir, err);
  }
}

// Links are followed: what counts is the folder the files land in (a
// configuration folder linked from a dotfiles checkout is the user's too).
std::optional<std::string> private_directory_problem(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return "cannot be read (" + std::string(std::strerror(errno)) + ")";
  if (!S_ISDIR(st.st_mode)) return std::string("is not a folder");
  if (st.st_uid != ::geteuid()) return "belongs to " + common::local_user::describe_user(st.st_uid);
  // Only write permission for group or others counts here: 0755 passes, 0775 is reported.
  // ensure_private_directory is stricter and turns 0755 into 0700.
  if ((st.st_mode & 022) != 0) return std::string("may be changed by other users");
  return std::nullopt;
}

void ensure_private_directory(const fs::path& dir) {
  create_private_directories(dir);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) throw_errno("cannot read", dir, errno);
  if (!S_ISDIR(st.st_mode)) throw_errno("cannot create directory", dir, ENOTDIR);
  // Ownership is checked before the mode is touched, since root's chmod would succeed on another
  // user's folder and hide the problem.
  if (st.st_uid != ::geteuid())
    throw std::runtime_error(dir.string() + " belongs to " + common::local_user::describe_user(st.st_uid) +
                             ", who could replace or remove the files kept there: move it away, so that it is "
                             "made anew as a folder of yours alone");
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    throw std::runtime_error(dir.string() + " may be changed by other users and its mode cannot be set to 0700 (" +
                             std::strerror(errno) + "): run chmod 700 " + dir.string());
}

std::string read_file_bytes(const fs::path& path, std::size_t max_bytes) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) throw_errno("cannot open", path, errno);
  struct stat st {};
  // Examines the open descriptor rather than the path, so the file checked is the one read even if
  // the name is replaced in between.
  if (::fstat(fd.get(), &st) != 0) throw_errno("cannot read", path, errno);
  if (S_ISDIR(st.st_mode)) throw_errno("cannot read", path, EISDIR);
  if (!S_ISREG(st.st_mode)) throw_errno("cannot read: not a regular file", path, EINVAL);
  // Refuses an oversized file before reserving memory for it; a file of exactly `max_bytes` is
  // accepted. The loop below still reads to the end instead of relying on this size, which is 0
  // for many files under /proc.
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes)
    throw_errno("cannot read: larger than " + std::to_string(max_bytes) + " bytes", path, EFBIG);
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("cannot read", path, errno);
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes)
      throw_errno("cannot read: larger than " + std::to_string(max_bytes) + " bytes", path, EFBIG);
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string read_utf8_file(const fs::path& path, std::size_t max_bytes) {
  std::string bytes = read_file_bytes(path, max_bytes);
  if (!common::valid_utf8(bytes))
    throw common::UnicodeDecodeError("'utf-8' codec can't decode " + path.string() + ": invalid UTF-8 bytes");
  return bytes;
}

void write_file_atomically(const fs::path& target, std::string_view content, bool keep_attributes) {
  static std::atomic<unsigned long> sequence{0};
  fs::path tmp = target;
  // The process id separates processes and the counter separates calls within one. The temporary
  // file sits beside the target because rename cannot cross file systems.
  tmp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(sequence.fetch_add(1));
  // O_TRUNC takes over a leftover of the same name, for instance from a dead process whose id was
  // reused, and O_NOFOLLOW refuses a symbolic link standing there.
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) throw_errno("cannot create", tmp, errno);
  auto fail = [&](const char* what) {
    // Saved first, because close and unlink may overwrite errno.
    int err = errno;
    ::close(fd.release());
    ::unlink(tmp.c_str());
    throw_errno(what, tmp, err);
  };
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write");
    }
    done += static_cast<std::size_t>(n);
  }
  // Flushed before the rename; otherwise a crash could leave the new name on disk without its
  // content.
  if (::fsync(fd.get()) != 0) fail("cannot flush");
  struct stat existing{};
  // A target that does not exist has nothing to lend, so the new file stays at 0600. The mask
  // 07777 strips the file-type bits: 0100640 becomes 0640.
  if (keep_attributes && ::stat(target.c_str(), &existing) == 0) {
    if (::fchmod(fd.get(), existing.st_mode & 07777) != 0) fail("cannot set the mode of");
    // Only root may give a file away; as the owner nothing changes.
    if ((existing.st_uid != ::geteuid() || existing.st_gid != ::getegid()) &&
        ::fchown(fd.get(), existing.st_uid, existing.st_gid) != 0)
      fail("cannot set the owner of");
  }
  // Closed by hand because some file systems report a failed write only at this point. release()
  // has already emptied the guard, so the throw below does not close it twice.
  if (::close(fd.release()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw_errno("cannot close", tmp, err);
  }
  // A target that is a symbolic link is itself replaced; the file it led to keeps its content.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw_errno("cannot replace", target, err);
  }
}

}  // namespace settings
