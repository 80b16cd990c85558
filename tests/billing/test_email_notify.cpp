// The reconciliation e-mail: both bodies as rendered, the HTML in a real
// browser, and delivery through the fake mail APIs and a fake SMTP server
// with STARTTLS (tests/fakes/fake_mail_api.py, fake_smtp.py).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "billing/email_notify.hpp"
#include "billing/smtp.hpp"
#include "common/crypto.hpp"
#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "support/headless_browser.hpp"
#include "support/log_capture.hpp"
#include "support/python_fake.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using billing::Credit;
using billing::CycleSavings;
using billing::DateTime;
using Json = nlohmann::ordered_json;

// Unix seconds for 2026-05-01T00:00:00Z and, on the next line, 2026-06-01T00:00:00Z: 2678400
// seconds apart, the 31 days of May. Both e-mails name their period "May 2026" to match.
const DateTime kStart = DateTime::utc(common::UtcTime(std::chrono::seconds(1777593600)));
const DateTime kEnd = DateTime::utc(common::UtcTime(std::chrono::seconds(1780272000)));

// Binary mode keeps the bytes as they are on disk, so a comparison sees line ends exactly. A file
// that cannot be opened yields an empty string instead of an exception; a missing golden file
// therefore shows up as a mismatch in the comparing test.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The directory comes from __FILE__, the path the compiler was given, so the source tree has to be
// reachable under that same path when the tests run.
fs::path golden(const std::string& name) { return fs::path(__FILE__).parent_path() / "golden" / name; }

// Savings of 0.125 against a price of 19 leave a shortfall, so this is the variant with a credit
// due. The other two savings stay at zero, which makes the input amount the whole total.
billing::ReconciliationEmail due_email() {
  const CycleSavings savings("u1", kStart, kEnd, 0.125, 0.0, 0.0);
  return billing::render_reconciliation_email("dev@example.com", "May 2026", savings,
                                              billing::compute_credit(savings.total_usd(), 19.0));
}

// 12 + 2.675 + 10 is 24.675, more than the price of 19, so this is the variant without a credit.
// The three amounts differ, so a swapped row changes the rendered text.
billing::ReconciliationEmail paid_email() {
  const CycleSavings savings("u1", kStart, kEnd, 12.0, 2.675, 10.0);
  return billing::render_reconciliation_email("dev@example.com", "May 2026", savings,
                                              billing::compute_credit(savings.total_usd(), 19));
}

// QS_UPDATE_GOLDEN=1 rewrites the golden files from the current output
// (review the difference before committing it).
std::string golden_or_update(const std::string& name, const std::string& actual) {
  // Exactly "1" switches to rewriting; any other value just compares.
  if (const char* update = std::getenv("QS_UPDATE_GOLDEN"); update && std::string(update) == "1") {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the read below. A named stream still open at that point could hand back a
    // truncated file.
    std::ofstream(golden(name), std::ios::binary) << actual;
  }
  // In update mode this returns what was just written, so the caller's comparison passes if the
  // write worked.
  return read_file(golden(name));
}

TEST(ReconciliationEmail, BothBodiesMatchTheGoldenFiles) {
  const auto due = due_email();
  // Address and subject are not part of the golden files, so they are checked by value here.
  EXPECT_EQ(due.to_address, "dev@example.com");
  EXPECT_EQ(due.subject, "Your Tessary reconciliation for May 2026");
  EXPECT_EQ(due.body_text, golden_or_update("reconciliation_due.txt", due.body_text));
  EXPECT_EQ(due.body_html, golden_or_update("reconciliation_due.html", due.body_html));
  const auto paid = paid_email();
  EXPECT_EQ(paid.body_text, golden_or_update("reconciliation_paid.txt", paid.body_text));
  EXPECT_EQ(paid.body_html, golden_or_update("reconciliation_paid.html", paid.body_html));
}

TEST(ReconciliationEmail, LayoutRules) {
  for (const auto& email : {due_email(), paid_email()}) {
    const auto& text = email.body_text;
    // Counts line feeds, not lines of text: blank lines count too, and the final signature line
    // has to end with one.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 15);
    EXPECT_TRUE(text.ends_with("\n— The Tessary Team\n"));
    std::istringstream lines(text);
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) {
      ++n;
      if (n >= 4 && n <= 8) {
        EXPECT_EQ(line.find('$'), 21u) << line;  // one column for every amount
      } else if (!line.empty()) {
        EXPECT_NE(line[0], ' ') << line;  // the rest starts at the left margin
      }
    }
    // One <br> in the HTML footer; the plain footer keeps its line feed.
    std::size_t brs = 0;
    // Resuming at at + 1 steps past the match just counted; resuming at at would find the same tag
    // forever.
    for (auto at = email.body_html.find("<br>"); at != std::string::npos; at = email.body_html.find("<br>", at + 1)) {
      ++brs;
    }
    EXPECT_EQ(brs, 1u);
  }
  // Orange marks a credit that is due, green a cycle whose savings covered the price. The browser
  // test below checks the same two colours after the style sheet has been applied.
  EXPECT_NE(due_email().body_html.find("color: #e67e22"), std::string::npos);
  EXPECT_NE(paid_email().body_html.find("color: #2ecc71"), std::string::npos);
  EXPECT_NE(paid_email().body_text.find("No credit due — your savings ($24.68) exceeded your subscription ($19.00)."),
            std::string::npos);
}

TEST(ReconciliationEmail, TheCardInABrowser) {
  // Checked before anything is rendered, so a machine without the browser reports a skip and not a
  // failure.
  if (testsupport::headless_browser_program().empty()) GTEST_SKIP() << "chromium-headless-shell is not installed";
  testsupport::TempDir dir;
  struct Case {
    billing::ReconciliationEmail email;
    const char* colour;
    const char* total;
  };
  // Computed styles come back in decimal rgb() form, so the hex colours of the HTML appear
  // converted: #e67e22 is 230, 126, 34 and #2ecc71 is 46, 204, 113.
  for (const Case& c : {Case{due_email(), "rgb(230, 126, 34)", "$0.13"},
                        Case{paid_email(), "rgb(46, 204, 113)", "$24.68"}}) {
    // A probe script reads what the browser made of the card.
    std::string html = c.email.body_html;
    // Reads computed styles and DOM text, so a rule that is present in the HTML but does not reach
    // its element fails here although a text search would pass. The findings go back into the page
    // as JSON inside a pre element, because the dumped DOM is what the test gets to read.
    const std::string probe = R"(<script>
const q = s => document.querySelector(s);
const out = {
  cards: document.querySelectorAll('div.card').length,
  title: document.title,
  h1: q('h1').textContent,
  amounts: [...document.querySelectorAll('td.amount')].map(td => td.textContent),
  colour: getComputedStyle(q('.credit-line')).color,
  weight: getComputedStyle(q('.credit-line')).fontWeight,
  align: getComputedStyle(q('td.amount')).textAlign,
  width: getComputedStyle(q('.card')).maxWidth,
  footer: q('.footer').innerText,
};
document.body.insertAdjacentHTML('beforeend', '<pre id="probe">' + JSON.stringify(out) + '</pre>');
</script>)";
    // Placed just before the closing body tag so that the card is already parsed when the script
    // runs; earlier, the selectors would return null. Without a closing tag, find() gives npos and
    // insert() throws std::out_of_range.
    html.insert(html.find("</body>"), probe);
    const fs::path page = dir.path() / "email.html";
    // The temporary stream closes at the end of the statement, so the page is complete before the
    // browser opens it.
    std::ofstream(page, std::ios::binary) << html;
    const auto result = testsupport::dump_dom("file://" + page.string());
    ASSERT_EQ(result.status, 0) << result.log;
    EXPECT_FALSE(result.has_uncaught_error()) << result.log;
    // The serialized DOM holds this literal twice, first in the script source and then as the real
    // element, so the search runs from the end.
    const auto start = result.dom.rfind("<pre id=\"probe\">");  // not the script's own text
    ASSERT_NE(start, std::string::npos) << result.dom;
    const auto end = result.dom.find("</pre>", start);
    // 16 is the length of the opening tag <pre id="probe">, so the substring starts at the JSON
    // itself and stops before the closing tag.
    std::string text = result.dom.substr(start + 16, end - start - 16);
    // Serializing the DOM escapes an ampersand in text, so it is turned back before the JSON is
    // parsed.
    text = common::replace_all(text, "&amp;", "&");
    const Json seen = common::parse_json(text);
    EXPECT_EQ(seen["cards"], 1);
    EXPECT_EQ(seen["title"], "Tessary Reconciliation");
    EXPECT_EQ(seen["h1"], "Tessary — May 2026 reconciliation");
    // An ASSERT, because the next lines index a const array, where an index past the end is
    // undefined behaviour instead of an error.
    ASSERT_EQ(seen["amounts"].size(), 5u);
    EXPECT_EQ(seen["amounts"][3], c.total);
    EXPECT_EQ(seen["amounts"][4], "$19.00");
    EXPECT_EQ(seen["colour"], c.colour);
    EXPECT_EQ(seen["weight"], "600");
    EXPECT_EQ(seen["align"], "right");
    EXPECT_EQ(seen["width"], "540px");
    // The probe reads the footer with innerText, which renders a br element as a line feed;
    // textContent would drop it and leave nothing to find.
    EXPECT_NE(seen["footer"].get<std::string>().find('\n'), std::string::npos);  // the <br>
  }
}

// Two values that tell rounding methods apart. 0.125 is exact in binary and therefore a true tie,
// which goes to the even digit: $0.12. 2.675 has no exact binary form and is stored slightly
// below, as 2.67499..., so it shows as $2.67. Rounding the decimal notation half up would give
// $0.13 and $2.68.
TEST(ReconciliationEmail, AmountsShowTwoDecimalsFromTheBinaryValue) {
  const auto email = billing::render_reconciliation_email(
      "a@b", "June", CycleSavings("u", kStart, kEnd, 0.125, 2.675, 0.0),
      billing::compute_credit(0.0, 19));
  EXPECT_NE(email.body_text.find("Input savings:     $0.12  (measured)"), std::string::npos) << email.body_text;
  EXPECT_NE(email.body_text.find("Cache savings:     $2.67  (measured)"), std::string::npos);
  EXPECT_NE(email.body_text.find("Output savings:    $0.00  (cohort-measured)"), std::string::npos);
  EXPECT_NE(email.body_text.find("Total savings:     $2.81\n"), std::string::npos);
  EXPECT_NE(email.body_text.find("Subscription:      $19.00\n"), std::string::npos);
}

// --- Delivery -----------------------------------------------------------------

class EmailDelivery : public ::testing::Test {
 protected:
  // A backend or key set in the developer's shell would change which method is chosen, so each
  // test starts with these three variables unset and sets what it needs.
  EmailDelivery() {
    env.unset("TESSARY_EMAIL_BACKEND").unset("SENDGRID_API_KEY").unset("RESEND_API_KEY");
  }
  testsupport::ScopedEnv env;
  // Captures this one logger for the whole test. Entries read as level, space, message, which is
  // why the expected texts start with "info" or "error".
  testsupport::LogCapture log{"billing.email_notify"};
};

// Names are matched exactly, in lower case. No setting, an empty string, "SMTP", "SendGrid" and
// the unknown "pigeon" all end at the noop method, which reports success and logs what it would
// have sent.
TEST_F(EmailDelivery, ChoosesTheMethodExactly) {
  struct Case {
    std::optional<std::string> option;
    std::optional<std::string> variable;
    bool logged;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, true},  {std::string(""), std::nullopt, true},
      {"SMTP", std::nullopt, true},        {"SendGrid", std::nullopt, true},
      {"pigeon", std::nullopt, true},      {std::nullopt, std::string(""), true},
      {std::nullopt, std::string("noop"), true},
  };
  const auto email = due_email();
  for (const auto& c : cases) {
    // Scoped to one pass of the loop, so that a variable set for one case does not carry over into
    // the next.
    testsupport::ScopedEnv scoped;
    if (c.variable) scoped.set("TESSARY_EMAIL_BACKEND", *c.variable);
    // The capture keeps growing over the loop, so the check is that the count rises by exactly
    // one, not that it equals one.
    const int before = log.count("info email_notify [noop] would send 'Your Tessary reconciliation for May 2026' to "
                                 "dev@example.com");
    EXPECT_TRUE(billing::send_reconciliation_email(email, {.backend = c.option}));
    EXPECT_EQ(log.count("info email_notify [noop] would send 'Your Tessary reconciliation for May 2026' to "
                        "dev@example.com"),
              before + 1);
  }
}

TEST_F(EmailDelivery, MailApisThroughTheirFakes) {
  testsupport::PythonFake api("fake_mail_api.py");
  // Both services point at one fake server; the request path tells them apart in its call log.
  env.set("QUILLMERE_SENDGRID_BASE_URL", api.base_url()).set("QUILLMERE_RESEND_BASE_URL", api.base_url());
  const auto email = due_email();

  // Without a key from the option or the environment: the missing setting.
  for (const char* backend : {"sendgrid", "resend"}) {
    try {
      // A missing key is a configuration error and is thrown, unlike a failed delivery, which
      // returns false. Reaching the line after this call means that nothing was thrown.
      billing::send_reconciliation_email(email, {.backend = backend});
      ADD_FAILURE() << backend;
    } catch (const billing::MissingSettingError& e) {
      // The message has to name the variable that belongs to the chosen backend, so the operator
      // knows which one to set.
      EXPECT_NE(std::string(e.what()).find(std::string(backend) == "sendgrid" ? "SENDGRID_API_KEY" : "RESEND_API_KEY"),
                std::string::npos);
    }
  }
  // The key is checked before any request goes out: the fake has seen no call, and nothing has
  // been logged either.
  EXPECT_TRUE(common::parse_json(api.call("GET", "/_log").body)["calls"].empty());
  EXPECT_EQ(log.text(), "");

  // The option wins over the variable; the environment chooses the method.
  env.set("TESSARY_EMAIL_BACKEND", "sendgrid").set("SENDGRID_API_KEY", "SG.env-key");
  // No backend option here, so the variable picks SendGrid; the key is given both ways and the
  // option has to win.
  EXPECT_TRUE(billing::send_reconciliation_email(email, {.sendgrid_api_key = "SG.option-key",
                                                         .from_address = "billing@example.org"}));
  // The reverse for the method: the option asks for Resend while the variable still says sendgrid.
  // With no from_address given, the default sender checked below applies.
  EXPECT_TRUE(billing::send_reconciliation_email(email, {.backend = "resend", .resend_api_key = "re_key"}));
  Json calls = common::parse_json(api.call("GET", "/_log").body)["calls"];
  // The refused attempts above left no entry, so the two indexes below refer to the two sends just
  // made.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["path"], "/v3/mail/send");
  EXPECT_EQ(calls[0]["headers"]["authorization"], "Bearer SG.option-key");
  EXPECT_EQ(calls[0]["json"]["from"]["email"], "billing@example.org");
  EXPECT_EQ(calls[0]["json"]["personalizations"][0]["to"], Json::array({Json{{"email", "dev@example.com"}}}));
  EXPECT_EQ(calls[0]["json"]["subject"], email.subject);
  // Plain text comes first and HTML second, the order from least to most preferred alternative.
  EXPECT_EQ(calls[0]["json"]["content"][0]["type"], "text/plain");
  EXPECT_EQ(calls[0]["json"]["content"][0]["value"], email.body_text);
  EXPECT_EQ(calls[0]["json"]["content"][1]["value"], email.body_html);
  EXPECT_EQ(calls[1]["path"], "/emails");
  EXPECT_EQ(calls[1]["headers"]["authorization"], "Bearer re_key");
  EXPECT_EQ(calls[1]["json"]["to"], Json::array({"dev@example.com"}));
  EXPECT_EQ(calls[1]["json"]["from"], "no-reply@tessary.app");
  EXPECT_EQ(calls[1]["json"]["text"], email.body_text);

  // SendGrid's status decides; 2xx only.
  for (int status : {200, 202, 299, 199, 300, 401}) {
    api.call("POST", "/_control", "{\"status\": " + std::to_string(status) + "}");
    // Without a key option, this send takes the key from SENDGRID_API_KEY, the value that must
    // stay out of the log further down.
    const bool delivered = billing::send_reconciliation_email(email, {.backend = "sendgrid"});
    EXPECT_EQ(delivered, status >= 200 && status < 300) << status;
  }
  // A status outside the range is logged with its number, once for each attempt.
  EXPECT_EQ(log.count("error SendGrid returned 199"), 1) << log.text();
  EXPECT_EQ(log.count("error SendGrid returned 300"), 1);
  api.call("POST", "/_control", R"({"status": 422})");
  EXPECT_FALSE(billing::send_reconciliation_email(email, {.backend = "resend", .resend_api_key = "re_key"}));
  EXPECT_EQ(log.count("error Resend send failed: "), 1);

  // An unreachable service is a failed delivery, without the key in the text.
  env.set("QUILLMERE_SENDGRID_BASE_URL", "http://127.0.0.1:1");
  EXPECT_FALSE(billing::send_reconciliation_email(email, {.backend = "sendgrid"}));
  EXPECT_EQ(log.count("error SendGrid send failed: "), 1);
  // Searches everything logged since the test began, so the refused statuses and the failed
  // connection are covered together.
  EXPECT_EQ(log.text().find("SG.env-key"), std::string::npos);
  EXPECT_EQ(log.text().find("re_key"), std::string::npos);
}

// A certificate for "localhost" that the tests trust.
struct TestCertificate {
  TestCertificate() {
    const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                            "-subj /CN=localhost -addext subjectAltName=DNS:localhost -keyout '" +
                            key.string() + "' -out '" + cert.string() + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
    // Has to follow the openssl run, which creates the file; the paths are ready by then because
    // member initialisers run before the constructor body.
    pem = read_file(cert);
  }
  testsupport::TempDir dir;
  // Both paths read dir, so dir must stay declared above them: members are initialised in
  // declaration order, whatever the order in an initialiser list.
  fs::path cert = dir.path() / "cert.pem", key = dir.path() / "key.pem";
  std::string pem;
};

// One running fake server with its own log file, so blocks that create their own do not see each
// other's sessions.
struct SmtpFake {
  SmtpFake(const TestCertificate& tls, std::vector<std::string> flags)
      : log_path(dir.path() / "smtp.json"), fake("fake_smtp.py", with(tls, std::move(flags), log_path)) {}
  // Static because it runs while the object is still being constructed. It hands over file paths,
  // not contents, so the TestCertificate must exist when the server starts.
  static std::vector<std::string> with(const TestCertificate& tls, std::vector<std::string> flags,
                                       const fs::path& log) {
    flags.insert(flags.end(), {"--log", log.string(), "--cert", tls.cert.string(), "--key", tls.key.string()});
    return flags;
  }
  // Reads the file anew on each call, so the result is a snapshot; a send made afterwards needs
  // another call.
  Json log() const { return common::parse_json(read_file(log_path)); }
  // Order matters twice: fake is started with log_path, which lies under dir, and on destruction
  // fake goes first, before the directory it writes to.
  testsupport::TempDir dir;
  fs::path log_path;
  testsupport::PythonFake fake;
};

TEST_F(EmailDelivery, SmtpWithStartTlsDeliversBothParts) {
  TestCertificate tls;
  SmtpFake smtp(tls, {});
  const auto email = due_email();
  // The host must be "localhost" and the certificate must be passed along: the first satisfies the
  // name check, the second the trust check.
  EXPECT_TRUE(billing::send_reconciliation_email(
      email, {.backend = "smtp", .smtp_host = "localhost", .smtp_port = smtp.fake.port(), .smtp_username = "mailer",
              .smtp_password = "s3cret-pw", .from_address = "billing@example.org", .extra_ca_pem = tls.pem}))
      << log.text();
  const Json seen = smtp.log();
  ASSERT_EQ(seen["messages"].size(), 1u) << seen.dump();
  const Json& message = seen["messages"][0];
  EXPECT_TRUE(message["tls"].get<bool>());
  EXPECT_EQ(message["from"], "billing@example.org");
  EXPECT_EQ(message["to"], Json::array({"dev@example.com"}));
  // STARTTLS before the login; the login before the mail; QUIT at the end.
  std::vector<std::string> verbs;
  // Ten characters are just enough for "AUTH PLAIN" and cut off the credentials that follow it.
  for (const auto& line : seen["lines"]) verbs.push_back(line.get<std::string>().substr(0, 10));
  // The shortest full session has eight commands: EHLO, STARTTLS, EHLO again over TLS, AUTH, MAIL,
  // RCPT, DATA, QUIT. Hence STARTTLS at index 1 and AUTH at index 3.
  ASSERT_GE(verbs.size(), 8u);
  EXPECT_TRUE(verbs[1].starts_with("STARTTLS"));
  EXPECT_TRUE(verbs[3].starts_with("AUTH PLAIN"));
  EXPECT_TRUE(verbs.back().starts_with("QUIT"));

  // Parse the message as a mail reader would (Python's email package).
  testsupport::TempDir work;
  std::ofstream(work.path() / "m.eml", std::ios::binary) << message["data"].get<std::string>();
  // Uses an independent parser, so a mistake in composing the message is not hidden by a matching
  // one in reading it. It undoes the header encoding, the transfer encoding and the charset, which
  // lets the checks below compare with the original strings.
  const std::string script = "import email, json, sys\n"
                             "m = email.message_from_binary_file(open(sys.argv[1], 'rb'))\n"
                             "from email.header import decode_header, make_header\n"
                             "parts = [p for p in m.walk() if not p.is_multipart()]\n"
                             "print(json.dumps({'type': m.get_content_type(),"
                             " 'subject': str(make_header(decode_header(m['Subject']))),"
                             " 'parts': [[p.get_content_type(),"
                             " p.get_payload(decode=True).decode(p.get_content_charset())]"
                             " for p in parts]}))\n";
  std::ofstream(work.path() / "read.py") << script;
  const std::string out_path = (work.path() / "out.json").string();
  // Python's output is redirected to a file because std::system returns just the exit status. A
  // nonzero status stops the test before an incomplete result is parsed.
  ASSERT_EQ(std::system(("python3 '" + (work.path() / "read.py").string() + "' '" + (work.path() / "m.eml").string() +
                         "' > '" + out_path + "'")
                            .c_str()),
            0);
  const Json parsed = common::parse_json(read_file(out_path));
  EXPECT_EQ(parsed["type"], "multipart/alternative");
  EXPECT_EQ(parsed["subject"], email.subject);
  ASSERT_EQ(parsed["parts"].size(), 2u);
  EXPECT_EQ(parsed["parts"][0][0], "text/plain");
  EXPECT_EQ(parsed["parts"][1][0], "text/html");
  // Line ends travel as CRLF; the text is otherwise intact, em dashes included.
  EXPECT_EQ(common::replace_all(parsed["parts"][0][1].get<std::string>(), "\r\n", "\n"), email.body_text);
  EXPECT_EQ(common::replace_all(parsed["parts"][1][1].get<std::string>(), "\r\n", "\n"), email.body_html);
}

TEST_F(EmailDelivery, SmtpSessionsAndTheirFailures) {
  TestCertificate tls;
  const auto email = due_email();
  // Takes the server as an argument because each block starts its own on its own port; the
  // certificate and the e-mail are shared.
  auto send = [&](const SmtpFake& smtp, std::optional<std::string> user, std::optional<std::string> password,
                  std::string host = "localhost") {
    return billing::send_reconciliation_email(
        email, {.backend = "smtp", .smtp_host = host, .smtp_port = smtp.fake.port(), .smtp_username = user,
                .smtp_password = password, .extra_ca_pem = tls.pem});
  };
  {
    // A user name without a password (and the reverse) sends without a login.
    SmtpFake smtp(tls, {});
    // A login needs both parts. With one of them missing the mail still goes out, and the session
    // log must show no AUTH line.
    EXPECT_TRUE(send(smtp, "mailer", std::nullopt));
    EXPECT_TRUE(send(smtp, std::nullopt, "s3cret-pw"));
    const Json seen = smtp.log();
    EXPECT_EQ(seen["messages"].size(), 2u);
    for (const auto& line : seen["lines"]) EXPECT_FALSE(line.get<std::string>().starts_with("AUTH")) << line;
  }
  {
    // A wrong password, a server without STARTTLS on a submission port, a
    // certificate for another name, a refused message: each a failed
    // delivery with its one error line; the session still ends with QUIT.
    SmtpFake smtp(tls, {});
    // Counted as a difference, because the log belongs to the fixture and spans all blocks of this
    // test.
    const int before = log.count("error SMTP send failed: ");
    EXPECT_FALSE(send(smtp, "mailer", "wrong"));
    EXPECT_FALSE(send(smtp, std::nullopt, std::nullopt, "127.0.0.1"));  // the certificate names localhost
    EXPECT_EQ(log.count("error SMTP send failed: "), before + 2) << log.text();
    // 535 is the SMTP reply for failed authentication; the server's answer has to reach the log,
    // the password must not.
    EXPECT_NE(log.text().find("535"), std::string::npos);
    EXPECT_EQ(log.text().find("wrong"), std::string::npos);  // no credential in the error
    EXPECT_TRUE(smtp.log()["messages"].empty());
    // Sessions are logged in the order they ran, so index 4 is the fifth line of the first one,
    // the login that failed.
    EXPECT_EQ(smtp.log()["lines"][4], "QUIT");  // EHLO, STARTTLS, EHLO, AUTH, QUIT
  }
  {
    SmtpFake smtp(tls, {"--no-starttls"});
    // No credentials are involved, yet the send is refused: on a port other than 25, a server that
    // does not offer STARTTLS is enough to stop it.
    EXPECT_FALSE(send(smtp, std::nullopt, std::nullopt));
    EXPECT_NE(log.text().find("SMTP send failed: STARTTLS extension not supported by server."), std::string::npos);
  }
  {
    SmtpFake smtp(tls, {"--reject-data"});
    // The server refuses after the message data; its 554 reply has to appear in the log.
    EXPECT_FALSE(send(smtp, std::nullopt, std::nullopt));
    EXPECT_NE(log.text().find("554"), std::string::npos);
  }
  // Nobody listening.
  EXPECT_FALSE(billing::send_reconciliation_email(email, {.backend = "smtp", .smtp_host = "127.0.0.1",
                                                          .smtp_port = 1}));
}

TEST_F(EmailDelivery, PortTwentyFiveStaysPlainOnlyWithoutCredentials) {
  TestCertificate tls;
  const auto email = due_email();
  // Gives nullptr when the server cannot start, so the caller can decide between a skip and a
  // failure. Binding a port below 1024 needs extra privileges on many systems.
  auto on_port_25 = [&](std::vector<std::string> flags) -> std::unique_ptr<SmtpFake> {
    flags.insert(flags.end(), {"--port", "25"});
    try {
      return std::make_unique<SmtpFake>(tls, flags);
    } catch (const std::exception&) {
      return nullptr;  // not allowed to bind port 25 here, or it is taken
    }
  };
  auto send = [&](std::optional<std::string> user, std::optional<std::string> password) {
    return billing::send_reconciliation_email(
        email, {.backend = "smtp", .smtp_host = "localhost", .smtp_port = 25, .smtp_username = user,
                .smtp_password = password, .extra_ca_pem = tls.pem});
  };
  {
    // Lives in an inner scope so that this server is gone, and port 25 free again, before the
    // second one starts below.
    auto smtp = on_port_25({"--no-starttls"});
    if (!smtp) GTEST_SKIP() << "port 25 cannot be bound";
    // Without credentials the session stays unencrypted.
    EXPECT_TRUE(send(std::nullopt, std::nullopt)) << log.text();
    ASSERT_EQ(smtp->log()["messages"].size(), 1u);
    EXPECT_FALSE(smtp->log()["messages"][0]["tls"].get<bool>());
    // With them, a server without STARTTLS never sees the login.
    EXPECT_FALSE(send("mailer", "s3cret-pw"));
    EXPECT_NE(log.text().find("error SMTP send failed: STARTTLS extension not supported by server."),
              std::string::npos)
        << log.text();
    for (const auto& line : smtp->log()["lines"]) EXPECT_FALSE(line.get<std::string>().starts_with("AUTH")) << line;
    EXPECT_EQ(smtp->log()["messages"].size(), 1u);
  }
  auto smtp = on_port_25({});
  // A failure and not a skip this time, since the first server has just shown that the port can be
  // bound.
  ASSERT_TRUE(smtp);
  // With STARTTLS on offer, the same credentials go through, and the upgrade is the second
  // command, ahead of the login.
  EXPECT_TRUE(send("mailer", "s3cret-pw")) << log.text();
  const Json seen = smtp->log();
  ASSERT_EQ(seen["messages"].size(), 1u);
  EXPECT_TRUE(seen["messages"][0]["tls"].get<bool>());
  EXPECT_EQ(seen["lines"][1], "STARTTLS");
}

TEST(SmtpSession, ASilentServerEndsAtTheSessionTimeOut) {
  // A listener that never accepts: the connection completes in the kernel,
  // and no greeting ever comes.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port field is still zero, so the kernel picks a free one; getsockname() below reads it
  // back, in network byte order.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  billing::SmtpDelivery delivery;
  delivery.host = "127.0.0.1";
  delivery.port = ntohs(address.sin_port);
  delivery.envelope_from = "a@example.org";
  delivery.envelope_to = "b@example.org";
  delivery.timeout = std::chrono::milliseconds(300);
  const auto started = std::chrono::steady_clock::now();
  try {
    billing::send_smtp(delivery);
    ADD_FAILURE() << "delivered to a silent server";
  } catch (const billing::SmtpError& e) {
    EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos) << e.what();
  }
  // Far above the 300 ms set for the session, which leaves room for a slow machine, yet low enough
  // to catch a client that ignores the setting.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  ::close(listener);
}

TEST(SmtpMessage, EncodingsAndRefusals) {
  // Pure ASCII passes unchanged; the em dash in the next subject forces the base64 form with its
  // charset label.
  EXPECT_EQ(billing::encode_header_value("Plain subject"), "Plain subject");
  const std::string subject = "Your Tessary reconciliation for Mai — 2026";
  const std::string encoded = billing::encode_header_value(subject);
  EXPECT_TRUE(encoded.starts_with("=?utf-8?b?")) << encoded;
  // "=" becomes =3D because it starts an escape. A space or tab is escaped just at the end of a
  // line, where transport may strip it: the first space turns into =20 and the last tab into =09,
  // while the tab between c and d stays. Line feeds become CRLF.
  EXPECT_EQ(billing::quoted_printable("a=b \nc\td\t\n"), "a=3Db=20\r\nc\td=09\r\n");
  // The em dash is three bytes in UTF-8, E2 80 94, and each is escaped on its own.
  EXPECT_EQ(billing::quoted_printable("— x"), "=E2=80=94 x");
  const std::string long_line(100, 'x');
  const std::string wrapped = billing::quoted_printable(long_line);
  // An encoded line may hold 76 characters: 75 of text plus the "=" that marks a soft break, so
  // 100 characters split into 75 and 25.
  EXPECT_EQ(wrapped, std::string(75, 'x') + "=\r\n" + std::string(25, 'x'));
  // A line break in the subject would end that header and turn "Bcc: x@y" into a header of its
  // own, so composing refuses it.
  EXPECT_THROW(billing::compose_alternative_message("a\r\nBcc: x@y", "f@x", "t@x", "", ""), billing::SmtpError);
  billing::SmtpDelivery injected;
  // The same rule for the envelope: the line break would end the MAIL command and begin a second
  // RCPT.
  injected.envelope_from = "a@x>\r\nRCPT TO:<evil@y";
  EXPECT_THROW(billing::send_smtp(injected), billing::SmtpError);
}

}  // namespace
