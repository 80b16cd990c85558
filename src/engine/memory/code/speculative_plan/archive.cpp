/*
 * Unpacks a tar archive, from a file or from memory, into an existing directory and refuses
 * members that would land outside it. Both entry points open a reader and hand it to unpack, which
 * resolves each member against what is already on disk, creates it, and checks all links again at
 * the end of the archive. Errors leave as exceptions, ExtractionError for a refused member or
 * unreadable archive and system errors for failed calls, and members written before the error stay
 * in place.
 */
#include "engine/memory/code/speculative_plan/archive.hpp"

#include "engine/memory/code/runtime_test_index/paths.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace engine::memory::speculative_plan {

namespace {

using ArchivePtr = std::unique_ptr<struct archive, int (*)(struct archive*)>;

[[noreturn]] void throw_os(int err, const fs::path& path) {
  throw std::system_error(std::error_code(err, std::generic_category()), path.string());
}

[[noreturn]] void refuse(const std::string& name, const std::string& why) {
  throw ExtractionError("'" + name + "' " + why);
}

// Strictly below `root` (whole components), or `root` itself when allowed.
bool inside(const fs::path& path, const fs::path& root, bool root_itself) {
  const auto rel = runtime_test_index::relative_under(path, root);
  // relative_under gives "." for the root itself, which a link may point to but a member may not
  // replace.
  return rel && (root_itself || *rel != ".");
}

std::string stripped(const char* raw) {
  std::string name = raw ? raw : "";
  // "/etc/x" becomes "etc/x" and a null name becomes empty, which the callers refuse.
  std::size_t start = 0;
  while (start < name.size() && name[start] == '/') ++start;
  return name.substr(start);
}

std::string error_text(struct archive* a, const char* fallback) {
  const char* text = archive_error_string(a);
  return text ? text : fallback;
}

mode_t file_mode(mode_t stored) {
  // Keeps at most 0755 and always lets the owner read and write, so 0777 gives 0755 and 0444 gives
  // 0644. Without the owner's execute bit all execute bits go: 0655 gives 0644.
  mode_t mode = (stored & 0755) | 0600;
  if (!(stored & 0100)) mode &= ~mode_t{0111};
  return mode;
}

void write_data(struct archive* a, const std::string& name, const fs::path& dest, mode_t mode, la_int64_t stored_size) {
  // O_EXCL makes an existing file or link at this place an error, so a member never writes through
  // or over an earlier one. The file stays private at 0600 until its data is complete.
  const int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw_os(errno, dest);
  // Closes the descriptor on the throwing paths as well.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const void* block;
  size_t size;
  la_int64_t offset;
  for (;;) {
    const int r = archive_read_data_block(a, &block, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    // Codes below ARCHIVE_WARN are failures; a mere warning does not stop the copy.
    if (r < ARCHIVE_WARN) refuse(name, std::string("cannot be read: ") + error_text(a, "archive error"));
    // Blocks carry their own offset, and seeking there leaves the gaps of a sparse member as
    // holes.
    if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) throw_os(errno, dest);
    const char* p = static_cast<const char*>(block);
    while (size > 0) {
      const ssize_t n = ::write(fd, p, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw_os(errno, dest);
      }
      p += n;
      size -= static_cast<std::size_t>(n);
    }
  }
  // A sparse member may end in a hole: the file takes its stored size.
  if (::ftruncate(fd, static_cast<off_t>(stored_size)) != 0) throw_os(errno, dest);
  // Set through the descriptor at the end, because the mode given to open is subject to the umask
  // and this one is not.
  if (::fchmod(fd, mode) != 0) throw_os(errno, dest);
}

// Each link was checked against the links unpacked before it; one unpacked
// later can still turn it outward ("a" -> "y/../x" before "y" -> "."). The
// finished copy is checked as a whole, so nothing that follows its links
// afterwards leaves it.
void check_links(const fs::path& ws) {
  // The iterator lists links to directories but does not descend into them, so the walk stays in
  // the workspace.
  for (auto it = fs::recursive_directory_iterator(ws); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_symlink()) continue;
    const std::string name = it->path().lexically_relative(ws).string();
    // The target as written, from the link's own directory: a target that
    // does not exist yet still resolves through every link before it.
    std::error_code ec;
    const fs::path resolved = fs::weakly_canonical(it->path().parent_path() / fs::read_symlink(it->path()), ec);
    if (ec) refuse(name, "is a link that cannot be resolved");
    if (!inside(resolved, ws, true)) refuse(name, "is a link to a path outside the destination");
  }
}

void unpack(struct archive* a, const fs::path& workspace_in) {
  // Made canonical because the resolved member paths are compared with it component by component;
  // a link in the workspace's own path would make them all seem outside.
  const fs::path ws = fs::canonical(workspace_in);
  struct archive_entry* entry;
  for (;;) {
    const int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) {
      check_links(ws);
      return;
    }
    if (r < ARCHIVE_WARN) throw ExtractionError(error_text(a, "unreadable archive"));
    const std::string name = stripped(archive_entry_pathname(entry));
    if (name.empty()) refuse(name, "has no name");
    const fs::path member(name);
    if (member.is_absolute()) refuse(name, "has an absolute name");
    const fs::path full = ws / member;
    const auto type = archive_entry_filetype(entry);
    const std::string last = full.filename().string();
    fs::path dest;
    if (last.empty() || last == "." || last == "..") {
      if (type != AE_IFDIR) refuse(name, "names a directory");
      dest = fs::weakly_canonical(full);
      if (!inside(dest, ws, true)) refuse(name, "lies outside the destination");
      continue;  // the directory itself or one already above it
    }
    // Only the parent is resolved, through the links already unpacked. If "a" links to "b", member
    // "a/f" lands at "b/f", while the last component stays as named so that an existing link there
    // is not followed.
    const fs::path parent = fs::weakly_canonical(full.parent_path());
    dest = parent / last;
    if (!inside(dest, ws, false)) refuse(name, "lies outside the destination");
    const char* hardlink = archive_entry_hardlink(entry);
    // A hard link is handled by its target whatever type the entry carries, so it is exempt here
    // and tested first below.
    if (type != AE_IFDIR && type != AE_IFREG && type != AE_IFLNK && !hardlink) {
      refuse(name, "is a special file");
    }
    std::error_code ec;
    // Comes after the inside test, so a refused member creates no directories.
    fs::create_directories(parent, ec);
    if (ec) throw_os(ec.value(), parent);
    if (hardlink) {
      const std::string target = stripped(hardlink);
      // A length difference means stripped removed a leading slash. Hard link targets count from
      // the workspace root, unlike symbolic link targets, which count from the link's own
      // directory.
      if (target.size() != std::string(hardlink).size() || target.empty()) refuse(name, "is a link to an absolute path");
      const fs::path source = fs::weakly_canonical(ws / target);
      if (!inside(source, ws, false)) refuse(name, "is a link to a path outside the destination");
      struct stat st;
      // The target must already be on disk, so a hard link has to follow its file in the archive.
      if (::lstat(source.c_str(), &st) != 0) throw_os(errno, source);
      if (!S_ISREG(st.st_mode)) refuse(name, "is a link to something other than a file");
      if (::link(source.c_str(), dest.c_str()) != 0) throw_os(errno, dest);
    } else if (type == AE_IFDIR) {
      struct stat st;
      // An existing directory is accepted, since an earlier member may have created it as its
      // parent; lstat keeps a link to a directory from passing as one.
      if (::lstat(dest.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) refuse(name, "would replace an existing member");
      } else if (::mkdir(dest.c_str(), 0755) != 0) {
        throw_os(errno, dest);
      }
    } else if (type == AE_IFLNK) {
      const char* raw_target = archive_entry_symlink(entry);
      const std::string target = raw_target ? raw_target : "";
      if (target.empty()) refuse(name, "is a link without a target");
      if (target.front() == '/') refuse(name, "is a link to an absolute path");
      if (!inside(fs::weakly_canonical(parent / target), ws, true)) {
        refuse(name, "is a link to a path outside the destination");
      }
      // The target is stored as written, not as resolved, so relative links stay relative;
      // check_links resolves it again once everything is unpacked.
      if (::symlink(target.c_str(), dest.c_str()) != 0) throw_os(errno, dest);
    } else {
      write_data(a, name, dest, file_mode(archive_entry_perm(entry)), archive_entry_size(entry));
    }
  }
}

ArchivePtr reader() {
  ArchivePtr a(archive_read_new(), archive_read_free);
  if (!a) throw ExtractionError("cannot create an archive reader");
  // Only the tar format is enabled and no compression filter, so compressed archives are not
  // unpacked.
  archive_read_support_format_tar(a.get());
  return a;
}

}  // namespace

void unpack_archive(const fs::path& archive, const fs::path& workspace) {
  auto a = reader();
  if (archive_read_open_filename(a.get(), archive.c_str(), 65536) != ARCHIVE_OK) {
    throw ExtractionError(error_text(a.get(), "cannot open the archive"));
  }
  unpack(a.get(), workspace);
}

void unpack_archive_bytes(const void* data, std::size_t size, const fs::path& workspace) {
  auto a = reader();
  // The reader works on the caller's buffer, which must stay valid until unpack returns.
  if (archive_read_open_memory(a.get(), data, size) != ARCHIVE_OK) {
    throw ExtractionError(error_text(a.get(), "cannot open the archive"));
  }
  unpack(a.get(), workspace);
}

}  // namespace engine::memory::speculative_plan
