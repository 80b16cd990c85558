// The support bundle and its redacted inputs: the seven redaction rules as a
// table, the configuration and log readers with their notes, the doctor's
// report and the README as golden text, and a whole bundle checked member
// by member for the credentials planted around it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <map>

#include "quillmere/config/key_store.hpp"
#include "support/loopback.hpp"
#include "support/user_home.hpp"
#include "tessary_orvo/diagnostic_events.hpp"
#include "tessary_orvo/diagnostics/redaction.hpp"
#include "tessary_orvo/diagnostics/support_bundle.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tessary_orvo::diagnostics;
using testsupport::UserHome;

TEST(Redaction, Rules) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {R"(api_key = "sk-abc123")", R"(api_key = <REDACTED>")"},
      {"api-key='v a l'\nnext = 1", "api-key=<REDACTED>'\nnext = 1"},
      {"openai_api_key=plain", "openai_api_key=<REDACTED>"},
      {"API_KEY  =  x", "API_KEY  =  <REDACTED>"},
      {R"("api_key": "sk-json")", R"("api_key": "sk-json")"},  // ":" is not "="
      {"Authorization: Bearer abc.def ghi", "Authorization: <REDACTED> ghi"},
      {"AUTHORIZATION:Bearer\ttok", "AUTHORIZATION:<REDACTED>"},
      {"authorization: Basic dXNlcjpw", "authorization: Basic dXNlcjpw"},
      {"key sk_live_AbC123 in text", "key <REDACTED> in text"},
      {"SK-LIVE-xyz and sklive_9", "<REDACTED> and <REDACTED>"},
      {"prefix_sk_test_51Hq end", "prefix_<REDACTED> end"},
      {"whsec_abc WHSEC-Def whsecq", "<REDACTED> <REDACTED> <REDACTED>"},
      {"client_secret = \"s3\"", "client_secret = <REDACTED>\""},
      {"Client-Secret=abc", "Client-Secret=<REDACTED>"},
      {"jwt = 'eyJ.a-b_c.d'; rest", "jwt = <REDACTED>'; rest"},
      {"JWT=eyJhbGciOi.x.y more", "JWT=<REDACTED> more"},
      {"nothing secret here\n", "nothing secret here\n"},
      {"api_key = <REDACTED>\"", "api_key = <REDACTED>\""},
      {std::string("bad \xff byte"), "bad \xef\xbf\xbd byte"},
  };
  for (const Case& c : cases) EXPECT_EQ(_redact(c.in), c.out) << c.in;
  for (const Case& c : cases) EXPECT_EQ(_redact(_redact(c.in)), _redact(c.in)) << "idempotent: " << c.in;
}

TEST(Redaction, ConfigReader) {
  UserHome home;
  EXPECT_EQ(_read_config_redacted(), "(no harness.toml on disk)\n");
  UserHome::write(home.config_dir() / "harness.toml", "[tessary]\r\napi_key = \"sk-x\"\rport = 1\xff\n");
  EXPECT_EQ(_read_config_redacted(), "[tessary]\napi_key = <REDACTED>\"\nport = 1\xef\xbf\xbd\n");
  fs::remove(home.config_dir() / "harness.toml");
  fs::create_directories(home.config_dir() / "harness.toml");
  EXPECT_EQ(_read_config_redacted(),
            "(harness.toml unreadable: [Errno 21] Is a directory: '" + (home.config_dir() / "harness.toml").string() +
                "')\n");
}

TEST(Redaction, LogTail) {
  UserHome home;
  home.env.unset("LOCALAPPDATA");
  const std::string note = "(no harness log on disk in any of the standard locations)\n";
  EXPECT_EQ(_tail_log_redacted(), note);
  home.env.set("LOCALAPPDATA", home.path().string());
  EXPECT_EQ(_tail_log_redacted(), note);
  const fs::path current = home.path() / "QuillmereOrvo" / "logs" / "harness.log";
  const fs::path legacy = home.path() / "TessaryOrvo" / "logs" / "harness.log";
  UserHome::write(legacy, "legacy\r\nAuthorization: Bearer t0k\r\n");
  EXPECT_EQ(_tail_log_redacted(), "legacy\nAuthorization: <REDACTED>");
  std::string big;
  for (int i = 1; i <= 1500; ++i) big += "line " + std::to_string(i) + "\n";
  UserHome::write(current, big);
  const std::string tail = _tail_log_redacted();
  EXPECT_TRUE(tail.starts_with("line 501\n")) << tail.substr(0, 20);
  EXPECT_TRUE(tail.ends_with("\nline 1500")) << "no line feed after the last line";
  EXPECT_EQ(_tail_log_redacted(2), "line 1499\nline 1500");
  UserHome::write(current, "");
  EXPECT_EQ(_tail_log_redacted(), "") << "an empty log is no note";
}

TEST(Redaction, DoctorReportAndSystemInfo) {
  EXPECT_EQ(_doctor_report({}), "doctor report:\n");
  EXPECT_EQ(_doctor_report({{"harness", "ok", "running", "never"},
                            {"ollama", "warn", "down", ""},
                            {"core", "fail", "gone", "Start it."},
                            {"odd", "unknown", "x", "h"}}),
            "doctor report:\n"
            "  [ok  ] harness: running\n"
            "  [warn] ollama: down\n"
            "  [fail] core: gone\n"
            "         hint: Start it.\n"
            "  [unknown] odd: x\n"
            "         hint: h\n");
  const std::string info = _system_info();
  const std::vector<std::string> labels = {"platform: ", "c++:      ", "machine:  ", "hostname: ", "cwd:      ",
                                           "time:     "};
  std::size_t at = 0;
  for (const std::string& label : labels) {
    EXPECT_EQ(info.compare(at, label.size(), label), 0) << info;
    at = info.find('\n', at) + 1;
  }
  EXPECT_EQ(at, info.size()) << "six lines, each ended";
}

TEST(SupportBundle, ReadmeAndDefaultPath) {
  const std::string readme = bundle_readme();
  EXPECT_EQ(std::count(readme.begin(), readme.end(), '\n'), 16);
  EXPECT_NE(readme.find("\n  harness.log.tail.redacted   - last 1000 lines of harness log, redacted\n"),
            std::string::npos);
  EXPECT_TRUE(readme.ends_with("\n\nEmail this ZIP to support@quillmere.com with your ticket number.\n"));
  const std::string name = default_bundle_path().filename().string();
  EXPECT_EQ(name.size(), std::string("quillmere-scrivan-support-bundle-20260101-000000.zip").size()) << name;
  EXPECT_EQ(default_bundle_path().parent_path(), fs::current_path());
}

std::vector<std::pair<std::string, std::string>> zip_members(const fs::path& path) {
  std::vector<std::pair<std::string, std::string>> out;
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (!archive) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st);
    std::string content(st.size, '\0');
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    zip_fread(file, content.data(), st.size);
    zip_fclose(file);
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE) << st.name;
    out.emplace_back(st.name, std::move(content));
  }
  zip_close(archive);
  return out;
}

TEST(SupportBundle, NoCredentialReachesTheZip) {
  UserHome home;
  const std::string closed = "http://127.0.0.1:" + std::to_string(testsupport::free_loopback_port());
  home.env.set("TY_OLLAMA_URL", closed)
      .set("QS_TEST_TERMS_URL", closed + "/t")
      .set("QS_TEST_PRIVACY_URL", closed + "/p")
      .set("QS_TEST_MCP_URL", closed + "/mcp/")
      .set("TY_DB_PATH", "")
      .set("TY_DATA_DIR", "")
      .unset("LOCALAPPDATA");
  const std::string toml_key = "sk-proj-TOMLKEY0123456789abcdef";
  const std::string bearer = "BEARERTOKEN0123456789xyz";
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ4In0.SIGNATUREabc123";
  const std::string kept = "sk-kept-in-the-credential-store-0123456789";
  const std::string env_key = "sk-ant-ENVKEY0123456789abcdef";
  UserHome::write(home.config_dir() / "harness.toml", "[tessary]\napi_key = \"" + toml_key + "\"\n");
  tessary_orvo::emit_event("provider_call", "failed",
                           {{"detail", "Authorization: Bearer " + bearer + " jwt=" + jwt}, {"provider", "openai"}});
  auto store = std::make_shared<quillmere::config::InMemoryKeyStore>();
  auto previous = quillmere::config::set_key_store(store);
  quillmere::config::store_api_key("openai", kept);
  home.env.set("ANTHROPIC_API_KEY", env_key);

  const int port = testsupport::free_loopback_port();
  BundleOptions options;
  options.doctor.harness_port = options.sweep.harness_port = port;
  options.doctor.tovel_core_port = options.sweep.core_port = port;
  const fs::path written = write_support_bundle("~/b/x.zip", options);
  quillmere::config::set_key_store(previous);
  EXPECT_EQ(written, home.path() / "b" / "x.zip");
  struct stat st{};
  ASSERT_EQ(::stat(written.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto members = zip_members(written);
  std::vector<std::string> names;
  for (const auto& [name, content] : members) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"system.txt", "doctor.txt", "scrivan-diagnostics.json",
                                             "diagnostic-events.jsonl", "harness.toml.redacted",
                                             "harness.log.tail.redacted", "README.txt"}));
  for (const auto& [name, content] : members)
    for (const std::string& secret : {toml_key, bearer, jwt, kept, env_key})
      EXPECT_EQ(content.find(secret), std::string::npos) << name << " holds " << secret;
  std::map<std::string, std::string> by_name(members.begin(), members.end());
  EXPECT_EQ(by_name["harness.toml.redacted"], "[tessary]\napi_key = <REDACTED>\"\n");
  EXPECT_EQ(by_name["harness.log.tail.redacted"], "(no harness log on disk in any of the standard locations)\n");
  EXPECT_EQ(by_name["README.txt"], bundle_readme());
  EXPECT_TRUE(by_name["scrivan-diagnostics.json"].ends_with("}\n"));
  EXPECT_NE(by_name["scrivan-diagnostics.json"].find("\"schema\": \"quillmere.scrivan-diagnostics/v1\""),
            std::string::npos);
  EXPECT_NE(by_name["diagnostic-events.jsonl"].find("provider_call"), std::string::npos);

  // Written again at the same place: replaced, still a whole archive.
  fs::remove(tessary_orvo::event_path());
  write_support_bundle(written.string(), options);
  EXPECT_EQ(zip_members(written).size(), 6u) << "no event log, no event member";
}

}  // namespace
