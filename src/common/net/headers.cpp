// Header container and URL text helpers: no Beast here.
#include "common/net/http.hpp"
#include "common/net/url_text.hpp"

#include <algorithm>

#include "common/pytext.hpp"

namespace common::net {
namespace {

// Sizes are compared first because this form of `std::equal` takes no end for `b` and would read
// past a shorter one. Only A to Z are folded, independent of the locale; other bytes must match
// exactly.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Returns -1 for a character that is no hex digit, since 0 is a valid digit value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Room of a list's first field: the heads of ordinary answers and
// requests hold a handful, which then take one list rather than a list
// grown through one, two and four fields.
constexpr std::size_t kFirstRoom = 8;

}  // namespace

void Headers::add(std::string name, std::string value) {
  // Tests capacity rather than size, so room obtained earlier through `reserve` is left as it is.
  if (fields_.capacity() == 0) fields_.reserve(kFirstRoom);
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string_view name, std::string value) {
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [&](const Field& f) { return iequals(f.first, name); });
  if (first == fields_.end()) {
    if (fields_.capacity() == 0) fields_.reserve(kFirstRoom);
    fields_.emplace_back(std::string(name), std::move(value));
    return;
  }
  first->second = std::move(value);
  // The first match keeps its place and its spelling of the name; removal starts one past it, so
  // only later duplicates go.
  auto index = first - fields_.begin();
  fields_.erase(std::remove_if(fields_.begin() + index + 1, fields_.end(),
                               [&](const Field& f) { return iequals(f.first, name); }),
                fields_.end());
}

std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& f : fields_)
    if (iequals(f.first, name)) return f.second;
  return std::nullopt;
}

std::vector<std::string> Headers::get_all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_)
    if (iequals(f.first, name)) out.push_back(f.second);
  return out;
}

bool Headers::contains(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return iequals(f.first, name); });
}

void Headers::erase(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const Field& f) { return iequals(f.first, name); }),
                fields_.end());
}

std::string percent_decode_bytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs two characters after the '%'. A cut-off or malformed one is kept literally:
    // "%4" and "%zz" come out unchanged, while "%41" becomes 4 * 16 + 1 = 65, "A".
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Skips the two digits; the loop's own step passes the '%'. The decoded byte is never
        // looked at again, so "%2541" yields "%41" and not "A".
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// "%FF" and the like: the servers' values are text, and bytes that are not
// UTF-8 would fail wherever they are later written as JSON.
std::string percent_decode(std::string_view text) { return common::decode_utf8_replace(percent_decode_bytes(text)); }

void append_percent_encoded(std::string& out, std::string_view text, bool blank_as_plus) {
  static constexpr char hex[] = "0123456789ABCDEF";
  // Bytes are taken as unsigned because the shifted value indexes `hex`: 0xE9 gives indexes 14 and
  // 9, hence "%E9", whereas a negative char would index outside the table.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && blank_as_plus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0x0F]);
    }
  }
}

std::string percent_encode(std::string_view text) {
  std::string out;
  append_percent_encoded(out, text, false);
  return out;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    // Every field written leaves at least its '=', so `out` is empty only before the first one,
    // even when names and values are empty.
    if (!out.empty()) out.push_back('&');
    append_percent_encoded(out, name, true);
    out.push_back('=');
    append_percent_encoded(out, value, true);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    auto part = query.substr(0, amp);
    // Moves on before `part` is examined, so the `continue` for an empty piece, as in "a=1&&b=2",
    // cannot loop forever. `part` stays valid because it views the caller's text, not `query`
    // itself.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (part.empty()) continue;
    // Splits at the first '=' only: "a=b=c" gives the value "b=c". Without one, the whole piece is
    // the name and the value is empty.
    auto eq = part.find('=');
    std::string name(part.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1));
    // Must come before decoding: a literal plus arrives as "%2B" and would turn into a space if
    // '+' were replaced afterwards.
    std::replace(name.begin(), name.end(), '+', ' ');
    std::replace(value.begin(), value.end(), '+', ' ');
    out.emplace_back(percent_decode(name), percent_decode(value));
  }
  return out;
}

namespace {

// Supplies an awaitable that yields a default `BodyRead`, status ok with an empty body, because
// `read_body` is a plain function and cannot `co_return` one.
Task<BodyRead> no_body() { co_return BodyRead{}; }

}  // namespace

// Not a coroutine itself: the source's read is awaited straight away, with
// no frame of its own between.
Task<BodyRead> Request::read_body(std::size_t limit, const BodyAllowance& allowance) {
  if (!body_source) return no_body();
  return body_source->read(limit, allowance);
}

}  // namespace common::net
