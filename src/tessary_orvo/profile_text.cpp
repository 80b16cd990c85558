/*
 * Reads, backs up and rewrites text files that belong to the user, and handles blocks in them
 * enclosed by a begin and an end marker. Reading turns line ends into plain line feeds, and
 * writing goes to the file behind a symlink. strip_marked_blocks cuts complete blocks and keeps
 * incomplete ones, while refuse_unterminated_block throws on an incomplete one, so it has to run
 * before anything is written.
 */
#include "tessary_orvo/profile_text.hpp"

#include <algorithm>

#include "tessary_orvo/file_io.hpp"

namespace tessary_orvo {
namespace fs = std::filesystem;

std::string read_user_text(const fs::path& path) {
  const std::string raw = read_utf8_file(path, USER_FILE_LIMIT);
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r') {
      out += '\n';
      // A pair gives one line feed and a lone carriage return gives one too: "a\r\nb\rc" becomes
      // "a\nb\nc".
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    } else {
      out += raw[i];
    }
  }
  return out;
}

fs::path user_file_target(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_symlink(path, ec)) return path;
  const fs::path resolved = fs::weakly_canonical(path, ec);
  // If the link cannot be resolved, the path is used as given.
  return ec ? path : resolved;
}

void replace_user_file(const fs::path& path, std::string_view content) {
  write_file_atomically(user_file_target(path), content, /*keep_attributes=*/true);
}

bool copy_backup_once(const fs::path& file, const fs::path& backup) {
  std::error_code ec;
  // symlink_status does not follow links, so even a dangling link at the backup path counts as an
  // existing backup.
  if (!fs::exists(file, ec) || fs::exists(fs::symlink_status(backup, ec))) return false;
  fs::copy_file(file, backup);
  fs::permissions(backup, fs::status(file).permissions());
  fs::last_write_time(backup, fs::last_write_time(file));
  return true;
}

std::string strip_marked_blocks(std::string_view text, std::string_view begin, std::string_view end,
                                AfterBlock after) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const auto b = text.find(begin, pos);
    if (b == std::string_view::npos) break;
    const auto e = text.find(end, b + begin.size());
    if (e == std::string_view::npos) break;
    // A second begin before the end means the first was never closed; its text is kept and the
    // search restarts at the second. With markers B and E and one_line_feed, "aBbBcE\nd" becomes
    // "aBbd".
    const auto next = text.find(begin, b + begin.size());
    if (next != std::string_view::npos && next < e) {
      out.append(text.substr(pos, next - pos));
      pos = next;
      continue;
    }
    out.append(text.substr(pos, b - pos));
    pos = e + end.size();
    if (after == AfterBlock::one_line_feed) {
      if (pos < text.size() && text[pos] == '\n') ++pos;
    } else {
      while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r'))
        ++pos;
    }
  }
  out.append(text.substr(pos));
  return out;
}

std::optional<std::size_t> unterminated_block(std::string_view text, std::string_view begin, std::string_view end) {
  std::size_t at = text.find(begin);
  while (at != std::string_view::npos) {
    const std::size_t close = text.find(end, at + begin.size());
    const std::size_t next = text.find(begin, at + begin.size());
    // Uses the same rule as strip_marked_blocks, so for "aBbBcE" the result is 1, the offset of
    // the first B.
    if (close == std::string_view::npos || (next != std::string_view::npos && next < close)) return at;
    at = text.find(begin, close + end.size());
  }
  return std::nullopt;
}

void refuse_unterminated_block(const fs::path& path, std::string_view text, std::string_view begin,
                               std::string_view end) {
  const auto at = unterminated_block(text, begin, end);
  if (!at) return;
  const auto line = 1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(*at), '\n');
  throw UnterminatedBlock(path.string() + ": line " + std::to_string(line) + " holds \"" + std::string(begin) +
                          "\" without \"" + std::string(end) + "\" after it; the profile was left unchanged");
}

}  // namespace tessary_orvo
