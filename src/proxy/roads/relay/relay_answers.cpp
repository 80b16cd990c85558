/*
 * Builds the answers the proxy sends to a client and the JSON bodies it sends to a provider. On
 * the way back, upstream headers pass an allow-list first and the proxy's own receipt headers are
 * set over the copy, so theirs are the values the client sees. On the way out, a body is either
 * spliced from the client's text or written anew, in the same JSON style both ways. Nothing is
 * kept between calls; only the turn record is started to run on past its caller.
 */
#include "proxy/roads/relay/relay_answers.hpp"

#include <cctype>
#include <cmath>
#include <limits>

#include "common/net/notifier.hpp"
#include "common/json_splice.hpp"
#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "proxy/server/app.hpp"
#include "proxy/upstream/headers.hpp"
#include "proxy/upstream/operator_warnings.hpp"

namespace proxy::roads {
namespace net = common::net;
using Json = nlohmann::ordered_json;

namespace {

// Header names compared byte by byte, lower-cased as they go (no copies:
// this runs for every header of every answer).
bool same_name(std::string_view a, std::string_view b) {
  // The equal length established here lets the loop index both names with one counter.
  if (a.size() != b.size()) return false;
  // Where char is signed, a byte above 0x7F is negative, and std::tolower is undefined for that;
  // hence the casts.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool allowed_reply_header(std::string_view name) {
  for (auto allowed : server::UPSTREAM_RESPONSE_HEADERS)
    if (same_name(name, allowed)) return true;
  return upstream::is_retry_reply_header(name);
}

}  // namespace

net::Task<void> start_turn_record(server::ProxyApp& app, const TurnRecorder& recorder, TurnFigures figures) {
  // Calling an empty std::function would throw std::bad_function_call, so a road without a record
  // leaves here.
  if (!recorder) co_return;
  auto executor = co_await net::current_executor();
  _spawn_turn_record(app, recorder(std::move(figures)), std::move(executor));
}

// `out` doubles as the list of names already handled, so no map is needed; the cost is quadratic
// in the number of headers. With three allowed fields `A: 1`, `b: 2`, `a: 3`, the first pass finds
// two matches and adds `A: 1, 3`, the second adds `b: 2`, and the third finds its name in `out`
// and is skipped.
net::Headers allowed_upstream_headers(const net::Headers& upstream) {
  net::Headers out;
  for (const auto& [name, value] : upstream) {
    if (!allowed_reply_header(name)) continue;
    bool seen = false;
    for (const auto& [kept, _] : out)
      if (same_name(kept, name)) seen = true;
    if (seen) continue;
    // Most fields come once: their value is taken as it is.
    std::size_t count = 0;
    for (const auto& [other, _] : upstream) count += same_name(other, name) ? 1 : 0;
    if (count == 1) {
      out.add(name, value);
      continue;
    }
    std::string joined;
    for (const auto& [other, other_value] : upstream) {
      if (!same_name(other, name)) continue;
      // The separator depends on the text so far, not on the position: values "" and "x" join to
      // "x", while "x" and "" join to "x, ".
      if (!joined.empty()) joined += ", ";
      joined += other_value;
    }
    out.add(name, joined);
  }
  return out;
}

void set_receipt_headers(net::Headers& headers, std::string_view provider_id, std::string_view protocol) {
  // The fields of _receipt_headers, set in place.
  headers.set(upstream::ROUTE_HEADER, std::string(provider_id));
  headers.set(upstream::PROTOCOL_HEADER, std::string(protocol));
}

net::Response relayed_answer(int status, const net::Headers& upstream_headers, std::string body,
                             std::string_view provider_id, std::string_view protocol, bool assured) {
  net::Response r;
  r.status = status;
  // This assignment replaces the whole header set, so it must come before the single fields set
  // below.
  r.headers = allowed_upstream_headers(upstream_headers);
  if (assured) r.headers.set(upstream::ASSURANCE_HEADER, std::string(upstream::MEASURED_RISK_ASSURANCE));
  set_receipt_headers(r.headers, provider_id, protocol);
  // Runs last as a fallback: an upstream content-type that came through the allow-list is kept.
  if (!r.headers.contains("content-type")) r.headers.set("content-type", "application/json");
  r.body = std::move(body);
  return r;
}

std::string safe_upstream_error_message(const net::HttpClientError& error) {
  return upstream::_safe_upstream_error_message(error.kind());
}

net::Response proxy_error_answer(int status, std::string_view message, std::string_view type,
                                 std::string_view provider_id, std::string_view protocol) {
  // ordered_json writes members in insertion order, so "message" precedes "type" in the text
  // whatever status the caller chose.
  Json detail = Json::object();
  detail["message"] = std::string(message);
  detail["type"] = std::string(type);
  Json body = Json::object();
  body["error"] = detail;
  net::Response r;
  r.status = status;
  set_receipt_headers(r.headers, provider_id, protocol);
  r.headers.set("content-type", "application/json");
  r.body = common::dumps(body, common::json_style::standard);
  return r;
}

net::Response upstream_unreachable_answer(std::string_view upstream_url, const net::HttpClientError& error,
                                          std::string_view provider_id, std::string_view protocol) {
  upstream::_warn_upstream_unreachable(upstream_url, error);
  return proxy_error_answer(502, safe_upstream_error_message(error), "connection_error", provider_id, protocol);
}

void warn_upstream_401(std::string_view upstream_url) { upstream::_warn_upstream_401(upstream_url); }

namespace {

// About the bytes of `value`'s compact text, from a walk over its nodes that
// reads no text: escapes and numbers may make the text a little longer.
std::size_t compact_size_estimate(const Json& value) {
  // Two bytes stand for the brackets or quotes, and four per member for the key's quotes, colon
  // and comma. For {"a":"bc"} that is 2 + (1 + 4 + 4) = 11 against 10 real bytes, as the last
  // member has no comma. The recursion goes as deep as the value is nested.
  switch (value.type()) {
    case Json::value_t::string:
      return value.get_ref<const std::string&>().size() + 2;
    case Json::value_t::object: {
      std::size_t n = 2;
      for (auto it = value.begin(); it != value.end(); ++it) n += it.key().size() + 4 + compact_size_estimate(*it);
      return n;
    }
    case Json::value_t::array: {
      std::size_t n = 2;
      for (const auto& item : value) n += 1 + compact_size_estimate(item);
      return n;
    }
    // Numbers, booleans and null count a flat 8: too much for `null`, too little for a long float,
    // which the callers' margin has to absorb.
    default:
      return 8;
  }
}

}  // namespace

namespace {

// Every body sent upstream takes its style from here, so spliced and newly written text escape
// alike. Switching allow_nan off turns a NaN into an exception instead of text that is not JSON.
common::JsonStyle upstream_style() {
  common::JsonStyle style = common::json_style::compact;
  style.allow_nan = false;
  return style;
}

std::string write_upstream_body(const Json& body) {
  // A body of a megabyte would otherwise be copied into ever larger buffers
  // on its way out, each one fresh memory.
  const std::size_t expected = compact_size_estimate(body);
  // The margin is a sixty-fourth plus 64 bytes: an estimate of 6400 asks for 6400 + 100 + 64 =
  // 6564.
  return common::dumps(body, upstream_style(), expected + expected / 64 + 64);
}

}  // namespace

std::string upstream_body_text(const Json& body) { return write_upstream_body(body); }

// Joining the pieces yields a string of its own, so unlike the pieces the result does not depend
// on `client_text` staying alive.
std::string forwarded_body_text(std::string_view client_text, const Json& forwarded,
                                const std::function<const Json*(std::string_view)>& client_member,
                                std::size_t splice_from, std::span<const common::JsonArrayEdit> known) {
  return forwarded_body_pieces(client_text, forwarded, client_member, splice_from, known).joined();
}

common::SplicedText forwarded_body_pieces(std::string_view client_text, const Json& forwarded,
                                          const std::function<const Json*(std::string_view)>& client_member,
                                          std::size_t splice_from, std::span<const common::JsonArrayEdit> known,
                                          const std::shared_ptr<const providers::PlacedBlock>& placed,
                                          const common::KnownJsonArray* array) {
  const common::JsonStyle style = upstream_style();
  std::optional<common::KeptJsonString> kept;
  // The literal is requested with the style's own ensure_ascii, since it stands among text written
  // in that style. The shared pointer goes along as owner of the bytes.
  if (placed) kept = common::KeptJsonString{{placed->content(), placed->written(), style.ensure_ascii}, placed};
  // The test for empty text matters when `splice_from` is 0, where the size test alone would let
  // it through.
  if (!client_text.empty() && client_text.size() >= splice_from) {
    if (auto spliced =
            common::splice_json_object_in_pieces(client_text, forwarded, client_member, style, known, kept ? &*kept : nullptr,
                                                 array))
      return std::move(*spliced);
  }
  common::SplicedText written;
  if (!kept) {
    written.add(write_upstream_body(forwarded));
    return written;
  }
  // The block's literal goes out from where it is kept.
  const std::size_t expected = compact_size_estimate(forwarded);
  // The sizes are unsigned, so the subtraction is clamped: with an estimate of 100 and a block of
  // 300, `left` is 0 rather than a huge wrapped number, and the buffer request falls to 64.
  const std::size_t left = expected - std::min(expected, placed->content().size());
  std::vector<std::size_t> places;
  // `text` comes back without the block's literal and `places` tells where it belongs; both are
  // needed together to form the full body.
  std::string text = common::dumps_leaving_known(forwarded, style, left + left / 64 + 64, kept->string, places);
  written.add(std::move(text), places, kept->string.written, kept->owner);
  return written;
}

std::optional<std::int64_t> integer_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(std::string(key));
  if (it == object.end()) return std::nullopt;
  // Must precede the signed test, because is_number_integer is also true for unsigned values.
  // Without the clamp 18446744073709551615 would turn negative; here it becomes
  // 9223372036854775807.
  if (it->is_number_unsigned())
    return static_cast<std::int64_t>(
        std::min<std::uint64_t>(it->get<std::uint64_t>(), std::numeric_limits<std::int64_t>::max()));
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  // The cast truncates: 1999 microseconds give 1.
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace proxy::roads
