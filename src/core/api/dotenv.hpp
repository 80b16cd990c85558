// The optional `.env` file of the core API: read once, before the core's
// modules start, into the process environment, where it only fills names
// that are not set yet.
//
// The file is the one named ".env" in the directory that holds the running
// executable (links resolved), never the working directory: a `.env` in
// whatever directory the server happens to be started from must not steer
// where it stores data or which services it calls.
//
// Syntax, one assignment per line: the line is stripped of white space;
// empty lines, lines starting with "#" and lines without "=" are skipped.
// The name is the stripped text before the first "=" (an empty name skips
// the line); the value is the stripped text after it, then stripped of every
// leading and trailing '"', then of every leading and trailing "'". There is
// nothing else: no escapes, no continuation lines, no "export" keyword (it
// becomes part of the name), no comments after a value.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace core::api {

/// The assignments of a `.env` text, in file order (duplicates kept).
std::vector<std::pair<std::string, std::string>> parse_dotenv(std::string_view text);

/// Sets each name that the environment does not hold yet (an empty value
/// counts as held); of two assignments to one name the first wins.
void apply_dotenv(const std::vector<std::pair<std::string, std::string>>& assignments);

/// Reads and applies `path`. A missing file does nothing. A file that cannot
/// be read or is not UTF-8 text is skipped with a warning.
void load_dotenv_file(const std::filesystem::path& path);

/// ".env" beside the running executable.
std::filesystem::path dotenv_path();

/// load_dotenv_file(dotenv_path()).
void _load_dotenv();

}  // namespace core::api
