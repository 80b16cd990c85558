#include "engine/profile_text.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/local_user/listener_owner.hpp"
#include "settings/file_io.hpp"

namespace engine {
namespace fs = std::filesystem;

std::string read_user_text(const fs::path& path) {
  const std::string raw = settings::read_utf8_file(path, USER_FILE_LIMIT);
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r') {
      out += '\n';
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    } else {
      out += raw[i];
    }
  }
  return out;
}

std::string read_user_bytes(const fs::path& path) { return settings::read_utf8_file(path, USER_FILE_LIMIT); }

std::string read_profile_bytes(const fs::path& path) { return settings::read_file_bytes(path, USER_FILE_LIMIT); }

namespace {

// The user a file we write at `path` would be in the hands of: the owner of
// the folder it is made in (links followed; the nearest one that exists,
// since missing folders are made inside it), and of the file itself when
// it exists. Whoever owns that folder can replace what we put there, and a
// profile or a fish conf.d file is run by the user's every shell. Empty
// when that is the user or root.
std::optional<std::string> foreign_holder(const fs::path& path) {
  const uid_t self = ::geteuid();
  const auto foreign = [self](uid_t owner) { return owner != self && owner != 0; };
  std::error_code ec;
  const fs::path target = user_file_target(path);
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && foreign(st.st_uid))
    return "belongs to " + common::local_user::describe_user(st.st_uid);
  fs::path folder = fs::absolute(target, ec).parent_path();
  while (!folder.empty() && ::stat(folder.c_str(), &st) != 0 && folder != folder.parent_path())
    folder = folder.parent_path();
  if (folder.empty() || !foreign(st.st_uid)) return std::nullopt;
  const fs::path resolved = fs::canonical(folder, ec);
  return "would be written in " + (ec ? folder : resolved).string() + ", a folder of " +
         common::local_user::describe_user(st.st_uid);
}

}  // namespace

std::optional<std::string> profile_edit_problem(const fs::path& path) {
  if (auto holder = foreign_holder(path))
    return *holder + ", who could change what your shells run: use a file and folder of your own";
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  if (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) != 0) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(path, ec);
    return "is a symbolic link to " + (ec ? std::string("a missing file") : target.string()) +
           ", which does not exist: restore that file, or remove the link";
  }
  if (S_ISFIFO(st.st_mode)) return std::string("is a FIFO, not a regular file: replace it with a regular file");
  if (S_ISDIR(st.st_mode)) return std::string("is a folder, not a file: move it away");
  if (!S_ISREG(st.st_mode)) return std::string("is not a regular file: replace it with a regular file");
  if (static_cast<std::size_t>(st.st_size) > USER_FILE_LIMIT)
    return "is larger than " + std::to_string(USER_FILE_LIMIT >> 20) + " MiB: shorten it";
  if (::access(path.c_str(), R_OK) != 0)
    return std::string("cannot be read (") + std::strerror(errno) + "): give yourself read permission";
  if (user_file_read_only(path)) return "is read-only: make it writable (chmod u+w " + path.string() + ")";
  return std::nullopt;
}

std::string_view line_end_of(std::string_view raw) {
  const auto lf = raw.find('\n');
  return lf != std::string_view::npos && lf > 0 && raw[lf - 1] == '\r' ? "\r\n" : "\n";
}

std::string_view dominant_line_end(std::string_view raw) {
  std::size_t crlf = 0, lf = 0, cr = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\n') {
      ++lf;
    } else if (raw[i] == '\r') {
      if (i + 1 < raw.size() && raw[i + 1] == '\n') {
        ++crlf;
        ++i;
      } else {
        ++cr;
      }
    }
  }
  if (lf >= crlf && lf >= cr) return "\n";
  return crlf >= cr ? "\r\n" : "\r";
}

bool user_file_read_only(const fs::path& path) {
  std::error_code ec;
  const auto st = fs::status(path, ec);
  if (ec || !fs::exists(st)) return false;
  if ((st.permissions() & fs::perms::owner_write) == fs::perms::none) return true;
  return ::access(path.c_str(), W_OK) != 0 && errno == EACCES;
}

std::string append_marked_block(std::string_view raw, std::string_view block, std::optional<std::string_view> line_end) {
  const std::string eol(line_end ? *line_end : line_end_of(raw));
  std::string body;
  for (const char c : block) {
    if (c == '\n') body += eol;
    else body += c;
  }
  if (raw.empty()) return body + eol;
  if (raw.back() == '\n' || raw.back() == '\r') return std::string(raw) + body + eol;
  return std::string(raw) + eol + body;
}

std::string strip_marked_blocks_exact(std::string_view raw, std::string_view begin, std::string_view end) {
  return strip_marked_blocks(raw, begin, end, AfterBlock::its_own_line_end);
}

void remove_empty_folders(const fs::path& dir, const fs::path& stop) {
  const fs::path top = stop.lexically_normal();
  fs::path at = dir.lexically_normal();
  std::error_code ec;
  while (at != top && at.has_parent_path() && at.string().starts_with(top.string() + "/")) {
    if (!fs::is_directory(fs::symlink_status(at, ec)) || !fs::is_empty(at, ec) || ec) return;
    if (!fs::remove(at, ec) || ec) return;
    at = at.parent_path();
  }
}

fs::path user_file_target(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_symlink(path, ec)) return path;
  const fs::path resolved = fs::weakly_canonical(path, ec);
  return ec ? path : resolved;
}

void replace_user_file(const fs::path& path, std::string_view content) {
  settings::write_file_atomically(user_file_target(path), content, /*keep_attributes=*/true);
}

bool copy_backup_once(const fs::path& file, const fs::path& backup) {
  std::error_code ec;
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
    const auto next = text.find(begin, b + begin.size());
    if (next != std::string_view::npos && next < e) {
      out.append(text.substr(pos, next - pos));
      pos = next;
      continue;
    }
    out.append(text.substr(pos, b - pos));
    pos = e + end.size();
    switch (after) {
      case AfterBlock::one_line_feed:
        if (pos < text.size() && text[pos] == '\n') ++pos;
        break;
      case AfterBlock::all_whitespace:
        while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r'))
          ++pos;
        break;
      case AfterBlock::its_own_line_end:
        if (text.substr(pos, 2) == "\r\n") {
          pos += 2;
        } else if (pos < text.size() && (text[pos] == '\n' || text[pos] == '\r')) {
          ++pos;
        } else if (pos == text.size()) {
          // The block ended the file: the line end before it is the one
          // append_marked_block put there.
          if (out.ends_with("\r\n")) out.resize(out.size() - 2);
          else if (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        }
        break;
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

}  // namespace engine
