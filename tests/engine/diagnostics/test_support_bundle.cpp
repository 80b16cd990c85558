// The support bundle and its redacted inputs: the redaction rules as a
// table, JSON members kept JSON, the configuration and log readers with
// their notes, the doctor's report and the README as golden text, and a
// whole bundle checked member by member for every form of credential
// planted in the configuration, the log, the event log and the environment.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "core/credentials/key_store.hpp"
#include "support/loopback.hpp"
#include "support/user_home.hpp"
#include "settings/diagnostic_events.hpp"
#include "settings/paths.hpp"
#include "engine/diagnostics/redaction.hpp"
#include "engine/diagnostics/support_bundle.hpp"

namespace {

namespace fs = std::filesystem;
using namespace engine::diagnostics;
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
      {"Authorization: Bearer abc.def ghi", "Authorization: <REDACTED> ghi"},
      {"AUTHORIZATION:Bearer\ttok", "AUTHORIZATION:<REDACTED>"},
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
      // Any name ending in key, token, secret or password, with ":" or "=",
      // quoted as in JSON or not; run together ("apikey") as well.
      {R"("api_key": "sk-json")", R"("api_key": <REDACTED>")"},
      {R"({"apiKey":"v1","n":2})", R"({"apiKey":<REDACTED>","n":2})"},
      {"apikey=abc123", "apikey=<REDACTED>"},
      {"OPENAI_API_KEY: sk-proj-x", "OPENAI_API_KEY: <REDACTED>"},
      {"x-api-key: abc", "x-api-key: <REDACTED>"},
      {"key: value", "key: <REDACTED>"},
      {"token = \"ghp_x\"", "token = <REDACTED>\""},
      {"access_token=abc&scope=all", "access_token=<REDACTED>"},
      {"password=hunter2", "password=<REDACTED>"},
      {"DB_Password : 'two words'", "DB_Password : <REDACTED>'"},
      {"secret: s", "secret: <REDACTED>"},
      {"token count 42", "token count 42"},
      // Authorisation headers of any scheme, and credentials on their own.
      {"authorization: Basic dXNlcjpw", "authorization: <REDACTED>"},
      {R"("Authorization": "Bearer abc")", R"("Authorization": "<REDACTED>")"},
      {"curl -H 'X: Bearer abcdefgh12345'", "curl -H 'X: Bearer <REDACTED>'"},
      {"sent Basic dXNlcjpQbDRudDE2cGFzcw== on", "sent Basic <REDACTED> on"},
      {"Basic setup done", "Basic setup done"},
      // URLs: userinfo and query values.
      {"https://user:pw@api.example.com/v1?key=AIzaX&x=1#f", "https://<REDACTED>@api.example.com/v1?key=<REDACTED>"},
      {"see http://tok@host:8/p?flag and more", "see http://<REDACTED>@host:8/p?flag and more"},
      {"url = \"https://h.example/a?q=1&r=2\"", "url = \"https://h.example/a?q=<REDACTED>&r=<REDACTED>\""},
      {"http://127.0.0.1:8000/health", "http://127.0.0.1:8000/health"},
      // The providers' key shapes anywhere.
      {"got sk-ant-api03-abcdefgh back", "got <REDACTED> back"},
      {"(sk-proj-abcdefghij)", "(<REDACTED>)"},
      {"AIzaSyA1234567890abcdefgh", "<REDACTED>"},
      {"ghp_abcdefghijklmnop1234 gho_abcdefghijklmnop1234", "<REDACTED> <REDACTED>"},
      {"github_pat_11ABCDEFGHIJKLMNOP_x", "<REDACTED>"},
      {"xoxb-1234567890-abc AKIAABCDEFGHIJKLMNOP", "<REDACTED> <REDACTED>"},
      {"hf_abcdefghijklmnopqr glpat-abcdefghijklmnopqr", "<REDACTED> <REDACTED>"},
      {"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ4In0.sig", "<REDACTED>"},
      {"task-sk-free and disk-abc", "task-sk-free and disk-abc"},
      // Google's OAuth access and refresh tokens.
      {"sent ya29.a0AfH6SMBxKq-abcdefghij_1.2 ok", "sent <REDACTED> ok"},
      {"refresh 1//0gLx7abcdefghijklmnop-_q", "refresh <REDACTED>"},
      {"ratio 1//0 and ya29. alone", "ratio 1//0 and ya29. alone"},
      // Cookies, sent or set, in headers and as named values.
      {"Cookie: session=abc123; theme=dark", "Cookie: <REDACTED>"},
      {"set-cookie: sid=xyz; Path=/; HttpOnly\nnext", "set-cookie: <REDACTED>\nnext"},
      {"curl -H 'cookie: session=abc' x", "curl -H 'cookie: <REDACTED>' x"},
      {R"({"Cookie":"session=abc"})", R"({"Cookie":<REDACTED>"})"},
      {"session_cookie=abc", "session_cookie=<REDACTED>"},
      {"cookies: 3 stored", "cookies: 3 stored"},
      // A private key's body, whatever its kind; the armour lines stay.
      {"-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0B\nAQEFAASC+/=\n-----END PRIVATE KEY-----\nafter",
       "-----BEGIN PRIVATE KEY-----\n<REDACTED>\n-----END PRIVATE KEY-----\nafter"},
      {"-----BEGIN RSA PRIVATE KEY-----\r\nProc-Type: 4,ENCRYPTED\r\nDEK-Info: AES-128-CBC,00FF\r\n\r\nMIIE\r\n"
       "-----END RSA PRIVATE KEY-----",
       "-----BEGIN RSA PRIVATE KEY-----\r\n<REDACTED>\r\n-----END RSA PRIVATE KEY-----"},
      {"a -----BEGIN EC PRIVATE KEY-----\nMHcCAQEE\n-----END EC PRIVATE KEY----- b",
       "a -----BEGIN EC PRIVATE KEY-----\n<REDACTED>\n-----END EC PRIVATE KEY----- b"},
      {"-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjE=\n-----END OPENSSH PRIVATE KEY-----",
       "-----BEGIN OPENSSH PRIVATE KEY-----\n<REDACTED>\n-----END OPENSSH PRIVATE KEY-----"},
      {"-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIFHDBOBgkq\n-----END ENCRYPTED PRIVATE KEY-----",
       "-----BEGIN ENCRYPTED PRIVATE KEY-----\n<REDACTED>\n-----END ENCRYPTED PRIVATE KEY-----"},
      {"-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nlQOYBF\n-----END PGP PRIVATE KEY BLOCK-----",
       "-----BEGIN PGP PRIVATE KEY BLOCK-----\n<REDACTED>\n-----END PGP PRIVATE KEY BLOCK-----"},
      {R"(pem "-----BEGIN PRIVATE KEY-----\nMIIEvQIB\n-----END PRIVATE KEY-----\n")",
       R"(pem "-----BEGIN PRIVATE KEY-----<REDACTED>-----END PRIVATE KEY-----\n")"},
      // Cut before its end (a log's tail, a pasted fragment): the rest goes.
      {"-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkq\nhkiG9w0B", "-----BEGIN PRIVATE KEY-----\n<REDACTED>"},
      {"-----BEGIN PUBLIC KEY-----\nMFkwEwYHKoZI\n-----END PUBLIC KEY-----",
       "-----BEGIN PUBLIC KEY-----\nMFkwEwYHKoZI\n-----END PUBLIC KEY-----"},
      // A multi-line string of TOML under a secret's name: all its lines.
      {"secret = \"\"\"\nline one\nline two\n\"\"\"\nport = 1", "secret = \"\"\"<REDACTED>\"\"\"\nport = 1"},
      {"API_KEY = '''\nsk-one\ntwo\n'''\n", "API_KEY = '''<REDACTED>'''\n"},
      {"Token='''a \"quoted\" b'''", "Token='''<REDACTED>'''"},
      {R"(db_password = """a \""" b)" "\nc\"\"\"", R"(db_password = """<REDACTED>""")"},
      {"\"client_secret\" = \"\"\"\nx\n\"\"\"", "\"client_secret\" = \"\"\"<REDACTED>\"\"\""},
      {"password = \"\"\"\ncut here", "password = \"\"\"<REDACTED>"},
      {"notes = \"\"\"\nkeep me\n\"\"\"", "notes = \"\"\"\nkeep me\n\"\"\""},
      {"token = \"\"", "token = \"\""},
      // The cloud's temporary access key id beside the long-term one.
      {"aws ASIAQWERTYUIOPASDFGH and AKIAQWERTYUIOPASDFGH", "aws <REDACTED> and <REDACTED>"},
      {"ASIAN food, ASIA1234", "ASIAN food, ASIA1234"},
      // .netrc, an entry per line and a token per line; its words are lower case.
      {"machine api.example.com login alice password s3cr3t\n",
       "machine api.example.com login alice password <REDACTED>\n"},
      {"machine a login x password p1 machine b login y password p2",
       "machine a login x password <REDACTED> machine b login y password <REDACTED>"},
      {"default login anonymous password me@example.com", "default login anonymous password <REDACTED>"},
      {"machine h password p3 account a", "machine h password <REDACTED> account a"},
      {"machine git.example.com\n  login alice\n  password s3cr3t\n\nmachine b\n\tpassword \"two words\"\n",
       "machine git.example.com\n  login alice\n  password <REDACTED>\n\nmachine b\n\tpassword <REDACTED>\n"},
      {"password = x\npassword: y", "password = <REDACTED>\npassword: <REDACTED>"},
      {"the password was wrong\nPassword expired", "the password was wrong\nPassword expired"},
      // A token per line, each line started by something else: a comment,
      // a log's prefix; the value ends the line or comes before another word
      // of the file.
      {"# machine h\n# login alice\n# password s3cr3t\n", "# machine h\n# login alice\n# password <REDACTED>\n"},
      {"relay: machine h\r\nrelay: password s3cr3t\r\n", "relay: machine h\r\nrelay: password <REDACTED>\r\n"},
      {"2026-01-01 WARN relay:\tpassword \"two words\"  ", "2026-01-01 WARN relay:\tpassword <REDACTED>  "},
      {"#password 'p w'\n# password p login alice", "#password <REDACTED>\n# password <REDACTED> login alice"},
      {"# the password was wrong\nrelay: password expired for alice", "# the password was wrong\nrelay: password expired for alice"},
      // Webhook URLs: the path is the credential.
      {"hook https://hooks.slack.com/services/T0123ABCD/B0123ABCD/abcdEFGHijklMNOP1234 ok",
       "hook https://hooks.slack.com/services/<REDACTED> ok"},
      {"https://hooks.slack.com/workflows/T01/A01/123/abcDEF", "https://hooks.slack.com/workflows/<REDACTED>"},
      {"https://discord.com/api/webhooks/1234567890/abcDEF-ghi_JKL", "https://discord.com/api/webhooks/<REDACTED>"},
      {"see https://slack.com/help and https://discord.com/channels/1/2",
       "see https://slack.com/help and https://discord.com/channels/1/2"},
      // The chat service's app-level and refresh tokens, the mail service's key.
      {"xapp-1-A0123ABCDEF-1234567890123-abcdef0123456789", "<REDACTED>"},
      {"refresh xoxe-1-My0xLTIzNDU2Nzg5MA-abc", "refresh <REDACTED>"},
      {"SG.aBcDeFgHiJkLmNoPqRsTuV.aBcDeFgHiJkLmNoPqRsTuVwXyZ0123456789-_abcdefg", "<REDACTED>"},
      {"SG.small.x and S.G.", "SG.small.x and S.G."},
      // The payment provider's restricted keys, the package registry's tokens.
      {"rk_live_51HqAbCdEfGhIjKl rk_test_51HqAbCdEfGhIjKl", "<REDACTED> <REDACTED>"},
      {"//registry.npmjs.org/:_authToken=npm_abcdefghijklmnopqrstuvwxyz0123456789",
       "//registry.npmjs.org/:_authToken=<REDACTED>"},
      {"npm_abcdefghijklmnopqrstuvwxyz0123456789 published", "<REDACTED> published"},
      // sshpass, its password on the command line or in its variable.
      {"sshpass -p s3cr3t ssh user@host", "sshpass -p <REDACTED> ssh user@host"},
      {"sshpass -v -P assword -p 'two words' scp f h:", "sshpass -v -P assword -p <REDACTED> scp f h:"},
      {"sshpass -ps3cr3t ssh h", "sshpass -p<REDACTED> ssh h"},
      {"SSHPASS=s3cr3t sshpass -e ssh h", "SSHPASS=<REDACTED> sshpass -e ssh h"},
      {"sshpass -f ~/.pw ssh h", "sshpass -f ~/.pw ssh h"},
      // curl's user and password: the user name stays.
      {"curl -u alice:s3cr3t https://h.example/x", "curl -u alice:<REDACTED> https://h.example/x"},
      {"curl -s --user 'bob:two' h", "curl -s --user 'bob:<REDACTED>' h"},
      {"curl -u alice https://h.example/x", "curl -u alice https://h.example/x"},
  };
  for (const Case& c : cases) EXPECT_EQ(_redact(c.in), c.out) << c.in;
  for (const Case& c : cases) EXPECT_EQ(_redact(_redact(c.in)), _redact(c.in)) << "idempotent: " << c.in;
}

TEST(Redaction, JsonMembersStayJson) {
  const std::string report = R"({"checks": [{"detail": "Authorization: Bearer abcdefgh1234", "id": "x"}],)"
                             R"( "token": 42, "nested": {"password": ["a", "b"], "keep": true}, "url": "http://u:p@h/x",)"
                             R"( "headers": {"Set-Cookie": "sid=s3ss10n; Path=/", "Cookie": "a=b"}})";
  const std::string redacted = redact_member("scrivan-diagnostics.json", report);
  const auto parsed = nlohmann::ordered_json::parse(redacted);
  EXPECT_EQ(parsed["checks"][0]["detail"], "Authorization: <REDACTED>");
  EXPECT_EQ(parsed["checks"][0]["id"], "x");
  EXPECT_EQ(parsed["token"], "<REDACTED>");
  EXPECT_EQ(parsed["nested"]["password"], nlohmann::ordered_json::array({"<REDACTED>", "<REDACTED>"}));
  EXPECT_EQ(parsed["nested"]["keep"], true);
  EXPECT_EQ(parsed["url"], "http://<REDACTED>@h/x");
  EXPECT_EQ(parsed["headers"], nlohmann::ordered_json::parse(R"({"Cookie": "<REDACTED>", "Set-Cookie": "<REDACTED>"})"));
  EXPECT_TRUE(redacted.ends_with("}\n"));
  const std::string lines = "{\"apiKey\":\"v\"}\nnot json token=abc\n\n{\"n\":1.0}\n";
  EXPECT_EQ(redact_member("events.jsonl", lines), "{\"apiKey\":\"<REDACTED>\"}\nnot json token=<REDACTED>\n\n{\"n\":1.0}\n");
  EXPECT_EQ(redact_member("notes.txt", "password: x"), "password: <REDACTED>");
  // A private key over lines that are not JSON, between lines that are.
  EXPECT_EQ(redact_member("events.jsonl", "{\"n\":1}\n-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkq\n"
                                          "-----END PRIVATE KEY-----\n{\"n\":2}\n"),
            "{\"n\":1}\n-----BEGIN PRIVATE KEY-----\n<REDACTED>\n-----END PRIVATE KEY-----\n{\"n\":2}\n");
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
  // A private key whose first line lies above the tail: its body in the
  // tail is still a key's.
  std::string keyed = "-----BEGIN RSA PRIVATE KEY-----\n";
  for (int i = 0; i < 40; ++i) keyed += "Pl4ntKeyBody" + std::to_string(i) + "AAAAB3NzaC1yc2EAAAADAQABAAAB\n";
  keyed += "-----END RSA PRIVATE KEY-----\n";
  for (int i = 1; i <= 20; ++i) keyed += "after " + std::to_string(i) + "\n";
  UserHome::write(current, keyed);
  const std::string cut = _tail_log_redacted(30);
  EXPECT_EQ(cut.find("Pl4ntKeyBody"), std::string::npos) << cut;
  EXPECT_TRUE(cut.starts_with("-----BEGIN RSA PRIVATE KEY-----\n<REDACTED>\n-----END RSA PRIVATE KEY-----\nafter 1\n"))
      << cut;
  EXPECT_TRUE(cut.ends_with("\nafter 20")) << cut;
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
  EXPECT_EQ(default_bundle_path().parent_path(), settings::paths_detail::home_dir() / ".quillmere-orvo" / "reports");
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

// One planted credential: the line that carries it, written as a user,
// a tool or a log would write it.
struct Planted {
  std::string secret;
  std::string line;
};

// Every form of credential the redaction knows, each with a secret of its
// own ("Pl4ntNN" inside, so that a part of one left behind shows too).
std::vector<Planted> planted_forms() {
  auto form = [](std::string secret, const std::string& before, const std::string& after = "") {
    return Planted{secret, before + secret + after};
  };
  return {
      form("sk-proj-Pl4nt01abcdefghij0123", "api_key = \"", "\""),
      form("Pl4nt02plainvalue", "apikey="),
      form("Pl4nt03jsonvalue", "\"apiKey\": \"", "\""),
      form("sk-proj-Pl4nt04abcdefghij0123", "OPENAI_API_KEY: "),
      form("sk-Pl4nt05abcdefghijklmnop", "OPENAI_API_KEY="),
      form("Pl4nt06headervalue", "x-api-key: "),
      form("Pl4nt07keyvalue", "key: "),
      form("ghp_Pl4nt08abcdefghijklmnop", "token = \"", "\""),
      form("Pl4nt09tokenvalue", "token="),
      form("Pl4nt10accesstoken", "access_token: "),
      form("Pl4nt11hunter2", "password="),
      form("Pl4nt12two words", "db_password = \"", "\""),
      form("Pl4nt13clientsecret", "client_secret = "),
      form("Pl4nt14secretvalue", "secret: "),
      form("Pl4nt15bearertoken0123", "Authorization: Bearer "),
      form("dXNlcjpQbDRudDE2cGFzcw==", "authorization: Basic "),
      form("Pl4nt17jsonbearer0123", "\"authorization\": \"Bearer ", "\""),
      form("Pl4nt18loosebearer0123", "retried with Bearer ", " after a 401"),
      form("Pl4nt19userinfo", "upstream_url = \"https://user:", "@api.example.com/v1\""),
      form("sk-ant-Pl4nt20abcdefghijklmn", "upstream_url = \"https://", "@api.example.com/v1\""),
      form("AIzaPl4nt21abcdefghijklmnop", "upstream_url = \"https://generativelanguage.googleapis.com/v1beta?key=", "\""),
      form("Pl4nt22querytoken", "callback https://x.example/cb?code=1&access_token=", " done"),
      form("sk-ant-api03-Pl4nt23abcdefghij", "the key was "),
      form("AIzaPl4nt24abcdefghijklmnop", "google key "),
      form("ghp_Pl4nt25abcdefghijklmnop", "pushed with "),
      form("github_pat_Pl4nt26abcdefghijklmnop", "pat "),
      form("xoxb-Pl4nt27-abcdefghij", "slack "),
      form("AKIAPL4NT28ABCDEFGHI", "aws "),
      form("eyJhbGciOiJIUzI1NiJ9.eyJQbDRudDI5Ijp0cnVlfQ.Pl4nt29sig", "jwt = "),
      form("eyJhbGciOiJIUzI1NiJ9.eyJQbDRudDMwIjp0cnVlfQ.Pl4nt30sig", "session "),
      form("sk_live_Pl4nt31abcdefgh", "stripe "),
      form("whsec_Pl4nt32abcdefgh", "webhook "),
      form("hf_Pl4nt33abcdefghijklmn", "hub "),
      form("glpat-Pl4nt34abcdefghijklmn", "gitlab "),
      form("MIIEvQIBADANBgkqhkiG9w0BPl4nt35\nAQEFAASCBKcwggSjAgEAAoIB+/=", "-----BEGIN PRIVATE KEY-----\n",
           "\n-----END PRIVATE KEY-----"),
      form("Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00FF\n\nMIIEowIBAAKCAQEAPl4nt36",
           "-----BEGIN RSA PRIVATE KEY-----\n", "\n-----END RSA PRIVATE KEY-----"),
      form("MHcCAQEEIPl4nt37abcdefghij", "-----BEGIN EC PRIVATE KEY-----\n", "\n-----END EC PRIVATE KEY-----"),
      form("b3BlbnNzaC1rZXktdjEPl4nt38\nAAAABG5vbmU=", "-----BEGIN OPENSSH PRIVATE KEY-----\n",
           "\n-----END OPENSSH PRIVATE KEY-----"),
      form("MIIFHDBOBgkqhkiG9w0BBQ0wPl4nt39", "-----BEGIN ENCRYPTED PRIVATE KEY-----\n",
           "\n-----END ENCRYPTED PRIVATE KEY-----"),
      form("session=Pl4nt40cookievalue; theme=dark", "Cookie: "),
      form("sid=Pl4nt41setcookie; Path=/; HttpOnly", "Set-Cookie: "),
      form("ya29.a0Pl4nt42abcdefghijklmnop", "google token "),
      form("1//0gPl4nt43abcdefghijklmnop", "refresh "),
      form("\nPl4nt44first line\nsecond line\n", "secret = \"\"\"", "\"\"\""),
      form("\nPl4nt45literal\n", "API_KEY = '''", "'''"),
      form(R"(Pl4nt46 \""" quoted)", "Db_Password = \"\"\"", "\"\"\""),
      form("ASIAPL4NT47ABCDEFGHI", "aws temporary "),
      form("Pl4nt48netrc", "machine api.example.com login alice password "),
      form("Pl4nt49netrc", "machine git.example.com\n  login alice\n  password ", "\n"),
      form("T0123ABCD/B0123ABCD/Pl4nt50abcdefgh", "alerts to https://hooks.slack.com/services/"),
      form("xapp-1-A0123ABCDEF-1234567890123-Pl4nt51abcdef", "socket mode "),
      form("SG.Pl4nt52aBcDeFgHiJkLmN.aBcDeFgHiJkLmNoPqRsTuVwXyZ0123456789-_abc", "sendgrid "),
      form("Pl4nt53sshpass", "sshpass -p ", " ssh deploy@host"),
      form("1234567890/Pl4nt54abcDEF-ghi_JKL", "https://discord.com/api/webhooks/"),
      form("xoxe-1-Pl4nt55abcdefghij", "slack refresh "),
      form("rk_live_Pl4nt56abcdefgh", "stripe restricted "),
      form("npm_Pl4nt57abcdefghijklmnopqrstuvwxyz012", "npm "),
      form("Pl4nt58curl", "curl -u deploy:", " https://h.example/x"),
      form("Pl4nt59sshpassenv", "SSHPASS="),
      form("Pl4nt60netrc", "password "),
      form("Pl4nt61netrc", "relay: password \"", "\""),
  };
}

TEST(SupportBundle, NoPlantedCredentialReachesTheZip) {
  UserHome home;
  const std::string closed = "http://127.0.0.1:" + std::to_string(testsupport::free_loopback_port());
  home.env.set("QS_TEST_TERMS_URL", closed + "/t")
      .set("QS_TEST_PRIVACY_URL", closed + "/p")
      .set("QS_TEST_MCP_URL", closed + "/mcp/")
      .set("TY_DB_PATH", "")
      .set("TY_DATA_DIR", "")
      .set("LOCALAPPDATA", home.path().string());
  const std::vector<Planted> forms = planted_forms();

  // The configuration: a real key in its table and every form as a comment.
  std::string toml = "[tessary]\napi_key = \"sk-proj-Pl4nt90abcdefghij0123\"\n";
  for (const Planted& p : forms) toml += "# " + p.line + "\n";
  UserHome::write(home.config_dir() / "harness.toml", toml);
  // The proxy's log.
  std::string log;
  for (const Planted& p : forms) log += "2026-01-01 WARN " + p.line + "\n";
  UserHome::write(home.path() / "QuillmereOrvo" / "logs" / "harness.log", log);
  // The event log as another version (or another program) left it: the
  // bundle copies it into two members.
  std::string events;
  for (const Planted& p : forms)
    events += nlohmann::json{{"at", "2026-01-01T00:00:00Z"}, {"event", "provider_call"}, {"schema", 1},
                             {"status", "failed"}, {"detail", p.line}}
                  .dump() +
              "\n";
  events += R"({"at":"2026-01-01T00:00:01Z","event":"setup","schema":1,"status":"failed","apiKey":"Pl4nt91jsonkey",)"
            R"("headers":{"x-api-key":"Pl4nt92header","authorization":"Basic Pl4nt93basic"},"tokens":["sk-Pl4nt94abcdefghijk"]})"
            "\n";
  fs::create_directories(settings::event_path().parent_path());
  UserHome::write(settings::event_path(), events);
  // The environment, where the checks read addresses and keys.
  home.env.set("TY_OLLAMA_URL", "http://ollama:Pl4nt95pw@127.0.0.1:" +
                                    std::to_string(testsupport::free_loopback_port()) + "/?key=Pl4nt96query")
      .set("ANTHROPIC_API_KEY", "sk-ant-Pl4nt97abcdefghijklmn")
      .set("OPENAI_BASE_URL", "https://u:Pl4nt98pw@127.0.0.1:9/v1")
      .set("HTTPS_PROXY", "http://proxyuser:Pl4nt99pw@127.0.0.1:3128");
  auto store = std::make_shared<core::credentials::InMemoryKeyStore>();
  auto previous = core::credentials::set_key_store(store);
  core::credentials::store_api_key("openai", "sk-kept-in-the-credential-store-Pl4nt89");

  const int port = testsupport::free_loopback_port();
  BundleOptions options;
  options.doctor.harness_port = options.sweep.harness_port = port;
  options.doctor.tovel_core_port = options.sweep.core_port = port;
  const fs::path written = write_support_bundle("~/b/x.zip", options);
  core::credentials::set_key_store(previous);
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
  std::vector<std::string> secrets;
  for (const Planted& p : forms) secrets.push_back(p.secret);
  for (int n = 89; n <= 99; ++n) secrets.push_back("Pl4nt" + std::to_string(n));
  for (const auto& [name, content] : members) {
    for (const std::string& secret : secrets)
      EXPECT_EQ(content.find(secret), std::string::npos) << name << " holds " << secret;
    for (const Planted& p : forms) {
      const auto mark = p.secret.find("Pl4nt");
      if (mark == std::string::npos) continue;
      EXPECT_EQ(content.find(p.secret.substr(mark, 7)), std::string::npos) << name << " holds a part of " << p.secret;
    }
  }
  std::map<std::string, std::string> by_name(members.begin(), members.end());
  // Every form was met where it was planted, and the rest is kept.
  for (const char* name : {"harness.toml.redacted", "harness.log.tail.redacted", "diagnostic-events.jsonl"}) {
    const std::string& content = by_name[name];
    EXPECT_GE(std::count(content.begin(), content.end(), '\n') + 1, static_cast<long>(forms.size())) << name;
    EXPECT_NE(content.find("<REDACTED>"), std::string::npos) << name;
    EXPECT_NE(content.find("api.example.com/v1"), std::string::npos) << name;
  }
  EXPECT_TRUE(by_name["harness.toml.redacted"].starts_with("[tessary]\napi_key = <REDACTED>\"\n"));
  EXPECT_EQ(by_name["README.txt"], bundle_readme());
  // The JSON members are still JSON.
  const auto report = nlohmann::json::parse(by_name["scrivan-diagnostics.json"], nullptr, false);
  ASSERT_FALSE(report.is_discarded()) << by_name["scrivan-diagnostics.json"].substr(0, 300);
  EXPECT_EQ(report["schema"], "quillmere.scrivan-diagnostics/v1");
  EXPECT_EQ(report["recent_events"].size(), forms.size() + 1);
  EXPECT_TRUE(by_name["scrivan-diagnostics.json"].ends_with("}\n"));
  std::istringstream lines(by_name["diagnostic-events.jsonl"]);
  std::size_t parsed = 0;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_FALSE(nlohmann::json::parse(line, nullptr, false).is_discarded()) << line;
    ++parsed;
  }
  EXPECT_EQ(parsed, forms.size() + 1);

  // Written again at the same place: replaced, still a whole archive.
  fs::remove(settings::event_path());
  write_support_bundle(written.string(), options);
  EXPECT_EQ(zip_members(written).size(), 6u) << "no event log, no event member";
}

}  // namespace
