#include "engine/memory/base/llm/embed_reply.hpp"

#include <charconv>
#include <cstdint>

#include "common/pytext.hpp"

namespace engine::memory::llm {

using Vector = std::vector<double>;
namespace {

constexpr int kMaxDepth = 64;

// Declines by returning false; `p` is left wherever the scan stopped.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool at_end() {
    skip_ws();
    return p_ == end_;
  }

  void skip_ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool eat(char c) {
    skip_ws();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  bool peek(char c) {
    skip_ws();
    return p_ != end_ && *p_ == c;
  }

  // A string; `plain` tells whether it held no escape, `out` its raw bytes.
  bool string(std::string_view& out, bool& plain) {
    if (!eat('"')) return false;
    const char* start = p_;
    plain = true;
    bool ascii = true;
    while (p_ != end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out = std::string_view(start, static_cast<std::size_t>(p_ - start));
        ++p_;
        // Outside strings the grammar admits ASCII only, so UTF-8 needs
        // checking here alone.
        return ascii || common::valid_utf8(out);
      }
      if (c >= 0x80) ascii = false;
      if (c < 0x20) return false;
      if (c == '\\') {
        plain = false;
        if (++p_ == end_) return false;
        switch (*p_) {
          case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
            ++p_;
            break;
          case 'u': {
            if (end_ - p_ < 5) return false;
            unsigned value = 0;
            auto r = std::from_chars(p_ + 1, p_ + 5, value, 16);
            if (r.ptr != p_ + 5) return false;
            if (value >= 0xD800 && value <= 0xDFFF) return false;  // pairs are left to the general parser
            p_ += 5;
            break;
          }
          default:
            return false;
        }
        continue;
      }
      ++p_;
    }
    return false;
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // A JSON number; integers read as integers (so "-0" is 0), others as the
  // nearest double.
  bool number(double& out) {
    skip_ws();
    const char* start = p_;
    const bool negative = p_ != end_ && *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_) return false;
    // Significant digits go into `mantissa` (it may wrap past 19 of them; more
    // than 15 take the slow road anyway) and `exponent` scales it.
    std::uint64_t mantissa = 0;
    int significant = 0;
    int exponent = 0;
    if (*p_ == '0') {
      ++p_;
    } else if (is_digit(*p_)) {
      for (; p_ != end_ && is_digit(*p_); ++p_, ++significant) mantissa = mantissa * 10 + static_cast<unsigned>(*p_ - '0');
    } else {
      return false;
    }
    bool integral = true;
    if (p_ != end_ && *p_ == '.') {
      integral = false;
      const char* fraction = ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      if (significant == 0)
        while (p_ != end_ && *p_ == '0') ++p_;  // leading zeros of a fraction are not significant
      for (; p_ != end_ && is_digit(*p_); ++p_, ++significant) mantissa = mantissa * 10 + static_cast<unsigned>(*p_ - '0');
      exponent = -static_cast<int>(p_ - fraction);
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      int sign = 1;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) sign = *p_++ == '-' ? -1 : 1;
      if (p_ == end_ || !is_digit(*p_)) return false;
      int e = 0;
      for (; p_ != end_ && is_digit(*p_); ++p_)
        if (e < 10000) e = e * 10 + (*p_ - '0');
      exponent += sign * e;
    }
    if (integral) {
      if (p_ - start > 18) return false;  // big integers are the general parser's
      out = static_cast<double>(negative ? -static_cast<std::int64_t>(mantissa) : static_cast<std::int64_t>(mantissa));
      return true;
    }
    // Up to 15 significant digits and a power of ten up to 22 are both exact
    // doubles, so one multiplication or division is correctly rounded: the
    // same double the general parser reads. Everything else takes from_chars.
    static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    if (significant <= 15 && exponent >= -22 && exponent <= 22) {
      const auto m = static_cast<double>(mantissa);
      out = exponent < 0 ? m / kPow10[-exponent] : m * kPow10[exponent];
      if (negative) out = -out;
      return true;
    }
    auto r = std::from_chars(start, p_, out);
    return r.ec == std::errc{} && r.ptr == p_;
  }

  bool literal(std::string_view word) {
    skip_ws();
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // Any JSON value, checked and dropped.
  bool skip_value(int depth) {
    if (depth > kMaxDepth) return false;
    skip_ws();
    if (p_ == end_) return false;
    switch (*p_) {
      case '"': {
        std::string_view s;
        bool plain = false;
        return string(s, plain);
      }
      case '{':
        return object(depth + 1, [&](std::string_view, bool) { return skip_value(depth + 1); });
      case '[':
        ++p_;
        if (eat(']')) return true;
        do {
          if (!skip_value(depth + 1)) return false;
        } while (eat(','));
        return eat(']');
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default: {
        double ignored = 0;
        return number(ignored);
      }
    }
  }

  // An object; `member(key, plain_key)` reads each value.
  template <class Member>
  bool object(int depth, Member&& member) {
    if (depth > kMaxDepth || !eat('{')) return false;
    if (eat('}')) return true;
    do {
      std::string_view key;
      bool plain = false;
      if (!string(key, plain) || !eat(':')) return false;
      if (!member(key, plain)) return false;
    } while (eat(','));
    return eat('}');
  }

  bool vector(Vector& out) {
    if (!eat('[')) return false;
    if (eat(']')) return true;
    do {
      double v = 0;
      if (!number(v)) return false;
      out.push_back(v);
    } while (eat(','));
    return eat(']');
  }

  // "embeddings": null, [] or a list of lists of numbers.
  bool embeddings(std::vector<Vector>& out) {
    if (literal("null")) return true;
    if (!eat('[')) return false;
    if (eat(']')) return true;
    do {
      Vector v;
      if (!out.empty()) v.reserve(out.front().size());
      if (!vector(v)) return false;
      out.push_back(std::move(v));
    } while (eat(','));
    return eat(']');
  }

 private:
  const char* p_;
  const char* end_;
};

}  // namespace

std::optional<std::vector<Vector>> scan_embeddings(std::string_view body) {
  Scanner scan(body);
  std::vector<Vector> out;
  bool seen = false;
  bool ok = scan.object(1, [&](std::string_view key, bool plain) {
    if (!plain) return false;  // an escaped key could spell "embeddings"
    if (key != "embeddings") return scan.skip_value(1);
    if (seen) return false;  // a repeated key: the general parser keeps the last
    seen = true;
    return scan.embeddings(out);
  });
  if (!ok || !scan.at_end()) return std::nullopt;
  return out;
}

}  // namespace engine::memory::llm
