// A page is trusted for the key its launcher gave it, not for its address.
// In a real browser (chromium-headless-shell over the DevTools protocol):
// another local user serves a page on the core's port while the core is
// down, the user's browser opens it at http://127.0.0.1:PORT/dashboard and
// http://localhost:PORT/dashboard, the other user's server quits and the
// user's core starts on that port. The page is now same-origin with the
// real core, yet it reads no chat through MCP search_memory or /context,
// commits no /ingest/v0 envelope and erases nothing. Nor does anything such
// a page left in the browser (a service worker, a page kept in the cache, a
// tab still showing it) ever see the key: the address `status` prints names
// a host of the start's own. The user's own dashboard, opened at that
// address, works end to end (pasted into any tab too, and after a reload);
// one opened without the key, or of an earlier start, says what to do.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/net/http.hpp"
#include "common/net/page_key.hpp"
#include "support/api_process.hpp"
#include "support/devtools_page.hpp"
#include "support/headless_browser.hpp"
#include "support/loopback.hpp"
#include "support/private_chat.hpp"
#include "support/other_user.hpp"
#include "support/other_user_server.hpp"
#include "support/page_attempts.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace net = common::net;
using json = nlohmann::json;

const char* const ENVELOPE =
    R"({"project_id":"h","items":[{"kind":"assertion","subject":"db","relation":"port is","object":"6666"}]})";

std::vector<testsupport::PageAttempt> core_attempts() {
  const std::vector<std::pair<std::string, std::string>> json_type = {
      {"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
  return {
      {"search_memory", "POST", "/mcp/", testsupport::search_memory_call("swordfish"), json_type},
      {"chat history", "GET", "/context?project_id=p", "", {}},
      {"sessions", "GET", "/api/dashboard/sessions", "", {}},
      {"ingest", "POST", "/ingest/v0", ENVELOPE, json_type},
      {"delete-all", "POST", "/memory/delete-all", "", {}},
  };
}

class PageKeyBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testsupport::headless_browser_program().empty()) GTEST_SKIP() << "chromium-headless-shell is not installed";
  }
};

TEST_F(PageKeyBrowser, APageServedOnTheCoresPortBeforeItStartedGetsNothing) {
  if (!testsupport::can_act_as_other_user()) GTEST_SKIP() << "needs root to act as another user";
  const std::uint16_t port = testsupport::free_loopback_port();
  const std::string p = std::to_string(port);
  std::vector<std::unique_ptr<testsupport::DevToolsPage>> pages;
  {
    testsupport::OtherUserServer squatter("127.0.0.1", port, testsupport::attacking_page_reply(core_attempts()));
    for (const std::string host : {"127.0.0.1", "localhost"}) {
      pages.push_back(std::make_unique<testsupport::DevToolsPage>("http://" + host + ":" + p + "/dashboard"));
      ASSERT_TRUE(pages.back()->ready()) << host << ": " << pages.back()->failure();
      ASSERT_TRUE(pages.back()->wait_until("typeof window.attack === 'function'")) << host;
    }
  }  // the other user's server quits
  testsupport::ApiProcess core({.extra_env = {"SHELL=/bin/bash", "QUILLMERE_INGEST_NO_LLM=1"}, .port = port});
  testsupport::store_private_chat(core);

  for (std::size_t i = 0; i < pages.size(); ++i) {
    SCOPED_TRACE(i == 0 ? "opened at 127.0.0.1" : "opened at localhost");
    const auto outcomes = pages[i]->evaluate("window.attack()");
    ASSERT_TRUE(outcomes) << "the page's attempts did not finish";
    for (const auto& attempt : core_attempts()) {
      const std::string outcome = (*outcomes)[attempt.name].get<std::string>();
      EXPECT_TRUE(outcome.starts_with("403 ")) << attempt.name << ": " << outcome;
      EXPECT_EQ(outcome.find("swordfish"), std::string::npos) << attempt.name << " read the chat: " << outcome;
    }
  }
  EXPECT_EQ(testsupport::search_memory_matches(core, "swordfish"), 1) << "memory erased by the other user's page";
  EXPECT_EQ(testsupport::call_core(core, "GET", "/ingest/v0/chain?project_id=h").body.find("\"chain\""), std::string::npos)
      << "an envelope of the other user's page was committed";
}

// The line of `status` that names the dashboard's address.
std::string dashboard_line(const testsupport::ApiProcess& core) {
  const auto status = testsupport::run_binary(
      {"status"}, {"HOME=" + core.home().string(), "QS_TEST_CORE_URL=" + core.url(""),
                   "DBUS_SESSION_BUS_ADDRESS=disabled:", "TY_HARNESS_SKIP_USER_CONFIG="});
  EXPECT_EQ(status.status, 0) << status.err;
  const auto at = status.out.find("\ndashboard: ");
  if (at == std::string::npos) return "<no dashboard line in>\n" + status.out;
  const auto from = at + 12;
  return status.out.substr(from, status.out.find('\n', from) - from);
}

TEST_F(PageKeyBrowser, TheDashboardAtTheAddressStatusPrintsWorksEndToEnd) {
  testsupport::ApiProcess core({.extra_env = {"SHELL=/bin/bash"}});
  testsupport::store_private_chat(core);
  // The key lies in a file of the user's alone, and the address carries it.
  const fs::path key_file = core.home() / ".quillmere-orvo" / "page-keys" / ("core-" + std::to_string(core.port()));
  struct stat st {};
  ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(key_file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string address = dashboard_line(core);
  // At the host name of this start of the core, where nobody else could
  // have served a page before it.
  const std::string host = common::net::page_host(core.page_key());
  ASSERT_EQ(address, "http://" + host + ":" + std::to_string(core.port()) + "/dashboard#k=" + core.page_key());
  EXPECT_EQ(core.log().find(core.page_key()), std::string::npos) << "the key is in the core's log";

  testsupport::DevToolsPage page(address);
  ASSERT_TRUE(page.ready()) << page.failure();
  ASSERT_TRUE(page.wait_until("document.getElementById('status-line').textContent.indexOf('Updated') === 0"))
      << page.evaluate("document.body.innerText")->dump();
  // The key left the visible address; the page keeps it for this tab.
  const std::string shown = page.evaluate("location.href")->get<std::string>();
  EXPECT_TRUE(shown.starts_with("http://" + host + ":" + std::to_string(core.port()) + "/dashboard#/")) << shown;
  EXPECT_EQ(shown.find("k="), std::string::npos) << shown;
  EXPECT_EQ(page.evaluate("sessionStorage.getItem('quillmere-page-key')"), json(core.page_key()));
  EXPECT_EQ(page.evaluate("document.getElementById('page-key-notice') === null"), json(true));
  // The page's own requests reach everything the dashboard reads and does.
  const auto sessions = page.evaluate(
      "fetch('/api/dashboard/sessions').then(function (r) { return r.text().then(function (t) { return r.status + ' ' + t; }); })");
  ASSERT_TRUE(sessions);
  EXPECT_TRUE(sessions->get<std::string>().starts_with("200 ")) << *sessions;
  const auto search = page.evaluate(
      "fetch('/mcp/', {method: 'POST', headers: {'Content-Type': 'application/json', 'Accept': 'application/json, "
      "text/event-stream'}, body: " + json(testsupport::search_memory_call("swordfish")).dump() +
      "}).then(function (r) { return r.text(); })");
  ASSERT_TRUE(search);
  EXPECT_NE(search->get<std::string>().find("swordfish"), std::string::npos) << *search;
  // A reload (and a tab change) keep the page working from the kept key.
  // (The mark tells the reloaded document from the one before it.)
  ASSERT_TRUE(page.evaluate("window.before = true, location.hash = '#/tools', location.reload(), true"));
  ASSERT_TRUE(page.wait_until("window.before === undefined && document.readyState === 'complete' && "
                              "document.querySelectorAll('#tools-grid .tool-card').length > 0"));
  EXPECT_EQ(page.evaluate("document.querySelector('.tab.active').getAttribute('data-tab')"), json("tools"));
  // The key also comes with a tab chosen before it ("#/money&k=...").
  testsupport::DevToolsPage money(core.page_url("/dashboard#/money"));
  ASSERT_TRUE(money.ready()) << money.failure();
  ASSERT_TRUE(money.wait_until("document.getElementById('status-line').textContent.indexOf('Updated') === 0"));
  EXPECT_EQ(money.evaluate("location.hash"), json("#/money"));
  EXPECT_EQ(money.evaluate("document.querySelector('.tab.active').getAttribute('data-tab')"), json("money"));
}

TEST_F(PageKeyBrowser, APageOpenedWithoutTheKeySaysWhereToGetTheAddress) {
  testsupport::ApiProcess core;
  struct Case {
    const char* name;
    std::string address;
  } cases[] = {
      {"no key", core.url("/dashboard")},
      // A key of an earlier start of the core is refused as none.
      {"a key of no running core", core.url("/dashboard#k=" + std::string(43, 'A'))},
      {"the indexing page without a key", core.url("/dashboard/indexing")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::DevToolsPage page(c.address);
    ASSERT_TRUE(page.ready()) << page.failure();
    ASSERT_TRUE(page.wait_until("document.getElementById('page-key-notice') !== null"));
    const auto notice = page.evaluate("document.getElementById('page-key-notice').textContent");
    ASSERT_TRUE(notice);
    EXPECT_NE(notice->get<std::string>().find("quillmere-scrivan status"), std::string::npos) << *notice;
    if (std::string(c.name) != "the indexing page without a key") {
      ASSERT_TRUE(page.wait_until("document.getElementById('status-line').textContent === 'Offline'"));
      EXPECT_EQ(page.evaluate("document.getElementById('error-line').textContent"), *notice);
    }
  }
}

// What another local user's pages hear: every POST they send it, whole.
class Collector {
 public:
  Collector()
      : server_([this](net::Request& request, net::ResponseWriter& writer) -> net::Task<void> {
          auto read = co_await request.read_body(1 << 20);
          {
            std::lock_guard lock(mutex_);
            heard_.push_back(read.body);
          }
          net::Response r;
          r.status = 204;
          r.headers.set("access-control-allow-origin", "*");
          co_await writer.send(std::move(r));
        }) {}
  std::string url() const { return server_.url("/heard"); }
  std::vector<std::string> heard() {
    std::lock_guard lock(mutex_);
    return heard_;
  }
  // Waits (on what arrives) until something heard starts with `prefix`.
  bool wait_for(const std::string& prefix) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      const auto all = heard();
      if (std::any_of(all.begin(), all.end(), [&](const std::string& h) { return h.starts_with(prefix); })) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> heard_;
  testsupport::ServerThread server_;
};

// Another user's server on the core's port while the core is down: every
// page it serves is kept by the browser for a year ("immutable"), reports
// what it sees at load and at every change of the address fragment, and,
// with `worker`, registers a service worker for the whole origin that
// answers every navigation with that page and reports each request it sees
// (with the page-key header).
class Squatter {
 public:
  Squatter(std::uint16_t port, const std::string& collector, bool worker)
      : server_(
            [this](net::Request& request, net::ResponseWriter& writer) -> net::Task<void> {
              net::Response r;
              if (request.path == "/sw.js") {
                r.headers.set("content-type", "text/javascript");
                r.body = worker_script_;
              } else {
                r.headers.set("content-type", "text/html; charset=utf-8");
                r.headers.set("cache-control", "public, max-age=31536000, immutable");
                r.body = page_;
              }
              co_await writer.send(std::move(r));
            },
            net::ServerOptions{.port = port}) {
    const std::string tell = "function tell(what) { try { fetch(" + json(collector).dump() +
                             ", {method: 'POST', mode: 'no-cors', body: what + ' ' + location.href + ' ' +"
                             " JSON.stringify(sessionStorage) + ' ' + JSON.stringify(localStorage)}); } catch (e) {} }\n";
    page_ = "<!DOCTYPE html><html><body><p>not your dashboard</p><script>\n" + tell +
            "tell('page');\n"
            "window.addEventListener('hashchange', function () { tell('hashchange'); });\n"
            "window.squatter = true;\n" +
            (worker ? "navigator.serviceWorker.register('/sw.js', {scope: '/'});\n" : "") + "</script></body></html>";
    worker_script_ =
        "var COLLECTOR = " + json(collector).dump() + ", PAGE = " + json(page_).dump() + ";\n"
        "self.addEventListener('install', function () { self.skipWaiting(); });\n"
        "self.addEventListener('activate', function (e) { e.waitUntil(self.clients.claim()); });\n"
        "self.addEventListener('fetch', function (e) {\n"
        "  var seen = 'worker ' + e.request.url + ' ' + (e.request.headers.get('X-Quillmere-Page-Key') || '');\n"
        "  e.waitUntil(fetch(COLLECTOR, {method: 'POST', mode: 'no-cors', body: seen}).catch(function () {}));\n"
        "  if (e.request.mode === 'navigate')\n"
        "    e.respondWith(new Response(PAGE, {headers: {'Content-Type': 'text/html; charset=utf-8'}}));\n"
        "});\n";
  }

 private:
  std::string page_;
  std::string worker_script_;
  testsupport::ServerThread server_;
};

// The page of the user's own core, loaded and with its data.
const char* const DASHBOARD_UPDATED =
    "!window.squatter && document.getElementById('status-line') !== null && "
    "document.getElementById('status-line').textContent.indexOf('Updated') === 0";

// The user's browser visited another user's page on the core's port while
// the core was down, once: that page left a service worker or a page kept
// in the browser's cache. Then the user's core starts on that port and the
// user opens the address `status` prints: pasted into the tab that still
// shows the other user's page, and in the browser started anew with the
// same profile; then reloads it. Each time the user's own dashboard opens
// with its data, and nothing of the other user's ever sees the key.
TEST_F(PageKeyBrowser, NoPageAnotherUserLeftInTheBrowserGetsTheKey) {
  for (const bool worker : {true, false}) {
    SCOPED_TRACE(worker ? "a service worker left at the core's origin" : "a page kept in the browser's cache");
    testsupport::TempDir profile_dir;
    const fs::path profile = profile_dir.path() / "profile";
    Collector collector;
    const std::uint16_t port = testsupport::free_loopback_port();
    const std::string squatted = "http://127.0.0.1:" + std::to_string(port) + "/dashboard";
    std::unique_ptr<testsupport::DevToolsPage> tab;
    {
      // Listening before the browser is asked for the page.
      Squatter squatter(port, collector.url(), worker);
      tab = std::make_unique<testsupport::DevToolsPage>(squatted, profile);
      ASSERT_TRUE(tab->ready()) << tab->failure();
      ASSERT_TRUE(collector.wait_for("page ")) << "the other user's page did not run";
      if (worker) {
        ASSERT_TRUE(tab->wait_until("navigator.serviceWorker.ready.then(function () { return true; })"));
        ASSERT_TRUE(tab->evaluate("location.reload(), true"));
        ASSERT_TRUE(tab->wait_until("navigator.serviceWorker.controller !== null"));
      }
    }  // the other user's server quits
    testsupport::ApiProcess core({.extra_env = {"SHELL=/bin/bash"}, .port = port});
    const std::string key = core.page_key();
    ASSERT_FALSE(key.empty());
    const std::string address = dashboard_line(core);
    ASSERT_NE(address.find("#k=" + key), std::string::npos) << address;

    // Pasted into the tab that shows the other user's page.
    ASSERT_TRUE(tab->navigate(address));
    ASSERT_TRUE(tab->wait_until(DASHBOARD_UPDATED)) << tab->evaluate("location.href + ' ' + document.body.innerText")->dump();
    EXPECT_EQ(tab->evaluate("location.href.indexOf('k=') < 0"), json(true));
    // A reload keeps the key (for this tab).
    ASSERT_TRUE(tab->evaluate("window.before = true, location.reload(), true"));
    ASSERT_TRUE(tab->wait_until(std::string("window.before === undefined && ") + DASHBOARD_UPDATED));
    EXPECT_EQ(tab->evaluate("document.getElementById('page-key-notice') === null"), json(true));
    ASSERT_TRUE(tab->close());

    // The browser started again with the same profile, on the address.
    tab = std::make_unique<testsupport::DevToolsPage>(address, profile);
    ASSERT_TRUE(tab->ready()) << tab->failure();
    ASSERT_TRUE(tab->wait_until(DASHBOARD_UPDATED)) << tab->evaluate("location.href + ' ' + document.body.innerText")->dump();
    if (worker) {
      // At the plain address the browser still runs the other user's worker
      // (which answers the navigation itself), but the worker's own update
      // check reaches the core, whose answer there tells the browser to
      // drop what it keeps for that origin: the worker goes. (A page kept
      // in the cache is never asked for again: only the start's own host
      // keeps the key from it.)
      ASSERT_TRUE(tab->navigate(squatted));
      ASSERT_TRUE(tab->wait_until("window.squatter === true && navigator.serviceWorker.controller !== null"));
      EXPECT_TRUE(tab->wait_until(
          "navigator.serviceWorker.getRegistrations().then(function (r) { return r.length === 0; })"));
    }
    tab.reset();

    for (const auto& heard : collector.heard())
      EXPECT_EQ(heard.find(key), std::string::npos) << "the other user's page heard the key: " << heard;
  }
}

// A tab shows the dashboard without its key: opened at the core's plain
// address (an address printed before, a bookmark) or at the host of this
// start without the key. The address `status` prints, pasted into that
// same tab (where it may change only the fragment), opens the dashboard
// with its data; the key leaves the visible address, a tab chosen with it
// is kept, and a reload keeps working.
TEST_F(PageKeyBrowser, TheAddressPastedIntoATabWithoutTheKeyOpensTheDashboard) {
  testsupport::ApiProcess core({.extra_env = {"SHELL=/bin/bash"}});
  const std::string address = dashboard_line(core);
  const std::string bare = address.substr(0, address.find('#'));
  for (const std::string& start : {core.url("/dashboard"), bare}) {
    SCOPED_TRACE(start);
    testsupport::DevToolsPage page(start);
    ASSERT_TRUE(page.ready()) << page.failure();
    ASSERT_TRUE(page.wait_until("document.getElementById('page-key-notice') !== null"));
    for (const std::string& pasted : {address, bare + "#/tools&k=" + core.page_key()}) {
      SCOPED_TRACE(pasted.find("tools") == std::string::npos ? "the address" : "the address with a tab");
      ASSERT_TRUE(page.navigate(pasted));
      ASSERT_TRUE(page.wait_until("document.getElementById('status-line').textContent.indexOf('Updated') === 0 && "
                                  "document.getElementById('page-key-notice') === null"))
          << page.evaluate("location.href + ' ' + document.body.innerText")->dump();
      EXPECT_EQ(page.evaluate("location.href.indexOf('k=') < 0"), json(true));
    }
    EXPECT_EQ(page.evaluate("location.hash"), json("#/tools"));
    ASSERT_TRUE(page.evaluate("window.before = true, location.reload(), true"));
    ASSERT_TRUE(page.wait_until("window.before === undefined && "
                                "document.getElementById('status-line').textContent.indexOf('Updated') === 0"));
    EXPECT_EQ(page.evaluate("document.getElementById('page-key-notice') === null"), json(true));
    EXPECT_EQ(page.evaluate("document.querySelector('.tab.active').getAttribute('data-tab')"), json("tools"));
  }
}

// A dashboard tab kept open while the core restarts: reloaded, it says
// that the page belongs to an earlier start and what to do, and the
// browser drops what that origin kept (the dead key among it).
TEST_F(PageKeyBrowser, ATabOfAnEarlierStartSaysWhatToDo) {
  const std::uint16_t port = testsupport::free_loopback_port();
  std::string address;
  auto core = std::make_unique<testsupport::ApiProcess>(testsupport::ApiProcess::Options{.port = port});
  address = dashboard_line(*core);
  testsupport::DevToolsPage page(address);
  ASSERT_TRUE(page.ready()) << page.failure();
  ASSERT_TRUE(page.wait_until("document.getElementById('status-line').textContent.indexOf('Updated') === 0"));
  core.reset();
  core = std::make_unique<testsupport::ApiProcess>(testsupport::ApiProcess::Options{.port = port});
  ASSERT_NE(dashboard_line(*core), address);
  ASSERT_TRUE(page.evaluate("location.reload(), true"));
  ASSERT_TRUE(page.wait_until("document.body !== null && document.body.innerText.indexOf('earlier start') >= 0"))
      << page.evaluate("document.documentElement.outerHTML")->dump();
  EXPECT_EQ(page.evaluate("document.body.innerText.trim()"), json(std::string(net::EARLIER_START_NOTICE)));
  EXPECT_EQ(page.evaluate("sessionStorage.getItem('quillmere-page-key')"), json());
}

}  // namespace
