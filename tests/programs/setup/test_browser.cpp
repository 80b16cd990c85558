// The browser hand-off: which addresses may go to the browser, and what the
// launcher's answer means.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "programs/setup/browser.hpp"
#include "support/headless_browser.hpp"
#include "support/loopback.hpp"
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

// An address that carries a page key never reaches a command line, which
// every local user can read: the launcher gets a private page that moves
// the browser on to the address, fragment and all.
TEST(BrowserHandoff, AnAddressWithAKeyIsHandedAsAPrivatePageThatMovesOn) {
  testsupport::UserHome home;
  const auto bin = home.path() / "bin";
  std::filesystem::create_directories(bin);
  home.env.set("PATH", bin.string() + ":/usr/bin:/bin");
  const auto log = home.path() / "opened";
  testsupport::UserHome::write(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" + log.string() + "\"\n");
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);

  // The page the browser lands on shows the fragment it was given.
  testsupport::ServerThread server([](common::net::Request&, common::net::ResponseWriter& w) -> common::net::Task<void> {
    common::net::Response r;
    r.headers.set("content-type", "text/html");
    r.body = "<body><script>document.body.insertAdjacentHTML('beforeend', '<pre id=\"seen\">' + "
             "encodeURIComponent(location.hash) + '</pre>');</script></body>";
    co_await w.send(std::move(r));
  });
  const std::string key = "Zk3_q-9xYb0Wm2LpTt7HsAaEe4Rr1UuIiOo5Pp6Jj8c";
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/dashboard#/tools&k=" + key;
  ASSERT_TRUE(programs::setup::open_system_browser(url));
  std::string handed = testsupport::UserHome::read(log);
  ASSERT_FALSE(handed.empty());
  handed.pop_back();
  EXPECT_EQ(handed.find(key), std::string::npos) << "the key was on the launcher's command line";
  const std::filesystem::path page = handed;
  EXPECT_EQ(page.parent_path(), home.config_dir() / "page-keys");
  struct stat file {}, folder {};
  ASSERT_EQ(::stat(page.c_str(), &file), 0);
  ASSERT_EQ(::stat(page.parent_path().c_str(), &folder), 0);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);

  // An address without a key is handed as it stands.
  std::filesystem::remove(log);
  for (const char* plain : {"http://127.0.0.1:8000/dashboard", "http://127.0.0.1:8000/dashboard#/tools",
                            "http://127.0.0.1:8000/dashboard#/kinds"})
    ASSERT_TRUE(programs::setup::open_system_browser(plain));
  EXPECT_EQ(testsupport::UserHome::read(log),
            "http://127.0.0.1:8000/dashboard\nhttp://127.0.0.1:8000/dashboard#/tools\n"
            "http://127.0.0.1:8000/dashboard#/kinds\n");

  if (testsupport::headless_browser_program().empty()) GTEST_SKIP() << "no headless browser";
  const auto shown = testsupport::dump_dom("file://" + page.string());
  ASSERT_EQ(shown.status, 0) << shown.log;
  EXPECT_NE(shown.dom.find("<pre id=\"seen\">%23%2Ftools%26k%3D" + key + "</pre>"), std::string::npos) << shown.dom;
}

}  // namespace
