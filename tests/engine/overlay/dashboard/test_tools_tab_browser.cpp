// The dashboard's Configure my tools tab in a real browser driven over the
// DevTools protocol, against the core with the overlay mounted, in a
// temporary home with a fake `cursor` and `codex` on PATH, Continue's own
// session file, and a fake proxy and MCP endpoint: the tab draws the ten
// rows; the page's own Apply button, once the user confirmed, shows what it
// configured and the rows after the change; its Restore button, likewise,
// shows what it took back.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "../../../core/api/core_db_server.hpp"
#include "support/api_process.hpp"
#include "support/devtools_page.hpp"
#include "support/headless_browser.hpp"
#include "support/user_home.hpp"
#include "engine/overlay/mount.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testsupport::UserHome;

// Evaluates in the page to one [name, status] pair per card, in the order the cards are drawn, so
// the tests can read the whole grid in one call.
const char* const ROWS =
    "Array.from(document.querySelectorAll('#tools-grid .tool-card')).map(function (c) {"
    " return [c.querySelector('.tool-name').textContent, c.querySelector('.tool-status').textContent]; })";

// Looks the row up by its name, so a check does not depend on the row's position.
std::string status_of(const json& rows, const std::string& name) {
  for (const auto& r : rows)
    if (r[0] == name) return r[1];
  // A missing row comes back as a text no status equals, so the failed comparison itself names the
  // row.
  return "<no row " + name + ">";
}

TEST(ToolsTabBrowser, ApplyAndRestoreThroughThePageButtons) {
  if (testsupport::headless_browser_program().empty()) GTEST_SKIP() << "chromium-headless-shell is not installed";
  UserHome home;
  const fs::path bin = home.path() / "bin";
  for (const char* tool : {"cursor", "codex"}) {
    // The scripts do nothing but exit with 0; being found on PATH and executable is what the test
    // needs from them.
    UserHome::write(bin / tool, "#!/bin/sh\nexit 0\n");
    ::chmod((bin / tool).c_str(), 0755);
  }
  UserHome::write(home.path() / ".continue/sessions/sessions.json", "[]");
  // One server plays both peers: /mcp/ gets an initialize result, any other path the proxy's
  // version reply.
  testsupport::ServerThread peer([](common::net::Request& req, common::net::ResponseWriter& w) -> common::net::Task<void> {
    common::net::Response r;
    r.headers.set("content-type", "application/json");
    r.body = req.path == "/mcp/" ? R"({"result":{"protocolVersion":"2025-03-26"}})" : R"({"version": "1.2"})";
    co_await w.send(std::move(r));
  });
  // PATH is cut down to the temporary bin, so tools installed on the machine are not found there.
  // The Ollama address is a port that was just free, with nothing of the test's listening on it.
  // All of this is set before the core is built.
  home.env.set("SHELL", "/bin/bash")
      .set("PATH", bin.string())
      .set("QS_TEST_HARNESS_PORT", std::to_string(peer.port()))
      .set("QS_TEST_MCP_URL", peer.url("/mcp/"))
      .set("TY_OLLAMA_URL", "http://127.0.0.1:" + std::to_string(testsupport::free_loopback_port()));
  testsupport::CoreDbServer s;
  // The database path is handed over as a function that reads s.db when it is called, and s is
  // held by reference, so it must outlive the app's use of it.
  engine::overlay::mount(s.app, {.db_path = [&s] { return s.db; }});

  testsupport::DevToolsPage page(s.page_url("/dashboard#/tools"));
  ASSERT_TRUE(page.ready()) << page.failure();
  // The page being ready does not mean the cards are there, so the test waits for all ten before
  // it reads them.
  ASSERT_TRUE(page.wait_until("document.querySelectorAll('#tools-grid .tool-card').length === 10"));
  const auto before = page.evaluate(ROWS);
  ASSERT_TRUE(before);
  EXPECT_EQ((*before)[0][0], "Quillmere daemon");
  // The codex program is already on PATH here, so the later "routed" comes from the apply and not
  // from finding the tool.
  EXPECT_EQ(status_of(*before, "Codex"), "unsupported");

  // Both buttons ask first (the browser's own dialog, answered here).
  ASSERT_TRUE(page.evaluate("window.asked = [], window.confirm = function (q) { window.asked.push(q); return true; },"
                            " document.getElementById('tools-apply').click(), true"));
  // An empty tools-ok means the action has not reported yet; its text turning non-empty is the
  // signal that the apply is done.
  ASSERT_TRUE(page.wait_until("document.getElementById('tools-ok').textContent !== ''"));
  const std::string configured = page.evaluate("document.getElementById('tools-ok').textContent")->get<std::string>();
  EXPECT_EQ(configured,
            "Configured: environment:ANTHROPIC_BASE_URL, environment:OPENAI_BASE_URL, environment:OPENAI_API_BASE, "
            "environment:AIDER_OPENAI_API_BASE, environment:KIMI_BASE_URL, environment:GOOGLE_GEMINI_BASE_URL, "
            "Cursor MCP, Continue MCP, Continue routed model, codex profile, bash project hook");
  EXPECT_EQ(page.evaluate("document.getElementById('tools-error').textContent"), json(""));
  const auto after = page.evaluate(ROWS);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->size(), 10u);
  EXPECT_EQ(status_of(*after, "Codex"), "routed");
  EXPECT_EQ(status_of(*after, "Cursor"), "mcp-only");
  EXPECT_EQ(status_of(*after, "Terminal agents (Claude, OpenAI, Aider, Kimi, Gemini)"), "routed");

  // The apply's message is cleared before the click. Otherwise the wait below would be met at once
  // by the old text and the test would read it as the restore's.
  ASSERT_TRUE(page.evaluate("document.getElementById('tools-ok').textContent = '', "
                            "document.getElementById('tools-restore').click(), true"));
  ASSERT_TRUE(page.wait_until("document.getElementById('tools-ok').textContent !== ''"));
  const std::string restored = page.evaluate("document.getElementById('tools-ok').textContent")->get<std::string>();
  EXPECT_TRUE(restored.starts_with("Restored: environment:ANTHROPIC_BASE_URL, ")) << restored;
  // The last entry names the .bashrc because SHELL was set to bash; the path is that of the
  // temporary home, so it is built here.
  EXPECT_TRUE(restored.ends_with(", Continue:config.yaml, shell hook:" + home.path().string() + "/.bashrc")) << restored;
  // The rows are read without another wait, so the page must have redrawn them by the time it
  // writes the message.
  EXPECT_EQ(status_of(*page.evaluate(ROWS), "Codex"), "unsupported");
  const auto asked = page.evaluate("window.asked");
  ASSERT_TRUE(asked);
  // window.asked was set once and the page is not reloaded, so two entries mean one question for
  // each click, in the order apply, restore.
  ASSERT_EQ(asked->size(), 2u) << asked->dump();
  EXPECT_TRUE((*asked)[0].get<std::string>().starts_with("Apply the recommended configuration?")) << (*asked)[0];
  EXPECT_TRUE((*asked)[1].get<std::string>().starts_with("Restore the prior tool configuration?")) << (*asked)[1];
}

// An open dashboard follows its address: changing only the fragment (a
// typed address, a link, the Back button) opens that tab, as a load does.
TEST(DashboardTabsBrowser, FollowTheAddressFragmentOfAnOpenPage) {
  if (testsupport::headless_browser_program().empty()) GTEST_SKIP() << "chromium-headless-shell is not installed";
  testsupport::ApiProcess core;
  testsupport::DevToolsPage page(core.page_url("/dashboard#/money"));
  ASSERT_TRUE(page.ready()) << page.failure();
  // Gives the data-tab of the active button and the id of the active content, joined by a blank.
  // Comparing both, as in 'money tab-money', catches a button and a content that disagree, or two
  // tabs active at once.
  const std::string active =
      "Array.from(document.querySelectorAll('.tab.active, .tab-content.active')).map(function (e) {"
      " return e.getAttribute('data-tab') || e.id; }).join(' ')";
  ASSERT_TRUE(page.wait_until(active + " === 'money tab-money'")) << page.evaluate(active)->dump();
  // The steps build on each other through the browser's history: money, tools, quality, then the
  // empty fragment. That is why history.back() is expected to show quality, and why a step cannot
  // be moved or dropped alone.
  struct Step {
    const char* script;
    const char* shown;
  } steps[] = {
      {"location.hash = '#/tools'", "tools tab-tools"},
      {"location.hash = '#/quality'", "quality tab-quality"},
      {"location.hash = ''", "now tab-now"},
      {"history.back()", "quality tab-quality"},
      {"location.hash = '#/money'", "money tab-money"},
  };
  for (const auto& step : steps) {
    // The trailing true gives every script a value to return, since history.back() itself yields
    // undefined.
    ASSERT_TRUE(page.evaluate(std::string(step.script) + ", true")) << step.script;
    EXPECT_TRUE(page.wait_until(active + " === '" + step.shown + "'", std::chrono::seconds(10)))
        << step.script << ": " << page.evaluate(active)->dump();
  }
}

}  // namespace
