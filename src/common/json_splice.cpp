#include "common/json_splice.hpp"

#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace common {
namespace {

using Json = nlohmann::ordered_json;
constexpr std::size_t kFailed = std::string_view::npos;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_blanks(std::string_view t, std::size_t i) {
  while (i < t.size() && is_blank(t[i])) ++i;
  return i;
}

// Just past the string whose opening quote is at `open`. A quote closes the
// string when an even number of backslashes stands before it; the search
// for quotes runs at memchr's pace through long texts.
std::size_t string_end(std::string_view t, std::size_t open) {
  std::size_t from = open + 1;
  for (;;) {
    const std::size_t quote = t.find('"', from);
    if (quote == std::string_view::npos) return kFailed;
    std::size_t run = quote;
    while (run > from && t[run - 1] == '\\') --run;
    if ((quote - run) % 2 == 0) return quote + 1;
    from = quote + 1;
  }
}

// An array element's text and the members of the objects within it.
struct Element {
  std::size_t begin = 0, end = 0;
  std::size_t members = 0;
  // The members within its parsed value, where a caller knows them.
  std::size_t value_members = std::string::npos;
};
using Elements = std::vector<Element>;

// Just past the value that starts at `i`; `members` grows by the members of
// every object within it (itself included), and for an array `elements`
// (when given) gets the span of each of its elements. The text is known to
// be valid JSON (the parser read it), so this only has to find the ends.
std::size_t value_end(std::string_view t, std::size_t i, std::size_t& members, Elements* elements = nullptr) {
  if (i >= t.size()) return kFailed;
  const char first = t[i];
  if (first == '"') return string_end(t, i);
  if (first != '{' && first != '[') {
    while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && !is_blank(t[i])) ++i;
    return i;
  }
  if (first != '[') elements = nullptr;
  std::size_t depth = 0;
  std::size_t element_begin = kFailed;  // of the array's element being read
  std::size_t members_before = 0;       // `members` where it began
  auto end_element = [&](std::size_t at) {
    if (!elements || element_begin == kFailed) return;
    std::size_t end = at;
    while (end > element_begin && is_blank(t[end - 1])) --end;
    elements->push_back(Element{element_begin, end, members - members_before});
    element_begin = kFailed;
  };
  while (i < t.size()) {
    const char c = t[i];
    if (depth == 1 && elements && element_begin == kFailed && !is_blank(c) && c != ',' && c != ']') {
      element_begin = i;
      members_before = members;
    }
    if (c == '"') {
      i = string_end(t, i);
      if (i == kFailed) return kFailed;
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) {
        end_element(i);
        return i + 1;
      }
    } else if (c == ':') {
      ++members;  // outside strings a colon only ends an object's key
    } else if (c == ',' && depth == 1) {
      end_element(i);
    }
    ++i;
  }
  return kFailed;
}

struct Member {
  std::string_view key;
  std::size_t key_begin = 0, value_begin = 0, value_end = 0;
  std::size_t nested_members = 0;
  // An array of objects (a message list) has its elements found in the
  // same pass that finds its end.
  bool has_elements = false;
  Elements elements;
};

// Whether the value at `i` is an array whose first element is an object:
// its elements are few for their text, unlike an array of numbers.
bool array_of_objects(std::string_view t, std::size_t i) {
  if (i >= t.size() || t[i] != '[') return false;
  const std::size_t first = skip_blanks(t, i + 1);
  return first < t.size() && t[first] == '{';
}

struct ObjectText {
  std::vector<Member> members;
  std::size_t close = 0;  // the closing brace
};

// The member `m` (its key and value_begin set) as `known` tells, when it is
// that array: its elements, end and members without reading its text.
bool take_known_array(std::string_view t, Member& m, const KnownJsonArray* known) {
  if (!known || m.key != known->key || m.value_begin != known->begin || known->ends.empty() ||
      known->ends.size() != known->members.size() || t[m.value_begin] != '[')
    return false;
  Elements elements;
  elements.reserve(known->ends.size());
  std::size_t at = skip_blanks(t, m.value_begin + 1), members = 0;
  for (std::size_t j = 0; j < known->ends.size(); ++j) {
    if (j > 0) {
      if (at >= t.size() || t[at] != ',') return false;
      at = skip_blanks(t, at + 1);
    }
    const std::size_t end = m.value_begin + known->ends[j];
    if (end <= at || end > t.size()) return false;
    elements.push_back(Element{at, end, known->members[j],
                               j < known->value_members.size() ? known->value_members[j] : std::string::npos});
    members += known->members[j];
    at = skip_blanks(t, end);
  }
  if (at >= t.size() || t[at] != ']') return false;
  m.has_elements = true;
  m.elements = std::move(elements);
  m.nested_members = members;
  m.value_end = at + 1;
  return true;
}

std::optional<ObjectText> scan_object(std::string_view t, const KnownJsonArray* known = nullptr) {
  ObjectText out;
  std::size_t i = skip_blanks(t, 0);
  if (i >= t.size() || t[i] != '{') return std::nullopt;
  i = skip_blanks(t, i + 1);
  if (i < t.size() && t[i] == '}') {
    out.close = i;
  } else {
    for (;;) {
      if (i >= t.size() || t[i] != '"') return std::nullopt;
      Member m;
      m.key_begin = i;
      const std::size_t key_end = string_end(t, i);
      if (key_end == kFailed) return std::nullopt;
      m.key = t.substr(i + 1, key_end - i - 2);
      // An escaped key would need decoding to be compared.
      if (m.key.find('\\') != std::string_view::npos) return std::nullopt;
      i = skip_blanks(t, key_end);
      if (i >= t.size() || t[i] != ':') return std::nullopt;
      m.value_begin = skip_blanks(t, i + 1);
      if (!take_known_array(t, m, known)) {
        m.has_elements = array_of_objects(t, m.value_begin);
        m.value_end = value_end(t, m.value_begin, m.nested_members, m.has_elements ? &m.elements : nullptr);
      }
      if (m.value_end == kFailed) return std::nullopt;
      i = skip_blanks(t, m.value_end);
      out.members.push_back(std::move(m));
      if (i < t.size() && t[i] == ',') {
        i = skip_blanks(t, i + 1);
        continue;
      }
      if (i < t.size() && t[i] == '}') {
        out.close = i;
        break;
      }
      return std::nullopt;
    }
  }
  if (skip_blanks(t, out.close + 1) != t.size()) return std::nullopt;
  return out;
}

// Members of every object within `value` (itself included).
std::size_t members_within(const Json& value) {
  std::size_t n = 0;
  // Asked of every kept element of a long conversation: the walk's stack is
  // the thread's, not made anew each time.
  thread_local std::vector<const Json*> pending;
  pending.assign(1, &value);
  while (!pending.empty()) {
    const Json* v = pending.back();
    pending.pop_back();
    if (v->is_object()) {
      n += v->size();
      for (const auto& item : v->items()) pending.push_back(&item.value());
    } else if (v->is_array()) {
      for (const auto& item : *v) pending.push_back(&item);
    }
  }
  return n;
}

// The elements of array member `m`: those the scan kept, else found now
// (kept for every array while the object was scanned, a body's long arrays
// of numbers would cost more than their own text). Null when the member's
// text is no array.
const Elements* elements_of(std::string_view t, const Member& m, Elements& found) {
  if (m.has_elements) return &m.elements;
  std::size_t ignored = 0;
  if (t[m.value_begin] != '[' || value_end(t, m.value_begin, ignored, &found) != m.value_end) return nullptr;
  return &found;
}

// Values written anew, with the places in `text` where `kept`'s written
// form goes (appended to `out` as pieces that send it from where it is).
struct NewText {
  std::string text;
  std::vector<std::size_t> places;

  void write(const Json& value, const JsonStyle& style, const KeptJsonString* kept) {
    if (!kept) {
      text += dumps(value, style);
      return;
    }
    const std::size_t base = text.size();
    const std::size_t first = places.size();
    std::string more = dumps_leaving_known(value, style, 0, kept->string, places);
    for (std::size_t i = first; i < places.size(); ++i) places[i] += base;
    text += more;
  }
  void add_to(SplicedText& out, const KeptJsonString* kept) && {
    if (places.empty()) {
      out.add(std::move(text));
      return;
    }
    out.add(std::move(text), places, kept->string.written, kept->owner);
  }
};

// Appends the text of array member `m` (elements `el`) changed into `to`:
// its `head` leading and `tail` trailing elements keep their bytes, those
// between are written anew from `to`. With `appended`, the last that many
// elements of `to` are new ones after the text's last element, which the
// caller keeps (`tail` > 0): they are written right after it.
void append_array(SplicedText& out, std::string_view t, const Member& m, const Elements& el, const Json& to,
                  std::size_t head, std::size_t tail, const JsonStyle& style, const KeptJsonString* kept,
                  std::size_t appended = 0) {
  const std::string_view comma = style.compact ? "," : ", ";
  const std::size_t n = el.size(), k = to.size() - appended;
  // The rest of the member's text from `from` on, the appended elements
  // after its last element.
  auto keep_rest = [&](std::size_t from) {
    if (appended == 0) {
      out.keep(t.substr(from, m.value_end - from));
      return;
    }
    const std::size_t last_end = el[n - 1].end;
    out.keep(t.substr(from, last_end - from));
    NewText added;
    for (std::size_t j = k; j < to.size(); ++j) {
      added.text += comma;
      added.write(to[j], style, kept);
    }
    std::move(added).add_to(out, kept);
    out.keep(t.substr(last_end, m.value_end - last_end));
  };
  if (n - tail == head && k - tail == head) {  // nothing between
    keep_rest(m.value_begin);
    return;
  }
  NewText written;
  for (std::size_t j = head; j < k - tail; ++j) {
    if (j > head) written.text += comma;
    written.write(to[j], style, kept);
  }
  std::size_t cut_begin, cut_end;  // the source bytes replaced by `written` and `glue`
  std::string_view glue;
  if (n - tail > head) {
    cut_begin = el[head].begin;
    cut_end = el[n - tail - 1].end;
    if (k - tail == head) {
      // Elements only removed: their commas go with them.
      if (n - tail < n) cut_end = el[n - tail].begin;
      else if (head > 0) cut_begin = el[head - 1].end;
    }
  } else if (head < n) {
    cut_begin = cut_end = el[head].begin;
    glue = comma;
  } else if (n > 0) {
    cut_begin = cut_end = el[n - 1].end;
    written.text.insert(0, comma);
    for (std::size_t& place : written.places) place += comma.size();
  } else {
    cut_begin = cut_end = m.value_begin + 1;
  }
  out.keep(t.substr(m.value_begin, cut_begin - m.value_begin));
  std::move(written).add_to(out, kept);
  out.add(glue);
  keep_rest(cut_end);
}

// append_array from `from` (the member's parsed value) into `to`, both
// arrays: equal leading and trailing elements keep their bytes. False when
// the member's text does not hold `from`'s elements.
bool append_changed_array(SplicedText& out, std::string_view t, const Member& m, const Json& from, const Json& to,
                          const JsonStyle& style, const KeptJsonString* kept) {
  Elements found;
  const Elements* el = elements_of(t, m, found);
  if (!el || el->size() != from.size()) return false;
  const std::size_t n = from.size(), k = to.size();
  std::size_t head = 0;
  while (head < n && head < k && from[head] == to[head]) ++head;
  std::size_t tail = 0;
  while (tail < n - head && tail < k - head && from[n - 1 - tail] == to[k - 1 - tail]) ++tail;
  append_array(out, t, m, *el, to, head, tail, style, kept);
  return true;
}

// append_array as `edit` tells, `to` being the target's value. False when
// the text and `to` do not fit the edit, or a kept element's text holds a
// key twice (its parsed value then has fewer members than its text).
bool append_edited_array(SplicedText& out, std::string_view t, const Member& m, const JsonArrayEdit& edit,
                         const Json& to, const JsonStyle& style, const KeptJsonString* kept) {
  Elements found;
  const Elements* el = elements_of(t, m, found);
  if (!el || !to.is_array()) return false;
  const std::size_t n = el->size();
  if (edit.first + edit.replaced > n || to.size() != n - edit.replaced + edit.written + edit.appended) return false;
  const std::size_t tail = n - edit.first - edit.replaced;
  for (std::size_t j = 0; j < n; ++j) {
    if (j >= edit.first && j < edit.first + edit.replaced) continue;
    const std::size_t at = j < edit.first ? j : j - edit.replaced + edit.written;
    const Element& e = (*el)[j];
    if (e.value_members != std::string::npos ? e.value_members != e.members : members_within(to[at]) != e.members)
      return false;
  }
  // Elements appended after a stretch that reaches the end are written with it.
  if (tail == 0) append_array(out, t, m, *el, to, edit.first, 0, style, kept);
  else append_array(out, t, m, *el, to, edit.first, tail, style, kept, edit.appended);
  return true;
}

}  // namespace

void JsonArrayEdit::append() { ++appended; }

void JsonArrayEdit::insert(std::size_t index) {
  if (!changed()) {
    first = index;
    written = 1;
  } else if (index < first) {
    // The elements between become part of the changed stretch.
    replaced += first - index;
    written += first - index + 1;
    first = index;
  } else if (index > first + written) {
    const std::size_t gap = index - (first + written);
    replaced += gap;
    written += gap + 1;
  } else {
    ++written;
  }
}

void JsonArrayEdit::replace(std::size_t index) {
  if (!changed()) {
    first = index;
    replaced = written = 1;
  } else if (index < first) {
    replaced += first - index;
    written += first - index;
    first = index;
  } else if (index >= first + written) {
    const std::size_t gap = index - (first + written) + 1;
    replaced += gap;
    written += gap;
  }
}

void SplicedText::reserve(std::size_t bytes) {
  if (!in_pieces_) open_own().reserve(bytes);
}

std::string& SplicedText::open_own() {
  if (pieces_.empty() || pieces_.back().own == std::string::npos) {
    pieces_.push_back(Piece{{}, owned_.size()});
    owned_.push_back(std::make_unique<std::string>());
  }
  return *owned_[pieces_.back().own];
}

void SplicedText::keep(std::string_view stretch) {
  if (stretch.empty()) return;
  size_ += stretch.size();
  if (!in_pieces_ || stretch.size() < KEPT_AS_VIEW_FROM) {
    open_own().append(stretch);
    return;
  }
  pieces_.push_back(Piece{stretch});
}

void SplicedText::add(std::string_view bytes) {
  if (bytes.empty()) return;
  size_ += bytes.size();
  open_own().append(bytes);
}

void SplicedText::add(std::string&& bytes) {
  if (bytes.empty()) return;
  // A first piece is taken over whatever its size: a text written whole is
  // not copied once more.
  if (!pieces_.empty() && (bytes.size() < KEPT_AS_VIEW_FROM || !in_pieces_)) {
    add(std::string_view(bytes));
    return;
  }
  size_ += bytes.size();
  pieces_.push_back(Piece{{}, owned_.size()});
  owned_.push_back(std::make_unique<std::string>(std::move(bytes)));
}

void SplicedText::add(std::string&& text, std::span<const std::size_t> places, std::string_view inserted,
                      std::shared_ptr<const void> owner) {
  if (places.empty() || inserted.empty()) {
    add(std::move(text));
    return;
  }
  size_ += text.size() + places.size() * inserted.size();
  owned_.push_back(std::make_unique<std::string>(std::move(text)));
  const std::string_view own = *owned_.back();
  std::size_t from = 0;
  // Views into the string owned here: a later add opens a string of its
  // own after the last of them, so this one never grows.
  for (const std::size_t at : places) {
    if (at > from) pieces_.push_back(Piece{own.substr(from, at - from)});
    pieces_.push_back(Piece{inserted});
    from = at;
  }
  if (from < own.size()) pieces_.push_back(Piece{own.substr(from)});
  owners_.push_back(std::move(owner));
}

std::vector<std::string_view> SplicedText::pieces() const {
  std::vector<std::string_view> out;
  out.reserve(pieces_.size());
  for (const Piece& p : pieces_) out.push_back(p.own == std::string::npos ? p.view : std::string_view(*owned_[p.own]));
  return out;
}

std::string SplicedText::joined() && {
  if (pieces_.size() == 1 && pieces_.front().own != std::string::npos) return std::move(*owned_[pieces_.front().own]);
  std::string out;
  out.reserve(size_);
  for (std::string_view piece : pieces()) out.append(piece);
  return out;
}

namespace {

std::optional<SplicedText> splice(std::string_view text, const Json& target, const JsonMemberSource& source,
                                  const JsonStyle& style, std::span<const JsonArrayEdit> known, bool in_pieces,
                                  const KeptJsonString* kept, const KnownJsonArray* array) {
  if (!target.is_object() || style.indent >= 0 || style.sort_keys) return std::nullopt;
  const std::string_view comma = style.compact ? "," : ", ";
  const auto object = scan_object(text, array);
  if (!object) return std::nullopt;
  const std::vector<Member>& members = object->members;
  // A body of a few members is searched member by member; one of many keys
  // is indexed once, so that it is spliced in linear time (an order-keeping
  // object finds a key by walking its members).
  constexpr std::size_t kIndexedFrom = 16;
  const bool indexed = members.size() >= kIndexedFrom || target.size() >= kIndexedFrom;
  std::unordered_set<std::string_view> keys;
  std::unordered_map<std::string_view, const Json*> wanted_of;
  if (indexed) {
    keys.reserve(members.size());
    wanted_of.reserve(target.size());
    for (const auto& item : target.items()) wanted_of.emplace(item.key(), &item.value());
  }
  auto in_text = [&](std::string_view key, std::size_t before) {
    if (indexed) return keys.count(key) != 0;
    for (std::size_t j = 0; j < before; ++j)
      if (members[j].key == key) return true;
    return false;
  };
  auto wanted_for = [&](std::string_view key) -> const Json* {
    if (indexed) {
      const auto found = wanted_of.find(key);
      return found == wanted_of.end() ? nullptr : found->second;
    }
    for (const auto& item : target.items())
      if (item.key() == key) return &item.value();
    return nullptr;
  };
  auto edit_of = [&](std::string_view key) -> const JsonArrayEdit* {
    for (const JsonArrayEdit& edit : known)
      if (edit.key == key) return &edit;
    return nullptr;
  };
  std::vector<const Json*> values;  // null for a member with a known edit
  values.reserve(members.size());
  std::size_t edits_found = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const Member& m = members[i];
    if (in_text(m.key, i)) return std::nullopt;
    if (indexed) keys.insert(m.key);
    if (edit_of(m.key)) {
      ++edits_found;
      values.push_back(nullptr);
      continue;
    }
    const Json* value = source(m.key);
    // A key written twice inside a value leaves the parsed value with fewer
    // members than the text holds.
    if (!value || members_within(*value) != m.nested_members) return std::nullopt;
    values.push_back(value);
  }
  if (edits_found != known.size()) return std::nullopt;

  SplicedText out(in_pieces);
  out.reserve(text.size() + text.size() / 64 + 64);
  const std::size_t body_begin = members.empty() ? object->close : members.front().key_begin;
  out.keep(text.substr(0, body_begin));
  bool written = false;
  std::size_t previous = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const Member& m = members[i];
    const Json* wanted = wanted_for(m.key);
    if (!wanted) continue;
    if (written) {
      // The separator that followed the last member written.
      const std::size_t sep_begin = members[previous].value_end;
      out.keep(text.substr(sep_begin, members[previous + 1].key_begin - sep_begin));
    }
    out.keep(text.substr(m.key_begin, m.value_begin - m.key_begin));
    if (!values[i]) {
      if (!append_edited_array(out, text, m, *edit_of(m.key), *wanted, style, kept)) return std::nullopt;
    } else if (const Json& from = *values[i]; from == *wanted) {
      out.keep(text.substr(m.value_begin, m.value_end - m.value_begin));
    } else if (!(from.is_array() && wanted->is_array() && append_changed_array(out, text, m, from, *wanted, style, kept))) {
      NewText value;
      value.write(*wanted, style, kept);
      std::move(value).add_to(out, kept);
    }
    written = true;
    previous = i;
  }
  for (const auto& item : target.items()) {
    if (in_text(item.key(), members.size())) continue;
    if (written) out.add(comma);
    std::string key;
    append_json_string(key, item.key(), style.ensure_ascii);
    out.add(key);
    out.add(std::string_view(style.compact ? ":" : ": "));
    NewText value;
    value.write(item.value(), style, kept);
    std::move(value).add_to(out, kept);
    written = true;
  }
  const std::size_t tail_begin = members.empty() ? object->close : members.back().value_end;
  out.keep(text.substr(tail_begin, text.size() - tail_begin));
  return out;
}

}  // namespace

std::size_t json_value_end(std::string_view text, std::size_t at) {
  std::size_t members = 0;
  return value_end(text, at, members);
}

std::size_t json_value_end(std::string_view text, std::size_t at, std::size_t& members) {
  return value_end(text, at, members);
}

std::size_t json_members_within(const Json& value) { return members_within(value); }

std::optional<std::string> splice_json_object(std::string_view text, const Json& target, const JsonMemberSource& source,
                                              const JsonStyle& style, std::span<const JsonArrayEdit> known) {
  auto spliced = splice(text, target, source, style, known, false, nullptr, nullptr);
  if (!spliced) return std::nullopt;
  return std::move(*spliced).joined();
}

std::optional<SplicedText> splice_json_object_in_pieces(std::string_view text, const Json& target,
                                                        const JsonMemberSource& source, const JsonStyle& style,
                                                        std::span<const JsonArrayEdit> known,
                                                        const KeptJsonString* kept, const KnownJsonArray* array) {
  return splice(text, target, source, style, known, true, kept, array);
}

}  // namespace common
