// An Xvfb server for one test, on a display number of its own.
#pragma once

#include <memory>
#include <string>

#include "support/loopback.hpp"

namespace testsupport {

class VirtualDisplay {
 public:
  /// Starts /usr/bin/Xvfb with one screen of `screen` (e.g. "640x480x24");
  /// `number()` stays empty when no server came up.
  explicit VirtualDisplay(const std::string& screen = "1024x768x24");
  /// The display number as DISPLAY takes it after the colon; empty when the
  /// server did not start.
  const std::string& number() const { return number_; }

 private:
  std::unique_ptr<ChildProcess> server_;
  std::string number_;
};

}  // namespace testsupport
