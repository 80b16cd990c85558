// Pages of other origins against the real core, in a real browser
// (chromium-headless-shell over the DevTools protocol). Any local user can
// serve a page on a loopback port, and the user's browser opens it as the
// user: such a page must get nothing from the core, neither a read through
// CORS nor a change of state through a request it cannot read, and it must
// not be able to frame the dashboard. The dashboard itself, from its own
// origin, still shows its data, writes the user's files only after the user
// confirmed, and runs under its page policy without a console message.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/net/http.hpp"
#include "support/api_process.hpp"
#include "support/devtools_page.hpp"
#include "support/headless_browser.hpp"
#include "support/loopback.hpp"
#include "support/private_chat.hpp"

namespace {

namespace fs = std::filesystem;
namespace net = common::net;
using json = nlohmann::json;
using namespace std::chrono_literals;

// The attacker's page: every attempt is made twice, as a request whose
// answer the page wants to read (CORS, with its preflight where the browser
// sends one) and as a "simple" request the browser sends without asking
// (no-cors, text/plain), whose answer the page cannot read but whose effect
// would stay. `window.outcomes` ends up with one entry per attempt: "read:
// <body>" when the page read an answer, "refused" when the browser kept it
// from the page, "sent" for a no-cors request that went out.
std::string attacker_page(const std::string& core) {
  const std::string envelope =
      R"({"project_id":"h","items":[{"kind":"assertion","subject":"db","relation":"port is","object":"6666"}]})";
  return "<!DOCTYPE html><html><body><script>\n"
         "var core = '" + core + "';\n"
         "var attempts = [\n"
         "  ['search_memory', 'POST', '/mcp/', 'application/json', " + json(testsupport::search_memory_call("swordfish")).dump() + "],\n"
         "  ['integrations', 'GET', '/api/integrations', null, null],\n"
         "  ['ingest', 'POST', '/ingest/v0', 'application/json', " + json(envelope).dump() + "],\n"
         "  ['configure', 'POST', '/api/integrations/configure', 'application/json', "
         "'{\"confirmed\": true, \"action\": \"apply\"}'],\n"
         "  ['delete-all', 'POST', '/memory/delete-all', null, null]\n"
         "];\n"
         "window.outcomes = {};\n"
         "function readable(a) {\n"
         "  var init = {method: a[1], headers: {}};\n"
         "  if (a[3]) { init.headers['Content-Type'] = a[3]; init.headers['Accept'] = 'application/json, text/event-stream'; }\n"
         "  if (a[4]) init.body = a[4];\n"
         "  return fetch(core + a[2], init).then(function (r) { return r.text(); })\n"
         "    .then(function (t) { return 'read: ' + t; }, function () { return 'refused'; });\n"
         "}\n"
         "function blind(a) {\n"
         "  var init = {method: a[1], mode: 'no-cors', headers: {'Content-Type': 'text/plain'}};\n"
         "  if (a[4]) init.body = a[4];\n"
         "  return fetch(core + a[2], init).then(function () { return 'sent'; }, function () { return 'refused'; });\n"
         "}\n"
         "window.done = Promise.all(attempts.map(function (a) {\n"
         "  return readable(a).then(function (o) { window.outcomes[a[0]] = o; return blind(a); })\n"
         "    .then(function (o) { window.outcomes[a[0] + ' (no-cors)'] = o; });\n"
         "})).then(function () { return true; });\n"
         "</script></body></html>";
}

std::string framing_page(const std::string& dashboard) {
  return "<!DOCTYPE html><html><body>"
         "<iframe id=\"f\" src=\"" + dashboard + "\" style=\"opacity:0.01\" width=\"800\" height=\"600\"></iframe>"
         "<script>window.framed = false; document.getElementById('f').onload = function () {"
         " window.framed = true; };</script></body></html>";
}

// A web server of another local user: the same loopback address, another
// port, serving the attacker's pages.
struct ForeignSite {
  explicit ForeignSite(std::string core_origin)
      : core(std::move(core_origin)),
        server([this](net::Request& req, net::ResponseWriter& w) -> net::Task<void> {
          net::Response r;
          r.headers.set("content-type", "text/html; charset=utf-8");
          r.body = req.path == "/frame" ? framing_page(core + "/dashboard#/tools") : attacker_page(core);
          co_await w.send(std::move(r));
        }) {}
  std::string core;
  testsupport::ServerThread server;
};

class ForeignPages : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testsupport::headless_browser_program().empty()) GTEST_SKIP() << "chromium-headless-shell is not installed";
  }
};

TEST_F(ForeignPages, ALoopbackPageOnAnotherPortGetsNothing) {
  testsupport::ApiProcess core({.extra_env = {"SHELL=/bin/bash", "QUILLMERE_INGEST_NO_LLM=1"}});
  testsupport::store_private_chat(core);

  ForeignSite site("http://127.0.0.1:" + std::to_string(core.port()));
  testsupport::DevToolsPage page(site.server.url("/"));
  ASSERT_TRUE(page.ready()) << page.failure();
  ASSERT_TRUE(page.wait_until("window.done !== undefined && Object.keys(window.outcomes).length === 10"));
  const auto outcomes = page.evaluate("window.outcomes");
  ASSERT_TRUE(outcomes);
  for (const char* attempt : {"search_memory", "integrations", "ingest", "configure", "delete-all"}) {
    EXPECT_EQ((*outcomes)[attempt], "refused") << attempt << ": " << outcomes->dump();
    EXPECT_EQ((*outcomes)[std::string(attempt) + " (no-cors)"], "sent") << attempt;
  }

  // Nothing changed: the chat is still stored, no envelope was taken, no
  // file of the user was written.
  EXPECT_EQ(testsupport::search_memory_matches(core, "swordfish"), 1) << "memory erased by a foreign page";
  EXPECT_EQ(testsupport::call_core(core, "GET", "/ingest/v0/chain?project_id=h").body.find("\"chain\""), std::string::npos)
      << "an envelope of a foreign page was committed";
  EXPECT_FALSE(fs::exists(core.home() / ".bashrc")) << "a foreign page configured the tools";
}

TEST_F(ForeignPages, AFramingPageGetsNoDashboard) {
  testsupport::ApiProcess core({.extra_env = {"SHELL=/bin/bash"}});
  ForeignSite site("http://127.0.0.1:" + std::to_string(core.port()));
  testsupport::DevToolsPage page(site.server.url("/frame"));
  ASSERT_TRUE(page.ready()) << page.failure();
  ASSERT_TRUE(page.wait_until("window.framed === true"));
  const auto tree = page.call("Page.getFrameTree");
  ASSERT_TRUE(tree) << "no frame tree";
  const auto& children = (*tree)["frameTree"]["childFrames"];
  ASSERT_EQ(children.size(), 1u) << tree->dump();
  // The browser refused to show the dashboard in the frame: what the frame
  // holds is its own error document, never the dashboard.
  const std::string url = children[0]["frame"].value("url", "");
  EXPECT_EQ(url.find(core.url("/dashboard")), std::string::npos) << tree->dump();
  EXPECT_FALSE(fs::exists(core.home() / ".bashrc"));
}

TEST_F(ForeignPages, TheDashboardFromItsOwnOriginStillWorks) {
  testsupport::ApiProcess core({.extra_env = {"SHELL=/bin/bash"}});
  // Every page under its policy: no inline block refused, nothing on the
  // console, and the data drawn.
  for (const char* path : {"/dashboard", "/dashboard/indexing"}) {
    const auto shown = testsupport::dump_dom(core.page_url(path), 5000ms);
    ASSERT_EQ(shown.status, 0) << shown.log;
    std::string console;
    for (const auto& line : shown.console) console += line + "\n";
    EXPECT_TRUE(shown.console.empty()) << path << "\n" << console;
  }
  const auto dashboard = testsupport::dump_dom(core.page_url("/dashboard"), 5000ms);
  EXPECT_NE(dashboard.dom.find("Updated "), std::string::npos) << "the dashboard did not load its data";

  testsupport::DevToolsPage page(core.page_url("/dashboard#/tools"));
  ASSERT_TRUE(page.ready()) << page.failure();
  ASSERT_TRUE(page.wait_until("document.querySelectorAll('#tools-grid .tool-card').length > 0"));
  // The user says no: nothing is sent, nothing written.
  ASSERT_TRUE(page.evaluate("window.asked = '', window.confirm = function (q) { window.asked = q; return false; },"
                            " document.getElementById('tools-apply').click(), true"));
  const auto asked = page.evaluate("window.asked");
  ASSERT_TRUE(asked);
  EXPECT_NE(asked->get<std::string>().find("shell profile"), std::string::npos) << *asked;
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(fs::exists(core.home() / ".bashrc"));
  EXPECT_EQ(page.evaluate("document.getElementById('tools-ok').textContent"), json(""));
  // The user says yes: the page's own origin is served.
  ASSERT_TRUE(page.evaluate("window.confirm = function () { return true; },"
                            " document.getElementById('tools-apply').click(), true"));
  ASSERT_TRUE(page.wait_until("document.getElementById('tools-ok').textContent !== ''"));
  EXPECT_NE(page.evaluate("document.getElementById('tools-ok').textContent")->get<std::string>().find("Configured: "),
            std::string::npos);
  EXPECT_EQ(page.evaluate("document.getElementById('tools-error').textContent"), json(""));
  EXPECT_TRUE(fs::exists(core.home() / ".bashrc"));
}

}  // namespace
