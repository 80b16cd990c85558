// Exception kinds raised across the packages (the per-user services, the
// credential store, the MCP tool registry, configuration). Callers that report
// "value errors and runtime errors alike" catch these two bases.
#pragma once

#include <stdexcept>
#include <string>

namespace common {

/// Input that does not validate (an unknown key, a value out of range, an
/// unknown profile id). The message is meant for the user as it stands.
class ValueError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

/// A value of the wrong kind for an operation (a JSON value that has no text
/// form, a record where a mapping is expected). A sibling of ValueError, not
/// a kind of it; both are std::invalid_argument.
class TypeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

/// A required key that a mapping does not hold.
class KeyError : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

/// A step that could not be carried out (the credential store refused a key,
/// an edit would leave an unreadable file). May carry its cause as a nested
/// exception (std::throw_with_nested).
class RuntimeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// A number too large for the form it must be stored in (a finite value
/// beyond the float32 range, for example).
class OverflowError : public std::overflow_error {
 public:
  using std::overflow_error::overflow_error;
};

/// A per-user file whose bytes are not valid UTF-8. Deliberately not treated
/// as an absent file: it means something else damaged the file.
class UnicodeDecodeError : public ValueError {
 public:
  using ValueError::ValueError;
};

/// A configuration file that is not valid TOML; the message names the file,
/// the line and the column.
class TOMLDecodeError : public ValueError {
 public:
  using ValueError::ValueError;
};

}  // namespace common
