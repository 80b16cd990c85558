// Acting as another local user: the servers serve only the user who runs
// them, and tests check that from both sides by dropping a child process to
// `nobody`. Possible only while the tests run as root (as CI does); callers
// skip otherwise.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

/// The other local user of these tests: nobody.
inline constexpr uid_t OTHER_UID = 65534;
inline constexpr gid_t OTHER_GID = 65534;

/// Whether this process can run children as OTHER_UID (it runs as root).
bool can_act_as_other_user();

/// raw_exchange (support/loopback.hpp) made by a forked child running as
/// OTHER_UID/OTHER_GID without supplementary groups; throws when the child
/// cannot switch or connect.
std::string raw_exchange_as_other_user(std::uint16_t port, const std::string& bytes,
                                       std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

/// The words that run a command as OTHER_UID/OTHER_GID (setpriv), to put
/// before its own argv.
std::vector<std::string> as_other_user_prefix();

/// Gives `root` and everything below it to OTHER_UID/OTHER_GID.
void give_to_other_user(const std::filesystem::path& root);

/// A socket listening on 127.0.0.1 or [::1] (IPv6 only) at `port` (0: any)
/// in a forked child, as OTHER_UID when `as_other_user` (needs root), else
/// as this user, until destroyed: it answers every connection with `reply`
/// once it has read a request head, then closes it. Throws when the child
/// cannot switch user or bind (the address is taken).
class ListeningChild {
 public:
  ListeningChild(bool v6, std::uint16_t port, bool as_other_user = true, std::string reply = {});
  ~ListeningChild();
  ListeningChild(const ListeningChild&) = delete;
  ListeningChild& operator=(const ListeningChild&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  std::string reply_;
  int pid_ = -1;
  std::uint16_t port_ = 0;
};

/// A GET of `path` with a loopback Host, closing the connection after it.
std::string raw_get(const std::string& path);
/// A POST of a JSON `body` to `path`, likewise.
std::string raw_post_json(const std::string& path, const std::string& body);
/// A WebSocket upgrade request for `path`.
std::string raw_websocket_upgrade(const std::string& path);

}  // namespace testsupport
