// Values of Python literals as a value-comparison of source files needs
// them: text and byte strings, integers of any size, floats, complex numbers,
// booleans, None, Ellipsis, and tuples, lists, dictionaries and sets of
// those. Equality, hashing and the display text (str() and repr()) follow
// the language:
// - numbers compare by value across int, float, complex and bool (True == 1
//   == 1.0 == (1+0j); a big integer against a float exactly); NaN equals
//   nothing; a text string never equals a byte string, a tuple never a list;
// - a set keeps the first of equal members, a dictionary a repeated key's
//   first position and last value; a list, dictionary or set (also inside a
//   tuple) cannot be a member or key: that raises TypeError;
// - floats display as the shortest round-trip text ("1e+16", "1e-05",
//   "5173.0"), complex numbers as "2.5j" or "(1+2j)", byte strings as
//   b'...', containers with their members' repr.
//
// Values are plain, immutable once built (except through the two builder
// calls on a set or dictionary being built) and safe to share read-only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace engine::memory::change_awareness {

class PyValue {
 public:
  enum class Kind { Str, Bytes, Int, Float, Complex, Bool, None, Ellipsis, Tuple, List, Dict, Set };

  static PyValue str(std::string utf8);
  static PyValue bytes(std::string raw);
  /// An optional "-" and decimal digits (leading zeros allowed); throws
  /// std::invalid_argument for anything else.
  static PyValue integer(std::string_view decimal);
  static PyValue integer(std::int64_t value);
  static PyValue floating(double value);
  static PyValue complex(double real, double imag);
  static PyValue boolean(bool value);
  static PyValue none();
  static PyValue ellipsis();
  static PyValue tuple(std::vector<PyValue> items);
  static PyValue list(std::vector<PyValue> items);
  /// An empty set or dictionary, filled with `add` / `put` in order.
  static PyValue empty_set();
  static PyValue empty_dict();

  /// Adds a member to a set unless an equal one is there. Throws
  /// engine::TypeError "unhashable type: 'list'" (or 'dict', 'set').
  void add(PyValue member);
  /// Puts a key's value into a dictionary: a new key goes last, a known key
  /// keeps its place and takes the value. Throws TypeError as `add`.
  void put(PyValue key, PyValue value);

  Kind kind() const { return kind_; }
  /// Str (UTF-8), Bytes (raw bytes), Int (normalised decimal).
  const std::string& text() const { return text_; }
  double real() const { return real_; }  ///< Float, Complex
  double imag() const { return imag_; }  ///< Complex
  bool truth() const { return real_ != 0; }  ///< Bool
  /// Tuple, List and Set members; Dict keys.
  const std::vector<PyValue>& items() const { return items_; }
  /// Dict values, parallel to items().
  const std::vector<PyValue>& values() const { return values_; }

  /// The language's == .
  friend bool operator==(const PyValue& a, const PyValue& b);

 private:
  struct Index;
  std::size_t find(const PyValue& v, std::size_t hash) const;  // position in items_ or npos
  void insert(PyValue key, PyValue* value);

  Kind kind_ = Kind::None;
  std::string text_;
  double real_ = 0, imag_ = 0;
  std::vector<PyValue> items_, values_;
  std::shared_ptr<Index> index_;  // Set and Dict: hash -> positions
};

/// hash() up to equality: equal values hash alike. Throws TypeError for a
/// list, dictionary or set, also inside a tuple.
std::size_t py_hash(const PyValue& v);

/// str() of the value: a text string itself, everything else its repr().
std::string py_display(const PyValue& v);
/// repr() of the value.
std::string py_value_repr(const PyValue& v);

}  // namespace engine::memory::change_awareness
