// Handing a web address to the user's browser (xdg-open on Linux).
#pragma once

#include <string_view>

namespace programs::setup {

/// True exactly for an http or https address (scheme in any case) with a
/// non-empty, well-formed host part. Opens nothing.
bool is_supported_browser_url(std::string_view url);

/// Hands a supported address to `xdg-open` (found on PATH, run without a
/// shell, 10 s limit); true when it accepted it (exit status 0). Refused
/// addresses and launcher failures give false; never throws.
bool open_system_browser(std::string_view url);

}  // namespace programs::setup
