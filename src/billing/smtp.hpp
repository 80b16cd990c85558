// Mail over SMTP: a MIME multipart/alternative message (plain text first,
// then HTML, both UTF-8 in quoted-printable; a non-ASCII subject encoded
// per RFC 2047) and one delivery session (EHLO, STARTTLS, AUTH PLAIN or
// LOGIN, MAIL/RCPT/DATA with dot-stuffing, QUIT also after a failure).
//
// Credentials never cross an unencrypted session: whenever a user name and
// a password are given, STARTTLS comes first, whatever the port. Without
// credentials port 25 stays unencrypted; every other port uses STARTTLS.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace billing {

/// A failed session: the server's refusal ("535 5.7.8 ...") or a transport
/// failure. Never carries a credential.
class SmtpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The message as one text with CRLF line ends. Throws SmtpError when a
/// header value holds a line break.
std::string compose_alternative_message(const std::string& subject, const std::string& from, const std::string& to,
                                        const std::string& body_text, const std::string& body_html);

/// Quoted-printable (RFC 2045) of UTF-8 text: line ends become CRLF, lines
/// are cut at 76 characters with soft breaks.
std::string quoted_printable(const std::string& text);

/// An unstructured header value: as is when printable ASCII, otherwise one
/// or more RFC 2047 "=?utf-8?b?...?=" words.
std::string encode_header_value(const std::string& value);

struct SmtpDelivery {
  std::string host = "localhost";
  std::uint16_t port = 587;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::string envelope_from;
  std::string envelope_to;
  /// The whole message (compose_alternative_message).
  std::string message;
  /// For the whole session, connect included.
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  /// Extra PEM certificates to trust besides the system store (tests).
  std::string extra_ca_pem;
};

/// Delivers one message to one recipient. Throws SmtpError.
void send_smtp(const SmtpDelivery& delivery);

}  // namespace billing
