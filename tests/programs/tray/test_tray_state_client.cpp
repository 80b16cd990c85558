// The tray's status vocabulary, icons, uptime text and its client of the
// core API against a loopback fake.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/log_capture.hpp"
#include "support/loopback.hpp"
#include "support/test_env.hpp"
#include "programs/tray/app.hpp"
#include "programs/tray/daemon_client.hpp"
#include "programs/tray/state.hpp"
#include "programs/tray/tray_fakes.hpp"

namespace {

namespace fs = std::filesystem;
using namespace programs::tray;

// Checks the tray's display-free parts in process: how a TrayState becomes a status, label and
// icon, how icons load, how uptime is worded, and how DaemonClient treats the core's answers. The
// request tests mostly script an answer per method and path in the fake core, call the client,
// then compare the result and the recorded requests. Failed requests come back as an empty
// optional or false, while a bad base URL throws from the constructor. A LogCapture has to exist
// before the calls whose messages it counts.
TEST(TrayState, EffectiveStatusLabelsAndIconFiles) {
  struct Case {
    bool reachable;
    std::string stored;
    std::string effective;
    std::string label;
    std::string icon;
  } cases[] = {
      {true, "ready", "ready", "● Ollama ready", "icon_green.png"},
      {true, "running_no_models", "running_no_models", "● Ollama: no models installed", "icon_yellow.png"},
      {true, "running_wrong_model", "running_wrong_model", "● Ollama: configured model missing", "icon_yellow.png"},
      {true, "unreachable", "unreachable", "● Ollama unreachable", "icon_red.png"},
      {true, "unknown", "unknown", "● Status unknown", "icon_gray.png"},
      {true, "warming", "warming", "● warming", "icon_gray.png"},
      {true, "", "", "● ", "icon_gray.png"},
      {false, "ready", "daemon_unreachable", "● Quillmere daemon not reachable", "icon_gray.png"},
  };
  // Reachability outranks the stored status: "ready" with an unreachable daemon gives
  // "daemon_unreachable". A status outside the vocabulary, such as "warming", passes through as
  // its own label with the gray icon.
  for (const auto& c : cases) {
    TrayState state;
    state.daemon_reachable = c.reachable;
    state.ollama_status = c.stored;
    EXPECT_EQ(state.effective_status(), c.effective) << c.stored;
    EXPECT_EQ(status_label(state.effective_status()), c.label) << c.stored;
    EXPECT_EQ(icon_file_for_status(state.effective_status(), "Linux"), c.icon) << c.stored;
    // On Darwin one template image serves every status, so there the icon doesn't tell the states
    // apart.
    EXPECT_EQ(icon_file_for_status(state.effective_status(), "Darwin"), "icon_template.png") << c.stored;
  }
  // A fresh state counts as unreachable until something sets the flag.
  EXPECT_EQ(TrayState{}.effective_status(), "daemon_unreachable");
}

// The fallback carries raw pixels and no PNG bytes, whereas a loaded icon has a non-empty `png`.
// The size check, 16 * 16 * 4 = 1024 bytes, comes first so that the loop can read four bytes per
// pixel without running past the end.
bool is_magenta_fallback(const engine::desktop::Image& image) {
  if (image.width != 16 || image.height != 16 || image.rgba.size() != 16u * 16 * 4 || !image.png.empty())
    return false;
  for (std::size_t i = 0; i < image.rgba.size(); i += 4)
    if (image.rgba[i] != 255 || image.rgba[i + 1] != 0 || image.rgba[i + 2] != 255 || image.rgba[i + 3] != 255)
      return false;
  return true;
}

TEST(TrayState, IconsLoadOrFallBackToMagentaWithAWarning) {
  testsupport::TempDir dir;
  // The shipped green icon, a file that is not a PNG, a directory.
  const fs::path shipped = testsupport::source_dir() / "src/programs/tray/assets/icon_green.png";
  fs::copy_file(shipped, dir.path() / "icon_green.png");
  std::ofstream(dir.path() / "icon_red.png") << "not an image";
  // A directory passes an existence check but can't be read as an image, so it has to end in the
  // "failed to load" warning, not the "missing" one.
  fs::create_directory(dir.path() / "icon_yellow.png");

  testsupport::LogCapture log("tessary_orvo.tray.state");
  const auto green = load_icon_for_status("ready", "Linux", dir.path());
  EXPECT_FALSE(green.png.empty());
  EXPECT_GT(green.width, 0);
  EXPECT_EQ(log.count("using fallback"), 0);

  EXPECT_TRUE(is_magenta_fallback(load_icon_for_status("unreachable", "Linux", dir.path())));
  EXPECT_EQ(log.count("failed to load icon at " + (dir.path() / "icon_red.png").string()), 1);
  EXPECT_TRUE(is_magenta_fallback(load_icon_for_status("running_no_models", "Linux", dir.path())));
  EXPECT_EQ(log.count("failed to load icon at " + (dir.path() / "icon_yellow.png").string()), 1);
  // This status maps to icon_gray.png, which was never put in the folder, so the other warning is
  // expected.
  EXPECT_TRUE(is_magenta_fallback(load_icon_for_status("daemon_unreachable", "Linux", dir.path())));
  EXPECT_EQ(log.count("icon asset missing at " + (dir.path() / "icon_gray.png").string() + "; using fallback"), 1);
}

// The four statuses map to four different colour files, and Darwin adds the template as the fifth.
// A non-empty `png` rules out the magenta fallback.
TEST(TrayState, ShippedAssetsHoldTheFiveIcons) {
  const fs::path assets = testsupport::source_dir() / "src/programs/tray/assets";
  for (const char* status : {"ready", "running_no_models", "unreachable", "unknown"}) {
    const auto image = load_icon_for_status(status, "Linux", assets);
    EXPECT_FALSE(image.png.empty()) << status;
  }
  EXPECT_FALSE(load_icon_for_status("ready", "Darwin", assets).png.empty());
}

TEST(TrayUptime, FormatsWholeSecondsMinutesHoursAndDays) {
  struct Case {
    // Held as JSON so that the table can mix numbers, text, null and booleans.
    nlohmann::json value;
    std::string text;
  } cases[] = {
      {0, "0s"},          {59.9, "59s"},       {60, "1m 0s"},       {3599, "59m 59s"},
      {3600, "1h 0m"},    {86399, "23h 59m"},  {86400, "1d 0h"},    {90061, "1d 1h"},
      {12345.678, "3h 25m"}, {-5, "-5s"},     {"120", "2m 0s"},    {nullptr, "?"},
      {"abc", "?"},       {"12.5", "?"},       {true, "?"},
  };
  // At most two units are shown and the rest is cut off, not rounded: 12345.678 is 3 h, 25 min and
  // 45 s, giving "3h 25m". Text is taken when it is a whole number, so "120" works and "12.5"
  // gives "?".
  for (const auto& c : cases) EXPECT_EQ(_format_uptime(c.value), c.text) << c.value.dump();
}

TEST(DaemonClientUrl, ChecksSchemeAndHostAndTakesThePort) {
  try {
    DaemonClient client("https://127.0.0.1:8000");
    FAIL() << "https accepted";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "DaemonClient supports http:// only, got 'https'");
  }
  try {
    DaemonClient client("http://:8000");
    FAIL() << "no host accepted";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "DaemonClient needs a hostname in base_url, got 'http://:8000'");
  }
  // The port is above 65535, the largest a TCP port can be.
  EXPECT_THROW(DaemonClient("http://127.0.0.1:99999"), std::invalid_argument);
  EXPECT_EQ(DaemonClient("HTTP://127.0.0.1:8000").port(), 8000);
  EXPECT_EQ(DaemonClient("http://localhost").port(), 80);
  // An explicit port 0 is treated like a missing one and falls back to 80.
  EXPECT_EQ(DaemonClient("http://localhost:0").port(), 80);
  DaemonClient trailing("http://127.0.0.1:8000///");
  EXPECT_EQ(trailing.base_url(), "http://127.0.0.1:8000");
  // The host is lowercased, and a path after the port doesn't disturb the parsing.
  EXPECT_EQ(DaemonClient("http://LocalHost:1/x").host(), "localhost");
  EXPECT_EQ(DaemonClient().base_url(), "http://127.0.0.1:8000");
}

TEST(DaemonClientRequests, UnusableAnswersGiveNothing) {
  traytest::FakeTrayCore core;
  // The extra path is there for the check at the end, which looks for it in the recorded requests.
  DaemonClient client(core.url() + "/ignored-path");
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool status_some;   // get_ollama_status answers
    bool info_some;     // get_daemon_info answers
    bool metrics_some;  // get_accuracy_metrics answers
  } cases[] = {
      {"500 with JSON", 500, R"({"status": "ok"})", false, false, false},
      {"empty 200", 200, "", false, false, false},
      {"array", 200, R"([1, 2])", false, false, false},
      {"status a number", 200, R"({"status": 3})", false, true, false},
      {"status empty text", 200, R"({"status": ""})", true, true, false},
      {"status ok", 200, R"({"status": "ok"})", true, true, true},
      {"skipped metrics", 200, R"({"status": "skipped", "reason": "error"})", true, true, false},
      {"not UTF-8", 200, "{\"status\": \"\xff\xfe\"}", false, false, false},
      {"not JSON", 200, "{status", false, false, false},
  };
  // All three paths get the same answer, so differences within a row come from the methods' own
  // demands. The info call takes any JSON object sent with 200, the status call also wants
  // `status` to be text, and the metrics call turns down "skipped" and the empty text.
  for (const auto& c : cases) {
    for (const char* path : {"GET /system/ollama-status", "GET /system/daemon-info", "GET /memory/accuracy-metrics"})
      core.set(path, c.status, c.body);
    EXPECT_EQ(client.get_ollama_status().has_value(), c.status_some) << c.name;
    EXPECT_EQ(client.get_daemon_info().has_value(), c.info_some) << c.name;
    EXPECT_EQ(client.get_accuracy_metrics().has_value(), c.metrics_some) << c.name;
  }
  core.set("GET /system/ollama-status", 200, R"({"status": ""})");
  // An empty status is still an answer, distinct from an empty optional.
  EXPECT_EQ(client.get_ollama_status(), "");
  auto [status, payload] = client._request("/system/ollama-status", "GET");
  EXPECT_EQ(status, 200);
  core.set("GET /system/daemon-info", 500, R"({"detail": "x"})");
  // _request() still reports the HTTP status of a failed call but drops the body, even though this
  // one is valid JSON.
  auto [error_status, error_payload] = client._request("/system/daemon-info", "GET");
  EXPECT_EQ(error_status, 500);
  EXPECT_FALSE(error_payload.has_value());
  // The path of the base URL is not put before the request paths.
  for (const auto& line : core.requests()) EXPECT_EQ(line.find("/ignored-path"), std::string::npos) << line;
}

TEST(DaemonClientRequests, ShutdownNeedsTheFlagAndA202) {
  traytest::FakeTrayCore core;
  DaemonClient client(core.url());
  // Without the confirmation flag the client returns false before sending anything, as the empty
  // request list shows.
  EXPECT_FALSE(client.request_shutdown());
  EXPECT_TRUE(core.requests().empty());
  core.set("POST /system/shutdown", 202, R"({"status": "shutdown_scheduled"})");
  EXPECT_TRUE(client.request_shutdown(true));
  ASSERT_EQ(core.requests().size(), 1u);
  EXPECT_EQ(core.requests()[0], R"(POST /system/shutdown {"source":"tray","confirmed":true})");
  // The same body with 200 is not enough; the client goes by the 202.
  core.set("POST /system/shutdown", 200, R"({"status": "shutdown_scheduled"})");
  EXPECT_FALSE(client.request_shutdown(true));

  client.close();
  client.close();
  EXPECT_FALSE(client.request_shutdown(true));
  EXPECT_FALSE(client.get_daemon_info().has_value());
  // Still the two requests sent before close(): calls on a closed client fail without reaching the
  // core, and closing twice does no harm.
  EXPECT_EQ(core.requests().size(), 2u);
}

TEST(DaemonClientRequests, RefusedAndSilentCoresGiveNothingWithinTheTimeout) {
  testsupport::LogCapture log("tessary_orvo.tray.daemon_client");
  DaemonClient refused("http://127.0.0.1:" + std::to_string(testsupport::free_loopback_port()));
  EXPECT_FALSE(refused.get_ollama_status().has_value());
  EXPECT_FALSE(refused.request_shutdown(true));
  // The refused shutdown is a POST, so it doesn't add to this count.
  EXPECT_EQ(log.count("GET /system/ollama-status failed: "), 1);

  // A listener that accepts and never answers.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  // The port stays zero, so the system picks a free one, which getsockname() reads back below.
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // No accept() call is needed: the kernel completes connections into the backlog, so the client
  // connects and then waits for a reply.
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  DaemonClient silent("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(silent.get_daemon_info().has_value());
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the client really waited instead of failing at once; the loose
  // upper bound allows for a slow machine while still catching a hang.
  EXPECT_GE(took, std::chrono::milliseconds(1500));
  EXPECT_LT(took, std::chrono::seconds(20));
  ::close(listener);
}

}  // namespace
