// Every text a user reads names only programs and commands that exist in
// this build, and no word of the code's own history: the help screens of
// every command, the pages the core serves, the doctor table, the outputs
// of the short commands, the tray's messages and menu labels, and the
// setup's texts. A hint such as "run `quillmere-orvo doctor`" (no such
// program here), "tessary api" or "quillmere-scrivan init to index a
// project" (`init` indexes nothing) fails it.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

#include "common/net/http.hpp"
#include "programs/setup/framework.hpp"
#include "programs/setup/wizard_window.hpp"
#include "support/api_process.hpp"
#include "support/test_env.hpp"
#include "support/user_home.hpp"
#include "programs/tray/actions.hpp"
#include "programs/tray/state.hpp"

namespace {

struct Text {
  std::string where;
  std::string text;
};

// Words that mean nothing to a user, or name what does not exist here. The
// configuration folder ".quillmere-orvo" is a real path and stays allowed.
const std::vector<std::pair<std::string, std::regex>>& forbidden() {
  static const std::vector<std::pair<std::string, std::regex>> table = {
      {"a quillmere-orvo program", std::regex(R"((^|[^.\w/-])quillmere-orvo\b)")},
      {"a tessary-orvo program", std::regex(R"((^|[^.\w/-])tessary-orvo\b)")},
      {"a `tessary` command", std::regex(R"(\btessary (api|start|stop|init|status|doctor|install|env|project)\b)")},
      {"tovel", std::regex(R"(tovel)", std::regex::icase)},
      {"a rule number", std::regex(R"(Hard Rule \d)")},
      {"a phase number", std::regex(R"(\bPhase \d)")},
      {"the envelope's schema name", std::regex(R"(vestig/v0)")},
      {"VEP", std::regex(R"(\bVEP\b)")},
      {"a placeholder name", std::regex(R"(RUD-ozid|dav_idez)")},
      {"the internal product word", std::regex(R"(Tessary is)")},
      {"a daemon that restores", std::regex(R"(daemon will restore)")},
      {"a feature said to be missing", std::regex(R"(not yet supported)")},
      // The README and the pages call the server on 8080 the proxy; only
      // the names of its settings file, its section and its keys say
      // "harness".
      {"the proxy called a harness",
       std::regex(R"((^|[^\[\w.])[Hh]arness\b(?!\.|\]))")},
      {"a chat participant the user never met", std::regex(R"(@tessary)")},
      // The words of another language's runtime.
      {"a Python value", std::regex(R"(\b(None|True|False)\b)")},
      {"a Python codec message", std::regex(R"(codec)")},
      {"a Python traceback", std::regex(R"(Traceback)")},
      {"Python's end of input", std::regex(R"(EOF when reading a line)")},
      // Advice whose command would exit with an error: `install` refuses
      // to run without the consent flag.
      {"`install` without --yes-start-at-login",
       std::regex(R"(quillmere-scrivan install(?!\s+\[|\s+--yes-start-at-login))")},
  };
  return table;
}

// The commands `quillmere-scrivan --help` lists.
std::set<std::string> listed_commands(const std::string& help) {
  std::set<std::string> commands;
  static const std::regex row(R"(^    ([a-z][a-z-]+)(\s|$))");
  std::istringstream lines(help);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, row)) commands.insert(m[1]);
  }
  return commands;
}

std::string fetch(const std::string& url) {
  common::net::ClientRequest request{.method = "GET", .url = url};
  const auto answer = common::net::fetch_blocking(std::move(request));
  EXPECT_EQ(answer.status, 200) << url;
  return answer.body;
}

class UserTexts : public ::testing::Test {
 protected:
  testsupport::RunResult run(const std::vector<std::string>& args) {
    return testsupport::run_binary(args, {"HOME=" + home.path().string(), "QS_TEST_CORE_URL=http://127.0.0.1:9",
                                          "DISPLAY=", "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus",
                                          "TY_OLLAMA_URL=http://127.0.0.1:9"});
  }
  void add(const std::string& where, const testsupport::RunResult& r) {
    texts.push_back({where, r.out + r.err});
  }
  testsupport::UserHome home;
  std::vector<Text> texts;
};

TEST_F(UserTexts, NameOnlyProgramsAndCommandsThatExist) {
  const auto help = run({"--help"});
  ASSERT_EQ(help.status, 0);
  add("--help", help);
  const std::set<std::string> commands = listed_commands(help.out);
  ASSERT_GE(commands.size(), 20u) << help.out;
  for (const std::string& command : commands) add(command + " --help", run({command, "--help"}));
  for (const auto& [command, sub] : std::vector<std::pair<std::string, std::string>>{
           {"config", "get"}, {"config", "set"}, {"project", "add"}, {"project", "list"},
           {"counterfactual", "status"}, {"product", "status"}, {"product", "set"}, {"env", "apply"},
           {"env", "remove"}, {"env", "status"}})
    add(command + " " + sub + " --help", run({command, sub, "--help"}));
  // What the short commands print in a fresh home with nothing running.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"status"}, {"stop"}, {"logs"}, {"doctor"}, {"counterfactual", "status"}, {"product", "set", "dialex"},
           {"config", "set", "harness.port", "1"}, {"config", "set", "tessary.core_url", "http://127.0.0.1:8001"}})
    add(args[0] + (args.size() > 1 ? " " + args[1] : ""), run(args));
  // The setup when its input ends at the first question.
  add("init at the end of input", run({"init"}));

  // The pages the core serves, scripts included.
  {
    testsupport::ApiProcess core;
    texts.push_back({"/dashboard", fetch(core.url("/dashboard"))});
    texts.push_back({"/dashboard/indexing", fetch(core.url("/dashboard/indexing"))});
  }

  // The tray's messages and labels, and the setup window's texts.
  namespace tray = programs::tray;
  texts.push_back({"tray quit dialog", tray::_QUIT_DIALOG_BODY});
  texts.push_back({"tray shutdown message", tray::SHUTDOWN_UNREACHED_MESSAGE});
  texts.push_back({"tray disconnect failure", tray::disconnect_failure_message("an error")});
  texts.push_back({"tray memory health", tray::NO_METRICS_MESSAGE});
  for (const char* status : {tray::OLLAMA_STATUS_READY, tray::OLLAMA_STATUS_NO_MODELS, tray::OLLAMA_STATUS_WRONG_MODEL,
                             tray::OLLAMA_STATUS_UNREACHABLE, tray::OLLAMA_STATUS_UNKNOWN,
                             tray::TRAY_STATUS_DAEMON_UNREACHABLE})
    texts.push_back({"tray status label", tray::status_label(status)});
  const auto spec = programs::setup::wizard_window_spec();
  texts.push_back({"setup window", spec.title + "\n" + spec.heading + "\n" + spec.intro + "\n" + spec.link_status});
  texts.push_back({"setup instruction", std::string(programs::setup::OLLAMA_INSTALL_INSTRUCTION)});

  static const std::regex named_command(R"(quillmere-scrivan ([a-z][a-z-]*))");
  for (const Text& t : texts) {
    SCOPED_TRACE(t.where);
    for (const auto& [what, pattern] : forbidden()) {
      std::smatch m;
      EXPECT_FALSE(std::regex_search(t.text, m, pattern)) << what << ": \"" << m.str(0) << "\" in\n" << t.text;
    }
    for (auto it = std::sregex_iterator(t.text.begin(), t.text.end(), named_command); it != std::sregex_iterator();
         ++it)
      EXPECT_TRUE(commands.count((*it)[1])) << "no command `" << (*it)[1] << "`: \"" << it->str(0) << "\"";
  }
  // `init` runs the setup; folders are indexed by `project add`.
  for (const Text& t : texts)
    EXPECT_EQ(t.text.find("init` to index"), std::string::npos) << t.where;
}

}  // namespace
