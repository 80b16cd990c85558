/*
 * Reads files as raw bytes, repairs those bytes into valid UTF-8, and brings newlines and paths to
 * one text form. The functions share no state and a caller chains them. Newline translation has to
 * come before the LF split, because the split looks for LF alone and would leave a CR at the end
 * of a piece. File-system failures come back as text built by os_error_text.
 */
#include "core/ingestion/text.hpp"

#include "common/pytext.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace core::ingestion::text {

namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";

bool in(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

// The end of the run of ASCII bytes that starts at `i`, eight bytes at a
// time: source text is mostly such runs, and copying them byte by byte was
// most of a decode.
std::size_t ascii_run_end(const unsigned char* s, std::size_t i, std::size_t n) {
  constexpr std::uint64_t high_bits = 0x8080808080808080ULL;
  while (i + 8 <= n) {
    std::uint64_t word;
    std::memcpy(&word, s + i, 8);
    // A set top bit in any of the eight bytes stops the fast loop, whatever the byte order; the
    // byte loop below then finds the exact position.
    if (word & high_bits) break;
    i += 8;
  }
  while (i < n && s[i] < 0x80) ++i;
  return i;
}

}  // namespace

std::string decode_utf8_replace(std::string_view in_bytes) {
  std::string out;
  out.reserve(in_bytes.size());
  const auto* s = reinterpret_cast<const unsigned char*>(in_bytes.data());
  const std::size_t n = in_bytes.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char b = s[i];
    if (b < 0x80) {
      const std::size_t end = ascii_run_end(s, i, n);
      out.append(in_bytes.data() + i, end - i);
      i = end;
      continue;
    }
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xbf;  // allowed range of the second byte
    if (in(b, 0xc2, 0xdf)) {
      need = 1;
    } else if (in(b, 0xe0, 0xef)) {
      need = 2;
      // The narrowed second-byte ranges refuse overlong forms (after E0 and F0), surrogates (after
      // ED) and code points above U+10FFFF (after F4).
      if (b == 0xe0) lo = 0xa0;
      if (b == 0xed) hi = 0x9f;
    } else if (in(b, 0xf0, 0xf4)) {
      need = 3;
      if (b == 0xf0) lo = 0x90;
      if (b == 0xf4) hi = 0x8f;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    std::size_t got = 0;
    while (got < need && j < n) {
      unsigned char c = s[j];
      bool ok = got == 0 ? in(c, lo, hi) : in(c, 0x80, 0xbf);
      if (!ok) break;
      ++got;
      ++j;
    }
    if (got == need) {
      out.append(in_bytes.substr(i, j - i));
    } else {
      out += kReplacement;  // one for the maximal subpart i..j
    }
    // The byte that broke the sequence is not consumed, so it is decoded afresh: E2 82 41 gives
    // one U+FFFD and then "A".
    i = j;
  }
  return out;
}

bool is_blank(std::string_view t) { return common::strip(t).empty(); }

std::string universal_newlines(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  // The text between carriage returns is copied as it is.
  for (std::size_t i = 0; i < t.size();) {
    const std::size_t cr = t.find('\r', i);
    if (cr == std::string_view::npos) {
      out.append(t.substr(i));
      break;
    }
    out.append(t.substr(i, cr - i));
    out.push_back('\n');
    i = cr + 1;
    if (i < t.size() && t[i] == '\n') ++i;
  }
  return out;
}

// The pieces are views into the text, which must outlive them. Empty text gives one empty piece,
// and "a\n" gives "a" and "".
std::vector<std::string_view> split_lf(std::string_view t) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    std::size_t lf = t.find('\n', start);
    if (lf == std::string_view::npos) {
      pieces.push_back(t.substr(start));
      return pieces;
    }
    pieces.push_back(t.substr(start, lf - start));
    start = lf + 1;
  }
}

bool read_file(const std::filesystem::path& path, std::string& bytes, std::string& error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = os_error_text(errno, path.string());
    return false;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The message is built before the close, which may overwrite errno.
      error = os_error_text(errno, path.string());
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    // Appending keeps whatever the string held before the call, and a read that fails later leaves
    // the earlier blocks in it.
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

std::string path_text(const std::filesystem::path& path) {
  std::string out;
  if (path.has_root_directory()) out = path.root_name().string() + "/";
  for (const auto& part : path.relative_path()) {
    auto s = part.string();
    if (s.empty() || s == ".") continue;
    if (!out.empty() && out.back() != '/') out += '/';
    out += s;
  }
  return out.empty() ? "." : out;
}

std::string path_name(const std::filesystem::path& path) {
  for (auto it = path.end(); it != path.begin();) {
    auto s = (--it)->string();
    // A trailing separator yields an empty last component, so "a/b/" steps back to "b".
    if (s.empty() || s == ".") continue;
    return it->has_root_directory() || s == "/" ? std::string() : s;
  }
  return {};
}

std::string os_error_text(int err, std::string_view path) {
  return "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " + common::py_repr(path);
}

}  // namespace core::ingestion::text
