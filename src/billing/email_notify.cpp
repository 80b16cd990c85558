/*
 * Renders the e-mail for one billing cycle and hands it to one of three carriers, or just logs it.
 * render_reconciliation_email picks the wording from Credit::is_due once and puts the same two
 * strings into the plain text and the HTML. send_reconciliation_email settles the method, sender
 * and key, then calls the matching _send_ function, which builds the carrier's own form of the
 * mail and turns a std::exception into a logged error and false. A missing key is raised before
 * that function is entered, so it reaches the caller.
 */
#include "billing/email_notify.hpp"

#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "billing/smtp.hpp"
#include "common/json_text.hpp"
#include "common/logging.hpp"
#include "common/net/http.hpp"
#include "common/pytext.hpp"
#include "core/pricing/http_fetch.hpp"

namespace billing {

namespace net = common::net;
using Json = nlohmann::ordered_json;

namespace {

std::shared_ptr<spdlog::logger> log() { return common::named_logger(EMAIL_LOGGER); }

// Used for each of the four HTTP timeouts and for the SMTP delivery alike.
constexpr std::chrono::seconds kServiceTimeout{30};

// Two decimals from the binary value, exact ties to even (0.125 -> 0.12).
std::string money(double usd) { return fmt::format("{:.2f}", common::py_round(usd, 2)); }

std::string row(const char* label, double usd, const char* note = nullptr) {
  // Padding the label to 19 characters after two spaces puts the "$" behind 21 characters in each
  // row. A longer label isn't cut; it would push its "$" out of the column.
  std::string line = fmt::format("  {:<19}${}", label, money(usd));
  if (note != nullptr) line += std::string("  ") + note;
  return line + "\n";
}

// The two passages that depend on whether a credit is due; the rest of the mail has the same
// wording in both cases.
struct Variant {
  std::string credit_line;
  std::string footer;
};

Variant variant_for(const CycleSavings& savings, const Credit& credit) {
  if (credit.is_due()) {
    return {"Credit on next invoice: $" + money(credit.credit_usd),
            "Your dashboard remains active. Tessary learns and improves with use;\n"
            "next month's savings should grow as your project state densifies."};
  }
  // The savings figure comes from `savings` and the price from `credit`. Nothing here checks that
  // they belong together, so the caller must pass a Credit computed for the same cycle.
  return {"No credit due — your savings ($" + money(savings.total_usd()) + ") exceeded your subscription ($" +
              money(credit.subscription_usd) + ").",
          "You're net positive this month! Your savings exceeded your subscription cost.\n"
          "Keep using Tessary — your project knowledge is compounding."};
}

std::optional<std::string> env(const char* name) {
  // The value is copied at once, since a later change to the environment may invalidate getenv's
  // pointer. An unset variable gives nullopt, one set to nothing an empty string.
  const char* value = std::getenv(name);
  return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

bool given(const std::optional<std::string>& value) { return value && !value->empty(); }

// One JSON POST to a mail API; the answer as it came. Throws the client's
// transport errors (their texts carry no headers, so no key).
net::ClientResponse post_json(const std::string& url, const std::string& api_key, const Json& body,
                              const std::string& extra_ca_pem) {
  // An HTTP error status isn't judged here; it comes back in the answer, and each caller tests for
  // 2xx itself.
  net::ClientRequest request{.method = "POST", .url = url};
  request.headers.set("Authorization", "Bearer " + api_key);
  request.headers.set("Content-Type", "application/json");
  request.body = common::dumps(body, common::json_style::compact);
  request.timeouts = {.connect = kServiceTimeout, .read = kServiceTimeout, .write = kServiceTimeout,
                      .pool = kServiceTimeout};
  return net::fetch_blocking(std::move(request),
                             net::BlockingFetchOptions{.body_limit = 1u << 20, .extra_ca_pem = extra_ca_pem});
}

}  // namespace

std::string _render_html(const std::string& month_label, const CycleSavings& savings, const Credit& credit,
                         const std::string& credit_line, const std::string& footer) {
  // Orange when a credit is due, green otherwise. It's the same test variant_for makes, so colour
  // and wording agree as long as the caller passes the strings of that variant.
  const char* colour = credit.is_due() ? "#e67e22" : "#2ecc71";
  // Serves the three savings rows, which carry a note. The total and subscription rows have none
  // and are written out below.
  auto amount_row = [](const char* label, double usd, const char* note) {
    return fmt::format(
        "      <tr><td class=\"label\">{}</td><td class=\"amount\">${} <small>{}</small></td></tr>\n", label,
        money(usd), note);
  };
  std::string html;
  html += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n  <meta charset=\"utf-8\">\n";
  html += "  <title>Tessary Reconciliation</title>\n  <style>\n";
  html += "    body { font-family: -apple-system, BlinkMacSystemFont, 'Segoe UI', sans-serif; background: #f9f9f9;"
          " margin: 0; padding: 20px; }\n";
  html += "    .card { background: #fff; border-radius: 8px; max-width: 540px; margin: 0 auto; padding: 32px;"
          " box-shadow: 0 2px 8px rgba(0,0,0,.08); }\n";
  html += "    h1 { font-size: 1.2rem; color: #111; margin-bottom: 24px; }\n";
  html += "    table { width: 100%; border-collapse: collapse; margin-bottom: 16px; }\n";
  html += "    td { padding: 6px 0; color: #333; font-size: .95rem; }\n";
  html += "    td.label { color: #666; }\n";
  html += "    td.amount { text-align: right; font-variant-numeric: tabular-nums; }\n";
  html += "    .divider { border-top: 1px solid #eee; margin: 12px 0; }\n";
  // This line alone of the style sheet goes through fmt, so its literal braces are doubled; in the
  // plain strings around it they stay single.
  html += fmt::format("    .credit-line {{ font-size: 1rem; font-weight: 600; color: {}; margin: 16px 0; }}\n", colour);
  html += "    .footer { margin-top: 24px; font-size: .85rem; color: #888; }\n";
  html += "  </style>\n</head>\n<body>\n  <div class=\"card\">\n";
  html += "    <h1>Tessary — " + month_label + " reconciliation</h1>\n";
  html += "    <table>\n";
  html += amount_row("Input savings", savings.input_savings_usd, "measured");
  html += amount_row("Cache savings", savings.cache_savings_usd, "measured");
  html += amount_row("Output savings", savings.output_savings_usd, "cohort-measured");
  html += "    </table>\n    <div class=\"divider\"></div>\n    <table>\n";
  html += "      <tr><td class=\"label\"><strong>Total savings</strong></td><td class=\"amount\"><strong>$" +
          money(savings.total_usd()) + "</strong></td></tr>\n";
  html += "      <tr><td class=\"label\">Subscription</td><td class=\"amount\">$" + money(credit.subscription_usd) +
          "</td></tr>\n";
  html += "    </table>\n";
  html += "    <div class=\"credit-line\">" + credit_line + "</div>\n";
  // HTML shows a line feed as a mere space, so the footer's two lines need an explicit break. The
  // plain text uses the footer unchanged.
  html += "    <div class=\"footer\">" + common::replace_all(footer, "\n", "<br>") + "</div>\n";
  html += "    <div class=\"footer\" style=\"margin-top:12px\">— The Tessary Team</div>\n";
  html += "  </div>\n</body>\n</html>\n";
  return html;
}

ReconciliationEmail render_reconciliation_email(const std::string& user_email, const std::string& month_label,
                                                const CycleSavings& savings, const Credit& credit) {
  const std::string subject = "Your Tessary reconciliation for " + month_label;
  // Chosen once and used for both bodies, so the text and HTML parts can't tell the reader
  // different things.
  const Variant v = variant_for(savings, credit);
  std::string text;
  // This line belongs to the body text and is the first of its fifteen. The carriers take the
  // mail's real subject from the separate `subject` field.
  text += "Subject: " + subject + "\n";
  text += "\n";
  text += "This cycle:\n";
  text += row("Input savings:", savings.input_savings_usd, "(measured)");
  text += row("Cache savings:", savings.cache_savings_usd, "(measured)");
  text += row("Output savings:", savings.output_savings_usd, "(cohort-measured)");
  text += row("Total savings:", savings.total_usd());
  text += row("Subscription:", credit.subscription_usd);
  text += "\n";
  text += v.credit_line + "\n";
  text += "\n";
  text += v.footer + "\n";
  text += "\n";
  text += "— The Tessary Team\n";
  // The order must follow the fields of ReconciliationEmail: address, subject, text, HTML. All
  // four are strings, so a swap would still compile.
  return {user_email, subject, text, _render_html(month_label, savings, credit, v.credit_line, v.footer)};
}

std::string default_from_address() {
  // The result serves as "from" in the API requests, and in SMTP as both the envelope sender and
  // the message's From.
  return core::pricing::env_or("QUILLMERE_EMAIL_FROM", "no-reply@tessary.app");
}
std::string sendgrid_base_url() {
  // Only the base address: _send_sendgrid joins "/v3/mail/send" to it, so an override leaves that
  // path out.
  return core::pricing::env_or("QUILLMERE_SENDGRID_BASE_URL", "https://api.sendgrid.com");
}
std::string resend_base_url() {
  // Likewise a base, to which _send_resend joins "/emails".
  return core::pricing::env_or("QUILLMERE_RESEND_BASE_URL", "https://api.resend.com");
}

bool _send_sendgrid(const ReconciliationEmail& email, const std::string& api_key, const std::string& from_address,
                    const std::string& extra_ca_pem) {
  // Building the JSON is inside the try as well, so an exception there also ends as false.
  // nlohmann reads a braced list of string-led pairs as an object, which is why the lists are
  // spelled Json::array.
  try {
    // The mail API wants the plain part first.
    const Json mail = {
        {"personalizations", Json::array({Json{{"to", Json::array({Json{{"email", email.to_address}}})}}})},
        {"from", Json{{"email", from_address}}},
        {"subject", email.subject},
        {"content", Json::array({Json{{"type", "text/plain"}, {"value", email.body_text}},
                                 Json{{"type", "text/html"}, {"value", email.body_html}}})}};
    const auto answer = post_json(core::pricing::join_base_url(sendgrid_base_url(), "/v3/mail/send"),
                                  api_key, mail, extra_ca_pem);
    // Any 2xx counts as delivered. For other answers only the status is logged, not the body.
    if (answer.status >= 200 && answer.status < 300) return true;
    log()->error("SendGrid returned {}", answer.status);
    return false;
  } catch (const std::exception& e) {
    log()->error("SendGrid send failed: {}", e.what());
    return false;
  }
}

bool _send_resend(const ReconciliationEmail& email, const std::string& api_key, const std::string& from_address,
                  const std::string& extra_ca_pem) {
  try {
    const Json mail = {{"from", from_address},
                       {"to", Json::array({email.to_address})},
                       {"subject", email.subject},
                       {"html", email.body_html},
                       {"text", email.body_text}};
    const auto answer = post_json(core::pricing::join_base_url(resend_base_url(), "/emails"), api_key,
                                  mail, extra_ca_pem);
    if (answer.status < 200 || answer.status > 299) {
      // Thrown to land in the catch below, so a refused mail and a transport error share one log
      // line and one return.
      throw std::runtime_error("Resend answered HTTP " + std::to_string(answer.status));
    }
    return true;
  } catch (const std::exception& e) {
    log()->error("Resend send failed: {}", e.what());
    return false;
  }
}

bool _send_smtp(const ReconciliationEmail& email, const std::string& host, int port,
                const std::optional<std::string>& username, const std::optional<std::string>& password,
                const std::string& from_address, const std::string& extra_ca_pem) {
  try {
    // Checked before the cast, which would silently turn 70000 into 4464. The throw is caught
    // below, so a bad port is logged and returns false like a failed delivery.
    if (port < 0 || port > 65535) throw std::out_of_range("port must be 0-65535");
    SmtpDelivery delivery;
    delivery.host = host;
    delivery.port = static_cast<std::uint16_t>(port);
    // Passed on as given, absent or not; unlike the API keys, these have no environment fallback.
    delivery.username = username;
    delivery.password = password;
    delivery.envelope_from = from_address;
    delivery.envelope_to = email.to_address;
    delivery.message =
        compose_alternative_message(email.subject, from_address, email.to_address, email.body_text, email.body_html);
    delivery.timeout = kServiceTimeout;
    delivery.extra_ca_pem = extra_ca_pem;
    // Success is the absence of an exception: there is no status to test.
    send_smtp(delivery);
    return true;
  } catch (const std::exception& e) {
    log()->error("SMTP send failed: {}", e.what());
    return false;
  }
}

bool send_reconciliation_email(const ReconciliationEmail& email, const SendOptions& options) {
  // An empty option falls through to the environment, and an unset variable to "noop". That word
  // isn't compared anywhere; it simply matches none of the three names below.
  const std::string method = given(options.backend) ? *options.backend : env("TESSARY_EMAIL_BACKEND").value_or("noop");
  // Only an absent address is replaced. An empty one is kept, unlike an empty backend or key
  // option.
  const std::string from = options.from_address.value_or(default_from_address());
  // Called only in the branch of the chosen API, so sending through Resend doesn't require a
  // SendGrid key. Only an unset variable throws; one set to an empty string is returned as it is.
  auto key = [](const std::optional<std::string>& option, const char* variable) {
    if (given(option)) return *option;
    const auto value = env(variable);
    if (!value) throw MissingSettingError(std::string(variable) + " is not set");
    return *value;
  };
  if (method == "sendgrid") {
    return _send_sendgrid(email, key(options.sendgrid_api_key, "SENDGRID_API_KEY"), from, options.extra_ca_pem);
  }
  if (method == "resend") {
    return _send_resend(email, key(options.resend_api_key, "RESEND_API_KEY"), from, options.extra_ca_pem);
  }
  if (method == "smtp") {
    return _send_smtp(email, options.smtp_host, options.smtp_port, options.smtp_username, options.smtp_password, from,
                      options.extra_ca_pem);
  }
  // The names above match exactly, so "SendGrid" with capitals also ends here: logged, not sent,
  // and reported as true.
  log()->info("email_notify [noop] would send '{}' to {}", email.subject, email.to_address);
  return true;
}

}  // namespace billing
