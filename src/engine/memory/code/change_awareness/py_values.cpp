/*
 * Builds Python literal values, and compares, hashes and prints them. The factory functions
 * normalise what they store, and equality and hashing both go through number_key, so a number of
 * one type finds its equal of another type in a set or dictionary. Sets and dictionaries keep
 * their members in insertion order in items_ and look them up through a hash index, which insert
 * maintains and find reads. Printing recurses through py_value_repr and join_reprs and needs no
 * index.
 */
#include "engine/memory/code/change_awareness/py_values.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>
#include <unordered_map>

#include "common/json_text.hpp"
#include "common/pytext.hpp"
#include "engine/errors.hpp"

namespace engine::memory::change_awareness {

// Holds positions, not values, so items_ may only grow at its end. A multimap, because unequal
// values may share a hash.
struct PyValue::Index {
  std::unordered_multimap<std::size_t, std::size_t> positions;  // hash -> index into items_
};

namespace {

constexpr std::size_t npos = static_cast<std::size_t>(-1);

// The decimal text of an integral double, exactly (2**70 as a float is
// 1180591620717411303424, not a rounded text).
std::string exact_integer_text(double d) {
  // Below this bound the cast to long long is exact; it also turns -0.0 into "0", the same text as
  // for 0.0.
  if (std::fabs(d) < 9.0e18) return std::to_string(static_cast<long long>(d));
  int e = 0;
  // frexp gives a fraction in [0.5, 1), so scaling it by 2**53 yields the whole mantissa as an
  // integer. For 2**70, e is 71, the mantissa 2**52 and shift 18.
  const double m = std::frexp(std::fabs(d), &e);
  auto mantissa = static_cast<std::uint64_t>(std::ldexp(m, 53));
  int shift = e - 53;  // >= 10 here
  std::vector<std::uint32_t> limbs;  // base 1e9, least significant first
  while (mantissa) {
    limbs.push_back(static_cast<std::uint32_t>(mantissa % 1000000000u));
    mantissa /= 1000000000u;
  }
  // Multiplies the limbs by 2**shift, at most 28 bits at a time: a limb is below 2**30, so the
  // shifted limb plus carry fits 64 bits. For 2**70 one step of 18 leaves the limbs 411303424,
  // 591620717 and 1180.
  while (shift > 0) {
    const int step = shift > 28 ? 28 : shift;
    shift -= step;
    std::uint64_t carry = 0;
    for (auto& limb : limbs) {
      const std::uint64_t v = (static_cast<std::uint64_t>(limb) << step) + carry;
      limb = static_cast<std::uint32_t>(v % 1000000000u);
      carry = v / 1000000000u;
    }
    while (carry) {
      limbs.push_back(static_cast<std::uint32_t>(carry % 1000000000u));
      carry /= 1000000000u;
    }
  }
  std::string out = d < 0 ? "-" : "";
  out += std::to_string(limbs.back());
  // Limbs below the top one stand for nine digits each, so their leading zeros must be put back.
  for (std::size_t i = limbs.size() - 1; i-- > 0;) {
    const std::string part = std::to_string(limbs[i]);
    out.append(9 - part.size(), '0');
    out += part;
  }
  return out;
}

// Numbers compare by value: each number gets a key that equal numbers share.
struct NumberKey {
  // When set, key is empty and operator== finds the number unequal to everything, itself included.
  bool nan = false;
  std::string key;
};

// Integral floats take the "i" prefix that integers use, so 1.0 and 1 both give "i1"; fractions
// and infinities take "f".
NumberKey real_key(double d) {
  if (std::isnan(d)) return {true, {}};
  if (std::isfinite(d) && d == std::trunc(d)) return {false, "i" + exact_integer_text(d)};
  return {false, "f" + common::float_repr(d)};
}

// Gives nullopt for a value that is not a number. An Int's text serves as it is because
// PyValue::integer has normalised it.
std::optional<NumberKey> number_key(const PyValue& v) {
  switch (v.kind()) {
    case PyValue::Kind::Int: return NumberKey{false, "i" + v.text()};
    case PyValue::Kind::Bool: return NumberKey{false, v.truth() ? "i1" : "i0"};
    case PyValue::Kind::Float: return real_key(v.real());
    case PyValue::Kind::Complex: {
      // With a zero imaginary part only the real part counts, so (1+0j) also gets "i1".
      if (v.imag() == 0) return real_key(v.real());
      if (std::isnan(v.real()) || std::isnan(v.imag())) return NumberKey{true, {}};
      const double re = v.real() == 0 ? 0.0 : v.real();  // -0.0 == 0.0
      return NumberKey{false, "c" + common::float_repr(re) + "," + common::float_repr(v.imag())};
    }
    default: return std::nullopt;
  }
}

const char* type_name(PyValue::Kind k) {
  switch (k) {
    case PyValue::Kind::List: return "list";
    case PyValue::Kind::Dict: return "dict";
    default: return "set";
  }
}

std::string strip_integral_suffix(std::string text) {
  if (text.size() > 2 && text.compare(text.size() - 2, 2, ".0") == 0) text.resize(text.size() - 2);
  return text;
}

std::string complex_repr(double re, double im) {
  std::string imag = strip_integral_suffix(common::float_repr(im));
  if (re == 0 && !std::signbit(re)) return imag + "j";
  if (imag[0] != '-') imag.insert(0, "+");
  return "(" + strip_integral_suffix(common::float_repr(re)) + imag + "j)";
}

std::string bytes_repr(const std::string& raw) {
  const bool single = raw.find('\'') != std::string::npos, dbl = raw.find('"') != std::string::npos;
  // Double quotes are used only when the bytes hold a single quote and no double one.
  const char quote = single && !dbl ? '"' : '\'';
  std::string out = "b";
  out += quote;
  char buf[8];
  for (const char ch : raw) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == static_cast<unsigned char>(quote) || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c >= 0x7F) {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  out += quote;
  return out;
}

// repr() of a text string. A lone surrogate (from a \ud800 escape in the
// source) is held in its three-byte encoding, which the text repr shows
// byte by byte as \udced\udcXX\udcYY; the language shows the code point.
std::string str_repr(const std::string& text) {
  std::string r = common::py_repr(text);
  static constexpr std::string_view lead = "\\udced\\udc";
  // Each escaped byte takes six characters, so a surrogate spans 18, with the hex digits of its
  // second byte at offset 10 and those of its third at offset 16.
  for (std::size_t at = r.find(lead); at != std::string::npos; at = r.find(lead, at + 1)) {
    if (at + 18 > r.size() || r.compare(at + 12, 4, "\\udc") != 0) continue;
    const unsigned second = static_cast<unsigned>(std::stoul(r.substr(at + 10, 2), nullptr, 16));
    const unsigned third = static_cast<unsigned>(std::stoul(r.substr(at + 16, 2), nullptr, 16));
    if (second < 0xA0 || second > 0xBF || third < 0x80 || third > 0xBF) continue;
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", 0xD000u | ((second & 0x3Fu) << 6) | (third & 0x3Fu));
    r.replace(at, 18, buf);
  }
  return r;
}

void join_reprs(std::string& out, const std::vector<PyValue>& items) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += py_value_repr(items[i]);
  }
}

}  // namespace

PyValue PyValue::str(std::string utf8) {
  PyValue v;
  v.kind_ = Kind::Str;
  v.text_ = std::move(utf8);
  return v;
}

PyValue PyValue::bytes(std::string raw) {
  PyValue v;
  v.kind_ = Kind::Bytes;
  v.text_ = std::move(raw);
  return v;
}

PyValue PyValue::integer(std::string_view decimal) {
  const bool negative = !decimal.empty() && decimal[0] == '-';
  std::string_view digits = negative ? decimal.substr(1) : decimal;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    throw std::invalid_argument("not a decimal integer");
  }
  // Leading zeros and the sign of zero are dropped: "-007" is stored as "-7", "-0" as "0".
  // number_key compares this text, so two spellings of one integer would otherwise be unequal.
  const std::size_t first = digits.find_first_not_of('0');
  PyValue v;
  v.kind_ = Kind::Int;
  if (first == std::string_view::npos) {
    v.text_ = "0";
  } else {
    v.text_ = negative ? "-" : "";
    v.text_ += digits.substr(first);
  }
  return v;
}

PyValue PyValue::integer(std::int64_t value) { return integer(std::to_string(value)); }

PyValue PyValue::floating(double value) {
  PyValue v;
  v.kind_ = Kind::Float;
  v.real_ = value;
  return v;
}

PyValue PyValue::complex(double real, double imag) {
  PyValue v;
  v.kind_ = Kind::Complex;
  v.real_ = real;
  v.imag_ = imag;
  return v;
}

PyValue PyValue::boolean(bool value) {
  PyValue v;
  v.kind_ = Kind::Bool;
  // truth() reads real_, so the flag is stored there.
  v.real_ = value ? 1 : 0;
  return v;
}

PyValue PyValue::none() { return PyValue(); }

PyValue PyValue::ellipsis() {
  PyValue v;
  v.kind_ = Kind::Ellipsis;
  return v;
}

PyValue PyValue::tuple(std::vector<PyValue> items) {
  PyValue v;
  v.kind_ = Kind::Tuple;
  v.items_ = std::move(items);
  return v;
}

PyValue PyValue::list(std::vector<PyValue> items) {
  PyValue v;
  v.kind_ = Kind::List;
  v.items_ = std::move(items);
  return v;
}

PyValue PyValue::empty_set() {
  PyValue v;
  v.kind_ = Kind::Set;
  // Needed from the start, because insert uses the index without a null check.
  v.index_ = std::make_shared<Index>();
  return v;
}

PyValue PyValue::empty_dict() {
  PyValue v;
  v.kind_ = Kind::Dict;
  v.index_ = std::make_shared<Index>();
  return v;
}

// The hash must be py_hash(v). It only narrows the candidates; operator== decides.
std::size_t PyValue::find(const PyValue& v, std::size_t hash) const {
  if (!index_) return npos;
  const auto [lo, hi] = index_->positions.equal_range(hash);
  for (auto it = lo; it != hi; ++it)
    if (items_[it->second] == v) return it->second;
  return npos;
}

// A null value means a set member. Hashing comes first, so an unhashable key throws before
// anything has changed. A copied PyValue has its own items_ but the same index_; writing to a
// shared index would give the other copy positions that its items_ lacks.
void PyValue::insert(PyValue key, PyValue* value) {
  const std::size_t h = py_hash(key);
  // Copies share the index; one being filled gets its own.
  if (index_.use_count() > 1) index_ = std::make_shared<Index>(*index_);
  const std::size_t at = find(key, h);
  if (at != npos) {
    // The first key stays: putting 1 and then True leaves the key 1 with the second value.
    if (value) values_[at] = std::move(*value);
    return;
  }
  index_->positions.emplace(h, items_.size());
  items_.push_back(std::move(key));
  if (value) values_.push_back(std::move(*value));
}

void PyValue::add(PyValue member) {
  if (kind_ != Kind::Set) throw std::logic_error("add() on a value that is not a set");
  insert(std::move(member), nullptr);
}

void PyValue::put(PyValue key, PyValue value) {
  if (kind_ != Kind::Dict) throw std::logic_error("put() on a value that is not a dictionary");
  insert(std::move(key), &value);
}

bool operator==(const PyValue& a, const PyValue& b) {
  // Numbers are settled before kinds are compared; if just one side is a number, the values
  // differ.
  const auto na = number_key(a), nb = number_key(b);
  if (na || nb) return na && nb && !na->nan && !nb->nan && na->key == nb->key;
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case PyValue::Kind::Str:
    case PyValue::Kind::Bytes: return a.text_ == b.text_;
    case PyValue::Kind::Tuple:
    case PyValue::Kind::List: return a.items_ == b.items_;
    case PyValue::Kind::Set:
    case PyValue::Kind::Dict:
      // Members of a set are unique, so equal sizes plus each member of a being found in b mean
      // the same members, in whatever order they were added.
      if (a.items_.size() != b.items_.size()) return false;
      for (std::size_t i = 0; i < a.items_.size(); ++i) {
        const std::size_t at = b.find(a.items_[i], py_hash(a.items_[i]));
        if (at == npos) return false;
        if (a.kind_ == PyValue::Kind::Dict && !(a.values_[i] == b.values_[at])) return false;
      }
      return true;
    default: return true;  // None, Ellipsis
  }
}

// Must agree with operator==: if equal values hashed apart, find would miss them. All NaNs share
// one hash yet never match, so a set keeps each of them.
std::size_t py_hash(const PyValue& v) {
  if (const auto n = number_key(v)) return std::hash<std::string>{}(n->key);
  switch (v.kind()) {
    case PyValue::Kind::Str: return std::hash<std::string>{}("s" + v.text());
    case PyValue::Kind::Bytes: return std::hash<std::string>{}("b" + v.text());
    case PyValue::Kind::None: return 0x6e6f6e65;
    case PyValue::Kind::Ellipsis: return 0x2e2e2e;
    case PyValue::Kind::Tuple: {
      std::size_t h = 0x345678;
      // Multiplying before mixing in the next member makes the order count.
      for (const auto& item : v.items()) h = h * 1000003u ^ py_hash(item);
      return h;
    }
    default: throw TypeError(std::string("unhashable type: '") + type_name(v.kind()) + "'");
  }
}

// Only a top-level string loses its quotes; inside a tuple it displays as ('a',).
std::string py_display(const PyValue& v) {
  return v.kind() == PyValue::Kind::Str ? v.text() : py_value_repr(v);
}

std::string py_value_repr(const PyValue& v) {
  switch (v.kind()) {
    case PyValue::Kind::Str: return str_repr(v.text());
    case PyValue::Kind::Bytes: return bytes_repr(v.text());
    case PyValue::Kind::Int: return v.text();
    case PyValue::Kind::Float: return common::float_repr(v.real());
    case PyValue::Kind::Complex: return complex_repr(v.real(), v.imag());
    case PyValue::Kind::Bool: return v.truth() ? "True" : "False";
    case PyValue::Kind::None: return "None";
    case PyValue::Kind::Ellipsis: return "Ellipsis";
    case PyValue::Kind::Tuple: {
      std::string out = "(";
      join_reprs(out, v.items());
      // Without the comma, (1,) would read as a parenthesised 1.
      if (v.items().size() == 1) out += ",";
      return out + ")";
    }
    case PyValue::Kind::List: {
      std::string out = "[";
      join_reprs(out, v.items());
      return out + "]";
    }
    case PyValue::Kind::Set: {
      // "{}" is the repr of an empty dictionary.
      if (v.items().empty()) return "set()";
      std::string out = "{";
      join_reprs(out, v.items());
      return out + "}";
    }
    case PyValue::Kind::Dict: {
      std::string out = "{";
      for (std::size_t i = 0; i < v.items().size(); ++i) {
        if (i) out += ", ";
        out += py_value_repr(v.items()[i]) + ": " + py_value_repr(v.values()[i]);
      }
      return out + "}";
    }
  }
  return {};
}

}  // namespace engine::memory::change_awareness
