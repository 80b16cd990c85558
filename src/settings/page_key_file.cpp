/*
 * Keeps a page key per server and port as a small file two folders below the configuration
 * directory's parent. Writing first makes both enclosing folders private and then replaces the
 * file. Reading creates nothing: it checks the folders, then the file's type and owner, then the
 * form of the text, and turns a standard exception into nullopt.
 */
#include "settings/page_key_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "common/net/page_key.hpp"
#include "settings/file_io.hpp"
#include "settings/paths.hpp"

namespace settings {

namespace fs = std::filesystem;

fs::path page_key_path(KeyedServer server, std::uint16_t port) {
  const char* kind = server == KeyedServer::core ? "core-" : "proxy-";
  // Core on port 8000 gives page-keys/core-8000; the prefix keeps a proxy on the same port number
  // apart.
  return paths_detail::new_config_dir() / "page-keys" / (kind + std::to_string(port));
}

fs::path page_key_folder() {
  // Whoever may change the folder above could swap the key folder itself.
  const fs::path folder = page_key_path(KeyedServer::core, 0).parent_path();
  ensure_private_directory(folder.parent_path());
  ensure_private_directory(folder);
  return folder;
}

void write_page_key(KeyedServer server, std::uint16_t port, std::string_view key) {
  const fs::path path = page_key_path(server, port);
  page_key_folder();
  write_file_atomically(path, std::string(key) + "\n");
}

std::optional<std::string> read_page_key(KeyedServer server, std::uint16_t port) {
  try {
    const fs::path path = page_key_path(server, port);
    // A file someone else could have put there is no key of the user's.
    if (private_directory_problem(path.parent_path().parent_path()) || private_directory_problem(path.parent_path()))
      return std::nullopt;
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link is refused even when it points to a
    // regular file of the user's.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
    std::string text = read_file_bytes(path, 256);
    // Undoes the line feed that write_page_key adds. One is removed; a second would stay for the
    // form check.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (!common::net::is_page_key_form(text)) return std::nullopt;
    return text;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace settings
