// The browser hand-off: which addresses may go to the browser, and what the
// launcher's answer means.
#include <gtest/gtest.h>

#include <filesystem>

#include "programs/setup/browser.hpp"
#include "support/user_home.hpp"

namespace {

TEST(BrowserHandoff, AcceptedAddresses) {
  struct Case {
    const char* url;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8000/dashboard#/tools", true},
      {"HTTPS://example.com", true},
      {"http://[::1]:8000/", true},
      {"http:///path", false},
      {"mailto:a@example.com", false},
      {"file:///etc/passwd", false},
      {"example.com", false},
      {"http://[::1:8000/", false},
      {"javascript:alert(1)", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(programs::setup::is_supported_browser_url(c.url), c.ok) << c.url;
}

TEST(BrowserHandoff, LauncherAnswerDecides) {
  testsupport::UserHome home;
  const auto bin = home.path() / "bin";
  std::filesystem::create_directories(bin);
  home.env.set("PATH", bin.string() + ":/usr/bin:/bin");
  const auto log = home.path() / "opened";
  for (int status : {0, 3}) {
    testsupport::UserHome::write(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" + log.string() +
                                                       "\"\nexit " + std::to_string(status) + "\n");
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    EXPECT_EQ(programs::setup::open_system_browser("http://127.0.0.1:8000/x y;$(id)"), status == 0);
  }
  EXPECT_FALSE(programs::setup::open_system_browser("file:///etc/passwd"));
  // One argument, passed as it stands (no shell in between); the refused
  // address never reached the launcher.
  EXPECT_EQ(testsupport::UserHome::read(log), "http://127.0.0.1:8000/x y;$(id)\nhttp://127.0.0.1:8000/x y;$(id)\n");
  std::filesystem::remove(bin / "xdg-open");
  home.env.set("PATH", bin.string());  // no launcher at all, whatever the machine has installed
  EXPECT_FALSE(programs::setup::open_system_browser("http://127.0.0.1:8000/"));
}

}  // namespace
