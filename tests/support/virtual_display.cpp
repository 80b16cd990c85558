#include "support/virtual_display.hpp"

#include <unistd.h>

#include <chrono>
#include <vector>

namespace testsupport {

VirtualDisplay::VirtualDisplay(const std::string& screen) {
  // A number of its own, well above those that a server started with
  // -displayfd alone tries: such a server, looking for a free number,
  // touches the sockets of the numbers it passes, and a client connecting to
  // one of those at that moment is refused. A number already taken makes
  // the server exit at once, and the next one is tried.
  //
  // -noreset: a server that resets when its last client leaves drops the
  // clients that connect while it does, so a program started just after a
  // short-lived client (an xdotool call) could fail to open the display.
  for (int attempt = 0; attempt < 20 && number_.empty(); ++attempt) {
    const std::string number = std::to_string(500 + (::getpid() * 7 + attempt * 131) % 4000);
    server_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/Xvfb", ":" + number, "-displayfd", "1", "-nolisten", "tcp", "-noreset",
                                 "-screen", "0", screen},
        std::vector<std::string>{}, "/dev/null");
    number_ = server_->read_line(std::chrono::seconds(20));
  }
  if (number_.empty()) server_.reset();
}

}  // namespace testsupport
