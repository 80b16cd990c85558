/*
 * Builds a two-part mail as text and delivers it in one SMTP session. compose_alternative_message
 * joins the encoded headers and two quoted-printable bodies, and its result is what SmtpDelivery
 * carries as the message. send_smtp checks the envelope addresses, then a Session runs greeting,
 * EHLO, TLS, login, envelope, data and QUIT in that order over one stream. The sets filled by ehlo
 * decide whether TLS and login can go ahead. Stream failures leave send_smtp as SmtpError.
 */
#include "billing/smtp.hpp"

#include <unistd.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "common/crypto.hpp"
#include "common/net/line_stream.hpp"
#include "common/pytext.hpp"

namespace billing {

namespace {

bool has_line_break(const std::string& value) { return value.find_first_of("\r\n") != std::string::npos; }

std::string boundary() {
  // Two draws of eight hex digits after the five-character prefix give 21 characters, well under
  // the 70 that MIME allows for a boundary.
  std::random_device random;
  // "=_" never occurs in quoted-printable text, so no part can hold it.
  return fmt::format("=_qs_{:08x}{:08x}", random(), random());
}

}  // namespace

std::string quoted_printable(const std::string& text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  std::size_t from = 0;
  // The comparison includes the end, so text that ends in a line break gets one more, empty, last
  // line: "a\n" becomes "a\r\n". Empty text passes once and yields nothing.
  while (from <= text.size()) {
    std::size_t end = text.find('\n', from);
    const bool last = end == std::string::npos;
    if (last) end = text.size();
    std::string_view line(text.data() + from, end - from);
    // Only the CR of a CRLF pair, or one at the very end of the text, is dropped; a CR inside a
    // line is encoded as "=0D".
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string current;
    for (std::size_t i = 0; i < line.size(); ++i) {
      const auto c = static_cast<unsigned char>(line[i]);
      // A blank at the end of a line may be stripped on the way, so it is encoded: "a " becomes
      // "a=20". Blanks elsewhere stay as they are.
      const bool trailing_blank = (c == ' ' || c == '\t') && i + 1 == line.size();
      std::string token;
      if (((c >= 33 && c <= 126) && c != '=') || ((c == ' ' || c == '\t') && !trailing_blank)) {
        token.push_back(static_cast<char>(c));
      } else {
        token = {'=', hex[c >> 4], hex[c & 15]};
      }
      // 76 characters at most, the soft break's "=" included.
      if (current.size() + token.size() > 75) {
        // The token moves whole to the next line, so an escape such as "=C3" is never cut. With 74
        // characters collected and a three-character token, 77 exceeds 75, and the line ends at 74
        // plus the "=".
        out += current + "=\r\n";
        current.clear();
      }
      current += token;
    }
    out += current;
    if (last) break;
    out += "\r\n";
    from = end + 1;
  }
  return out;
}

std::string encode_header_value(const std::string& value) {
  // A byte from 0x80 up fails this test whether char is signed (negative) or unsigned (above 126).
  const bool plain = std::all_of(value.begin(), value.end(), [](char c) { return c >= 32 && c <= 126; });
  if (plain) return value;
  // Words of at most 45 bytes (60 base64 characters), never splitting a
  // UTF-8 sequence, folded onto continuation lines.
  std::string out;
  std::size_t from = 0;
  while (from < value.size()) {
    // 45 bytes encode to 60 characters without padding; with the 12 of the wrapper a word has 72,
    // under the RFC 2047 limit of 75. If byte 45 continues a character that starts at byte 44, the
    // cut moves back to 44.
    std::size_t end = std::min(value.size(), from + 45);
    while (end < value.size() && end > from && (static_cast<unsigned char>(value[end]) & 0xC0) == 0x80) --end;
    if (!out.empty()) out += "\r\n ";
    out += "=?utf-8?b?" + common::base64_encode(std::string_view(value).substr(from, end - from)) + "?=";
    from = end;
  }
  return out;
}

std::string compose_alternative_message(const std::string& subject, const std::string& from, const std::string& to,
                                        const std::string& body_text, const std::string& body_html) {
  for (const std::string* value : {&subject, &from, &to}) {
    if (has_line_break(*value)) throw SmtpError("header value holds a line break");
  }
  const std::string b = boundary();
  std::string out;
  out += "Content-Type: multipart/alternative; boundary=\"" + b + "\"\r\n";
  out += "MIME-Version: 1.0\r\n";
  out += "Subject: " + encode_header_value(subject) + "\r\n";
  out += "From: " + encode_header_value(from) + "\r\n";
  out += "To: " + encode_header_value(to) + "\r\n";
  out += "\r\n";
  // Readers of multipart/alternative pick the last part they can show, so the HTML must follow the
  // plain text.
  for (const auto& [type, body] : {std::pair<const char*, const std::string*>{"text/plain", &body_text},
                                   std::pair<const char*, const std::string*>{"text/html", &body_html}}) {
    out += "--" + b + "\r\n";
    out += std::string("Content-Type: ") + type + "; charset=\"utf-8\"\r\n";
    out += "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
    // This CRLF belongs to the boundary line that follows, so a body needs no line break of its
    // own at the end.
    out += quoted_printable(*body) + "\r\n";
  }
  out += "--" + b + "--\r\n";
  return out;
}

namespace {

struct Reply {
  int code = 0;
  std::vector<std::string> lines;
  std::string text() const {
    std::string joined;
    for (const auto& line : lines) joined += (joined.empty() ? "" : " ") + line;
    return joined;
  }
};

class Session {
 public:
  // The deadline is fixed once, when the session is built, so time spent in one step is missing
  // from the later ones. The delivery is kept by reference and must outlive the session.
  explicit Session(const SmtpDelivery& d)
      : d_(d), stream_(d.host, d.port, common::net::LineStream::Clock::now() + d.timeout) {}

  Reply reply() {
    Reply r;
    while (true) {
      const std::string line = stream_.read_line();
      const auto digit = [](char c) { return c >= '0' && c <= '9'; };
      if (line.size() < 3 || !std::all_of(line.begin(), line.begin() + 3, digit)) {
        throw SmtpError("malformed SMTP reply from " + d_.host);
      }
      // The three characters were just checked to be digits, so the conversion cannot throw.
      r.code = std::stoi(line.substr(0, 3));
      r.lines.push_back(line.size() > 4 ? line.substr(4) : "");
      // A "-" after the code announces another line: "250-host" continues, while "250 AUTH PLAIN"
      // or a bare "250" ends the reply. The code kept is that of the last line.
      if (line.size() < 4 || line[3] != '-') return r;
    }
  }

  // Sends `line` and wants a reply of one of the `ok` codes. `shown` names
  // the command in an error (a credential line is never shown).
  Reply command(const std::string& line, std::initializer_list<int> ok, const std::string& shown) {
    stream_.write(line + "\r\n");
    return expect(ok, shown);
  }

  // Reads a reply without sending anything, which the greeting and the answer to the message data
  // need. The error text quotes the server's reply and the given label, not the line that was
  // sent.
  Reply expect(std::initializer_list<int> ok, const std::string& shown) {
    Reply r = reply();
    if (std::find(ok.begin(), ok.end(), r.code) == ok.end()) {
      throw SmtpError(fmt::format("{} {} (after {})", r.code, r.text(), shown));
    }
    return r;
  }

  void ehlo() {
    const Reply r = command("EHLO " + local_name(), {250}, "EHLO");
    // Cleared because ehlo runs again after STARTTLS, and what the server offered before
    // encryption must not carry over.
    extensions_.clear();
    auth_.clear();
    for (std::size_t i = 1; i < r.lines.size(); ++i) {
      const auto words = common::split_whitespace(r.lines[i]);
      if (words.empty()) continue;
      std::string keyword = common::ascii_lower(words[0]);
      std::vector<std::string> args(words.begin() + 1, words.end());
      if (keyword.starts_with("auth=")) {  // the old form "AUTH=LOGIN PLAIN"
        args.insert(args.begin(), keyword.substr(5));
        keyword = "auth";
      }
      extensions_.insert(keyword);
      if (keyword == "auth") {
        for (const auto& a : args) auth_.insert(common::ascii_lower(a));
      }
    }
  }

  void run() {
    expect({220}, "the greeting");
    ehlo();
    // Both values must be present and non-empty; a user name alone means the session does not log
    // in.
    const bool credentials = d_.username && !d_.username->empty() && d_.password && !d_.password->empty();
    if (d_.port != 25 || credentials) {
      if (!extensions_.contains("starttls")) throw SmtpError("STARTTLS extension not supported by server.");
      command("STARTTLS", {220}, "STARTTLS");
      stream_.start_tls(d_.extra_ca_pem);
      // The TLS session starts afresh, and login reads the methods gathered by this second EHLO.
      ehlo();
    }
    if (credentials) login(*d_.username, *d_.password);
    command("MAIL FROM:<" + d_.envelope_from + ">", {250}, "MAIL FROM");
    command("RCPT TO:<" + d_.envelope_to + ">", {250, 251}, "RCPT TO");
    command("DATA", {354}, "DATA");
    // Written directly, not through command(): the stuffed text already ends with the line holding
    // a single dot that closes the data.
    stream_.write(dot_stuffed(d_.message));
    expect({250}, "the message");
    quit();
  }

  // Ends the session; after a failure as well, when the connection still
  // takes it.
  void quit() noexcept {
    // Errors are swallowed here, so a failing QUIT after the message was accepted does not turn a
    // delivered mail into a reported failure.
    try {
      command("QUIT", {221}, "QUIT");
    } catch (...) {
    }
    stream_.close();
  }

 private:
  static std::string local_name() {
    char name[256] = {};
    // The buffer is zeroed and its last byte withheld, so the name is terminated even when it is
    // cut. A name such as "my_host" holds a character outside the accepted set and is replaced by
    // "localhost".
    if (gethostname(name, sizeof name - 1) != 0) return "localhost";
    const std::string text(name);
    const bool usable = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
    });
    return usable ? text : "localhost";
  }

  static std::string dot_stuffed(const std::string& message) {
    std::string out;
    bool line_start = true;
    for (std::size_t i = 0; i < message.size(); ++i) {
      const char c = message[i];
      // A line that begins with a dot gets a second one, or the server could take it for the end
      // of the data. "a\n.b" goes out as "a\r\n..b\r\n.\r\n": the bare line feed gains its CR and
      // the unfinished last line is closed.
      if (line_start && c == '.') out.push_back('.');
      if (c == '\n' && (i == 0 || message[i - 1] != '\r')) out.push_back('\r');
      out.push_back(c);
      line_start = c == '\n';
    }
    if (!line_start) out += "\r\n";
    return out + ".\r\n";
  }

  void login(const std::string& user, const std::string& password) {
    if (!extensions_.contains("auth")) throw SmtpError("SMTP AUTH extension not supported by server.");
    if (auth_.contains("plain")) {
      // PLAIN wants a zero byte, the user, a zero byte and the password. The first is built as a
      // one-character string because the literal "\0" would convert to an empty one.
      const std::string token = common::base64_encode(std::string(1, '\0') + user + '\0' + password);
      command("AUTH PLAIN " + token, {235}, "AUTH PLAIN");
    } else if (auth_.contains("login")) {
      // LOGIN takes user and password in separate steps, each sent after a 334 prompt; only the
      // password's reply must be 235.
      command("AUTH LOGIN", {334}, "AUTH LOGIN");
      command(common::base64_encode(user), {334}, "AUTH LOGIN");
      command(common::base64_encode(password), {235}, "AUTH LOGIN");
    } else {
      throw SmtpError("No suitable authentication method found.");
    }
  }

  const SmtpDelivery& d_;
  common::net::LineStream stream_;
  std::set<std::string> extensions_;
  std::set<std::string> auth_;
};

}  // namespace

void send_smtp(const SmtpDelivery& delivery) {
  // The addresses are pasted between "<" and ">" in MAIL FROM and RCPT TO, so these characters
  // would change the command itself. The check comes before any connection is opened.
  for (const std::string* address : {&delivery.envelope_from, &delivery.envelope_to}) {
    if (has_line_break(*address) || address->find_first_of("<>") != std::string::npos) {
      throw SmtpError("envelope address holds a line break or an angle bracket");
    }
  }
  try {
    Session session(delivery);
    // The inner handler ends the session while it still exists, then passes the error on. The
    // outer one also catches a stream failure from the Session constructor, where there is no
    // session to end.
    try {
      session.run();
    } catch (...) {
      session.quit();
      throw;
    }
  } catch (const common::net::StreamError& e) {
    throw SmtpError(e.what());
  }
}

}  // namespace billing
