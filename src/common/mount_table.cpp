/*
 * Reads the kernel's mount table and classifies the file system that holds a path. The table's
 * text becomes pairs of mount point and type, the longest mount point containing the path picks
 * the type, and a fixed set of names classifies it. Paths are compared as plain text, so symlinks
 * and ".." must be resolved beforehand.
 */
#include "common/mount_table.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

namespace common {
namespace {

std::string unescape_octal(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() &&
        std::isdigit(static_cast<unsigned char>(field[i + 1])) && std::isdigit(static_cast<unsigned char>(field[i + 2])) &&
        std::isdigit(static_cast<unsigned char>(field[i + 3]))) {
      // Three octal digits make one byte: "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a space.
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

bool contains(const std::string& mount_point, const std::string& path) {
  // The root needs its own case: the test below would look for a second slash right after "/" and
  // reject "/home".
  if (mount_point == "/") return !path.empty() && path.front() == '/';
  // The prefix must end at a path boundary, so "/home" contains "/home" and "/home/a" but not
  // "/homework".
  return path.rfind(mount_point, 0) == 0 && (path.size() == mount_point.size() || path[mount_point.size()] == '/');
}

}  // namespace

std::string read_mountinfo() {
  std::ifstream in("/proc/self/mountinfo");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::pair<std::string, std::string>> parse_mountinfo(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // id parent major:minor root mount-point options [optional...] - fstype source super-options
    std::istringstream fields(line);
    std::vector<std::string> parts;
    for (std::string f; fields >> f;) parts.push_back(f);
    const auto dash = std::find(parts.begin(), parts.end(), "-");
    // The number of optional fields varies, so the type is found by the "-" separator, not by a
    // fixed index.
    if (parts.size() < 5 || dash == parts.end() || dash + 1 == parts.end()) continue;
    // Decoding comes after the split, since a decoded space would have cut the mount point in two.
    out.emplace_back(unescape_octal(parts[4]), *(dash + 1));
  }
  return out;
}

bool is_local_disk_filesystem(const std::string& fstype) {
  static const std::set<std::string> local = {"ext2", "ext3",  "ext4", "xfs",    "btrfs",   "zfs",   "f2fs",
                                              "jfs",  "reiserfs", "bcachefs", "nilfs2", "vfat", "msdos", "exfat",
                                              "ntfs", "ntfs3", "hfs",  "hfsplus"};
  return local.contains(fstype);
}

bool is_kernel_pseudo_filesystem(const std::string& fstype) {
  static const std::set<std::string> kernel = {
      "proc",   "sysfs",  "devtmpfs", "devpts", "cgroup",   "cgroup2", "debugfs",    "tracefs",
      "securityfs", "pstore", "bpf", "configfs", "efivarfs", "fusectl", "mqueue",   "hugetlbfs",
      "binfmt_misc", "autofs", "rpc_pipefs", "nsfs", "selinuxfs", "smackfs", "apparmorfs"};
  return kernel.contains(fstype);
}

std::optional<std::string> filesystem_type_of(const std::string& path,
                                              const std::vector<std::pair<std::string, std::string>>& mounts) {
  std::optional<std::string> type;
  std::size_t longest = 0;
  for (const auto& [point, fstype] : mounts) {
    // Equal length passes, so a later mount on the same point wins. With "/" as ext4 and "/proc"
    // as proc, "/proc/self" gives proc in either table order.
    if (!contains(point, path) || point.size() < longest) continue;
    longest = point.size();
    type = fstype;
  }
  return type;
}

bool on_kernel_pseudo_filesystem(const std::string& path) {
  const auto type = filesystem_type_of(path, parse_mountinfo(read_mountinfo()));
  // An unreadable table parses to no mounts, hence no type, and the answer is false.
  return type && is_kernel_pseudo_filesystem(*type);
}

}  // namespace common
