// The dashboard (without the overlay) and indexing pages in a real browser
// (chromium-headless-shell) against a core over a seeded database: the page's data calls are answered
// 200, no console error or uncaught script error is logged, the seeded
// figures and job cards end up in the DOM, and stored texts (a chat title
// "<b>x</b>", a project path) are shown as text, never as markup.
#include <gtest/gtest.h>

#include "common/net/page_key.hpp"

#include <mutex>

#include "core/ingestion/progress.hpp"
#include "core/pricing/embedding_model_status.hpp"
#include "core/storage/telemetry_timeline.hpp"
#include "core_db_server.hpp"
#include "support/headless_browser.hpp"

namespace {

using namespace std::chrono_literals;
namespace net = common::net;

// Passes everything through and keeps the status of each answer.
class RecordingWriter final : public net::ResponseWriter {
 public:
  explicit RecordingWriter(net::ResponseWriter& inner) : inner_(inner) {}
  net::Task<bool> send(net::Response response) override {
    status = response.status;
    return inner_.send(std::move(response));
  }
  net::Task<bool> begin_stream(int s, net::Headers headers) override {
    status = s;
    return inner_.begin_stream(s, std::move(headers));
  }
  net::Task<bool> write(std::string_view bytes) override { return inner_.write(bytes); }
  net::Task<bool> end_stream() override { return inner_.end_stream(); }
  void abort_stream() override { inner_.abort_stream(); }
  bool started() const override { return inner_.started(); }
  bool client_gone() const override { return inner_.client_gone(); }
  std::shared_ptr<net::CancelSignal> client_gone_signal() const override { return inner_.client_gone_signal(); }
  net::Task<std::unique_ptr<net::WebSocket>> accept_websocket() override { return inner_.accept_websocket(); }
  int status = 0;

 private:
  net::ResponseWriter& inner_;
};

struct SeededCore {
  testsupport::TempDir dir;
  std::filesystem::path db = dir.path() / "core.db";
  core::api::CoreApp app{core::api::CoreAppOptions{
      .conn_factory = [this] { return testsupport::CoreDbServer::open(db); }}};
  std::mutex mutex;
  std::vector<std::pair<std::string, int>> calls;  // path, status
  testsupport::ServerThread server{[this](net::Request& r, net::ResponseWriter& w) -> net::Task<void> {
    RecordingWriter recording(w);
    co_await app.handle(r, recording);
    std::lock_guard lock(mutex);
    calls.emplace_back(r.path, recording.status);
  }};

  std::string page_url(const std::string& path) const {
    return common::net::with_page_key(server.url(path), app.page_key());
  }

  SeededCore() {
    auto conn = testsupport::CoreDbServer::open(db);
    core::storage::init_db(conn);
    core::api_server::register_core_routes(app);
    conn.execute("INSERT INTO chat_sessions (id, provider_id, external_session_id, title, last_seen)"
                 " VALUES ('cs_1', 'claude', 'ext-1', '<b>x</b>', datetime('now'))");
    const char* rows[] = {
        // Two turns of the chat, one injected; a coding session of one turn
        // in two invocations with cached input.
        "('web-1', 1, 'p', 'chat', 'claude', 'u1', 1200, 300, 0, 1, 'cs_1')",
        "('web-1', 2, 'p', 'chat', 'claude', 'u2', 800, 100, 0, 0, 'cs_1')",
        "('code-1', 1, 'p', 'coding', 'anthropic', 'c1', 5000, 50, 400, 1, NULL)",
        "('code-1', 2, 'p', 'coding', 'anthropic', 'c1', 6000, 70, 500, 1, NULL)",
        "('code-1', 3, 'p', 'coding', 'mcp', NULL, 900, 0, 0, 0, NULL)",
    };
    for (const char* values : rows) {
      conn.execute(std::string("INSERT INTO telemetry_session_timeline (session_id, turn_id, project_id,"
                               " client_source, provider, user_turn_id, actual_input_tokens, actual_output_tokens,"
                               " cached_input_tokens, injected, chat_session_id) VALUES ") +
                   values);
    }
    conn.execute("INSERT INTO indexing_jobs (project_id, project_path, phase, files_total, files_processed,"
                 " entities_total, entities_embedded) VALUES ('alpha', '/work/<i>alpha</i>', 'embed', 10, 4, 50, 20),"
                 " ('beta', '/work/beta', 'complete', 3, 3, 9, 9)");
    conn.commit();
  }

  std::vector<std::pair<std::string, int>> data_calls() {
    std::lock_guard lock(mutex);
    std::vector<std::pair<std::string, int>> out;
    for (const auto& c : calls) {
      if (c.first.rfind("/api/", 0) == 0) out.push_back(c);
    }
    return out;
  }
};

bool contains(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

class PagesInBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testsupport::headless_browser_program().empty())
      GTEST_SKIP() << "chromium-headless-shell is not installed (tools/install-deps.sh installs it)";
  }
};

TEST_F(PagesInBrowser, DashboardShowsTheSeededFiguresAndTitlesAsText) {
  SeededCore core;
  const auto page = testsupport::dump_dom(core.page_url("/dashboard"), 5000ms);
  ASSERT_EQ(page.status, 0) << page.log;
  // The browser reports console.log and console.error alike (INFO:CONSOLE);
  // the pages write nothing to the console, so every line is a fault: an
  // uncaught error, a failed resource, a script's complaint.
  EXPECT_TRUE(page.console.empty()) << joined(page.console);
  const auto calls = core.data_calls();
  EXPECT_FALSE(calls.empty());
  for (const auto& [path, status] : calls) EXPECT_EQ(status, 200) << path;
  for (const char* path : {"/api/dashboard/state", "/api/dashboard/sessions"}) {
    EXPECT_TRUE(std::count_if(calls.begin(), calls.end(), [&](const auto& c) { return c.first == path; }) > 0)
        << path;
  }
  // sessions 2 (the chat, the coding session), turns 3, invocations 4 (the
  // MCP row apart), MCP 1, injected turns 2, cache invocations 2.
  for (const char* figure : {R"(id="now-sessions">2<)", R"(id="now-turns">3<)", R"(id="now-invocations">4<)",
                             R"(id="now-mcp">1<)", R"(id="now-injected">2<)", R"(id="now-cache">2<)"}) {
    EXPECT_TRUE(contains(page.dom, figure)) << figure;
  }
  EXPECT_TRUE(contains(page.dom, "&lt;b&gt;x&lt;/b&gt;")) << "the title shown as text";
  EXPECT_FALSE(contains(page.dom, "<b>x</b>")) << "the title must not become markup";
  EXPECT_TRUE(contains(page.dom, "ext-1"));
  EXPECT_FALSE(contains(page.dom, R"(<div class="empty">No sessions recorded yet.</div>)"));
}

// Rows the proxy told the core it lost: the dashboard says above every tab
// that its figures miss them, and says nothing when none was lost.
TEST_F(PagesInBrowser, DashboardSaysItsFiguresAreIncompleteWhenRowsWereLost) {
  struct Case {
    std::int64_t lost;
    const char* line;  // the note's element as the page leaves it
  };
  const Case cases[] = {
      {0, R"(<div id="incomplete-line" style="display: none;"></div>)"},
      {1, "These figures are incomplete: 1 model call was answered but never recorded"},
      {1234, "These figures are incomplete: 1,234 model calls were answered but never recorded"},
  };
  for (const Case& c : cases) {
    SeededCore core;
    if (c.lost) {
      auto conn = testsupport::CoreDbServer::open(core.db);
      core::storage::timeline_add_lost_rows(conn, c.lost);
      conn.commit();
    }
    const auto page = testsupport::dump_dom(core.page_url("/dashboard"), 5000ms);
    ASSERT_EQ(page.status, 0) << page.log;
    EXPECT_TRUE(page.console.empty()) << joined(page.console);
    EXPECT_TRUE(contains(page.dom, c.line)) << c.lost << "\n" << page.dom;
    EXPECT_EQ(contains(page.dom, R"(id="incomplete-line" style="display: block;")"), c.lost > 0) << c.lost;
    for (const auto& [path, status] : core.data_calls()) EXPECT_EQ(status, 200) << path;
  }
}

TEST_F(PagesInBrowser, IndexingPageShowsOneCardPerJob) {
  SeededCore core;
  const auto page = testsupport::dump_dom(core.page_url("/dashboard/indexing"), 5000ms);
  ASSERT_EQ(page.status, 0) << page.log;
  // The browser reports console.log and console.error alike (INFO:CONSOLE);
  // the pages write nothing to the console, so every line is a fault: an
  // uncaught error, a failed resource, a script's complaint.
  EXPECT_TRUE(page.console.empty()) << joined(page.console);
  const auto calls = core.data_calls();
  ASSERT_FALSE(calls.empty());
  for (const auto& [path, status] : calls) {
    EXPECT_EQ(path, "/api/indexing/state");
    EXPECT_EQ(status, 200);
  }
  int cards = 0;
  for (auto at = page.dom.find(R"(class="job")"); at != std::string::npos; at = page.dom.find(R"(class="job")", at + 1))
    ++cards;
  EXPECT_EQ(cards, 2);
  EXPECT_TRUE(contains(page.dom, "files 4 / 10 (40.0%)"));
  EXPECT_TRUE(contains(page.dom, "entities 9 / 9 (100.0%)"));
  EXPECT_TRUE(contains(page.dom, "/work/&lt;i&gt;alpha&lt;/i&gt;"));
  EXPECT_FALSE(contains(page.dom, "<i>alpha</i>"));
  EXPECT_FALSE(contains(page.dom, R"(<div class="empty">No indexing jobs in progress.</div>)"));
}

// A running pass over a project's files says what it builds: the core's
// stored code, or the code-recall index that follows it.
TEST_F(PagesInBrowser, IndexingPageNamesWhatARunningSweepBuilds) {
  SeededCore core;
  auto files = core::ingestion::RUNNING_SWEEPS.begin("pf", "/work/files-project", 10);
  auto recall = core::ingestion::RUNNING_SWEEPS.begin("pr", "/work/recall-project", 8,
                                                      core::ingestion::SWEEP_STAGE_CODE_RECALL);
  recall.advance();
  const auto page = testsupport::dump_dom(core.page_url("/dashboard/indexing"), 5000ms);
  ASSERT_EQ(page.status, 0) << page.log;
  EXPECT_TRUE(page.console.empty()) << joined(page.console);
  EXPECT_TRUE(contains(page.dom, R"(<b>/work/files-project</b><span class="badge">indexing files</span>)"))
      << page.dom;
  EXPECT_TRUE(contains(page.dom, R"(<b>/work/recall-project</b><span class="badge">indexing code for recall</span>)"))
      << page.dom;
  EXPECT_TRUE(contains(page.dom, "files 1 / 8 (12.5%)"));
}

// A project whose code-recall index stopped without the local embedding
// model names the model and the command that installs it; one whose next
// pass runs already shows that pass alone. A block built without the model
// says why.
TEST_F(PagesInBrowser, IndexingPageSaysWhatAStoppedPassWaitsFor) {
  SeededCore core;
  namespace ing = core::ingestion;
  ing::RUNNING_SWEEPS.wait("pw", "/work/waiting-project", ing::SWEEP_STAGE_CODE_RECALL, ing::SWEEP_WAIT_EMBEDDING_MODEL,
                           "nomic-embed-text");
  ing::RUNNING_SWEEPS.wait("pr", "/work/retrying-project", ing::SWEEP_STAGE_CODE_RECALL,
                           ing::SWEEP_WAIT_EMBEDDING_MODEL, "nomic-embed-text");
  auto retry = ing::RUNNING_SWEEPS.begin("pr", "/work/retrying-project", 4, ing::SWEEP_STAGE_CODE_RECALL);
  auto& recall = core::pricing::EMBEDDING_MODEL_STATUS();
  recall.note_block("nomic-embed-text", "http://127.0.0.1:9", false);
  ASSERT_TRUE(recall.begin_load("nomic-embed-text", "http://127.0.0.1:9"));
  recall.end_load(false, true, "Ollama answered 404 to /api/embed");
  const auto page = testsupport::dump_dom(core.page_url("/dashboard/indexing"), 5000ms);
  ing::RUNNING_SWEEPS.resume("pw", ing::SWEEP_STAGE_CODE_RECALL);
  ing::RUNNING_SWEEPS.resume("pr", ing::SWEEP_STAGE_CODE_RECALL);
  recall.reset();
  ASSERT_EQ(page.status, 0) << page.log;
  EXPECT_TRUE(page.console.empty()) << joined(page.console);
  const std::string line = R"(<div class="line">waiting for the local embedding model nomic-embed-text )"
                           R"((Run: ollama pull nomic-embed-text)</div>)";
  EXPECT_TRUE(contains(page.dom, R"(<b>/work/waiting-project</b><span class="badge">indexing code for recall</span>)"
                                 R"(</div>)" + line))
      << page.dom;
  EXPECT_TRUE(contains(page.dom, "files 0 / 4 (0.0%)")) << page.dom;
  int waiting = 0;
  for (auto at = page.dom.find(line); at != std::string::npos; at = page.dom.find(line, at + 1)) ++waiting;
  EXPECT_EQ(waiting, 1) << "the retrying project shows its running pass\n" << page.dom;
  EXPECT_TRUE(contains(page.dom, R"(<b>Code recall</b><span class="badge">without embeddings</span></div>)"
                                 R"(<div class="line">The last block was built without the embedding model )"
                                 R"(nomic-embed-text: it was not loaded in Ollama at http://127.0.0.1:9 and is not )"
                                 R"(installed there. Run: ollama pull nomic-embed-text</div>)"))
      << page.dom;
}

}  // namespace

namespace {

// With no job the page tells a newcomer which command of this build indexes
// a project.
TEST_F(PagesInBrowser, IndexingPageWithoutJobsNamesTheSetupCommand) {
  SeededCore core;
  {
    auto conn = testsupport::CoreDbServer::open(core.db);
    conn.execute("DELETE FROM indexing_jobs");
    conn.commit();
  }
  const auto page = testsupport::dump_dom(core.page_url("/dashboard/indexing"), 5000ms);
  ASSERT_EQ(page.status, 0) << page.log;
  EXPECT_TRUE(page.console.empty()) << joined(page.console);
  EXPECT_TRUE(contains(page.dom, R"(<div class="empty">No indexing jobs in progress.</div>)")) << page.dom;
  EXPECT_TRUE(contains(page.dom, R"(<div class="empty">Use <code>quillmere-scrivan project add &lt;folder&gt;</code> to index a project.</div>)"))
      << page.dom;
  EXPECT_FALSE(contains(page.dom, "quillmere-orvo"));
}

}  // namespace
