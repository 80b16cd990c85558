#include "proxy/roads/relay/streaming.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "common/pytext.hpp"

namespace proxy::roads {

namespace {

using nlohmann::json;
using common::is_set;

constexpr std::size_t kNpos = std::string_view::npos;

// An event ends at a blank line: a line feed followed by another line feed,
// or by a carriage return and a line feed (events framed with CR LF).
// Returns the position of the first line feed and the boundary's length.
std::pair<std::size_t, std::size_t> find_boundary(std::string_view s, std::size_t from) {
  while (from < s.size()) {
    const void* hit = std::memchr(s.data() + from, '\n', s.size() - from);
    if (!hit) break;
    const std::size_t q = static_cast<std::size_t>(static_cast<const char*>(hit) - s.data());
    if (q + 1 < s.size() && s[q + 1] == '\n') return {q, 2};
    if (q + 2 < s.size() && s[q + 1] == '\r' && s[q + 2] == '\n') return {q, 3};
    from = q + 1;
  }
  return {kNpos, 0};
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view strip(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

const json* member(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  const auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A reported count: truncated toward zero, never negative.
std::int64_t to_count(const json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return std::max<std::int64_t>(0, v.get<std::int64_t>());
  const double d = std::trunc(v.get<double>());
  if (!(d > 0)) return 0;
  if (d >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(d);
}

double number_value(const json& v) { return v.get<double>(); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A UTF-16 surrogate at s[at]: an escape "\uD800".."\uDFFF" or its raw
// three-byte encoding. Returns the unit and sets its length, or 0.
std::uint32_t surrogate_at(std::string_view s, std::size_t at, std::size_t& len) {
  if (at + 6 <= s.size() && s[at] == '\\' && s[at + 1] == 'u') {
    std::uint32_t v = 0;
    for (std::size_t k = 2; k < 6; ++k) {
      const int h = hex_value(s[at + k]);
      if (h < 0) return 0;
      v = (v << 4) | static_cast<std::uint32_t>(h);
    }
    if (v < 0xD800 || v > 0xDFFF) return 0;
    len = 6;
    return v;
  }
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[at + k]); };
  if (at + 3 <= s.size() && b(0) == 0xED && b(1) >= 0xA0 && b(1) <= 0xBF && b(2) >= 0x80 && b(2) <= 0xBF) {
    len = 3;
    return 0xD000u | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
  }
  return 0;
}

// The provider's JSON may carry UTF-16 surrogates that are not a pair (as
// escapes or raw bytes). The reference reads them and its tokenizer turns a
// pair into its character and a lone one into U+FFFD; this rewrites the
// payload the same way so that it parses. nullopt when there is none.
std::optional<std::string> repair_surrogates(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool changed = false;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 0;
    if (const std::uint32_t unit = surrogate_at(s, i, len)) {
      changed = true;
      std::size_t len2 = 0;
      const std::uint32_t low = unit < 0xDC00 ? surrogate_at(s, i + len, len2) : 0;
      if (low >= 0xDC00) {
        common::append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        i += len + len2;
      } else {
        out += "\xEF\xBF\xBD";
        i += len;
      }
    } else if (s[i] == '\\' && i + 1 < s.size()) {
      out.append(s.substr(i, 2));  // keeps "\\u..." (an escaped backslash) as it is
      i += 2;
    } else {
      out.push_back(s[i++]);
    }
  }
  if (!changed) return std::nullopt;
  return out;
}

std::string_view text_of(const json* v) {
  if (v && v->is_string()) return v->get_ref<const std::string&>();
  return {};  // absent, empty, or not text: no text to count
}

// What the event's readers ask of a value of the JSON library.
struct LibraryJson {
  using Node = json;
  const json* member(const json& v, const char* key) const { return roads::member(v, key); }
  bool is_object(const json& v) const { return v.is_object(); }
  bool is_array(const json& v) const { return v.is_array(); }
  bool is_string(const json& v) const { return v.is_string(); }
  bool is_number(const json& v) const { return v.is_number(); }
  bool is_set(const json& v) const { return common::is_set(v); }
  bool equals(const json& v, std::string_view text) const {
    return v.is_string() && v.get_ref<const std::string&>() == text;
  }
  std::string_view text(const json* v) const { return text_of(v); }
  const json* front(const json& array) const { return array.empty() ? nullptr : &array.front(); }
  // Calls `f` with each element until it returns true.
  template <class F>
  void each(const json& array, F&& f) const {
    for (const auto& element : array)
      if (f(element)) return;
  }
  std::int64_t count(const json& v) const { return to_count(v); }
  double number(const json& v) const { return number_value(v); }
};

// An event's JSON read where the payload holds it: every value is a span of
// the payload and none is copied, but for a string with escapes whose text
// is asked for. It reads what providers send; whatever it does not take (a
// key with an escape or given twice, an escaped surrogate, bytes that are
// not UTF-8, a number of more than 18 digits, deep nesting, anything that is
// no JSON) is left to the JSON library, which reads it as it always did.
class EventView {
 public:
  enum class Kind : unsigned char { null, yes, no, number, string, array, object };
  struct Node {
    Kind kind = Kind::null;
    bool escaped = false;      // a string holding escapes
    bool integral = false;     // a number without fraction or exponent
    std::string_view text;     // a string between its quotes, a number's text
    std::string_view key;      // as a member: its key
    std::uint32_t first = 0;   // of an array or object: its first value
    std::uint32_t next = 0;    // the next value of the same array or object
  };

  // False when the payload is not read here.
  bool read(std::string_view payload) {
    text_ = payload;
    at_ = 0;
    nodes_.clear();
    nodes_.emplace_back();  // index 0 stands for none
    blanks();
    if (!value(0)) return false;
    blanks();
    return at_ == text_.size();
  }
  const Node& root() const { return nodes_[1]; }
  const Node* node(std::uint32_t i) const { return i ? &nodes_[i] : nullptr; }

  // The text of a string, its escapes read; kept until the next call.
  std::string_view decoded(const Node& n) {
    if (!n.escaped) return n.text;
    decoded_.clear();
    std::size_t run = 0;
    for (std::size_t i = 0; i < n.text.size();) {
      if (n.text[i] != '\\') {
        ++i;
        continue;
      }
      decoded_.append(n.text.substr(run, i - run));
      const char c = n.text[i + 1];
      if (c == 'u') {
        std::uint32_t unit = 0;
        for (std::size_t k = 2; k < 6; ++k) unit = (unit << 4) | static_cast<std::uint32_t>(hex_value(n.text[i + k]));
        common::append_utf8(decoded_, unit);
        i += 6;
      } else {
        decoded_.push_back(c == 'b' ? '\b' : c == 'f' ? '\f' : c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c);
        i += 2;
      }
      run = i;
    }
    decoded_.append(n.text.substr(run));
    return decoded_;
  }

 private:
  static constexpr int kDeepest = 32;

  void blanks() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
      ++at_;
  }
  std::uint32_t add(Kind kind) {
    nodes_.emplace_back();
    nodes_.back().kind = kind;
    return static_cast<std::uint32_t>(nodes_.size() - 1);
  }
  bool literal(std::string_view word, Kind kind) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    add(kind);
    return true;
  }
  bool value(int depth) {
    if (at_ >= text_.size() || depth > kDeepest) return false;
    switch (text_[at_]) {
      case '{': return object(depth);
      case '[': return array(depth);
      case '"': {
        std::string_view text;
        bool escaped = false;
        if (!string(text, escaped)) return false;
        const std::uint32_t i = add(Kind::string);
        nodes_[i].text = text;
        nodes_[i].escaped = escaped;
        return true;
      }
      case 't': return literal("true", Kind::yes);
      case 'f': return literal("false", Kind::no);
      case 'n': return literal("null", Kind::null);
      default: return number();
    }
  }
  // A string from its opening quote: its text between the quotes.
  bool string(std::string_view& text, bool& escaped) {
    const std::size_t begin = ++at_;
    while (at_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        text = text_.substr(begin, at_ - begin);
        ++at_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        escaped = true;
        if (at_ + 1 >= text_.size()) return false;
        const char e = text_[at_ + 1];
        if (e == 'u') {
          std::uint32_t unit = 0;
          for (std::size_t k = 2; k < 6; ++k) {
            const int h = at_ + k < text_.size() ? hex_value(text_[at_ + k]) : -1;
            if (h < 0) return false;
            unit = (unit << 4) | static_cast<std::uint32_t>(h);
          }
          if (unit >= 0xD800 && unit <= 0xDFFF) return false;
          at_ += 6;
        } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
          at_ += 2;
        } else {
          return false;
        }
        continue;
      }
      if (c < 0x80) {
        ++at_;
        continue;
      }
      // UTF-8 as RFC 3629 has it: no overlong form, no surrogate, nothing
      // past U+10FFFF.
      const int length = common::utf8_step(reinterpret_cast<const unsigned char*>(text_.data()), text_.size(), at_);
      if (length < 0) return false;
      at_ += static_cast<std::size_t>(length);
    }
    return false;
  }
  bool number() {
    const std::size_t begin = at_;
    const auto digits = [&] {
      const std::size_t from = at_;
      while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
      return at_ - from;
    };
    if (at_ < text_.size() && text_[at_] == '-') ++at_;
    const std::size_t whole_at = at_;
    const std::size_t whole = digits();
    if (whole == 0 || whole > 18 || (whole > 1 && text_[whole_at] == '0')) return false;
    bool integral = true;
    if (at_ < text_.size() && text_[at_] == '.') {
      ++at_;
      if (digits() == 0) return false;
      integral = false;
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
      if (digits() == 0) return false;
      integral = false;
    }
    const std::uint32_t i = add(Kind::number);
    nodes_[i].text = text_.substr(begin, at_ - begin);
    nodes_[i].integral = integral;
    return true;
  }
  // The values of an array or object chain from its first; `last` is the
  // one before.
  void link(std::uint32_t parent, std::uint32_t& last, std::uint32_t child) {
    if (last) nodes_[last].next = child;
    else nodes_[parent].first = child;
    last = child;
  }
  // An empty array or object: its end `close` passed.
  bool closes(char close) {
    blanks();
    if (at_ >= text_.size() || text_[at_] != close) return false;
    ++at_;
    return true;
  }
  // After a value of an array or object: true with the comma before another
  // passed; false at the end `close` (`ended`, passed) or at anything else.
  bool another(char close, bool& ended) {
    blanks();
    if (at_ < text_.size() && text_[at_] == ',') {
      ++at_;
      blanks();
      return true;
    }
    ended = closes(close);
    return false;
  }
  bool array(int depth) {
    const std::uint32_t self = add(Kind::array);
    ++at_;
    if (closes(']')) return true;
    for (std::uint32_t last = 0;;) {
      const auto child = static_cast<std::uint32_t>(nodes_.size());
      if (!value(depth + 1)) return false;
      link(self, last, child);
      bool ended = false;
      if (!another(']', ended)) return ended;
    }
  }
  bool object(int depth) {
    const std::uint32_t self = add(Kind::object);
    ++at_;
    if (closes('}')) return true;
    for (std::uint32_t last = 0;;) {
      if (at_ >= text_.size() || text_[at_] != '"') return false;
      std::string_view key;
      bool escaped = false;
      if (!string(key, escaped) || escaped) return false;
      for (std::uint32_t k = nodes_[self].first; k; k = nodes_[k].next)
        if (nodes_[k].key == key) return false;  // the library keeps the last: left to it
      blanks();
      if (at_ >= text_.size() || text_[at_] != ':') return false;
      ++at_;
      blanks();
      const auto child = static_cast<std::uint32_t>(nodes_.size());
      if (!value(depth + 1)) return false;
      nodes_[child].key = key;
      link(self, last, child);
      bool ended = false;
      if (!another('}', ended)) return ended;
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::vector<Node> nodes_;
  std::string decoded_;
};

// What the event's readers ask of a value read in place.
struct ViewJson {
  using Node = EventView::Node;
  using Kind = EventView::Kind;
  EventView& view;
  const Node* member(const Node& v, const char* key) const {
    if (v.kind != Kind::object) return nullptr;
    for (const Node* n = view.node(v.first); n; n = view.node(n->next))
      if (n->key == key) return n;
    return nullptr;
  }
  bool is_object(const Node& v) const { return v.kind == Kind::object; }
  bool is_array(const Node& v) const { return v.kind == Kind::array; }
  bool is_string(const Node& v) const { return v.kind == Kind::string; }
  bool is_number(const Node& v) const { return v.kind == Kind::number; }
  bool is_set(const Node& v) const {
    switch (v.kind) {
      case Kind::null:
      case Kind::no: return false;
      case Kind::yes: return true;
      case Kind::number: return number(v) != 0.0;
      case Kind::string: return !v.text.empty();
      case Kind::array:
      case Kind::object: return v.first != 0;
    }
    return false;
  }
  bool equals(const Node& v, std::string_view text) const { return v.kind == Kind::string && view.decoded(v) == text; }
  std::string_view text(const Node* v) const { return v && v->kind == Kind::string ? view.decoded(*v) : std::string_view(); }
  const Node* front(const Node& array) const { return view.node(array.first); }
  template <class F>
  void each(const Node& array, F&& f) const {
    for (const Node* n = view.node(array.first); n; n = view.node(n->next))
      if (f(*n)) return;
  }
  std::int64_t count(const Node& v) const {
    if (v.integral) {
      // At most 18 digits: within the range either way.
      std::int64_t n = 0;
      std::from_chars(v.text.data(), v.text.data() + v.text.size(), n);
      return std::max<std::int64_t>(0, n);
    }
    const double d = std::trunc(number(v));
    if (!(d > 0)) return 0;
    if (d >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(d);
  }
  double number(const Node& v) const {
    double d = 0;
    std::from_chars(v.text.data(), v.text.data() + v.text.size(), d);
    return d;
  }
};

// The text fragment of an event (see extract_text_from_sse_event), through
// either reader.
template <class A>
std::string_view event_text(const A& a, const typename A::Node& event) {
  using Node = typename A::Node;
  if (!a.is_object(event)) return {};
  if (const Node* choices = a.member(event, "choices"); choices && a.is_set(*choices)) {
    const Node* first = a.is_array(*choices) ? a.front(*choices) : nullptr;
    if (first && a.is_object(*first)) {
      const Node* delta = a.member(*first, "delta");
      if (!delta || a.is_object(*delta)) {
        if (!delta) return {};
        for (const char* key : {"content", "reasoning_content", "reasoning"}) {
          const Node* v = a.member(*delta, key);
          if (v && a.is_set(*v)) return a.text(v);
        }
        // A tool call's arguments stream as JSON text: they are output too.
        std::string_view arguments;
        if (const Node* calls = a.member(*delta, "tool_calls"); calls && a.is_array(*calls)) {
          a.each(*calls, [&](const Node& call) {
            const Node* function = a.member(call, "function");
            arguments = function ? a.text(a.member(*function, "arguments")) : std::string_view();
            return !arguments.empty();
          });
        }
        return arguments;
      }
    }
  }
  if (const Node* type = a.member(event, "type"); type && a.equals(*type, "content_block_delta")) {
    const Node* delta = a.member(event, "delta");
    if (!delta) return {};
    // Text, a tool call's input JSON, or thinking, by the delta's kind.
    for (const char* key : {"text", "partial_json", "thinking"}) {
      const std::string_view fragment = a.text(a.member(*delta, key));
      if (!fragment.empty()) return fragment;
    }
    return {};
  }
  if (const Node* message = a.member(event, "message")) return a.text(a.member(*message, "content"));
  if (const Node* response = a.member(event, "response")) return a.text(response);
  return {};
}

}  // namespace

std::string_view extract_text_from_sse_event(const json& event) { return event_text(LibraryJson{}, event); }

SsePassthrough::SsePassthrough(tokenizers::TokenCounter& counter, Callback on_complete)
    : counter_(counter), on_complete_(std::move(on_complete)) {}

bool SsePassthrough::want_more() {
  if (finished_) return false;
  if (has_pending_) {
    has_pending_ = false;
    ++summary_.chunks_seen;
    consume(pending_);
  }
  return !finished_;
}

const std::string& SsePassthrough::relay(std::string chunk) {
  if (finished_ || has_pending_) throw std::logic_error("SsePassthrough::relay: call want_more() first");
  owned_ = std::move(chunk);
  pending_ = owned_;
  has_pending_ = true;
  return owned_;
}

std::string_view SsePassthrough::relay_view(std::string_view chunk) {
  if (finished_ || has_pending_) throw std::logic_error("SsePassthrough::relay: call want_more() first");
  pending_ = chunk;
  has_pending_ = true;
  return chunk;
}

void SsePassthrough::upstream_ended() {
  if (!want_more()) return;
  finish(false);
}

void SsePassthrough::consume(std::string_view chunk) {
  if (buffer_.empty()) {
    // Common case: whole events per chunk; parse in place, keep only the tail.
    std::size_t pos = 0;
    for (auto [q, len] = find_boundary(chunk, 0); q != kNpos; std::tie(q, len) = find_boundary(chunk, pos)) {
      handle_event(chunk.substr(pos, q - pos));
      if (finished_) return;
      pos = q + len;
    }
    buffer_.assign(chunk.substr(pos));
    return;
  }
  // A boundary can straddle the old tail and the new bytes: look back two.
  const std::size_t from = buffer_.size() >= 2 ? buffer_.size() - 2 : 0;
  buffer_.append(chunk);
  const std::string_view all(buffer_);
  std::size_t pos = 0;
  for (auto [q, len] = find_boundary(all, from); q != kNpos;
       std::tie(q, len) = find_boundary(all, std::max(pos, from))) {
    handle_event(all.substr(pos, q - pos));
    if (finished_) return;
    pos = q + len;
  }
  buffer_.erase(0, pos);
}

void SsePassthrough::handle_event(std::string_view event) {
  std::size_t start = 0;
  while (start <= event.size()) {
    std::size_t eol = event.find('\n', start);
    if (eol == kNpos) eol = event.size();
    const std::string_view line = event.substr(start, eol - start);
    if (line.starts_with("data:")) {
      handle_data(strip(line.substr(5)));
      if (finished_) return;
    }
    start = eol + 1;
  }
}

void SsePassthrough::handle_data(std::string_view payload) {
  if (payload == "[DONE]") {
    finish(true);
    return;
  }
  // Most events are read where the payload holds them; the JSON library
  // reads the others.
  thread_local EventView view;
  if (view.read(payload)) {
    handle_value(ViewJson{view}, view.root());
    return;
  }
  json event = json::parse(payload, nullptr, false);
  if (event.is_discarded()) {
    const auto repaired = repair_surrogates(payload);
    if (!repaired) return;
    event = json::parse(*repaired, nullptr, false);
    if (event.is_discarded()) return;
  }
  handle_value(LibraryJson{}, event);
}

template <class A>
void SsePassthrough::handle_value(const A& a, const typename A::Node& event) {
  if (!a.is_object(event)) return;  // not an event of any known shape; relaying goes on
  read_usage(a, event);
  if (const auto* type = a.member(event, "type"); type && a.equals(*type, "message_stop")) {
    finish(true);
    return;
  }
  const std::string_view text = event_text(a, event);
  if (!text.empty()) counter_.add(text);
}

template <class A>
void SsePassthrough::read_usage(const A& a, const typename A::Node& event) {
  using Node = typename A::Node;
  const Node* usage = a.member(event, "usage");
  if (!usage || !a.is_object(*usage)) {
    const Node* response = a.member(event, "response");
    usage = response && a.is_object(*response) ? a.member(*response, "usage") : nullptr;
  }
  if (!usage || !a.is_object(*usage)) {
    // Anthropic reports the prompt's usage once, in message_start.
    const Node* type = a.member(event, "type");
    const Node* message = type && a.equals(*type, "message_start") ? a.member(event, "message") : nullptr;
    usage = message && a.is_object(*message) ? a.member(*message, "usage") : nullptr;
    if (!usage || !a.is_object(*usage)) return;
  }
  const Node* input = a.member(*usage, "prompt_tokens");
  if (!input) input = a.member(*usage, "input_tokens");
  // Each part keeps its last report: a later usage object that repeats the
  // input without the cache parts (or the reverse) leaves the others as
  // they were reported.
  bool prompt_reported = false;
  if (input && a.is_number(*input)) {
    reported_input_ = a.count(*input);
    prompt_reported = true;
  }
  for (auto [key, part] : {std::pair{"cache_creation_input_tokens", &reported_cache_creation_},
                           std::pair{"cache_read_input_tokens", &reported_cache_read_}})
    if (const Node* v = a.member(*usage, key); v && a.is_number(*v)) {
      *part = a.count(*v);
      prompt_reported = prompt_reported || reported_input_.has_value();
    }
  if (prompt_reported) summary_.input_tokens = *reported_input_ + reported_cache_creation_ + reported_cache_read_;
  const Node* output = a.member(*usage, "completion_tokens");
  if (!output) output = a.member(*usage, "output_tokens");
  if (output && a.is_number(*output)) reported_output_ = std::max(reported_output_.value_or(0), a.count(*output));

  // Details that are not set stand as an empty object; a cached count that
  // is not given stands as zero (null here).
  const Node* details = a.member(*usage, "prompt_tokens_details");
  if (!details || !a.is_set(*details)) details = a.member(*usage, "input_tokens_details");
  if (details && !a.is_set(*details)) details = nullptr;
  const Node* cached = details && a.is_object(*details) ? a.member(*details, "cached_tokens") : nullptr;
  const char* source = "openai.cached_tokens";
  if (!cached || !a.is_set(*cached)) {
    cached = a.member(*usage, "cache_read_input_tokens");
    source = "anthropic.cache_read_input_tokens";
  }
  if (cached && a.is_number(*cached) && a.number(*cached) > 0) {
    summary_.cached_input_tokens = std::max(summary_.cached_input_tokens, a.count(*cached));
    summary_.cache_measurement_source = source;
  }
}

void SsePassthrough::finish(bool completed) {
  finished_ = true;
  (completed ? summary_.completed : summary_.incomplete) = true;
  summary_.output_estimated = !reported_output_;
  summary_.output_tokens = reported_output_ ? *reported_output_ : std::max<std::int64_t>(0, counter_.total());
  if (on_complete_) on_complete_(summary_);
}

}  // namespace proxy::roads
