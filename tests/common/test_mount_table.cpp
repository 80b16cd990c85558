// The mount table: which file system holds a path (the longest mount point
// that contains it, a later mount over an earlier one), and which types are
// the kernel's pseudo file systems.
#include <gtest/gtest.h>

#include "common/mount_table.hpp"

TEST(MountTable, TheFileSystemOfAPath) {
  const auto mounts = common::parse_mountinfo(
      "28 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
      "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
      "23 28 0:22 / /sys rw,relatime - sysfs sysfs rw\n"
      "42 23 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n"
      "24 28 0:6 / /dev rw,relatime - devtmpfs devtmpfs rw,mode=755\n"
      "26 24 0:24 / /dev/shm rw,relatime - tmpfs tmpfs rw\n"
      "50 28 8:1 / /procedures rw - xfs /dev/sdb1 rw\n"
      "51 28 8:2 / /mnt/with\\040space rw - ext4 /dev/sdc1 rw\n"
      "52 51 0:60 / /mnt/with\\040space rw - debugfs debugfs rw\n"
      "not a mountinfo line\n");
  struct Case {
    const char* path;
    const char* type;
    bool kernel;
  } cases[] = {
      {"/", "ext4", false},
      {"/home/me/src", "ext4", false},
      {"/proc", "proc", true},
      {"/proc/1/root", "proc", true},
      {"/procedures/x", "xfs", false},  // a name that only begins like a mount point
      {"/sys/fs/cgroup/unified/user.slice", "cgroup2", true},
      {"/sys/fs", "sysfs", true},
      {"/dev", "devtmpfs", true},
      {"/dev/shm/work", "tmpfs", false},
      {"/mnt/with space/a", "debugfs", true},  // the later mount on one point
  };
  for (const auto& c : cases) {
    const auto type = common::filesystem_type_of(c.path, mounts);
    ASSERT_TRUE(type) << c.path;
    EXPECT_EQ(*type, c.type) << c.path;
    EXPECT_EQ(common::is_kernel_pseudo_filesystem(*type), c.kernel) << c.path;
  }
  EXPECT_FALSE(common::filesystem_type_of("relative/path", mounts));
  EXPECT_FALSE(common::filesystem_type_of("/x", {}));
}

TEST(MountTable, ThisMachineKeepsProcAndSysApartFromTheRoot) {
  EXPECT_TRUE(common::on_kernel_pseudo_filesystem("/proc/self"));
  EXPECT_TRUE(common::on_kernel_pseudo_filesystem("/sys/kernel"));
  EXPECT_FALSE(common::on_kernel_pseudo_filesystem("/"));
}
