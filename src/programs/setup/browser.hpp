// Handing a web address to the user's browser (xdg-open on Linux).
#pragma once

#include <filesystem>
#include <string_view>

namespace programs::setup {

/// True exactly for an http or https address (scheme in any case) with a
/// non-empty, well-formed host part. Opens nothing.
bool is_supported_browser_url(std::string_view url);

/// Hands a supported address to `xdg-open` (found on PATH, run without a
/// shell, 10 s limit); true when it accepted it (exit status 0). Refused
/// addresses and launcher failures give false; never throws.
///
/// An address whose fragment carries a page key (common/net/page_key.hpp)
/// never appears on a command line, which every local user can read while the
/// launcher or a browser it starts runs: the launcher is handed a private
/// page instead (private_handoff_page), which moves on to the address.
bool open_system_browser(std::string_view url);

/// Writes the page that moves a browser on to `url` (an address
/// is_supported_browser_url accepts): ~/.quillmere-orvo/page-keys/open.html,
/// the folder 0700 and the file 0600, replaced in one step. Returns its
/// path. Throws std::filesystem::filesystem_error, or std::runtime_error
/// when the home directory cannot be determined or the folder is not the
/// user's alone (settings::page_key_folder).
std::filesystem::path private_handoff_page(std::string_view url);

}  // namespace programs::setup
