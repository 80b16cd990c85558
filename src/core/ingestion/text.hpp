// Small UTF-8 text helpers of the ingestion modules, whose results feed
// content hashes and line numbers: decoding with replacement per maximal
// subpart, newline translation, LF splitting. Whitespace, case and quoting
// rules come from common/pytext.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace core::ingestion::text {

/// Decodes `bytes` as UTF-8, replacing every maximal subpart of an invalid
/// sequence by one U+FFFD (the Unicode Standard's recommended practice).
/// Valid input is returned unchanged.
std::string decode_utf8_replace(std::string_view bytes);

/// Whether `text` is empty or whitespace only (str.strip() leaves nothing).
bool is_blank(std::string_view text);

/// Translates CR LF and lone CR into LF.
std::string universal_newlines(std::string_view text);

/// Splits at every LF (k LFs give k + 1 pieces).
std::vector<std::string_view> split_lf(std::string_view text);

/// A path in its normal text form (the form stored chunk rows are keyed
/// by): redundant separators and "." components dropped, no trailing
/// separator; "." for an empty path.
std::string path_text(const std::filesystem::path& path);
/// The last component of `path` in that normal form ("" for a bare root).
std::string path_name(const std::filesystem::path& path);

/// Reads the whole file into `bytes`. On failure returns false with the
/// operating-system error's text in `error` (see os_error_text). Never throws
/// for file-system errors.
bool read_file(const std::filesystem::path& path, std::string& bytes, std::string& error);

/// An operating-system error the way the scripting world prints it:
/// "[Errno 2] No such file or directory: '/the/path'".
std::string os_error_text(int err, std::string_view path);

}  // namespace core::ingestion::text
