// The reconciliation e-mail: what one billing cycle saved against what the
// subscription cost, and whether a credit goes onto the next invoice,
// rendered as plain text and HTML, and delivered through SendGrid, Resend
// or SMTP, or only logged when no method is configured.
//
// Logs through "billing.email_notify". Keys and passwords never reach a log
// or an error text.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "billing/credit.hpp"
#include "billing/reconcile.hpp"

namespace billing {

inline constexpr const char* EMAIL_LOGGER = "billing.email_notify";

struct ReconciliationEmail {
  std::string to_address;
  std::string subject;
  std::string body_text;
  /// A complete HTML document.
  std::string body_html;
};

/// Subject "Your Tessary reconciliation for <month_label>", the fifteen-line
/// plain text (the five amounts' "$" in one column) and the HTML card, in
/// the variant the credit's `is_due` chooses. Amounts show two decimals,
/// rounded from the binary value with exact ties to even. Pure.
ReconciliationEmail render_reconciliation_email(const std::string& user_email, const std::string& month_label,
                                                const CycleSavings& savings, const Credit& credit);

/// The HTML body. The month label, credit line and footer are inserted as
/// they are (only this module's callers supply them); line feeds of the
/// footer become "<br>".
std::string _render_html(const std::string& month_label, const CycleSavings& savings, const Credit& credit,
                         const std::string& credit_line, const std::string& footer);

/// Raised when the chosen mail API has no key from the option or the
/// environment; what() names the variable.
class MissingSettingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SendOptions {
  /// "sendgrid", "resend" or "smtp" (exactly); absent or empty:
  /// $TESSARY_EMAIL_BACKEND, read at every call; anything else only logs.
  std::optional<std::string> backend;
  /// Absent or empty: $SENDGRID_API_KEY / $RESEND_API_KEY.
  std::optional<std::string> sendgrid_api_key;
  std::optional<std::string> resend_api_key;
  std::string smtp_host = "localhost";
  int smtp_port = 587;
  std::optional<std::string> smtp_username;
  std::optional<std::string> smtp_password;
  /// Absent: default_from_address().
  std::optional<std::string> from_address;
  /// Extra PEM certificates to trust besides the system store (tests).
  std::string extra_ca_pem;
};

/// The sender of every method: $QUILLMERE_EMAIL_FROM, else
/// "no-reply@tessary.app".
std::string default_from_address();
/// The mail APIs' addresses: $QUILLMERE_SENDGRID_BASE_URL (default
/// "https://api.sendgrid.com") and $QUILLMERE_RESEND_BASE_URL (default
/// "https://api.resend.com"), read at every call.
std::string sendgrid_base_url();
std::string resend_base_url();

/// Delivers `email` by the chosen method; true when delivered, and in the
/// no-op mode. A failed delivery is logged and returns false; only a
/// missing mail-API key throws (MissingSettingError, nothing sent or
/// logged). Blocks the calling thread (each call or session at most 30 s).
bool send_reconciliation_email(const ReconciliationEmail& email, const SendOptions& options = {});

bool _send_sendgrid(const ReconciliationEmail& email, const std::string& api_key, const std::string& from_address,
                    const std::string& extra_ca_pem = {});
bool _send_resend(const ReconciliationEmail& email, const std::string& api_key, const std::string& from_address,
                  const std::string& extra_ca_pem = {});
bool _send_smtp(const ReconciliationEmail& email, const std::string& host, int port,
                const std::optional<std::string>& username, const std::optional<std::string>& password,
                const std::string& from_address, const std::string& extra_ca_pem = {});

}  // namespace billing
