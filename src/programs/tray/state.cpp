/*
 * Turns a status into what the tray shows: one table gives both the label and the icon file name,
 * and the icon is read from an assets directory resolved once per process. Loading checks the PNG
 * header and hands on the encoded bytes. A file that is missing or fails a check ends in a warning
 * and the fallback image, so callers get an image to show either way.
 */
#include "programs/tray/state.hpp"

#include <fstream>
#include <iterator>
#include <map>
#include <system_error>

#include "common/logging.hpp"

namespace programs::tray {

namespace fs = std::filesystem;

namespace {

auto logger() { return common::named_logger("tessary_orvo.tray.state"); }

struct StatusRow {
  const char* icon;
  const char* label;
};

const std::map<std::string, StatusRow>& status_table() {
  static const std::map<std::string, StatusRow> table{
      {OLLAMA_STATUS_READY, {"icon_green.png", "● Ollama ready"}},
      {OLLAMA_STATUS_NO_MODELS, {"icon_yellow.png", "● Ollama: no models installed"}},
      {OLLAMA_STATUS_WRONG_MODEL, {"icon_yellow.png", "● Ollama: configured model missing"}},
      {OLLAMA_STATUS_UNREACHABLE, {"icon_red.png", "● Ollama unreachable"}},
      {OLLAMA_STATUS_UNKNOWN, {"icon_gray.png", "● Status unknown"}},
      {TRAY_STATUS_DAEMON_UNREACHABLE, {"icon_gray.png", "● Quillmere daemon not reachable"}},
  };
  return table;
}

constexpr char kPngSignature[] = "\x89PNG\r\n\x1a\n";

// Reads four bytes, the highest first: 00 00 01 00 gives 256. The step through unsigned char stops
// bytes from 0x80 up being sign-extended into the higher bits. The caller makes sure that at + 3
// is inside `bytes`.
std::uint32_t big_endian(const std::string& bytes, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3]));
}

}  // namespace

// The stored model status may date from an earlier poll, so it is hidden while the daemon is not
// reached.
std::string TrayState::effective_status() const {
  return daemon_reachable ? ollama_status : std::string(TRAY_STATUS_DAEMON_UNREACHABLE);
}

std::string status_label(const std::string& status) {
  const auto& table = status_table();
  auto it = table.find(status);
  // A status outside the table is shown as its own text: "paused" becomes "● paused".
  return it != table.end() ? std::string(it->second.label) : "● " + status;
}

std::string icon_file_for_status(const std::string& status, const std::string& platform_name) {
  // Tested before the table, so unknown statuses get the template there too.
  if (platform_name == "Darwin") return "icon_template.png";
  const auto& table = status_table();
  auto it = table.find(status);
  return it != table.end() ? std::string(it->second.icon) : "icon_gray.png";
}

engine::desktop::Image _fallback_image() {
  engine::desktop::Image image;
  image.width = 16;
  image.height = 16;
  image.rgba.reserve(16 * 16 * 4);
  for (int i = 0; i < 16 * 16; ++i) image.rgba.insert(image.rgba.end(), {255, 0, 255, 255});
  return image;
}

engine::desktop::Image _safe_image_open(const fs::path& path) {
  try {
    std::error_code ec;
    const bool exists = fs::exists(path, ec);
    // An error while testing, such as a directory that may not be searched, goes to the catch
    // below and is logged with its reason, apart from a plainly missing file.
    if (ec) throw fs::filesystem_error("cannot test the file", path, ec);
    if (!exists) {
      logger()->warn("icon asset missing at {}; using fallback", path.string());
      return _fallback_image();
    }
    // Opening a directory as a stream can succeed on Linux and fail only on reading, so it is
    // refused here with a clear reason.
    if (fs::is_directory(path)) throw std::runtime_error("Is a directory");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open the file");
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Signature, then the IHDR chunk with the image size.
    if (bytes.size() < 33 || bytes.compare(0, 8, std::string(kPngSignature, 8)) != 0 ||
        bytes.compare(12, 4, "IHDR") != 0)
      throw std::runtime_error("cannot identify image file");
    engine::desktop::Image image;
    // The 33 bytes checked above are the 8 of the signature and the 25 of the IHDR chunk, whose
    // width starts at byte 16 and height at byte 20. A size above the int range turns negative in
    // the cast and is refused below.
    image.width = static_cast<int>(big_endian(bytes, 16));
    image.height = static_cast<int>(big_endian(bytes, 20));
    if (image.width <= 0 || image.height <= 0) throw std::runtime_error("image has no pixels");
    // Moved only after both sizes are read from it. The pixels stay encoded; `rgba` is filled only
    // by the fallback image.
    image.png = std::move(bytes);
    image.source = path.string();
    return image;
  } catch (const std::exception& error) {
    logger()->warn("failed to load icon at {} ({}); using fallback", path.string(), error.what());
    return _fallback_image();
  }
}

engine::desktop::Image load_icon_for_status(const std::string& status, const std::string& platform_name,
                                    const std::optional<fs::path>& dir) {
  return _safe_image_open((dir ? *dir : assets_dir()) / icon_file_for_status(status, platform_name));
}

fs::path _resolve_assets_dir() {
  std::vector<fs::path> candidates;
  std::error_code ec;
  const fs::path exe = fs::canonical("/proc/self/exe", ec);
  if (!ec && !exe.empty()) {
    candidates.push_back(exe.parent_path() / "programs" / "tray" / "assets");
    candidates.push_back(exe.parent_path() / "assets");
  }
#ifdef QS_TRAY_SOURCE_ASSETS
  candidates.emplace_back(QS_TRAY_SOURCE_ASSETS);
#endif
  for (const auto& candidate : candidates) {
    std::error_code test_error;
    if (fs::is_directory(candidate, test_error) && !test_error) return candidate;
  }
  // The candidate list is empty only when the executable's path cannot be resolved and no source
  // directory is compiled in; the relative path then depends on the working directory.
  return candidates.empty() ? fs::path("assets") : candidates.back();
}

const fs::path& assets_dir() {
  static const fs::path dir = _resolve_assets_dir();
  return dir;
}

}  // namespace programs::tray
