// Who holds the listening socket a connection to 127.0.0.1:P or [::1]:P
// would reach: the /proc/net reader on fixed lines, and the kernel's answer
// for real listeners of this user and of another one.
#include <gtest/gtest.h>

#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "common/local_user/listener_owner.hpp"
#include "support/loopback.hpp"
#include "support/other_user.hpp"
#include "support/other_user_server.hpp"

using common::local_user::LoopbackAddress;

namespace {

constexpr const char* kTitle =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// One /proc/net line: `local` as the kernel prints it (x86 word order).
std::string line(const std::string& local, const std::string& state, unsigned uid) {
  const std::string remote = local.size() > 13 ? "00000000000000000000000000000000:0000" : "00000000:0000";
  return "   0: " + local + " " + remote + " " + state + " 00000000:00000000 00:00000000 00000000 " +
         std::to_string(uid) + " 0 4242 1 0000000000000000 100 0 0 10 0\n";
}

}  // namespace

TEST(ListenerOwner, ProcNetLinesOfTheAddressAndItsWildcards) {
  // Port 8000 is 1F40.
  const std::string v4 = std::string(kTitle) + line("0100007F:1F40", "0A", 1000) +  // 127.0.0.1, listening
                         line("00000000:1F40", "0A", 1001) +                          // 0.0.0.0
                         line("0200007F:1F40", "0A", 1002) +                          // 127.0.0.2: elsewhere
                         line("0100007F:1F41", "0A", 1003) +                          // another port
                         line("0100007F:1F40", "01", 1004);                           // a connection, not a listener
  const std::string v6 = std::string(kTitle) + line("00000000000000000000000001000000:1F40", "0A", 2000) +  // ::1
                         line("00000000000000000000000000000000:1F40", "0A", 2001) +  // ::
                         line("0000000000000000FFFF00000100007F:1F40", "0A", 2002) +  // ::ffff:127.0.0.1
                         line("00000000000000000000000001000000:1F41", "0A", 2003) +  // another port
                         "garbage line\n";
  struct Case {
    const char* name;
    const std::string& text;
    bool v6_table;
    LoopbackAddress address;
    std::vector<uid_t> owners;
  };
  const std::vector<Case> cases{
      {"127.0.0.1 in tcp", v4, false, LoopbackAddress::v4, {1000, 1001}},
      {"[::1] never in tcp", v4, false, LoopbackAddress::v6, {}},
      {"127.0.0.1 in tcp6: the dual-stack wildcard and the mapped address", v6, true, LoopbackAddress::v4,
       {2001, 2002}},
      {"[::1] in tcp6", v6, true, LoopbackAddress::v6, {2000, 2001}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(common::local_user::listener_owners_in_proc_net(c.text, c.v6_table, c.address, 8000), c.owners) << c.name;
}

TEST(ListenerOwner, TheKernelNamesTheHolderOfEachAddress) {
  if (!testsupport::can_act_as_other_user()) GTEST_SKIP() << "needs root to act as another user";
  const uid_t self = ::geteuid();
  // This user on 127.0.0.1:P, the other user on [::1]:P.
  std::optional<testsupport::HeldPort> held;
  std::optional<testsupport::OtherUserServer> other;
  testsupport::hold_with_twin(held, [&](std::uint16_t port) { other.emplace("::1", port); });
  const testsupport::HeldPort& own = *held;
  auto v4 = common::local_user::loopback_listener_owners(LoopbackAddress::v4, own.port());
  auto v6 = common::local_user::loopback_listener_owners(LoopbackAddress::v6, own.port());
  ASSERT_TRUE(v4 && v6);
  EXPECT_EQ(*v4, std::vector<uid_t>{self});
  EXPECT_EQ(*v6, std::vector<uid_t>{testsupport::OTHER_UID});
  EXPECT_TRUE(common::local_user::loopback_listener_is(LoopbackAddress::v4, own.port(), self));
  EXPECT_FALSE(common::local_user::loopback_listener_is(LoopbackAddress::v6, own.port(), self));

  // Bound but not listening: no owner, and no one is "the" holder.
  const testsupport::HeldPort spare(false, true);
  const std::uint16_t free_port = spare.port();
  auto none = common::local_user::loopback_listener_owners(LoopbackAddress::v6, free_port);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(common::local_user::loopback_listener_is(LoopbackAddress::v6, free_port, self));

  EXPECT_EQ(common::local_user::describe_user(testsupport::OTHER_UID), "user nobody (uid 65534)");
  EXPECT_EQ(common::local_user::describe_user(54321), "uid 54321");
}
