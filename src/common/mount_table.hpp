// The process's mount table (/proc/self/mountinfo) and what kinds of file
// system its entries are: local disks, and the kernel's pseudo file systems
// (proc, sysfs, devtmpfs, cgroup, ...) whose "files" are live kernel state
// rather than anyone's project.
//
// Stateless; reading the table is one small file read.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace common {

/// The text of /proc/self/mountinfo (empty when unreadable).
std::string read_mountinfo();

/// Mount point -> file-system type, in table order, from mountinfo text
/// (octal escapes in paths decoded). Malformed lines are skipped.
std::vector<std::pair<std::string, std::string>> parse_mountinfo(const std::string& text);

/// Whether a file-system type is a local disk file system (ext4, xfs,
/// btrfs, ...).
bool is_local_disk_filesystem(const std::string& fstype);

/// Whether a file-system type is one of the kernel's pseudo file systems
/// (proc, sysfs, devtmpfs, cgroup, cgroup2, debugfs, tracefs, securityfs,
/// and the like).
bool is_kernel_pseudo_filesystem(const std::string& fstype);

/// The type of the file system that holds the resolved absolute `path`:
/// that of the longest mount point containing it (of two mounts on one
/// point, the later one); none when no entry contains it.
std::optional<std::string> filesystem_type_of(const std::string& path,
                                              const std::vector<std::pair<std::string, std::string>>& mounts);

/// Whether the resolved absolute `path` lies on a kernel pseudo file
/// system, by this process's mount table.
bool on_kernel_pseudo_filesystem(const std::string& path);

}  // namespace common
