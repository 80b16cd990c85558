#include "settings/page_key_file.hpp"

#include "common/net/page_key.hpp"
#include "settings/file_io.hpp"
#include "settings/paths.hpp"

namespace settings {

namespace fs = std::filesystem;

fs::path page_key_path(KeyedServer server, std::uint16_t port) {
  const char* kind = server == KeyedServer::core ? "core-" : "proxy-";
  return paths_detail::new_config_dir() / "page-keys" / (kind + std::to_string(port));
}

void write_page_key(KeyedServer server, std::uint16_t port, std::string_view key) {
  const fs::path path = page_key_path(server, port);
  create_private_directories(path.parent_path());
  write_file_atomically(path, std::string(key) + "\n");
}

std::optional<std::string> read_page_key(KeyedServer server, std::uint16_t port) {
  try {
    std::string text = read_file_bytes(page_key_path(server, port), 256);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (!common::net::is_page_key_form(text)) return std::nullopt;
    return text;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace settings
